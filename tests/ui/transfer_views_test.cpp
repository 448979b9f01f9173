/*
 * Drives the transfer widgets over a real model and checks both directions: clicks, keys and drops
 * have to reach the form, the sender or the receiver, and changed records have to reach the
 * screen. The usual path is to put records in with setTransfers, build a view for one id, act on a
 * button, read the record, then call refresh() and read the view again. Publishing and dialogs are
 * replaced by lambdas that record and answer. The dialog hooks are static, so a test that installs
 * one takes it out again before it ends.
 */
#include "cloud/cloud_prefs.h"
#include "links/drop_target.h"
#include "model/contact_book.h"
#include "model/prefs.h"
#include "platform/user_defaults.h"
#include "ui/choosers.h"
#include "ui/contact_picker.h"
#include "ui/email_field.h"
#include "ui/file_table.h"
#include "ui/file_table_model.h"
#include "ui/forward_menu.h"
#include "ui/incoming_view.h"
#include "ui/main_window.h"
#include "ui/new_transfer_pane.h"
#include "ui/new_transfer_view.h"
#include "ui/outgoing_view.h"
#include "ui/push_sheet.h"
#include "ui/recent_field.h"
#include "ui/share_buttons.h"
#include "ui/sign_in_view.h"
#include "ui/theme.h"
#include "widget_rig.h"

#include <QCheckBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;

// Every plain text the widget shows, joined by line feeds.
QString texts(QWidget* root)
{
    // Widgets of a rebuild show once the queued show has run.
    QCoreApplication::processEvents();
    // isVisibleTo asks whether a label would show if the root did, so it leaves out hidden parts
    // without needing the root on screen. Only labels are read; the text on a button never turns
    // up here.
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    return out.join(QLatin1Char('\n'));
}

// Looks a button up by its accessible name and skips hidden ones. It returns nullptr when none
// fits, which a test can use as a plain "is it there" check.
QPushButton* buttonNamed(QWidget* root, const QString& text)
{
    QCoreApplication::processEvents();
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->isVisibleTo(root) && b->accessibleName() == text)
            return b;
    return nullptr;
}

// Plays a drag with its two events, first entering and then dropping, and expects the target to
// accept both. The events are sent and not posted, so they are handled before the data on the
// stack goes away. A failed ASSERT here leaves only this helper, not the test that called it.
void dropFiles(QWidget* target, const QList<QUrl>& urls)
{
    QMimeData data;
    // Writes the raw list type, one encoded address per line ended by a carriage return and a line
    // feed, which QMimeData reads back as URLs.
    data.setData(QStringLiteral("text/uri-list"), [&] {
        QByteArray list;
        for (const QUrl& u : urls)
            list += u.toEncoded() + "\r\n";
        return list;
    }());
    const QPointF at = QPointF(target->rect().center());
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    ASSERT_TRUE(drop.isAccepted());
}

// Makes missing parent folders first, so a path like "Docs/b.txt" works in an empty directory. The
// file is closed when the helper returns, so what reads it next finds the bytes.
void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Adds a scratch directory for files to send, removed with its contents when the test's fixture
// goes. The model and the window delegate come from the base.
class TransferViews : public widgets::ModelRig {
protected:
    QTemporaryDir files;
};

} // namespace

