/*
 * Checks the rows, the title and the upload fraction that ActivityList derives from transfers,
 * shares and live readings. Small helpers build records with fresh ids; the tests finish those
 * records, gather them in an Input and compare whole rows or single fields. Where activeTransfer
 * is set it points into the test's local vector, so that vector must stay alive and must not grow
 * afterwards.
 */
#include "app/activity_list.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "model/sync_share.h"
#include "sync_status_sample.h"

#include <gtest/gtest.h>

namespace {

using Activity = ActivityList::Activity;
using BarItem = ActivityList::BarItem;
using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;

// The total goes in as the size of the one file, whereas the incoming helper sets its total
// directly.
OutgoingTransfer sent(const QString& project, Out state, qint64 total, qint64 sentBytes = 0)
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.project = project;
    t.state = state;
    t.files.push_back(FileEntry { 0, QStringLiteral("f"), total });
    t.sentBytes = sentBytes;
    return t;
}

IncomingTransfer received(const QString& project, In state, qint64 total, qint64 got = 0)
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.project = project;
    t.fromName = QStringLiteral("Ann");
    t.state = state;
    t.totalBytes = total;
    t.receivedBytes = got;
    return t;
}

SyncShare share(const QString& name, bool accepted = true, bool paused = false)
{
    SyncShare s;
    s.id = QUuid::createUuid();
    s.name = name;
    s.accepted = accepted;
    s.paused = paused;
    return s;
}

// Has neither an upload date nor a manifest set here, so the copy stands for an upload still under
// way.
CloudCopy uploading(qint64 uploaded)
{
    CloudCopy c;
    c.provider = CloudProvider::dropbox;
    c.uploadedBytes = uploaded;
    return c;
}

} // namespace

// A finished send and an offer not yet accepted both exist, yet neither counts as something
// moving.
TEST(ActivityList, NothingMovingGivesNoRowsAndNoTitle)
{
    std::vector<OutgoingTransfer> out { sent(QStringLiteral("Done"), Out::done, 10, 10) };
    std::vector<IncomingTransfer> in { received(QStringLiteral("Ask"), In::needsAccept, 10) };
    ActivityList::Input input;
    input.outgoing = out;
    input.incoming = in;
    EXPECT_TRUE(ActivityList::activities(input).empty());
    EXPECT_EQ(ActivityList::menuBarTitle(input), QString());
}

