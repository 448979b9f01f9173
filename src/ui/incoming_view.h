#pragma once

#include "app/app_model.h"
#include "ui/transfer_view_rules.h"

#include <QUuid>
#include <QWidget>
#include <functional>
#include <optional>
#include <set>

class DetailColumn;
class FileTable;
class QPushButton;

// The detail pane of one received transfer: the sender card, the came-in
// line, the status block, the accept card or the actions row, and the files.
// Its own state is the folder to save in and the unticked files; everything
// else is read from the model on each redraw: the upper part is built anew
// when what it shows changed, the file table is kept and follows the record
// row by row. Main thread.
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

    FileTable* fileTable() const { return files_; }

private:
    // What the upper part shows, everything but the file rows.
    struct Head {
        SenderCardRules::Input card;
        bool logo = false;
        std::optional<ViewLine> cameIn;
        bool stalled = false;
        IncomingViewRules::Status status;
        double fraction = 0;
        qint64 wanted = 0;
        bool acceptCard = false;
        bool acceptEnabled = false;
        IncomingViewRules::Actions actions;
        std::optional<QString> folder;
        friend bool operator==(const Head&, const Head&) = default;
    };
    Head head(const IncomingTransfer& t) const;
    const IncomingTransfer* transfer() const;
    void build(const IncomingTransfer& t, const Head& h);
    void followFiles(const IncomingTransfer& t);
    QWidget* acceptCard(const IncomingTransfer& t);
    QWidget* actionsRow(const IncomingTransfer& t);
    std::optional<QString> chooseFolder();

    AppModel& model_;
    QUuid id_;
    QString saveIn_;
    std::set<qint64> skip_;
    DetailColumn* column_;
    QWidget* placeholder_;
    std::optional<Head> shown_;
    // Kept across builds of the upper part; remade only when choosing starts
    // or ends, or the record's file list empties.
    FileTable* files_ = nullptr;
};
