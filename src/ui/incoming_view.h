#pragma once

#include "app/app_model.h"

#include <QUuid>
#include <QWidget>
#include <functional>
#include <optional>
#include <set>

class DetailColumn;
class QPushButton;

// The detail pane of one received transfer: the sender card, the came-in
// line, the status block, the accept card or the actions row, and the files.
// Its own state is the folder to save in and the unticked files; everything
// else is read from the model on each redraw. Main thread.
class IncomingView : public QWidget {
    Q_OBJECT

public:
    IncomingView(AppModel& model, const QUuid& id, QWidget* parent = nullptr);

    const QUuid& id() const { return id_; }
    const QString& saveIn() const { return saveIn_; }
    const std::set<qint64>& skip() const { return skip_; }

    // The folder chooser; tests replace it. None when the user cancels.
    using FolderChooser = std::function<std::optional<QString>(QWidget* parent, const QString& start)>;
    static void setFolderChooser(FolderChooser chooser);

    // Redraws when what the pane shows changed.
    void refresh();
    // Forces the next refresh to rebuild.
    void rebuild();

    void accept();
    void changeFolder();

private:
    const IncomingTransfer* transfer() const;
    void build(const IncomingTransfer& t);
    QWidget* acceptCard(const IncomingTransfer& t);
    QWidget* actionsRow(const IncomingTransfer& t);
    std::optional<QString> chooseFolder();

    AppModel& model_;
    QUuid id_;
    QString saveIn_;
    std::set<qint64> skip_;
    DetailColumn* column_;
    QWidget* placeholder_;
    QString shown_;
};