// Covers order, texts and numbers in one input. Three records are there to be left out: Queued,
// which is named only in another row's next text, NotAccepted, and EmptyBatch, whose batch has no
// bytes.
TEST(ActivityList, RowsComeInGroupOrderWithTheirTexts)
{
    std::vector<OutgoingTransfer> out { sent(QStringLiteral("Catalogue"), Out::sending, 1000, 400),
        sent(QStringLiteral("Backup"), Out::waiting, 2000), sent(QStringLiteral("Queued"), Out::queued, 10) };
    // 500 of 2000 bytes uploaded gives the fraction 0.25 and the 1500 bytes left in the first row.
    out[1].cloud = uploading(500);
    std::vector<IncomingTransfer> in { received(QStringLiteral("Pos3"), In::queued, 10),
        received(QStringLiteral("Pos1"), In::queued, 10), received(QStringLiteral("NoPos"), In::queued, 10),
        received(QStringLiteral("Waiting"), In::waitingForSender, 100, 30),
        received(QStringLiteral("NotAccepted"), In::waitingForSender, 100),
        received(QStringLiteral("Pulling"), In::receiving, 100, 50) };
    // Position 3 reads as two ahead and position 1 as next in line, while a record without a
    // position reads as starting. The rows keep the order of the input and are not sorted by
    // position.
    in[0].queuePosition = 3;
    in[1].queuePosition = 1;
    // This flag alone, apart from the bytes received, separates Waiting, which gets a row, from
    // NotAccepted, which gets none.
    in[3].accepted = true;
    std::vector<SyncShare> shares { share(QStringLiteral("One")), share(QStringLiteral("EmptyBatch")),
        share(QStringLiteral("Many")) };

    ActivityList::Input input;
    input.outgoing = out;
    input.activeTransfer = &out[0];
    input.active.emplace(ActivityList::Session { out[0].id, QStringLiteral("Bo") });
    // The first entry supplies the next text of the active row, and the number of entries supplies
    // the "2 next" of the title.
    input.waiting = { { out[2].id, QStringLiteral("Cy") }, { out[0].id, QStringLiteral("Di") } };
    input.activeFraction = 0.4;
    input.sendReadout = Readout { 2000.0, 600 };
    input.incoming = in;
    // A reading without a rate leaves the row's rate empty. Its 42 bytes left win over the 50 that
    // the record alone would give.
    input.readouts.insert(in[5].id, Readout { std::nullopt, 42 });
    input.shares = shares;
    using Kind = SyncStatus::Kind;
    // One file left and 25 of 100 bytes done: the row expects 0.25 and 75 bytes remaining.
    input.shareStatus.insert(shares[0].id, shareStatus(Kind::moving, "Syncing", 1, 100, 25));
    input.shareStatus.insert(shares[1].id, shareStatus(Kind::moving, "Syncing", 4));
    // Files left but the link lost: still a row, as it moves again once linked.
    input.shareStatus.insert(shares[2].id, shareStatus(Kind::interrupted, "Syncing", 3, 100, 250, Readout { 9.0, 1 }));
    input.stalled = { in[5].id };
    input.cloudSpeed.insert(out[1].id, 123.0);

    const auto rows = ActivityList::activities(input);
    QStringList titles;
    for (const auto& r : rows)
        titles << r.title;
    // The cloud upload comes before the direct send although it is second in the input; incoming
    // transfers follow, then shares.
    EXPECT_EQ(titles,
        QStringList({ "Backup → Dropbox", "Catalogue → Bo", "Pos3 ← Ann", "Pos1 ← Ann", "NoPos ← Ann", "Waiting ← Ann",
            "Pulling ← Ann", "⇄ One", "⇄ Many" }));
    // Stops the test here on a wrong count, since the checks below index the rows without looking
    // at the size.
    ASSERT_EQ(rows.size(), 9u);

    EXPECT_EQ(rows[0], (Activity { out[1].id, false, true, "Backup → Dropbox", 0.25, 123.0, 1500, std::nullopt }));
    EXPECT_EQ(rows[1], (Activity { out[0].id, false, true, "Catalogue → Bo", 0.4, 2000.0, 600, "Queued → Cy" }));
    EXPECT_EQ(rows[2].next, QStringLiteral("2 ahead in line"));
    EXPECT_EQ(rows[3].next, QStringLiteral("You’re next in line"));
    EXPECT_EQ(rows[4].next, QStringLiteral("Starting…"));
    // No reading exists for this one, so 30 of 100 bytes from the record give the fraction 0.3 and
    // 70 left.
    EXPECT_EQ(rows[5],
        (Activity {
            in[3].id, false, false, "Waiting ← Ann", 0.3, std::nullopt, 70, "Waiting for Sender Availability" }));
    EXPECT_EQ(rows[6], (Activity { in[5].id, true, false, "Pulling ← Ann", 0.5, std::nullopt, 42, std::nullopt }));
    EXPECT_EQ(rows[7], (Activity { shares[0].id, false, false, "⇄ One", 0.25, std::nullopt, 75, "1 file to sync" }));
    // 250 of 100 bytes would be 2.5, so the fraction is capped at 1.0. The rate and the byte left
    // come from the reading passed with the status.
    EXPECT_EQ(rows[8], (Activity { shares[2].id, false, false, "⇄ Many", 1.0, 9.0, 1, "3 files to sync" }));

    // Uploads lead; two receivers wait; a stalled row anywhere marks the title.
    EXPECT_EQ(ActivityList::menuBarTitle(input), QStringLiteral("⚠︎ ↑ 25% · 2 next"));
}

TEST(ActivityList, TitleSuffixCountsOtherRowsWhenNobodyWaits)
{
    std::vector<IncomingTransfer> in { received(QStringLiteral("P"), In::receiving, 1000, 70) };
    std::vector<SyncShare> shares { share(QStringLiteral("S")) };
    ActivityList::Input input;
    input.incoming = in;
    // 70 of 1000 bytes is 7 percent, and a single row gives no suffix.
    EXPECT_EQ(ActivityList::menuBarTitle(input), QStringLiteral("↓ 7%"));
    input.shares = shares;
    input.shareStatus.insert(shares[0].id, shareStatus(SyncStatus::Kind::moving, "x", 2, 10, 1));
    EXPECT_EQ(ActivityList::menuBarTitle(input), QStringLiteral("↓ 7% · +1"));
    // The stalled row is the share, not the download whose percentage leads the title, and the
    // warning sign still appears.
    input.stalled = { shares[0].id };
    EXPECT_EQ(ActivityList::menuBarTitle(input), QStringLiteral("⚠︎ ↓ 7% · +1"));
}