TEST_F(TransferViews, DroppedFilesFillTheFormAndCopyLinkSendsIt)
{
    write(files.filePath("a.txt"), "alpha");
    write(files.filePath("Docs/b.txt"), "bee");
    NewTransferView view(*model);
    view.resize(760, 900);
    view.show();
    std::vector<OutgoingTransfer> published;
    // Starts from the default services and swaps out only some of them. An empty result from
    // publish stands for success, after which the form is expected to clear itself and select the
    // new transfer.
    NewTransferForm::Services s = NewTransferForm::defaultServices(*model);
    s.publish = [&](OutgoingTransfer t) -> QCoro::Task<std::optional<QString>> {
        published.push_back(t);
        co_return std::nullopt;
    };
    s.share = {};
    view.form().setServices(s);

    // With no files the buttons are off, and the hint says what to do first.
    EXPECT_EQ(view.hintLabel()->text(), QStringLiteral("Add files first, then pick how to send the link."));
    EXPECT_FALSE(view.shareButtons()->isEnabled());

    dropFiles(view.dropZone(),
        { QUrl::fromLocalFile(files.filePath("a.txt")), QUrl::fromLocalFile(files.filePath("Docs")),
            QUrl(QStringLiteral("https://example.com/not-a-file")) });
    // Three addresses go in and two rows come out: the web address is no local file and adds none.
    // The wait is there because the rows may arrive after the drop has returned.
    ASSERT_TRUE(testsupport::waitFor([&] { return view.fileList()->topLevelItemCount() == 2; }));
    // A file found inside a dropped folder keeps that folder's name in its path.
    EXPECT_EQ(view.fileList()->topLevelItem(1)->text(1), QStringLiteral("Docs/b.txt"));
    EXPECT_TRUE(view.shareButtons()->isEnabled());

    // A bad address shows under the field and holds the package back.
    QTest::keyClicks(view.recipientsField()->lineEdit(), QStringLiteral("bo@example.com nobody"));
    // The blank separates two addresses and only the second is faulted, so one bad entry among
    // good ones is enough to hold the package back.
    EXPECT_EQ(view.badEmailLabel()->text(), QStringLiteral("“nobody” doesn’t look like an email address."));
    EXPECT_FALSE(view.shareButtons()->isEnabled());
    EXPECT_EQ(view.hintLabel()->text(), QStringLiteral("Fix the email address first."));
    view.recipientsField()->lineEdit()->clear();
    QTest::keyClicks(view.recipientsField()->lineEdit(), QStringLiteral("bo@example.com"));
    EXPECT_TRUE(view.shareButtons()->isEnabled());

    QTest::mouseClick(view.shareButtons()->bubbles()[0], Qt::LeftButton);
    // Publishing is a coroutine, so the test waits both for the form to stop working and for the
    // transfer to arrive before it looks at either.
    ASSERT_TRUE(testsupport::waitFor([&] { return !view.form().working() && !published.empty(); }));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].files.size(), 2u);
    // Success moves the selection to the transfer just made, found by the id it was published
    // with.
    EXPECT_EQ(model->pane(), AppModel::Pane::outgoing(published[0].id));
    ASSERT_TRUE(testsupport::waitFor([&] { return view.fileList()->topLevelItemCount() == 0; }));
    EXPECT_FALSE(view.shareButtons()->isEnabled());
}

