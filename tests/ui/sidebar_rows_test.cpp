/*
 * Checks the plain data the sidebar is drawn from: the rows with their texts, icons and progress,
 * the menus, the group header, the order of the entries and the pane that an entry opens. The
 * functions take model objects or bare counts and return values, so no widget is shown; a test
 * changes a field and calls again. The helpers sent and received build the sample transfers, and
 * texts flattens a menu into strings that can be compared in one step. Only the folder test
 * creates anything on disk, in a temporary directory.
 */
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "model/receive_box.h"
#include "model/sync_share.h"
#include "ui/sidebar_rows.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace SidebarRows;
using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;

// GoogleTest finds this printer through the namespace of its argument, so it has to stand in the
// global namespace beside QString and not in the unnamed one below. Without it a failed comparison
// would not print the string as readable text.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

OutgoingTransfer sent(Out state = Out::waiting)
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.project = QStringLiteral("Catalogue");
    t.files = { FileEntry { 0, QStringLiteral("a.pdf"), 1000 } };
    t.state = state;
    t.sentBytes = 500;
    return t;
}

// A download at 250 of 1000 bytes. The sender's name contains markup on purpose, to show whether a
// row passes on a peer's text unchanged.
IncomingTransfer received(In state)
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.project = QStringLiteral("Proofs");
    t.fromName = QStringLiteral("Bo <b>Bold</b>");
    t.state = state;
    t.totalBytes = 1000;
    t.receivedBytes = 250;
    return t;
}

// Reduces a menu to its texts. A separator is recognised by its action and written as a dash,
// which keeps it apart from an ordinary item with an empty text; the expected lists contain both,
// one after the other, following Copy Link.
std::vector<QString> texts(const std::vector<MenuItem>& items)
{
    std::vector<QString> out;
    for (const MenuItem& m : items)
        out.push_back(m.action == Action::separator ? QStringLiteral("—") : m.text);
    return out;
}

} // namespace

TEST(SidebarRows, SentRowNamesWhereTheTransferGoes)
{
    OutgoingTransfer t = sent();
    // Without a cloud fraction the row uses the transfer's own progress, 500 / 1000 = 0.5. With
    // neither recipients nor a receiving link the subtitle falls back to Link.
    TransferRowData row = sentRow(t, std::nullopt, QStringLiteral("Waiting for the receiver"));
    EXPECT_EQ(row.subtitle, QStringLiteral("Link"));
    EXPECT_EQ(row.title, QStringLiteral("Catalogue"));
    EXPECT_DOUBLE_EQ(row.fraction, 0.5);
    EXPECT_FALSE(row.active);
    EXPECT_TRUE(row.upload);
    EXPECT_FALSE(row.paused);
    EXPECT_TRUE(row.icon.isEmpty());
    // The row's own icon is empty, so shownIcon picks one by direction: an upward arrow here, a
    // downward one for a received transfer.
    EXPECT_EQ(shownIcon(row), QStringLiteral("arrow.up.circle.fill"));
    EXPECT_EQ(row.trashHelp, QStringLiteral("Remove from Kestrove (the link stops working)"));
    EXPECT_TRUE(row.hasTrash);

    t.recipients = { QStringLiteral("ann@example.com"), QStringLiteral("bo@example.com") };
    EXPECT_EQ(sentRow(t, std::nullopt, {}).subtitle, QStringLiteral("To ann@example.com, bo@example.com"));
    // Delivered into someone's receiving link: that owner, even with recipients.
    t.dropName = QStringLiteral("Cy");
    EXPECT_EQ(sentRow(t, std::nullopt, {}).subtitle, QStringLiteral("To Cy’s link"));
}

