#pragma once

#include "app/app_model.h"
#include "ui/push_sheet.h"
#include "ui/transfer_view_rules.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

class DetailColumn;
class FileTable;

// The detail pane of one sent transfer: the sender card, the code with the
// ways to pass it on and the pause control, the status block and the files.
// Everything is read from the model on each redraw: the upper part is built
// anew when the record changed, the file table is kept and follows the record
// row by row. Main thread.
class OutgoingView : public QWidget {
    Q_OBJECT

public:
    OutgoingView(AppModel& model, const QUuid& id, QWidget* parent = nullptr);

    const QUuid& id() const { return id_; }
    void setTransferId(const QUuid& id);
    void refresh();
    // The push sheet of the shown transfer; none while closed.
    PushSheet* pushSheet() const { return pushing_; }
    void openPush();
    // "Delete from …": asks first, then deletes the transfer's cloud copy.
    void deleteCopy();
    FileTable* fileTable() const { return files_; }

private:
    const OutgoingTransfer* transfer() const;
    void build(const OutgoingTransfer& t);
    void followFiles(const OutgoingTransfer& t);
    QWidget* cloudCard(const OutgoingViewRules::CloudCard& card);

    AppModel& model_;
    QUuid id_;
    DetailColumn* column_;
    QWidget* placeholder_;
    QString shown_;
    // Kept across builds of the upper part.
    FileTable* files_ = nullptr;
    QPointer<PushSheet> pushing_;
};