TEST_F(TransferViews, MethodTilesAndTheDropBannerDriveTheForm)
{
    write(files.filePath("a.txt"), "alpha");
    NewTransferView view(*model);
    view.resize(900, 900);
    view.show();
    std::vector<OutgoingTransfer> published;
    std::vector<QUuid> delivered;
    NewTransferForm::Services s = NewTransferForm::defaultServices(*model);
    s.publish = [&](OutgoingTransfer t) -> QCoro::Task<std::optional<QString>> {
        published.push_back(t);
        co_return std::nullopt;
    };
    // Delivery into a receiving link is recorded by id, to be compared with the published transfer
    // further down.
    s.deliver = [&](const QUuid& id) { delivered.push_back(id); };
    view.form().setServices(s);

    // Three tiles; only peer to peer can be picked without an account.
    const QList<MethodTile*> tiles = view.methodTiles();
    ASSERT_EQ(tiles.size(), 3);
    EXPECT_EQ(tiles[0]->accessibleName(), QStringLiteral("Peer to Peer"));
    EXPECT_TRUE(tiles[0]->isEnabled());
    EXPECT_TRUE(tiles[0]->isChecked());
    EXPECT_FALSE(tiles[1]->isEnabled());
    EXPECT_EQ(tiles[2]->accessibleDescription(), QStringLiteral("Connect Dropbox in Kestrove ▸ Settings ▸ Cloud"));
    // A click on the tile already picked leaves no stored method: peer to peer stays the choice
    // that applies when nothing is stored.
    QTest::mouseClick(tiles[0], Qt::LeftButton);
    EXPECT_EQ(CloudPrefs::method(), std::nullopt);
    EXPECT_FALSE(view.banner()->isVisibleTo(&view));
    EXPECT_TRUE(view.toRow()->isVisibleTo(&view));
    EXPECT_TRUE(view.shareCard()->isVisibleTo(&view));
    EXPECT_FALSE(view.sendToButton()->isVisibleTo(&view));

    // Opening someone's receiving link: the banner, no "To", one "Send to" button.
    DropTarget d;
    d.payload.t = QUuid::createUuid();
    d.payload.s = QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZg==");
    d.payload.n = QStringLiteral("Cy");
    d.payload.j = QStringLiteral("Proofs");
    d.payload.r = QStringLiteral("t");
    model->setDropTarget(d);
    // No refresh() is called between setting the target and these checks, so the view has to
    // follow the model by itself.
    EXPECT_TRUE(view.banner()->isVisibleTo(&view));
    EXPECT_FALSE(view.toRow()->isVisibleTo(&view));
    EXPECT_FALSE(view.shareCard()->isVisibleTo(&view));
    EXPECT_TRUE(view.hostedBox()->isVisibleTo(&view));
    EXPECT_TRUE(view.hostedBox()->isChecked());
    EXPECT_EQ(view.hostedBox()->text(), QStringLiteral("Upload to Cy’s Test Cloud first"));
    EXPECT_EQ(view.form().project, QStringLiteral("Proofs")) << "the link's project fills an empty one";
    EXPECT_EQ(view.sendToButton()->text(), QStringLiteral("Send to Cy"));
    EXPECT_FALSE(view.sendToButton()->isEnabled()) << "no files yet";

    // Their upload option off: straight from this computer, delivered into the link.
    QApplication::processEvents();
    // The click goes to the left edge at half height, where the box itself is. The centre of a
    // wide check box can lie beyond its label, where a click does nothing.
    QTest::mouseClick(view.hostedBox(), Qt::LeftButton, {}, QPoint(8, view.hostedBox()->height() / 2));
    // Asserted, since everything that follows is about sending straight from this computer.
    ASSERT_FALSE(view.form().hostedOn());
    EXPECT_TRUE(view.methodNoteLabel()->text().startsWith(QStringLiteral("Peer to Peer")));
    view.form().addPaths({ files.filePath("a.txt") });
    // Files are added in the background, and the button turns on once one is there.
    ASSERT_TRUE(testsupport::waitFor([&] { return view.sendToButton()->isEnabled(); }));
    // Return in a one-line field is the default button's.
    auto* project = view.findChild<RecentField*>();
    ASSERT_TRUE(project);
    QTest::keyClick(project->edit(), Qt::Key_Return);
    ASSERT_TRUE(testsupport::waitFor([&] { return !delivered.empty(); }));
    // One Return has to cause one publish and one delivery, and the delivery must carry the id of
    // the transfer that was published.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].dropName, QStringLiteral("Cy"));
    EXPECT_EQ(delivered[0], published[0].id);
    // Sending uses the target up: the banner goes and the ordinary sharing card is back without
    // the test clearing anything.
    EXPECT_FALSE(view.banner()->isVisibleTo(&view));
    EXPECT_TRUE(view.shareCard()->isVisibleTo(&view));

    // "Don't Send to This Link" takes the target away again.
    model->setDropTarget(d);
    // Lets the banner that has just come back be laid out before its button is clicked.
    QApplication::processEvents();
    QTest::mouseClick(view.dropAwayButton(), Qt::LeftButton);
    EXPECT_FALSE(model->dropTarget());
    EXPECT_FALSE(view.banner()->isVisibleTo(&view));
}

TEST_F(TransferViews, ToSuggestsContactsAndAddFolderAddsAFolder)
{
    // The suggestion below is looked up in the contact book, so Bob has to be in it before
    // anything is typed.
    model->contacts().note(QStringLiteral("bob@example.com"), QStringLiteral("Bob"), std::nullopt, true, false);
    NewTransferView view(*model);
    view.resize(900, 900);
    view.show();
    EmailField* to = view.recipientsField();
    QTest::keyClicks(to->lineEdit(), QStringLiteral("ann@example.com, bo"));
    // Only the piece after the last comma is matched: "bo" finds Bob, while the finished address
    // before it plays no part.
    ASSERT_EQ(to->chips().size(), 1);
    EXPECT_EQ(to->chips()[0]->contact().email, QStringLiteral("bob@example.com"));
    QTest::mouseClick(to->chips()[0], Qt::LeftButton);
    // Picking the chip replaces the unfinished "bo" and leaves the first address alone.
    EXPECT_EQ(view.form().recipients, QStringLiteral("ann@example.com, bob@example.com"));
    EXPECT_TRUE(to->chips().isEmpty());

    write(files.filePath("Photos/a.jpg"), "a");
    write(files.filePath("Photos/b.jpg"), "b");
    Choosers::setFolder(
        [&](QWidget*, const QString&, const QString&) -> std::optional<QString> { return files.filePath("Photos"); });
    // The chooser is asked during the click itself, so the hook can be removed straight after it.
    // Only the reading of the folder goes on longer, and that is what the wait is for.
    QTest::mouseClick(view.dropZone()->addFolderButton(), Qt::LeftButton);
    Choosers::setFolder({});
    ASSERT_TRUE(testsupport::waitFor([&] { return view.form().files().size() == 2u; }));
    // Paths start with the chosen folder's own name, and the files come in order of name.
    EXPECT_EQ(view.form().files()[0].relativePath, QStringLiteral("Photos/a.jpg"));
    EXPECT_EQ(view.form().files()[1].relativePath, QStringLiteral("Photos/b.jpg"));
}

