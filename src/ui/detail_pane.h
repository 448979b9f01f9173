#pragma once

#include "app/app_model.h"
#include "ui/detail_choice.h"

#include <QWidget>
#include <functional>

class QVBoxLayout;

// The main window's detail pane: the view for the model's selection, built
// afresh when DetailChoice says so. The views of the transfer, sync and
// new-transfer screens plug in through `provide`; until one has, the pane
// shows a plain placeholder naming the view. Main thread.
class DetailPane : public QWidget {
    Q_OBJECT

public:
    struct ViewMaker {
        // Builds the view for the model and the selected item's id (null for
        // the new-transfer form).
        std::function<QWidget*(AppModel& model, const QUuid& id, QWidget* parent)> make;
        // Points a kept view at another item of the same kind; views rebuilt
        // for every item need none.
        std::function<void(QWidget* view, const QUuid& id)> retarget;
    };
    static void provide(DetailChoice::View view, ViewMaker maker);

    // Registers a view from the file that defines it, at start-up.
    struct Provide {
        Provide(DetailChoice::View view, ViewMaker maker) { DetailPane::provide(view, std::move(maker)); }
    };

    explicit DetailPane(AppModel& model, QWidget* parent = nullptr);

    void refresh();
    QWidget* current() const { return current_; }
    const DetailChoice& choice() const { return choice_; }
    // The title a placeholder shows for a view nobody provides yet.
    static QString placeholderTitle(DetailChoice::View view);

private:
    QWidget* make(const DetailChoice& choice);

    AppModel& model_;
    QVBoxLayout* layout_;
    QWidget* current_ = nullptr;
    DetailChoice choice_;
};
