/*
 * Checks the one-line status texts for transfers in both directions, and the small text helpers
 * behind them. The table tests start from a base transfer made by sent or received, apply one edit
 * per case, and compare the text from TransferStatus. Another test puts such transfers into an
 * AppModel and expects its bar items to carry the same wording. The base byte counts are picked so
 * that percentages have known answers.
 */
#include "app/app_model.h"
#include "app/transfer_status.h"
#include "app/transfer_texts.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "support/test_config.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

// Googletest finds this by looking in the namespace of QString, so it has to stay outside the
// unnamed namespace. Without it, a failed comparison would print a QString as a list of
// characters.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;

// One fixed moment serves both as the stored completion date and as input for the expected text,
// so results depend neither on the clock nor on the time zone.
const platform::Date when { 1'765'790'460 };

// With 999 of 1000 bytes sent the exact share is 99.9%, which tells rounding down (99%) apart from
// rounding to nearest (100%).
OutgoingTransfer sent(Out state)
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.secret = QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==");
    t.fromName = QStringLiteral("Ann");
    t.project = QStringLiteral("Film");
    t.files = { FileEntry { 0, QStringLiteral("a"), 1000 } };
    t.state = state;
    t.sentBytes = 999;
    return t;
}

// 1,000,000 of 4,000,000 bytes gives 25%. The transfer starts out accepted, so a case about an
// unaccepted one has to clear that flag.
IncomingTransfer received(In state)
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.code = QStringLiteral("ks1:x");
    t.fromName = QStringLiteral("Bo");
    t.project = QStringLiteral("Proofs");
    t.state = state;
    t.accepted = true;
    t.totalBytes = 4'000'000;
    t.receivedBytes = 1'000'000;
    t.added = platform::Date { 1'700'000'000 };
    return t;
}

// Neither an upload date nor a manifest is set, so the copy counts as still under way. Measured
// against the 1000 bytes in sent, 500 uploaded bytes read as 50%.
CloudCopy copy(qint64 uploaded)
{
    CloudCopy c;
    c.provider = CloudProvider::google;
    c.uploadedBytes = uploaded;
    return c;
}

// Each session gets a new receiver, so several sessions in one line stand for different people.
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
    struct Case {
        const char* name;
        std::function<void(OutgoingTransfer&)> edit;
        QString expected;
    };
    const QString delivered = QStringLiteral("Delivered ") + TransferTexts::date(when);
    // Several cases set two things at once to fix which one wins: paused over a notice, a stopped
    // upload over its percentage, and cancelled over a running upload.
    const std::vector<Case> cases = {
        { "waiting", [](OutgoingTransfer&) {}, QStringLiteral("Waiting for the receiver") },
        { "paused wins over a notice",
            [](OutgoingTransfer& t) {
                // Both are set on purpose. The notice must not hide that the user's own side is
                // paused.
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
                // The 50% already reached is not shown once there is a problem. The text also
                // leaves out the problem's own wording, "Full".
                t.cloud = copy(500);
                t.cloud->problem = QStringLiteral("Full");
            },
            QStringLiteral("Upload stopped") },
        { "complete copy follows the state",
            [](OutgoingTransfer& t) {
                // All 1000 bytes are up, and the date and manifest are set, so the copy is
                // finished and the text goes back to the transfer's own state.
                t.cloud = copy(1000);
                t.cloud->uploadedAt = when;
                t.cloud->manifest = QStringLiteral("m");
            },
            QStringLiteral("Waiting for the receiver") },
        { "deleted copy follows the state",
            [](OutgoingTransfer& t) {
                // Only 10 of 1000 bytes were uploaded, yet a deleted copy no longer counts as an
                // upload, so no "1%" appears.
                t.cloud = copy(10);
                t.cloud->deleted = true;
            },
            QStringLiteral("Waiting for the receiver") },
        { "cancelled with a copy under way",
            [](OutgoingTransfer& t) {
                t.cloud = copy(10);
                t.state = Out::cancelled;
            },
            QStringLiteral("Cancelled") },
        { "copy of nothing",
            [](OutgoingTransfer& t) {
                // Without files the total is zero bytes. The percentage has to come out as 0
                // instead of dividing by that total.
                t.files.clear();
                t.cloud = copy(0);
            },
            QStringLiteral("Uploading, 0%") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transfer for each case keeps one edit from leaking into the next.
        OutgoingTransfer t = sent(Out::waiting);
        c.edit(t);
        EXPECT_EQ(TransferStatus::outgoing(t, std::vector<Sender::Session> {}), c.expected);
    }
}