TEST_F(TransferViews, RecentFieldOffersRememberedValuesAndKeepsOtherRecipients)
{
    RecentField field(QStringLiteral("Email"), Recents::Field::email);
    // With nothing remembered there is no menu to open, so its button stays hidden.
    EXPECT_FALSE(field.menuButton()->isVisibleTo(&field));
    Recents::add(QStringLiteral("bo@example.com"), Recents::Field::email);
    // Makes the field read the remembered values again after one has been added behind its back.
    field.refreshMenu();
    EXPECT_TRUE(field.menuButton()->isVisibleTo(&field));
    field.setText(QStringLiteral("bo@example.com, cy@example.com"));
    // Choosing an address already in the field changes nothing: it is neither doubled nor does it
    // push out the other one.
    field.choose(QStringLiteral("bo@example.com"));
    EXPECT_EQ(field.text(), QStringLiteral("bo@example.com, cy@example.com"));
    // A new address is added at the end after a comma, where a plain field would replace its whole
    // text.
    field.choose(QStringLiteral("dee@example.com"));
    EXPECT_EQ(field.text(), QStringLiteral("bo@example.com, cy@example.com, dee@example.com"));
}

TEST_F(TransferViews, IncomingAcceptCardTicksDeclineAndAccept)
{
    IncomingTransfer t = widgets::incoming(In::needsAccept);
    t.files = { FileEntry { 0, QStringLiteral("a.txt"), 10 }, FileEntry { 1, QStringLiteral("b.txt"), 20 } };
    t.fileCount = 2;
    t.totalBytes = 30;
    model->receiver()->setTransfers({ t });
    QTemporaryDir chosen;
    int asked = 0;
    std::optional<QString> answer;
    // Counts the questions and answers with whatever the variable holds at that moment. Empty
    // stands for Cancel; a path set later stands for a choice.
    IncomingView::setFolderChooser([&](QWidget*, const QString&) {
        ++asked;
        return answer;
    });
    IncomingView view(*model, t.id);
    view.show();
    QPushButton* accept = view.findChild<QPushButton*>(QStringLiteral("accept"));
    ASSERT_TRUE(accept);
    EXPECT_TRUE(accept->isEnabled());
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("A new folder is made there for this transfer.")));

    auto* table = view.findChild<FileTable*>(QStringLiteral("files"));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->toggleButton()->text(), QStringLiteral("Untick All"));
    QTest::mouseClick(table->toggleButton(), Qt::LeftButton);
    // The view keeps the ids left out, so unticking everything puts both in the set and leaves
    // nothing to accept.
    EXPECT_EQ(view.skip(), (std::set<qint64> { 0, 1 }));
    EXPECT_FALSE(accept->isEnabled());
    EXPECT_EQ(table->wantedLabel()->text(), QStringLiteral("0 of 2, Zero KB"));
    // Tick boxes are check states of the model, so the test sets one there instead of aiming at a
    // drawn box. Ticking row 1 takes id 1 out of the skip set again.
    QAbstractItemModel* rows = table->list()->model();
    EXPECT_EQ(rows->data(rows->index(1, 0), Qt::CheckStateRole).toInt(), Qt::Unchecked);
    rows->setData(rows->index(1, 0), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(view.skip(), (std::set<qint64> { 0 }));
    EXPECT_TRUE(accept->isEnabled());

    // Asked where to save: cancelling accepts nothing.
    platform::UserDefaults::setValue(QStringLiteral("kestrove.askWhere"), true);
    QTest::mouseClick(accept, Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(model->receiver()->transfers()[0].accepted);

    answer = chosen.path();
    QTest::mouseClick(accept, Qt::LeftButton);
    const IncomingTransfer& now = model->receiver()->transfers()[0];
    ASSERT_TRUE(now.accepted);
    ASSERT_TRUE(now.folder);
    // The slash matters: the transfer must get a folder of its own inside the chosen one, not the
    // chosen one itself.
    EXPECT_TRUE(now.folder->startsWith(chosen.path() + QLatin1Char('/')));
    // The ticks made in the view have to end up in the record, as the ids to skip.
    EXPECT_EQ(now.skipped, (std::set<qint64> { 0 }));
    IncomingView::setFolderChooser({});
}

// A receiving transfer of many files: as files finish, the pane keeps its file
// table and the engine's change reaches only the rows of the files that
// changed; the progress line above follows as before.
TEST_F(TransferViews, IncomingFileTableFollowsTheEngineRowByRow)
{
    IncomingTransfer t = widgets::incoming(In::receiving);
    for (qint64 i = 0; i < 2'000; ++i)
        t.files.push_back(FileEntry { i, QStringLiteral("frames/%1.exr").arg(i), 2'000 });
    t.fileCount = 2'000;
    t.totalBytes = 4'000'000;
    t.receivedBytes = 0;
    // The receiver counts a skipped file among the done ones.
    t.skipped = std::set<qint64> { 1'999 };
    t.filesDone = { 1'999 };
    model->receiver()->setTransfers({ t });
    IncomingView view(*model, t.id);
    view.resize(760, 900);
    view.show();
    FileTable* table = view.fileTable();
    ASSERT_TRUE(table);
    ASSERT_EQ(view.findChild<FileTable*>(QStringLiteral("files")), table);
    QAbstractItemModel* shown = table->list()->model();
    ASSERT_EQ(shown->rowCount(), 2'000);
    // Three spies tell an update in place from a rebuild: a changed row shows in the first, while
    // new rows or a reset show in the others.
    QSignalSpy changed(shown, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(shown, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(shown, &QAbstractItemModel::modelReset);

    // From here on the test changes its own copy and hands the whole list over again, so the view
    // has to find out by itself which files differ.
    t.filesDone.insert(0);
    t.receivedBytes = 2'000;
    model->receiver()->setTransfers({ t });
    view.refresh();
    EXPECT_EQ(view.fileTable(), table);
    // One file finished, so one signal is allowed, and its first and last row are both 0.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 0);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 0);
    EXPECT_EQ(shown->data(shown->index(0, 0), FileTableModel::markRole).toInt(), int(FileTableRules::Mark::done));
    EXPECT_EQ(shown->data(shown->index(1, 0), FileTableModel::markRole).toInt(), int(FileTableRules::Mark::pending));
    EXPECT_TRUE(shown->data(shown->index(1'999, 0), FileTableModel::struckRole).toBool());
    // The done set now holds 0 and the skipped 1999. Less the skipped one that makes 1, out of
    // 2000 − 1 = 1999 wanted files.
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("1 of 1999 files")));

    // A burst: many files done between two redraws is one range of rows.
    changed.clear();
    // Adds ids 1 to 499. With file 0 that makes 500 files of 2000 bytes, which gives the 1,000,000
    // bytes below.
    for (qint64 i = 1; i < 500; ++i)
        t.filesDone.insert(i);
    t.receivedBytes = 1'000'000;
    model->receiver()->setTransfers({ t });
    view.refresh();
    EXPECT_EQ(view.fileTable(), table);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 499);
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("500 of 1999 files")));

    // Nothing of the files changed: no row is touched.
    changed.clear();
    // Only the note differs this time. It has to reach the screen while the table stays silent.
    t.note = QStringLiteral("Slow network");
    model->receiver()->setTransfers({ t });
    view.refresh();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(inserted.count() + reset.count(), 0);
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("Slow network")));

    // What the table shows equals a table made afresh from the record.
    FileTable made(t.files, t.filesDone, *t.skipped, false);
    // Guards the row-by-row path against drifting: after all the partial updates the rows must
    // equal those built in one go from the same record.
    EXPECT_EQ(table->rows()->rows(), made.rows()->rows());
}

TEST_F(TransferViews, IncomingDeclineShowsTheNoteAndTryAgain)
{
    IncomingTransfer t = widgets::incoming(In::needsAccept);
    model->receiver()->setTransfers({ t });
    IncomingView view(*model, t.id);
    view.show();
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("decline")), Qt::LeftButton);
    // The record is stopped as soon as the click returns; the view is asked to catch up
    // afterwards.
    EXPECT_EQ(model->receiver()->transfers()[0].state, In::stopped);
    view.refresh();
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("You stopped this transfer.")));
    EXPECT_TRUE(buttonNamed(&view, QStringLiteral("Try Again")));
    // findChild finds hidden children too, so this holds only if the accept button is gone from
    // the view and not merely hidden.
    EXPECT_FALSE(view.findChild<QPushButton*>(QStringLiteral("accept")));
}

TEST_F(TransferViews, IncomingDoneShowsItsFolderAndDeleteKeepsTheFiles)
{
    QTemporaryDir where;
    IncomingTransfer t = widgets::incoming(In::done);
    t.files = { FileEntry { 0, QStringLiteral("a.txt"), 4 } };
    t.fileCount = 1;
    t.totalBytes = 4;
    t.receivedBytes = 4;
    t.filesDone = { 0 };
    t.completed = platform::Date { 1'765'790'460 };
    t.folder = where.filePath(QStringLiteral("Proofs"));
    // Puts a real file where the record says it was saved, so the check after deleting has
    // something to find.
    write(*t.folder + QStringLiteral("/a.txt"), "kept");
    model->receiver()->setTransfers({ t });
    // Selects the transfer first; otherwise the jump to the new-transfer pane after deleting would
    // prove little.
    model->setPane(AppModel::Pane::incoming(t.id));
    IncomingView view(*model, t.id);
    view.show();
    EXPECT_TRUE(buttonNamed(&view, QStringLiteral("Show in Folder")));
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("“Transfer Info.txt” in the folder lists them.")));
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("delete")), Qt::LeftButton);
    EXPECT_TRUE(model->receiver()->transfers().empty());
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    // Deleting a finished transfer removes the record and leaves the received file on disk.
    EXPECT_TRUE(QFile::exists(*t.folder + QStringLiteral("/a.txt")));
    // The view still has the id of a record that is gone. It must cope with that and show nothing
    // but the placeholder.
    view.refresh();
    EXPECT_EQ(texts(&view), QStringLiteral("Choose a transfer"));
}

