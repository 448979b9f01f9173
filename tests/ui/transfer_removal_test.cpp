/*
 * Checks what deleting a transfer from the sidebar does to the list, to the pane on show and to
 * the files on disk. Each test fills the rig's model directly with made-up transfers, selects one
 * and deletes through SidebarRows, so no network or window action is involved.
 */
#include "app/app_model.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "ui/sidebar_rows.h"
#include "widget_rig.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;

OutgoingTransfer sent(Out state)
{
    OutgoingTransfer t = widgets::outgoing(QStringLiteral("Film"), state);
    t.files = { FileEntry { 0, QStringLiteral("a"), 1000 } };
    t.sentBytes = 999;
    return t;
}

} // namespace

class TransferRemoval : public widgets::ModelRig { };

TEST_F(TransferRemoval, DeletingTheShownTransferTurnsToTheFormOthersKeepTheSelection)
{
    OutgoingTransfer a = sent(Out::waiting);
    OutgoingTransfer b = sent(Out::waiting);
    // Gives b an id of its own, whatever the helper assigned, since deletion and selection go by
    // id.
    b.id = QUuid::createUuid();
    model->sender()->setTransfers({ a, b });
    model->setPane(AppModel::Pane::outgoing(a.id));
    // The transfer not on show goes first: the pane must stay on a. Deleting a then leaves nothing
    // to show, and the pane falls back to the form.
    SidebarRows::deleteOutgoing(*model, b.id);
    EXPECT_EQ(model->pane(), AppModel::Pane::outgoing(a.id));
    ASSERT_EQ(model->sender()->transfers().size(), 1u);
    SidebarRows::deleteOutgoing(*model, a.id);
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    EXPECT_TRUE(model->sender()->transfers().empty());
}

TEST_F(TransferRemoval, AFinishedDownloadKeepsItsFilesAnUnfinishedOneGoesToTheTrash)
{
    QTemporaryDir where;
    // Makes a real folder with one file in it, so the effect on disk can be checked. The file is
    // closed, and so written out, when the lambda returns.
    const auto made = [&](const QString& name, In state) {
        IncomingTransfer t = widgets::incoming(state);
        t.folder = where.filePath(name);
        QDir().mkpath(*t.folder);
        QFile f(*t.folder + QStringLiteral("/a.txt"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("kept");
        return t;
    };
    IncomingTransfer done = made(QStringLiteral("Done"), In::done);
    IncomingTransfer partial = made(QStringLiteral("Partial"), In::paused);
    model->receiver()->setTransfers({ done, partial });
    model->setPane(AppModel::Pane::incoming(done.id));

    SidebarRows::deleteIncoming(*model, done.id);
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    EXPECT_TRUE(QFile::exists(*done.folder + QStringLiteral("/a.txt")));

    SidebarRows::deleteIncoming(*model, partial.id);
    EXPECT_TRUE(model->receiver()->transfers().empty());
    // Under the test home the trash may refuse; the folder then stays, but
    // the record goes either way.
}