TEST(SidebarRows, SentRowWithACloudUploadShowsTheCloudProgressEvenWhileWaiting)
{
    OutgoingTransfer t = sent(Out::waiting);
    // The cloud fraction of 0.25 takes the place of the transfer's own 0.5, and its presence makes
    // the row active although the state is still waiting.
    const TransferRowData row = sentRow(t, 0.25, QStringLiteral("Uploading, 25%"));
    EXPECT_TRUE(row.active);
    EXPECT_DOUBLE_EQ(row.fraction, 0.25);
    EXPECT_EQ(row.icon, QStringLiteral("icloud.and.arrow.up.fill"));

    // A notice or a pause needs attention.
    t.notice = QStringLiteral("The receiver paused this transfer.");
    EXPECT_TRUE(sentRow(t, std::nullopt, {}).paused);
    // The notice is cleared first, so the next check rests on the pause flag alone.
    t.notice.reset();
    t.paused = true;
    EXPECT_TRUE(sentRow(t, std::nullopt, {}).paused);
    // A transfer that is sending counts as active without any cloud upload.
    EXPECT_TRUE(sentRow(sent(Out::sending), std::nullopt, {}).active);
}

TEST(SidebarRows, ReceivedRowShowsTheWarningNoteAndKeepsPeerTextsAsTheyAre)
{
    IncomingTransfer t = received(In::receiving);
    TransferRowData row = receivedRow(t, QStringLiteral("25% received"));
    // The tags come through unescaped. Whatever draws this subtitle has to treat it as plain text,
    // or a peer could format the row through a name.
    EXPECT_EQ(row.subtitle, QStringLiteral("From Bo <b>Bold</b>"));
    EXPECT_EQ(row.status, QStringLiteral("25% received"));
    EXPECT_TRUE(row.active);
    EXPECT_FALSE(row.upload);
    EXPECT_FALSE(row.paused);
    EXPECT_EQ(shownIcon(row), QStringLiteral("arrow.down.circle.fill"));
    EXPECT_EQ(row.trashHelp, QStringLiteral("Remove from Kestrove (an unfinished download goes to the Trash)"));

    t.state = In::waitingForSender;
    t.warn = true;
    t.note = QStringLiteral("Paused by Bo");
    row = receivedRow(t, QStringLiteral("Waiting for Sender Availability"));
    // The note replaces the status text that the caller passed in, and the warning marks the row
    // as paused although the state is only waiting for the sender.
    EXPECT_EQ(row.status, QStringLiteral("Paused by Bo"));
    EXPECT_TRUE(row.paused);
    EXPECT_FALSE(row.active);

    // The warning stays set, but without a note there is nothing to put in place of the caller's
    // text.
    t.note.reset();
    EXPECT_EQ(receivedRow(t, QStringLiteral("short")).status, QStringLiteral("short"));
    // No warning and no note here: the paused state is enough by itself.
    EXPECT_TRUE(receivedRow(received(In::paused), {}).paused);
}

TEST(SidebarRows, EmptyTitleReadsUntitledButASpaceIsKept)
{
    TransferRowData row;
    // Only an empty title is replaced. There is no trimming, so a single space counts as a title
    // and is shown as it stands.
    EXPECT_EQ(shownTitle(row), QStringLiteral("Untitled"));
    row.title = QStringLiteral(" ");
    EXPECT_EQ(shownTitle(row), QStringLiteral(" "));
}