TEST_F(TransferViews, OutgoingSharingCardPauseAndDelivered)
{
    OutgoingTransfer t = widgets::outgoing(QStringLiteral("Film"), Out::waiting);
    t.fromName = QStringLiteral("Ann");
    model->sender()->setTransfers({ t });
    OutgoingView view(*model, t.id);
    view.show();
    EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("sharing")));
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("Waiting for the receiver to open the link")));
    // The link id is shown in groups of four joined by dashes, not in one run.
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("ABCD-EFGH-JKMN")));
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("Link only")));

    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("pauseSending")), Qt::LeftButton);
    // The flag is optional, and an unset one counts as not paused.
    EXPECT_TRUE(model->sender()->transfers()[0].paused.value_or(false));
    view.refresh();
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("Paused. They see “Paused by Ann” until you resume.")));
    // The button keeps its object name in both states, so it is told apart by its text.
    EXPECT_EQ(view.findChild<QPushButton*>(QStringLiteral("pauseSending"))->text(), QStringLiteral("Resume Sending"));

    // The file table is kept while the record changes; delivery marks its rows.
    FileTable* table = view.fileTable();
    ASSERT_TRUE(table);
    QSignalSpy rowsChanged(table->list()->model(), &QAbstractItemModel::dataChanged);
    // Changes the record in place, the way a finished delivery would: state, bytes sent and the
    // receiver's name together.
    model->sender()->editTransfer(t.id, [](OutgoingTransfer& o) {
        o.state = Out::done;
        o.sentBytes = o.totalBytes();
        o.receiverName = QStringLiteral("Bo");
    });
    view.refresh();
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("Delivered to Bo. The link keeps working until you cancel it.")));
    EXPECT_EQ(view.fileTable(), table);
    // One signal for the whole delivery, with the same table object as before, shows that the rows
    // were updated and not built again.
    EXPECT_EQ(rowsChanged.count(), 1);
    EXPECT_EQ(table->rows()->rows()[0].mark, FileTableRules::Mark::done);
    EXPECT_FALSE(view.findChild<QPushButton*>(QStringLiteral("pauseSending")));

    model->sender()->editTransfer(t.id, [](OutgoingTransfer& o) { o.state = Out::cancelled; });
    view.refresh();
    // Cancelling takes the sharing card out of the view altogether, since the link it offers no
    // longer works.
    EXPECT_FALSE(view.findChild<QWidget*>(QStringLiteral("sharing")));
    EXPECT_TRUE(texts(&view).contains(QStringLiteral("Cancelled. The link no longer works.")));
}

