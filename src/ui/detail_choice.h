#pragma once

#include "app/app_model.h"

#include <QUuid>
#include <optional>

// Which view the main window's detail pane shows for the model's selection,
// and when that view is built afresh. Widget-free so the rules are tested
// headless; the detail pane only follows them.
struct DetailChoice {
    enum class View { newTransfer, incoming, outgoing, sync };

    View view = View::newTransfer;
    QUuid id;

    // No selection shows the new-transfer form, exactly as `newTransfer`.
    static DetailChoice forPane(const std::optional<AppModel::Pane>& pane);

    // Moving between two received transfers starts the incoming view over
    // (its save-in folder, push flag and skipped files belong to one
    // transfer); the sent-transfer and synced-folder views keep their local
    // state when only the id changes.
    static bool rebuilds(const DetailChoice& from, const DetailChoice& to);

    friend bool operator==(const DetailChoice&, const DetailChoice&) = default;
};