TEST(SidebarRows, ShareRowSaysTheModeAndThePeer)
{
    SyncShare host;
    host.id = QUuid::createUuid();
    host.name = QStringLiteral("Layouts");
    host.role = SyncShare::Role::host;
    // Without a status there is nothing to report: empty text, no progress, not active. The
    // missing peer name is what makes the subtitle say that the share is not linked yet.
    TransferRowData row = shareRow(host, std::nullopt);
    EXPECT_EQ(row.subtitle, QStringLiteral("Read only · not linked yet"));
    EXPECT_EQ(row.status, QString());
    EXPECT_FALSE(row.active);
    EXPECT_DOUBLE_EQ(row.fraction, 0);
    EXPECT_EQ(row.icon, QStringLiteral("arrow.triangle.2.circlepath"));
    EXPECT_TRUE(row.tinted);
    EXPECT_FALSE(row.hasTrash);

    host.readWrite = true;
    host.peerName = QStringLiteral("Ann");
    EXPECT_EQ(shareRow(host, std::nullopt).subtitle, QStringLiteral("Read & Write · Ann"));

    // The guest is a copy of the host and keeps the peer name Ann. That the subtitle says Cy shows
    // that the role decides which of the two names is used.
    SyncShare guest = host;
    guest.role = SyncShare::Role::guest;
    guest.hostName = QStringLiteral("Cy");
    EXPECT_EQ(shareRow(guest, std::nullopt).subtitle, QStringLiteral("Read & Write · Cy"));

    struct Case {
        const char* name;
        SyncStatus::Kind kind;
        int pending;
        // The size of the running batch in bytes, and how much of it is finished.
        qint64 batch, done;
        double fraction;
        bool active;
    };
    using Kind = SyncStatus::Kind;
    // The fraction is done / batch, kept within 0 to 1: 50 of 100 gives 0.5, 150 of 100 stops at
    // 1.0, and a batch of 0 gives 0.0 instead of a division by zero. The row is active where files
    // are pending, even with the link lost; with none pending it is not, although the batch stands
    // at half.
    for (const Case& c : { Case { "empty batch", Kind::moving, 1, 0, 0, 0.0, true },
             Case { "over full", Kind::moving, 2, 100, 150, 1.0, true },
             Case { "half", Kind::moving, 3, 100, 50, 0.5, true },
             Case { "link lost", Kind::interrupted, 3, 100, 50, 0.5, true },
             Case { "nothing pending", Kind::linked, 0, 100, 50, 0.5, false } }) {
        SCOPED_TRACE(c.name);
        ActivityList::ShareStatus st;
        st.kind = c.kind;
        st.text = QStringLiteral("Up to date");
        st.pendingFiles = c.pending;
        st.batchBytes = c.batch;
        st.batchDone = c.done;
        row = shareRow(host, st);
        EXPECT_DOUBLE_EQ(row.fraction, c.fraction);
        EXPECT_EQ(row.active, c.active);
        EXPECT_EQ(row.status, QStringLiteral("Up to date"));
    }
}

TEST(SidebarRows, BoxRowWarnsOnlyWhenNoFolderOfTheLinkIsUsable)
{
    ReceiveBox box;
    box.linkID = QStringLiteral("ABCDEFGHJKMN");
    box.primary = QStringLiteral("/primary");
    // Takes the place of a real look at the disk: only the one given path counts as usable. The
    // path is captured by value because the returned function outlives this call.
    const auto usableOnly = [](QString ok) { return [ok](const QString& p) { return p == ok; }; };

    BoxRowData row = boxRow(box, usableOnly(QStringLiteral("/primary")));
    EXPECT_EQ(row,
        (BoxRowData { QStringLiteral("tray.and.arrow.down.fill"), QStringLiteral("Permanent Link"),
            QStringLiteral("Code ABCD-EFGH-JKMN"), false }));
    // The primary folder is refused and no backup is set, so the row warns. Further down a usable
    // backup is enough to clear the warning, even with the primary still refused.
    EXPECT_TRUE(boxRow(box, usableOnly({})).warning);
    box.secondary = QStringLiteral("/backup");
    EXPECT_FALSE(boxRow(box, usableOnly(QStringLiteral("/backup"))).warning);
    EXPECT_TRUE(boxRow(box, usableOnly({})).warning);

    // A project link shows its own name and another icon, where the permanent link above has a
    // fixed title.
    box.kind = ReceiveBox::Kind::project;
    box.name = QStringLiteral("Spring");
    row = boxRow(box, usableOnly(QStringLiteral("/primary")));
    EXPECT_EQ(row.icon, QStringLiteral("folder.badge.plus"));
    EXPECT_EQ(row.title, QStringLiteral("Spring"));
}