TEST(TransferStatus, OutgoingPlaceInLine)
{
    OutgoingTransfer t = sent(Out::queued);
    const QUuid other = QUuid::createUuid();
    // The place is the position of the transfer's session in the list. First reads as "Next in
    // line", and index 2 reads as number 3.
    EXPECT_EQ(TransferStatus::outgoing(t, { inLine(t.id), inLine(other) }), QStringLiteral("Next in line"));
    EXPECT_EQ(TransferStatus::outgoing(t, { inLine(other), inLine(other), inLine(t.id) }),
        QStringLiteral("Number 3 in line"));
    // A queued transfer with no session of its own in the list has no place to name, so the text
    // stays general.
    EXPECT_EQ(TransferStatus::outgoing(t, { inLine(other) }), QStringLiteral("In line"));
}

TEST(TransferStatus, IncomingTextForEveryState)
{
    struct Case {
        const char* name;
        std::function<void(IncomingTransfer&)> edit;
        QString expected;
    };
    // Stopped and failed transfers show their note when there is one and a plain word otherwise.
    // Waiting for the sender reads differently depending on whether the user has already accepted.
    const std::vector<Case> cases = {
        { "connecting", [](IncomingTransfer& t) { t.state = In::connecting; }, QStringLiteral("Connecting…") },
        { "needs accept", [](IncomingTransfer& t) { t.state = In::needsAccept; },
            QStringLiteral("Waiting for you to accept") },
        { "waiting, accepted",
            [](IncomingTransfer& t) {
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
                // Positions count from 1, so 1 means nobody is ahead. Position 3 below becomes "2
                // ahead in line", the number in front, whereas outgoing transfers name their own
                // number.
                t.queuePosition = 1;
            },
            QStringLiteral("Next in line") },
        { "queued third",
            [](IncomingTransfer& t) {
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
                // The note replaces the word "Stopped" entirely instead of being added to it.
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
        IncomingTransfer t = received(In::receiving);
        c.edit(t);
        EXPECT_EQ(TransferStatus::incoming(t), c.expected);
    }
}

// Without windows the model's own rows (the activity bar, the tray) read
// the same one-line statuses as the sidebar.
TEST(TransferStatus, TheModelSpeaksTheStatusesWithoutWindows)
{
    // Declared outside the inner block, so the model is destroyed while its home folder still
    // exists.
    QTemporaryDir home;
    // The configuration is changed before the model is built, so that the model starts with the
    // temporary home.
    testsupport::configure([&](platform::Config& c) {
        c.home = home.path();
        c.port = QStringLiteral("0");
    });
    {
        AppModel model;
        const OutgoingTransfer out = sent(Out::waiting);
        const IncomingTransfer in = received(In::receiving);
        model.sender()->setTransfers({ out });
        model.receiver()->setTransfers({ in });
        std::vector<std::pair<QUuid, QString>> statuses;
        for (const AppModel::BarItem& item : model.barItems())
            statuses.emplace_back(item.id, item.status);
        // The order is part of the check: the outgoing row comes before the incoming one.
        // Comparing ids along with texts also catches a status attached to the wrong transfer.
        const std::vector<std::pair<QUuid, QString>> expected {
            { out.id, QStringLiteral("Waiting for the receiver") },
            { in.id, QStringLiteral("25% received") },
        };
        EXPECT_EQ(statuses, expected);
    }
}

TEST(TransferTexts, HomeIsShortenedOnlyAsALeadingFolder)
{
    struct Case {
        QString path, home, expected;
    };
    // A match has to end at a folder boundary, so /home/me does not shorten /home/meadow. It also
    // has to start the path and is replaced once, so /home/me/home/me becomes ~/home/me. A
    // trailing slash on home makes no difference, and a home of "/" shortens nothing, since
    // otherwise each absolute path would gain a tilde.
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
    EXPECT_EQ(TransferTexts::fileCount(1), QStringLiteral("1 file"));
    // Zero takes the plural, so only exactly 1 gives "file".
    EXPECT_EQ(TransferTexts::fileCount(0), QStringLiteral("0 files"));
    EXPECT_EQ(TransferTexts::fileCount(12), QStringLiteral("12 files"));
    // Only the joining word is checked, which leaves the exact form of day and time open.
    EXPECT_TRUE(TransferTexts::date(when).contains(QStringLiteral(" at ")));
}