TEST_F(TransferViews, MainWindowShowsTheViewOfTheSelection)
{
    OutgoingTransfer t = widgets::outgoing(QStringLiteral("Film"), Out::waiting);
    model->sender()->setTransfers({ t });
    MainWindow window(*model, *delegate);
    window.show();
    model->setPane(AppModel::Pane::newTransfer());
    // Signed out, the new-transfer pane asks to sign in first.
    ASSERT_TRUE(window.findChild<NewTransferPane*>());
    // The cast gives null for another kind of view, so this checks which page the pane has put on
    // top.
    EXPECT_TRUE(qobject_cast<SignInView*>(window.findChild<NewTransferPane*>()->current()));
    model->setPane(AppModel::Pane::outgoing(t.id));
    // The view may be built after the selection has changed, so the test waits for it to turn up.
    ASSERT_TRUE(testsupport::waitFor([&] { return window.findChild<OutgoingView*>() != nullptr; }));
    EXPECT_EQ(window.findChild<OutgoingView*>()->id(), t.id);
    // The rows the model builds itself speak the one-line status the sidebar does.
    const std::vector<AppModel::BarItem> bar = model->barItems();
    ASSERT_EQ(bar.size(), 1u);
    // Shorter than the line in the view itself, which goes on "to open the link": a row has room
    // for one line.
    EXPECT_EQ(bar[0].status, QStringLiteral("Waiting for the receiver"));
}