// Eight records give six rows, as the done and the cancelled one are left out. From there the
// numbers shift: rows 2 to 5 belong to records 4 to 7.
TEST(ActivityList, BarRowsForOutgoingTransfers)
{
    std::vector<OutgoingTransfer> out { sent(QStringLiteral("Moving"), Out::sending, 1000, 100),
        sent(QStringLiteral("Idle"), Out::waiting, 1000, 300), sent(QStringLiteral("Done"), Out::done, 1, 1),
        sent(QStringLiteral("Gone"), Out::cancelled, 1), sent(QStringLiteral("Dropped"), Out::waiting, 10),
        sent(QStringLiteral("Mailed"), Out::waiting, 10), sent(QStringLiteral("Paused"), Out::waiting, 10),
        sent(QStringLiteral("Cloud"), Out::waiting, 0) };
    out[0].receiverName = QStringLiteral("Bo");
    // A notice on the record takes the place of the text that outgoingStatus would return.
    out[1].notice = QStringLiteral("The receiver paused this transfer.");
    out[4].dropName = QStringLiteral("Cy");
    // With several recipients the title names only the first.
    out[5].recipients = QStringList { "di@example.com", "ed@example.com" };
    out[6].paused = true;
    // Nothing uploaded of an empty package: the fraction must come out as 0.0 despite the zero
    // total, and the row still counts as moving.
    out[7].cloud = uploading(0);
    out[7].cloud->provider = CloudProvider::test;

    ActivityList::Input input;
    input.outgoing = out;
    input.activeTransfer = &out[0];
    input.active.emplace(ActivityList::Session { out[0].id, QStringLiteral("Bo") });
    // The reading's 880 bytes left are expected for the active row, not the 900 of its record. The
    // idle row has no reading and gets 1000 - 300 = 700.
    input.sendReadout = Readout { 50.0, 880 };
    // Both transfers are listed as stalled, but only the moving one is expected to show it in its
    // row.
    input.stalled = { out[0].id, out[1].id };
    input.outgoingStatus = [](const OutgoingTransfer& t) { return QStringLiteral("status of ") + t.project; };

    const auto rows = ActivityList::barItems(input);
    ASSERT_EQ(rows.size(), 6u);
    using K = BarItem::Kind;
    // Moving without an engine fraction falls back to the record's.
    EXPECT_EQ(rows[0],
        (BarItem { out[0].id, K::outgoing, "Moving → Bo", 0.1, 1000, true, false, true, 50.0, 880, "status of Moving",
            true, false }));
    EXPECT_EQ(rows[1],
        (BarItem { out[1].id, K::outgoing, "Idle → link", 0.3, 1000, false, false, false, std::nullopt, 700,
            "The receiver paused this transfer.", true, false }));
    EXPECT_EQ(rows[2].title, QStringLiteral("Dropped → Cy"));
    EXPECT_EQ(rows[3].title, QStringLiteral("Mailed → di@example.com"));
    EXPECT_EQ(rows[4].status, QStringLiteral("Paused"));
    EXPECT_TRUE(rows[4].paused);
    EXPECT_EQ(rows[5],
        (BarItem { out[7].id, K::outgoing, "Cloud → Test Cloud", 0.0, 0, true, false, false, std::nullopt, 0,
            "Uploading to Test Cloud", false, true }));
}

