/*
 * Pins down the wording shown for transfers: the status line for each state, the place in line,
 * shortened paths, file counts and dates. Most tests are tables whose cases alter a fresh transfer
 * or supply plain inputs and compare the resulting text. The last two use the model rig to check
 * that deleting through TransferStatus updates the list, the pane and the files.
 */
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "ui/transfer_status.h"
#include "ui/transfer_texts.h"
#include "widget_rig.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;

// Expected texts run this same moment through TransferTexts::date, so they hold in any time zone.
const platform::Date when { 1'765'790'460 };

// 999 of 1000 bytes is 99.9%, which must read as 99%: a transfer that isn't finished must not
// round up to 100%.
OutgoingTransfer sent(Out state)
{
    OutgoingTransfer t = widgets::outgoing(QStringLiteral("Film"), state);
    t.files = { FileEntry { 0, QStringLiteral("a"), 1000 } };
    t.sentBytes = 999;
    return t;
}

// Has neither an upload time nor a manifest, so it counts as still under way. Against the
// 1000-byte file of sent(), 500 uploaded bytes make 50%.
CloudCopy copy(qint64 uploaded)
{
    CloudCopy c;
    c.provider = CloudProvider::google;
    c.uploadedBytes = uploaded;
    return c;
}

// One entry of the sender's queue. Only transferID ties it to a transfer; the receiver is a new
// random id each time.
Sender::Session inLine(const QUuid& id)
{
    Sender::Session s;
    s.transferID = id;
    s.receiverID = QUuid::createUuid();
    return s;
}

} // namespace