TEST_F(TransferViews, PushNextOpensThePushSheetOnceAndForwardOffersPushOnlyWithALinkID)
{
    OutgoingTransfer t = widgets::outgoing(QStringLiteral("Film"), Out::waiting);
    model->sender()->setTransfers({ t });
    // Leaves a request in the model. Building the view for this id opens the sheet and takes the
    // request back out.
    model->setPushNext(t.id);
    {
        OutgoingView view(*model, t.id);
        ASSERT_TRUE(view.pushSheet());
        EXPECT_EQ(model->pushNext(), std::nullopt);
        view.pushSheet()->close();
        // Closing only schedules the sheet's deletion. Sending the deferred deletes by hand
        // carries it out, so the view's pointer can be checked at once.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(view.pushSheet());
        // A later refresh must not bring the sheet back, because the request was used up the first
        // time.
        view.refresh();
        EXPECT_FALSE(view.pushSheet());
    }

    IncomingTransfer longCode = widgets::incoming(In::done);
    IncomingTransfer linked = widgets::incoming(In::done);
    linked.linkID = QStringLiteral("ABCDEFGHJKMN");
    model->receiver()->setTransfers({ longCode, linked });
    // The two records differ in the link id alone. Without one the menu has 3 entries, with one it
    // has 4, push being the extra.
    for (const auto& [transfer, items] : { std::pair { longCode, 3 }, std::pair { linked, 4 } }) {
        IncomingView view(*model, transfer.id);
        auto* forward = view.findChild<ForwardMenu*>(QStringLiteral("forward"));
        ASSERT_TRUE(forward);
        EXPECT_EQ(forward->menu()->actions().size(), items);
    }
}