// Done, stopped and failed transfers get no bar row, so the third row belongs to the sixth record.
// An offer still to be accepted does get one, though it cannot be paused.
TEST(ActivityList, BarRowsForIncomingTransfersAndShares)
{
    std::vector<IncomingTransfer> in { received(QStringLiteral("Ask"), In::needsAccept, 10),
        received(QStringLiteral("SenderPaused"), In::waitingForSender, 10, 4),
        received(QStringLiteral("Done"), In::done, 1), received(QStringLiteral("Stopped"), In::stopped, 1),
        received(QStringLiteral("Failed"), In::failed, 1),
        received(QStringLiteral("Pulling"), In::receiving, 100, 10) };
    // Together with the note this makes a waiting transfer count as paused by the other side.
    in[1].warn = true;
    in[1].note = QStringLiteral("Paused by Ann");
    // Two of the four get rows: the paused one, even without a status, and the busy one. The share
    // not yet accepted and the one that is up to date are left out.
    std::vector<SyncShare> shares { share(QStringLiteral("PausedNoStatus"), true, true),
        share(QStringLiteral("Offered"), false), share(QStringLiteral("Idle")), share(QStringLiteral("Busy")) };

    ActivityList::Input input;
    input.incoming = in;
    // The row is not moving, so the rate of 5.0 is dropped while the 6 bytes left are kept.
    input.readouts.insert(in[1].id, Readout { 5.0, 6 });
    input.readouts.insert(in[5].id, Readout { 7.0, 90 });
    input.shares = shares;
    input.shareStatus.insert(shares[2].id, shareStatus(SyncStatus::Kind::linked, "Up to date"));
    input.shareStatus.insert(shares[3].id, shareStatus(SyncStatus::Kind::moving, "Syncing 2 files", 2));
    // Unlike an idle outgoing transfer, a paused share keeps its stalled mark in the expected row.
    input.stalled = { shares[0].id };
    input.incomingStatus = [](const IncomingTransfer& t) { return QStringLiteral("status of ") + t.project; };

    const auto rows = ActivityList::barItems(input);
    using K = BarItem::Kind;
    // Three incoming transfers come first, then two shares.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].title, QStringLiteral("Ask ← Ann"));
    EXPECT_FALSE(rows[0].canPause);
    EXPECT_EQ(rows[0].status, QStringLiteral("status of Ask"));
    // The sender paused it: a paused row whose status is the note; a readout
    // gives the remaining bytes even while not moving.
    EXPECT_EQ(rows[1],
        (BarItem { in[1].id, K::incoming, "SenderPaused ← Ann", 0.4, 10, false, true, false, std::nullopt, 6,
            "Paused by Ann", true, false }));
    EXPECT_EQ(rows[2].rate, 7.0);
    EXPECT_TRUE(rows[2].moving);
    EXPECT_EQ(rows[3],
        (BarItem { shares[0].id, K::sync, "⇄ PausedNoStatus", 0, 0, false, true, true, std::nullopt, 0, "Paused", true,
            false }));
    EXPECT_EQ(rows[4],
        (BarItem { shares[3].id, K::sync, "⇄ Busy", 0, 0, true, false, false, std::nullopt, 0, "Syncing 2 files", true,
            false }));
    // A batch of 0 bytes has a bar row but no activity row.
    EXPECT_EQ(ActivityList::activities(input).size(), 1u);
}

// An empty result means that no upload is to be reported, which differs from 0.0, an upload that
// has not got anywhere yet. The cases cover both, and the cap at 1.0 when 50 of 10 bytes are
// recorded.
TEST(ActivityList, CloudUploadFraction)
{
    struct Case {
        const char* name;
        qint64 total;
        std::function<void(OutgoingTransfer&)> change;
        std::optional<double> expected;
    };
    const Case cases[] = {
        { "no copy", 10, [](OutgoingTransfer& t) { t.cloud.reset(); }, std::nullopt },
        { "half", 10, [](OutgoingTransfer& t) { t.cloud->uploadedBytes = 5; }, 0.5 },
        { "empty package", 0, [](OutgoingTransfer&) {}, 0.0 },
        { "more than all", 10, [](OutgoingTransfer& t) { t.cloud->uploadedBytes = 50; }, 1.0 },
        { "complete", 10,
            [](OutgoingTransfer& t) {
                // Completion is set up with a date and a manifest together, while the byte count
                // stays at 0; the result must be empty and not 0.0.
                t.cloud->uploadedAt = platform::Date { 1 };
                t.cloud->manifest = QStringLiteral("m");
            },
            std::nullopt },
        { "deleted", 10, [](OutgoingTransfer& t) { t.cloud->deleted = true; }, std::nullopt },
        { "held", 10, [](OutgoingTransfer& t) { t.cloud->held = true; }, std::nullopt },
        { "failed", 10, [](OutgoingTransfer& t) { t.cloud->problem = QStringLiteral("x"); }, std::nullopt },
        { "cancelled", 10, [](OutgoingTransfer& t) { t.state = Out::cancelled; }, std::nullopt },
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, as all cases share one check.
        SCOPED_TRACE(c.name);
        OutgoingTransfer t = sent(QStringLiteral("p"), Out::waiting, c.total);
        // The copy is attached before the case's change runs, because most changes reach into it
        // and one removes it again.
        t.cloud = uploading(0);
        c.change(t);
        EXPECT_EQ(ActivityList::cloudUploadFraction(t), c.expected);
    }
}