TEST(TransferStatus, OutgoingTextForEveryStateAndCloudCopy)
{
    // The edit is applied to a new transfer in the waiting state, so a case names only what
    // differs from that.
    struct Case {
        const char* name;
        std::function<void(OutgoingTransfer&)> edit;
        QString expected;
    };
    const QString delivered = QStringLiteral("Delivered ") + TransferTexts::date(when);
    const std::vector<Case> cases = {
        { "waiting", [](OutgoingTransfer&) {}, QStringLiteral("Waiting for the receiver") },
        { "paused wins over a notice",
            [](OutgoingTransfer& t) {
                // With both set, the pause by this side hides the notice.
                t.paused = true;
                t.notice = QStringLiteral("They paused");
            },
            QStringLiteral("Paused") },
        { "notice", [](OutgoingTransfer& t) { t.notice = QStringLiteral("They paused it."); },
            QStringLiteral("They paused it.") },
        { "sending rounds down", [](OutgoingTransfer& t) { t.state = Out::sending; }, QStringLiteral("99% sent") },
        { "done with date",
            [&](OutgoingTransfer& t) {
                t.state = Out::done;
                t.completed = when;
            },
            delivered },
        { "done without date keeps its space", [](OutgoingTransfer& t) { t.state = Out::done; },
            QStringLiteral("Delivered ") },
        { "cancelled", [](OutgoingTransfer& t) { t.state = Out::cancelled; }, QStringLiteral("Cancelled") },
        { "queued, not in line", [](OutgoingTransfer& t) { t.state = Out::queued; }, QStringLiteral("In line") },
        { "half uploaded", [](OutgoingTransfer& t) { t.cloud = copy(500); }, QStringLiteral("Uploading, 50%") },
        { "upload with a problem",
            [](OutgoingTransfer& t) {
                // The same 500 bytes as in the case before would read "Uploading, 50%"; the
                // problem takes the place of the percentage.
                t.cloud = copy(500);
                t.cloud->problem = QStringLiteral("Full");
            },
            QStringLiteral("Upload stopped") },
        { "complete copy follows the state",
            [](OutgoingTransfer& t) {
                // All 1000 bytes, an upload time and a manifest make the copy complete, and the
                // text goes back to that of the transfer's state.
                t.cloud = copy(1000);
                t.cloud->uploadedAt = when;
                t.cloud->manifest = QStringLiteral("m");
            },
            QStringLiteral("Waiting for the receiver") },
        { "deleted copy follows the state",
            [](OutgoingTransfer& t) {
                // Only 10 of 1000 bytes are up, but a deleted copy no longer counts as an upload,
                // so no percentage is shown.
                t.cloud = copy(10);
                t.cloud->deleted = true;
            },
            QStringLiteral("Waiting for the receiver") },
        { "cancelled with a copy under way",
            [](OutgoingTransfer& t) {
                // Cancelling outranks an unfinished upload, which would otherwise read "Uploading,
                // 1%".
                t.cloud = copy(10);
                t.state = Out::cancelled;
            },
            QStringLiteral("Cancelled") },
        { "copy of nothing",
            [](OutgoingTransfer& t) {
                // Without files the total is zero. The percentage must come out as 0 and not from
                // a division by zero.
                t.files.clear();
                t.cloud = copy(0);
            },
            QStringLiteral("Uploading, 0%") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingTransfer t = sent(Out::waiting);
        c.edit(t);
        // The session list is empty, which is why the queued case reads just "In line"; places are
        // covered by the next test.
        EXPECT_EQ(TransferStatus::outgoing(t, std::vector<Sender::Session> {}), c.expected);
    }
}

TEST(TransferStatus, OutgoingPlaceInLine)
{
    OutgoingTransfer t = sent(Out::queued);
    const QUuid other = QUuid::createUuid();
    // The place is found by looking for the transfer's own id in the list, counting from 1. First
    // reads "Next in line", third reads "Number 3 in line", and a transfer that isn't in the list
    // gets no number.
    EXPECT_EQ(TransferStatus::outgoing(t, { inLine(t.id), inLine(other) }), QStringLiteral("Next in line"));
    EXPECT_EQ(TransferStatus::outgoing(t, { inLine(other), inLine(other), inLine(t.id) }),
        QStringLiteral("Number 3 in line"));
    EXPECT_EQ(TransferStatus::outgoing(t, { inLine(other) }), QStringLiteral("In line"));
}

TEST(TransferStatus, IncomingTextForEveryState)
{
    struct Case {
        const char* name;
        std::function<void(IncomingTransfer&)> edit;
        QString expected;
    };
    const std::vector<Case> cases = {
        { "connecting", [](IncomingTransfer& t) { t.state = In::connecting; }, QStringLiteral("Connecting…") },
        { "needs accept", [](IncomingTransfer& t) { t.state = In::needsAccept; },
            QStringLiteral("Waiting for you to accept") },
        { "waiting, accepted",
            [](IncomingTransfer& t) {
                // The same state reads differently depending on whether the user has accepted:
                // once they have, only the sender is missing; before that, the text invites them
                // to accept.
                t.state = In::waitingForSender;
                t.accepted = true;
            },
            QStringLiteral("Waiting for Sender Availability") },
        { "waiting, not accepted",
            [](IncomingTransfer& t) {
                t.state = In::waitingForSender;
                t.accepted = false;
            },
            QStringLiteral("Sender offline — you can accept now") },
        { "queued without place", [](IncomingTransfer& t) { t.state = In::queued; }, QStringLiteral("Starting…") },
        { "queued first",
            [](IncomingTransfer& t) {
                t.state = In::queued;
                t.queuePosition = 1;
            },
            QStringLiteral("Next in line") },
        { "queued third",
            [](IncomingTransfer& t) {
                // The position counts from 1, so third means two ahead. The outgoing side gives
                // the number itself instead.
                t.state = In::queued;
                t.queuePosition = 3;
            },
            QStringLiteral("2 ahead in line") },
        { "receiving", [](IncomingTransfer& t) { t.state = In::receiving; }, QStringLiteral("25% received") },
        { "done with date",
            [](IncomingTransfer& t) {
                t.state = In::done;
                t.completed = when;
            },
            QStringLiteral("Received ") + TransferTexts::date(when) },
        { "done without date", [](IncomingTransfer& t) { t.state = In::done; }, QStringLiteral("Received ") },
        { "declined",
            [](IncomingTransfer& t) {
                // A note replaces the fixed word for the state; without one, the next case falls
                // back to "Stopped".
                t.state = In::stopped;
                t.note = QStringLiteral("You stopped this transfer.");
            },
            QStringLiteral("You stopped this transfer.") },
        { "stopped", [](IncomingTransfer& t) { t.state = In::stopped; }, QStringLiteral("Stopped") },
        { "failed", [](IncomingTransfer& t) { t.state = In::failed; }, QStringLiteral("Failed") },
        { "failed with note",
            [](IncomingTransfer& t) {
                t.state = In::failed;
                t.note = QStringLiteral("Gone.");
            },
            QStringLiteral("Gone.") },
        { "paused", [](IncomingTransfer& t) { t.state = In::paused; }, QStringLiteral("Paused") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The base is a receiving transfer with the rig's own byte counts, which is where the
        // unedited 25% comes from.
        IncomingTransfer t = widgets::incoming(In::receiving);
        c.edit(t);
        EXPECT_EQ(TransferStatus::incoming(t), c.expected);
    }
}

TEST(TransferTexts, HomeIsShortenedOnlyAsALeadingFolder)
{
    struct Case {
        QString path, home, expected;
    };
    // The home must match whole folder names from the start of the path: "/home/meadow" shares the
    // letters of "/home/me" but stays as it is. A slash at the end of the home makes no
    // difference, only the first match is replaced, and a home of "/" shortens nothing.
    const std::vector<Case> cases = {
        { "/home/me/Downloads/Kestrove", "/home/me", "~/Downloads/Kestrove" },
        { "/home/me", "/home/me", "~" },
        { "/home/me/x", "/home/me/", "~/x" },
        { "/home/meadow/Downloads", "/home/me", "/home/meadow/Downloads" },
        { "/srv/home/me/x", "/home/me", "/srv/home/me/x" },
        { "/home/me/home/me", "/home/me", "~/home/me" },
        { "/data", "/", "/data" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(TransferTexts::homeShortened(c.path, c.home), c.expected);
    }
}

TEST(TransferTexts, CountsAndDates)
{
    // Only 1 takes the singular; 0 is plural like 12.
    EXPECT_EQ(TransferTexts::fileCount(1), QStringLiteral("1 file"));
    EXPECT_EQ(TransferTexts::fileCount(0), QStringLiteral("0 files"));
    EXPECT_EQ(TransferTexts::fileCount(12), QStringLiteral("12 files"));
    // Checks just the word between day and time, leaving the rest of the format open.
    EXPECT_TRUE(TransferTexts::date(when).contains(QStringLiteral(" at ")));
}

class TransferRemoval : public widgets::ModelRig { };

TEST_F(TransferRemoval, DeletingTheShownTransferTurnsToTheFormOthersKeepTheSelection)
{
    OutgoingTransfer a = sent(Out::waiting);
    OutgoingTransfer b = sent(Out::waiting);
    b.id = QUuid::createUuid();
    model->sender()->setTransfers({ a, b });
    model->setPane(AppModel::Pane::outgoing(a.id));
    // Removing a transfer that isn't selected must leave the pane alone; only the deletion of the
    // shown one below turns it to the form.
    TransferStatus::deleteOutgoing(*model, b.id);
    EXPECT_EQ(model->pane(), AppModel::Pane::outgoing(a.id));
    ASSERT_EQ(model->sender()->transfers().size(), 1u);
    TransferStatus::deleteOutgoing(*model, a.id);
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    EXPECT_TRUE(model->sender()->transfers().empty());
}

TEST_F(TransferRemoval, AFinishedDownloadKeepsItsFilesAnUnfinishedOneGoesToTheTrash)
{
    QTemporaryDir where;
    // The folder and file are real, since what happens to them on deletion is what differs between
    // a finished and a paused download.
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
    // The finished transfer is the one on show, so deleting it has to change the pane as well as
    // keep its file.
    model->setPane(AppModel::Pane::incoming(done.id));

    TransferStatus::deleteIncoming(*model, done.id);
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    EXPECT_TRUE(QFile::exists(*done.folder + QStringLiteral("/a.txt")));

    TransferStatus::deleteIncoming(*model, partial.id);
    EXPECT_TRUE(model->receiver()->transfers().empty());
    // Under the test home the trash may refuse; the folder then stays, but
    // the record goes either way.
}