// "Delete from …" on a copy in the user's own cloud asks first: Cancel keeps
// the copy; confirming deletes it, and the card says so.
TEST_F(TransferViews, DeletingACloudCopyAsksFirst)
{
    OutgoingTransfer t = widgets::outgoing(QStringLiteral("Film"), Out::waiting);
    CloudCopy copy;
    copy.provider = CloudProvider::test;
    // Bytes, time and manifest together make this a finished upload, the state in which the card
    // has a delete button.
    copy.uploadedBytes = t.totalBytes();
    copy.uploadedAt = platform::Date { 1'700'000'000 };
    copy.manifest = QStringLiteral("m");
    t.cloud = copy;
    model->sender()->setTransfers({ t });
    OutgoingView view(*model, t.id);
    view.show();
    QPushButton* remove = view.findChild<QPushButton*>(QStringLiteral("deleteCopy"));
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->text(), QStringLiteral("Delete from Test Cloud"));
    QStringList asked;
    bool answer = false;
    // Stands in for the question box: it notes the message and the button text, joined by a bar,
    // and gives the answer the test has set.
    Choosers::setConfirm([&](QWidget*, const QString& message, const QString&, const QString& button) {
        asked << message + u'|' + button;
        return answer;
    });
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(asked, QStringList { QStringLiteral("Delete the copy on Test Cloud?|Delete from Test Cloud") });
    // The first click asked and was refused, so the record must be untouched.
    EXPECT_FALSE(model->sender()->transfers()[0].cloud->deleted.value_or(false));

    answer = true;
    QTest::mouseClick(remove, Qt::LeftButton);
    // Two in all: the second click asks again and doesn't remember the refusal.
    EXPECT_EQ(asked.size(), 2);
    // The copy is deleted in the background after the answer, so the flag is waited for.
    ASSERT_TRUE(testsupport::waitFor([&] { return model->sender()->transfers()[0].cloud->deleted.value_or(false); }));
    view.refresh();
    EXPECT_TRUE(texts(&view).contains(
        QStringLiteral("The copy on Test Cloud has been deleted. The link still works while this computer is on.")));
    EXPECT_FALSE(view.findChild<QPushButton*>(QStringLiteral("deleteCopy")));
    Choosers::setConfirm({});
}

namespace {

// How many pixels of a rectangle of the list's picture are close to a colour.
int pixelsNear(const QImage& image, const QRect& area, const QColor& colour)
{
    // The loops include bottom() and right(), since QRect gives the last row and column inside the
    // rectangle and not the ones after it.
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Adds the comparison's result, 0 or 1: the sum is worked out before the less-than.
            // Channel differences of 15, 15 and 9 make 39 and count as near; 15, 15 and 10 make 40
            // and don't.
            n += std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green())
                    + std::abs(c.blue() - colour.blue())
                < 40;
        }
    return n;
}

} // namespace

// The rows are as tall as the list is sized for; a tick box shows whether it
// is ticked or not; a skipped file's mark is drawn once choosing ended.
TEST(FileTableLook, RowsFillTheListAndTickBoxesAndMarksShow)
{
    const std::vector<FileEntry> files { { 0, QStringLiteral("a.mov"), 4 }, { 1, QStringLiteral("b.mov"), 5 },
        { 2, QStringLiteral("c.mov"), 6 } };
    // Nothing is done, file 1 is skipped and choosing is on, so rows 0 and 2 are ticked and row 1
    // is not.
    FileTable choosing(files, {}, { 1 }, true);
    choosing.resize(420, 200);
    choosing.show();
    // Row positions and the picture are only of use once the window is really on screen and laid
    // out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&choosing));
    QTreeView* list = choosing.list();
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(list->visualRect(list->model()->index(row, 0)).height(), FileTableRules::rowHeight) << row;
    // All three rows have to fit into the visible part, without scrolling.
    EXPECT_GE(list->viewport()->height(), 3 * FileTableRules::rowHeight);

    const QImage image = list->viewport()->grab().toImage();
    // The leftmost 26 pixels of a row, where the box or mark is drawn. Cutting this to the picture
    // keeps the pixel reads inside it.
    const auto markArea = [&](int row) {
        const QRect r = list->visualRect(list->model()->index(row, 0));
        return QRect(r.left(), r.top(), 26, r.height()).intersected(image.rect());
    };
    // Ticked: an accent box. Unticked: its outline stands out from the row.
    EXPECT_GT(pixelsNear(image, markArea(0), Theme::accent()), 20);
    EXPECT_EQ(pixelsNear(image, markArea(1), Theme::accent()), 0);
    EXPECT_GT(pixelsNear(image, markArea(1), Theme::muted()), 12);

    // The same files and the same skipped id with choosing off, so the box in row 1 has to give
    // way to a mark.
    FileTable received(files, {}, { 1 }, false);
    received.resize(420, 200);
    received.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&received));
    QTreeView* done = received.list();
    const QImage after = done->viewport()->grab().toImage();
    const QRect r = done->visualRect(done->model()->index(1, 0));
    // The skipped file's "minus.circle" in the secondary colour (white at 55%).
    int ink = 0;
    // Counts pixels lighter than 110 on a scale up to 255, so the mark is found by standing out
    // from a darker row, whatever its exact shade.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x < r.left() + 26; ++x)
            ink += QColor(after.pixel(x, y)).lightness() > 110;
    EXPECT_GT(ink, 12);
}