TEST(SidebarRows, FolderUsableNeedsAnExistingWritableFolder)
{
    QTemporaryDir dir;
    EXPECT_FALSE(folderUsable(dir.filePath(QStringLiteral("missing"))));
    EXPECT_FALSE(folderUsable({}));
    // A plain file can be opened for writing and still does not pass, so being writable is not
    // enough: the path must be a folder.
    QFile file(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_FALSE(folderUsable(file.fileName()));
}

TEST(SidebarRows, ReceivedMenuFollowsTheState)
{
    // The block that all received transfers offer, whatever their state. The empty string at its
    // end is an item of its own, not a separator.
    const std::vector<QString> forward { QStringLiteral("Forward"), QStringLiteral("Email…"),
        QStringLiteral("Message…"), QStringLiteral("Copy Link"), QString() };
    // Builds the expected menu in its fixed order: the items that depend on the state, the forward
    // block, Show in Folder if there is a folder, then a separator and Delete.
    const auto with = [&](std::vector<QString> before, bool folder) {
        std::vector<QString> all = before;
        all.insert(all.end(), forward.begin(), forward.end());
        if (folder)
            all.push_back(QStringLiteral("Show in Folder"));
        all.push_back(QStringLiteral("—"));
        all.push_back(QStringLiteral("Delete"));
        return all;
    };
    struct Case {
        In state;
        std::vector<QString> first;
    };
    // Running and waiting states can be paused, a paused one resumed, and a stopped or failed one
    // tried again. A transfer that still needs accepting and one that is done get no such item, so
    // their menu begins with Forward.
    const Case cases[] = {
        { In::receiving, { QStringLiteral("Pause") } },
        { In::queued, { QStringLiteral("Pause") } },
        { In::waitingForSender, { QStringLiteral("Pause") } },
        { In::connecting, { QStringLiteral("Pause") } },
        { In::paused, { QStringLiteral("Resume") } },
        { In::stopped, { QStringLiteral("Try Again") } },
        { In::failed, { QStringLiteral("Try Again") } },
        { In::needsAccept, {} },
        { In::done, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(IncomingTransfer::rawValue(c.state).toStdString());
        IncomingTransfer t = received(c.state);
        EXPECT_EQ(texts(receivedMenu(t)), with(c.first, false));
        // The test does not create this folder: a path that is set is enough for the item to
        // appear.
        t.folder = QStringLiteral("/tmp/Proofs");
        EXPECT_EQ(texts(receivedMenu(t)), with(c.first, true));
    }
    const auto items = receivedMenu(received(In::done));
    // Delete is the last item and is marked as destructive.
    EXPECT_TRUE(items.back().destructive);
}

TEST(SidebarRows, SentMenuOffersPauseOrResumeOnlyWhileTheTransferLives)
{
    const std::vector<QString> tail { QStringLiteral("Forward"), QStringLiteral("Email…"), QStringLiteral("Message…"),
        QStringLiteral("Copy Link"), QString(), QStringLiteral("—"), QStringLiteral("Delete") };
    struct Case {
        Out state;
        bool paused;
        QString first;
    };
    // The state counts before the pause flag: a cancelled transfer with the flag still set gets no
    // Resume Sending, and a finished one gets no Pause Sending.
    const Case cases[] = {
        { Out::waiting, false, QStringLiteral("Pause Sending") },
        { Out::queued, false, QStringLiteral("Pause Sending") },
        { Out::sending, false, QStringLiteral("Pause Sending") },
        { Out::waiting, true, QStringLiteral("Resume Sending") },
        { Out::done, false, {} },
        { Out::cancelled, true, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(OutgoingTransfer::rawValue(c.state).toStdString());
        OutgoingTransfer t = sent(c.state);
        t.paused = c.paused;
        std::vector<QString> expected;
        // An empty first item stands for none at all. Adding it would make the test expect a menu
        // item without text.
        if (!c.first.isEmpty())
            expected.push_back(c.first);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(texts(sentMenu(t)), expected);
    }
}

TEST(SidebarRows, ShareAndLinkMenus)
{
    // A share without a folder has nothing to open, so its menu starts directly with the
    // separator.
    SyncShare share;
    EXPECT_EQ(texts(shareMenu(share)), (std::vector<QString> { QStringLiteral("—"), QStringLiteral("Stop Syncing…") }));
    share.folder = QStringLiteral("/f");
    EXPECT_EQ(texts(shareMenu(share)),
        (std::vector<QString> {
            QStringLiteral("Show in Folder"), QStringLiteral("—"), QStringLiteral("Stop Syncing…") }));
    EXPECT_EQ(texts(boxMenu(ReceiveBox {})),
        (std::vector<QString> { QStringLiteral("Copy Link"), QStringLiteral("Show Folder in File Manager") }));
}

TEST(SidebarRows, GroupHeaderCountsLinksAndFoldersWhileCollapsed)
{
    // An open group shows its rows, so the header carries no count. Collapsed, it gives the sum of
    // both kinds: 1 link + 2 folders = 3.
    EXPECT_EQ(groupHeader(true, 1, 2),
        (GroupHeader {
            QStringLiteral("Synced Folders"), {}, QStringLiteral("Hide receiving links and synced folders"), true }));
    EXPECT_EQ(groupHeader(false, 1, 2),
        (GroupHeader { QStringLiteral("Synced Folders"), QStringLiteral("3"),
            QStringLiteral("Show receiving links and synced folders"), false }));
}

TEST(SidebarRows, ListOrderAndSectionsFollowWhatExists)
{
    using K = Entry::Kind;
    // With all counts at zero only the two buttons remain: a header appears only when its section
    // has something in it.
    EXPECT_EQ(entries(0, 0, 0, 0, true), (std::vector<Entry> { { K::newTransfer }, { K::receiveLink } }));
    // The number in an entry is the index within its own section and starts again at 0 in each, so
    // the two sent transfers end the list as 0 and 1.
    EXPECT_EQ(entries(1, 1, 1, 2, true),
        (std::vector<Entry> { { K::newTransfer }, { K::receiveLink }, { K::groupHeader }, { K::box, 0 },
            { K::share, 0 }, { K::receivedHeader }, { K::received, 0 }, { K::sentHeader }, { K::sent, 0 },
            { K::sent, 1 } }));
    // Collapsed: the header alone.
    EXPECT_EQ(entries(1, 0, 0, 0, false),
        (std::vector<Entry> { { K::newTransfer }, { K::receiveLink }, { K::groupHeader } }));
}

TEST(SidebarRows, RowsCarryTheirPaneAndButtonsCarryNone)
{
    std::vector<SyncShare> shares(1);
    shares[0].id = QUuid::createUuid();
    std::vector<IncomingTransfer> in { received(In::done) };
    std::vector<OutgoingTransfer> out { sent() };
    using K = Entry::Kind;
    EXPECT_EQ(paneOf({ K::newTransfer }, shares, in, out), AppModel::Pane::newTransfer());
    // The entry holds only an index; the pane carries the id found at that index, so it keeps
    // naming the same item when the list changes.
    EXPECT_EQ(paneOf({ K::share, 0 }, shares, in, out), AppModel::Pane::sync(shares[0].id));
    EXPECT_EQ(paneOf({ K::received, 0 }, shares, in, out), AppModel::Pane::incoming(in[0].id));
    EXPECT_EQ(paneOf({ K::sent, 0 }, shares, in, out), AppModel::Pane::outgoing(out[0].id));
    // Index 0 exists in all three lists, so the missing pane comes from the kind of entry and not
    // from a failed lookup.
    for (K k : { K::receiveLink, K::groupHeader, K::box, K::receivedHeader, K::sentHeader })
        EXPECT_EQ(paneOf({ k, 0 }, shares, in, out), std::nullopt);
    // Index 5 lies past the single sent transfer. The answer is no pane, not a read beyond the end
    // of the vector.
    EXPECT_EQ(paneOf({ K::sent, 5 }, shares, in, out), std::nullopt);
}
