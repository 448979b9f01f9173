/*
 * Runs the sending engine against scripted receivers over loopback and follows a session from
 * hello and manifest through the line, the pieces and the progress reports to each way it can end.
 * A test builds a SenderRig, hands over its transfers, calls start and then writes the receiver's
 * messages one by one. Answers cross real links and arrive later, so a test waits for a message or
 * a state before it checks what follows from it. Where a delay matters, the shared platform::Clock
 * is frozen, moved by hand and given back to the system.
 */
#include "model/contact_book.h"
#include "sender_rig.h"
#include "support/test_config.h"

#include <QSignalSpy>

using namespace sendtest;

namespace {

// With a piece size of 4 this splits into piece 0 "0123", piece 1 "4567" and the short piece 2
// "89"; piece 3 would start at byte 12, past the end.
const QByteArray tenBytes("0123456789");

class SenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The contact book and other stores write into the test home.
        testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    }
    // GoogleTest builds a new fixture object for each test, so each one gets its own empty
    // directory and contacts saved by one test are not counted in the next.
    QTemporaryDir home;
};

// Reduces the received pieces to index and bytes, in arrival order. The pair does not say which
// file a piece belongs to, so a test that reads two files has to tell them apart by content.
std::vector<std::pair<qint64, QByteArray>> pieces(const ScriptedReceiver& r)
{
    std::vector<std::pair<qint64, QByteArray>> out;
    for (const auto& m : r.got(WireKind::piece))
        out.emplace_back(m.decode<PieceHeader>()->index, m.payload);
    return out;
}

// Looks the session up by transfer and receiver id and gives null when there is none. The pointer
// leads into the engine's own map and is dead once the session is erased, so look it up again
// after waiting instead of keeping it.
const Sender::Session* sessionOf(const Sender& sender, const OutgoingTransfer& t, const ScriptedReceiver& r)
{
    const auto it = sender.sessions().find(Sender::sessionKey(t.id, r.receiverID));
    return it == sender.sessions().end() ? nullptr : &it->second;
}

} // namespace

TEST_F(SenderTest, ServesOneReceiverFromHelloToDone)
{
    SenderRig rig;
    Package pkg("Plans", 1000, { { "a.txt", tenBytes }, { "sub/b.bin", QByteArray(3000, 'b') } });
    QTemporaryDir logos;
    {
        // The inner block ends the life of the QFile, which flushes and closes it, so the whole
        // logo is on disk before the engine can read it.
        QFile logo(QDir(logos.path()).filePath("my-logo.png"));
        ASSERT_TRUE(logo.open(QIODevice::WriteOnly));
        logo.write("\x89PNG fake logo");
    }
    rig.app.logos = logos.path();
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();

    ScriptedReceiver rx(rig.port, pkg.crypto());
    rx.connect();
    rx.hello();
    ASSERT_TRUE(rx.waitFor(WireKind::manifest));
    const auto manifest = rx.last<ManifestHeader>(WireKind::manifest);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->transferID, pkg.transfer.id);
    EXPECT_EQ(manifest->fromName, "Ada Sender");
    EXPECT_EQ(manifest->company, "Analytical Ltd");
    EXPECT_EQ(manifest->fromEmail, "ada@example.com");
    EXPECT_EQ(manifest->project, "Plans");
    EXPECT_EQ(manifest->details, "Here you are.");
    EXPECT_EQ(manifest->files, pkg.transfer.files);
    EXPECT_EQ(manifest->created, pkg.transfer.created);
    EXPECT_EQ(manifest->logo, QByteArray("\x89PNG fake logo"));
    EXPECT_TRUE(rx.got(WireKind::queued).empty()) << "hello alone puts nobody in line";
    EXPECT_EQ(rig.sender.transfers()[0].state, OutgoingTransfer::State::waiting);

    rx.start();
    ASSERT_TRUE(rx.waitFor(WireKind::queued));
    EXPECT_EQ(rx.last<QueuedHeader>(WireKind::queued), (QueuedHeader { 0, std::nullopt }));
    EXPECT_EQ(rig.sender.activeKey(), Sender::sessionKey(pkg.transfer.id, rx.receiverID));
    EXPECT_EQ(rig.sender.transfers()[0].state, OutgoingTransfer::State::sending);
    // A session that is being served but has reported nothing reads as 0.0, not as a missing
    // value.
    EXPECT_EQ(rig.sender.activeFraction(), 0.0);

    // Piece 3 starts past the end and is skipped; the last piece is short.
    rx.request(0, { 0, 1, 3 }, 4);
    rx.request(0, { 2 }, 4);
    // All three pieces of the first file are awaited before the second file is asked for, which
    // fixes where that file's piece stands in the expected list.
    ASSERT_TRUE(rx.waitFor(WireKind::piece, 3));
    // The file has 3000 bytes, so a piece size of 4096 brings all of it as piece 0.
    rx.request(1, { 0 }, 4096);
    ASSERT_TRUE(rx.waitFor(WireKind::piece, 4));
    const std::vector<std::pair<qint64, QByteArray>> expected { { 0, "0123" }, { 1, "4567" }, { 2, "89" },
        { 0, QByteArray(3000, 'b') } };
    EXPECT_EQ(pieces(rx), expected);

    // The reports are taken at 5000, 5001.5 and 5003 with totals of 1000, 2000 and 3000 bytes. The
    // clock moves only after the engine has shown the new total, so each sample gets an exact time
    // and the rate can be compared closely.
    platform::Clock::setManual(platform::Date { 5000 });
    for (int i = 0; i < 3; ++i) {
        rx.send(WireMessage(WireKind::progress, ProgressHeader { 1000 * (i + 1), 3010, 0, 2, std::nullopt }));
        ASSERT_TRUE(waitFor([&] { return rig.sender.transfers()[0].sentBytes == 1000 * (i + 1); }));
        platform::Clock::advance(1.5);
    }
    platform::Clock::useSystem();
    // The meter spans 3 s by the third report: 2000 bytes over 3 s.
    ASSERT_TRUE(rig.sender.readout());
    EXPECT_NEAR(*rig.sender.readout()->rate, 2000.0 / 3.0, 1e-9);
    // The total of 3010 bytes (10 + 3000) less the 3000 reported.
    EXPECT_EQ(rig.sender.readout()->remaining, 10);
    EXPECT_EQ(rig.sender.transfers()[0].receiverName, "Rex Receiver");
    EXPECT_NEAR(*rig.sender.activeFraction(), 3000.0 / 3010.0, 1e-12);
    // Taken just before done, so that the check below counts only the save made by finishing.
    const int savesBefore = rig.app.saves;

    // Time stands still from here on, so the hang-up delay cannot run out before the test has seen
    // the link still open.
    platform::Clock::setManual(platform::Clock::now());
    rx.send(WireMessage(WireKind::done, EmptyHeader {}));
    ASSERT_TRUE(waitFor([&] { return rig.sender.transfers()[0].state == OutgoingTransfer::State::done; }));
    const OutgoingTransfer& done = rig.sender.transfers()[0];
    // The last report said 3000; done itself raises the count to the full size.
    EXPECT_EQ(done.sentBytes, 3010);
    EXPECT_TRUE(done.completed);
    EXPECT_TRUE(rig.sender.sessions().empty());
    EXPECT_EQ(rig.sender.activeKey(), std::nullopt);
    EXPECT_EQ(rig.sender.readout(), std::nullopt);
    // The end of the session also closes the files that were opened to serve it.
    EXPECT_EQ(rig.sender.reader()->openCount(), 0);
    EXPECT_EQ(rig.app.saves, savesBefore + 1);
    ASSERT_EQ(rig.app.notes.size(), 1u);
    EXPECT_EQ(rig.app.notes[0], (TestApp::Note { "Delivered: Plans", "Rex Receiver has all 2 files." }));
    // The sender hangs up 2 s after the session ended.
    EXPECT_FALSE(rx.isClosed());
    platform::Clock::advance(2.0);
    EXPECT_TRUE(waitFor([&] { return rx.isClosed(); }));
    platform::Clock::useSystem();

    // The contact comes from the hello, which carried this address.
    ASSERT_EQ(rig.app.contacts().all().size(), 1u);
    EXPECT_EQ(rig.app.contacts().all()[0].email, "rex@example.com");
}

// The first round leaves the transfer done, and the second shows that this does not shut out a new
// receiver. Each round's receiver has its own random id and so gets its own session, and its link
// is cancelled when it goes out of scope at the end of the round.
TEST_F(SenderTest, OneFileMakesTheSingularAndTheTransferIsServedAgainAfterDone)
{
    SenderRig rig;
    Package pkg("Single", 1000, { { "a.txt", tenBytes } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ScriptedReceiver rx(rig.port, pkg.crypto(), QStringLiteral("R%1").arg(round));
        rx.connect();
        rx.hello();
        rx.start();
        // Sent without waiting for the place in line: messages on one link are handled in order,
        // so the start comes first. The piece size is larger than the file, so one piece holds it
        // all.
        rx.request(0, { 0 }, 1024);
        ASSERT_TRUE(rx.waitFor(WireKind::piece));
        EXPECT_EQ(rx.got(WireKind::piece)[0].payload, tenBytes);
        rx.send(WireMessage(WireKind::done, EmptyHeader {}));
        ASSERT_TRUE(waitFor([&] { return rig.app.notes.size() == size_t(round + 1); }));
        EXPECT_EQ(rig.app.notes.back().body, QStringLiteral("R%1 has all 1 file.").arg(round));
    }
}

// Shows that a receiver already being served is not pushed aside by one that asks later for an
// older transfer, and that the line moves on by itself when the first is done.
TEST_F(SenderTest, ReceiversAreServedOneAfterTheOtherOldestTransferFirst)
{
    SenderRig rig;
    Package older("Older", 1000, { { "o.txt", tenBytes } });
    Package newer("Newer", 2000, { { "n.txt", QByteArray("newer bytes") } });
    // The list keeps this order whatever the creation dates are: below, transfers()[0] is Newer
    // and transfers()[1] is Older.
    rig.sender.setTransfers({ newer.transfer, older.transfer });
    rig.sender.start();

    // The newer transfer's receiver asks first and is served at once.
    ScriptedReceiver first(rig.port, newer.crypto(), "First");
    first.connect();
    first.hello();
    first.start();
    ASSERT_TRUE(first.waitFor(WireKind::queued));
    EXPECT_EQ(first.last<QueuedHeader>(WireKind::queued), (QueuedHeader { 0, std::nullopt }));

    // The older transfer's receiver asks later and waits behind it.
    ScriptedReceiver second(rig.port, older.crypto(), "Second");
    second.connect();
    second.hello();
    ASSERT_TRUE(second.waitFor(WireKind::manifest));
    second.start();
    ASSERT_TRUE(second.waitFor(WireKind::queued));
    // The position counts the receivers ahead, here one, and the second field names the project
    // being sent at the moment. At position 0 that name is left out.
    EXPECT_EQ(second.last<QueuedHeader>(WireKind::queued), (QueuedHeader { 1, QStringLiteral("Newer") }));
    EXPECT_EQ(rig.sender.transfers()[0].state, OutgoingTransfer::State::sending);
    EXPECT_EQ(rig.sender.transfers()[1].state, OutgoingTransfer::State::queued);
    ASSERT_EQ(rig.sender.waiting().size(), 1u);
    EXPECT_EQ(rig.sender.waiting()[0].receiverName, "Second");
    EXPECT_EQ(rig.sender.activeTransfer()->id, newer.transfer.id);

    // A waiting receiver's requests get no answer; the served one's do.
    second.request(0, { 0 }, 1024);
    first.request(0, { 0 }, 1024);
    ASSERT_TRUE(first.waitFor(WireKind::piece));
    EXPECT_EQ(first.got(WireKind::piece)[0].payload, QByteArray("newer bytes"));

    first.send(WireMessage(WireKind::done, EmptyHeader {}));
    // The engine sends the new position unasked. Reading through the optional is fine here because
    // a queued message has already arrived above.
    ASSERT_TRUE(waitFor([&] { return second.last<QueuedHeader>(WireKind::queued)->position == 0; }));
    EXPECT_EQ(second.last<QueuedHeader>(WireKind::queued), (QueuedHeader { 0, std::nullopt }));
    EXPECT_EQ(rig.sender.transfers()[1].state, OutgoingTransfer::State::sending);
    EXPECT_TRUE(second.got(WireKind::piece).empty()) << "the request made while waiting was dropped";
    // Requests made while waiting are not kept, so a receiver has to ask again once it reaches
    // position 0.
    second.request(0, { 0 }, 1024);
    ASSERT_TRUE(second.waitFor(WireKind::piece));
    EXPECT_EQ(second.got(WireKind::piece)[0].payload, tenBytes);
    EXPECT_TRUE(rig.sender.waiting().empty());
}

// All three receivers want the same transfer, so its age cannot order them and only the time of
// asking is left.
TEST_F(SenderTest, ReceiversOfOneTransferQueueInTheOrderTheyAsked)
{
    SenderRig rig;
    Package pkg("Shared", 1000, { { "a.txt", tenBytes } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    std::vector<std::unique_ptr<ScriptedReceiver>> rxs;
    for (int i = 0; i < 3; ++i) {
        rxs.push_back(std::make_unique<ScriptedReceiver>(rig.port, pkg.crypto(), QStringLiteral("R%1").arg(i)));
        rxs.back()->connect();
        rxs.back()->hello();
        ASSERT_TRUE(rxs.back()->waitFor(WireKind::manifest));
        platform::Clock::setManual(platform::Date { 100.0 + i }); // distinct askedAt
        rxs.back()->start();
        // The answer shows that the start has been handled, so only now may the system clock come
        // back. The three receivers have asked at 100, 101 and 102.
        ASSERT_TRUE(rxs.back()->waitFor(WireKind::queued));
        platform::Clock::useSystem();
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rxs[i]->last<QueuedHeader>(WireKind::queued)->position, i);
    // The project named as current can be the waiting receiver's own, since another receiver of it
    // is being served.
    EXPECT_EQ(rxs[2]->last<QueuedHeader>(WireKind::queued)->current, "Shared");
    // With a receiver still waiting behind the served one, the transfer reads as queued.
    EXPECT_EQ(rig.sender.transfers()[0].state, OutgoingTransfer::State::queued);
    // The served receiver R0 is not part of the waiting list.
    ASSERT_EQ(rig.sender.waiting().size(), 2u);
    EXPECT_EQ(rig.sender.waiting()[0].receiverName, "R1");
    EXPECT_EQ(rig.sender.waiting()[1].receiverName, "R2");
}

// A session belongs to a transfer and a receiver id, not to a connection. The second link uses the
// same id, so it joins the existing session and does not open a new one.
TEST_F(SenderTest, ReconnectingReceiverKeepsOneSessionAndItsPlace)
{
    SenderRig rig;
    Package pkg("Again", 1000, { { "a.txt", tenBytes } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    ScriptedReceiver rx(rig.port, pkg.crypto());
    rx.connect();
    rx.hello(0);
    rx.start(0);
    ASSERT_TRUE(rx.waitFor(WireKind::queued));

    rx.connect();
    rx.hello(1);
    // The manifest again, and the place in line again on the main link.
    ASSERT_TRUE(rx.waitFor(WireKind::manifest, 2));
    ASSERT_TRUE(rx.waitFor(WireKind::queued, 2));
    ASSERT_EQ(rig.sender.sessions().size(), 1u);
    const Sender::Session* s = sessionOf(rig.sender, pkg.transfer, rx);
    ASSERT_EQ(s->links.size(), 2u);
    // The second hello with the same address adds no second contact.
    EXPECT_EQ(rig.app.contacts().all().size(), 1u);

    // The main link goes: the other keeps the session connected.
    rx.links[0]->cancel();
    ASSERT_TRUE(waitFor([&] { return sessionOf(rig.sender, pkg.transfer, rx)->links.size() == 1; }));
    // lostAt stays empty as long as one link is left, whichever link that is, and is set when the
    // last one goes.
    EXPECT_FALSE(sessionOf(rig.sender, pkg.transfer, rx)->lostAt);
    rx.links[1]->cancel();
    ASSERT_TRUE(waitFor([&] { return sessionOf(rig.sender, pkg.transfer, rx)->links.empty(); }));
    EXPECT_TRUE(sessionOf(rig.sender, pkg.transfer, rx)->lostAt);
    // Losing all links does not end the session: it still wants to be served and keeps the active
    // place, so nobody behind it moves up.
    EXPECT_TRUE(sessionOf(rig.sender, pkg.transfer, rx)->wantsStart);
    EXPECT_EQ(rig.sender.activeKey(), Sender::sessionKey(pkg.transfer.id, rx.receiverID));
}

TEST_F(SenderTest, ConnectionsWithoutAHelloAreRefusedOrIgnored)
{
    SenderRig rig;
    Package pkg("Quiet", 1000, { { "a.txt", tenBytes } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();

    ScriptedReceiver starter(rig.port, pkg.crypto());
    starter.connect();
    starter.start();
    starter.send(WireMessage(WireKind::progress, ProgressHeader { 5, 10, 0, 1, std::nullopt }));
    // A request from a link that never said hello cuts it.
    starter.request(0, { 0 }, 4);
    // All messages went over one link and are handled in order, so once it is closed the start and
    // the progress report have been dealt with too. The checks below can then rely on their having
    // had no effect.
    ASSERT_TRUE(waitFor([&] { return starter.isClosed(); }));
    EXPECT_TRUE(rig.sender.sessions().empty());
    EXPECT_EQ(rig.sender.transfers()[0].sentBytes, 0);
    EXPECT_TRUE(starter.got(WireKind::queued).empty());

    // A bulk ping for a receiver without a session joins nothing.
    ScriptedReceiver pinger(rig.port, pkg.crypto());
    pinger.connect();
    pinger.send(WireMessage(WireKind::ping, PingHeader { true, pinger.receiverID }));
    pinger.hello();
    ASSERT_TRUE(pinger.waitFor(WireKind::manifest));
    // The ping was handled before the hello on the same link. The count of 1 shows that it left
    // nothing behind and that the hello added the link once.
    EXPECT_EQ(sessionOf(rig.sender, pkg.transfer, pinger)->links.size(), 1u);
}

// Three links of one receiver: link 0 says hello, link 1 sends a plain ping and link 2 a bulk
// ping. Only 0 and 2 end up in the session, which is why the last check expects two.
TEST_F(SenderTest, BulkPingsJoinTheSessionOfTheirReceiver)
{
    SenderRig rig;
    Package pkg("Bulk", 1000, { { "a.txt", tenBytes } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    ScriptedReceiver rx(rig.port, pkg.crypto());
    rx.connect();
    rx.hello();
    rx.start();
    ASSERT_TRUE(rx.waitFor(WireKind::queued));
    rx.connect();
    rx.send(WireMessage(WireKind::ping, PingHeader { false, rx.receiverID }), 1); // keep-alive: joins nothing
    rx.connect();
    rx.send(WireMessage(WireKind::ping, PingHeader { true, rx.receiverID }), 2);
    // Follows the bulk ping on the same link, so the link has joined by the time the request is
    // handled; a link outside any session would be cut for asking. Piece 1 at size 4 is bytes 4 to
    // 7.
    rx.request(0, { 1 }, 4, 2);
    // Pieces come back on the link that asked.
    ASSERT_TRUE(rx.waitFor(WireKind::piece));
    EXPECT_EQ(rx.inbox->back().first, 2u);
    EXPECT_EQ(rx.got(WireKind::piece)[0].payload, QByteArray("4567"));
    EXPECT_EQ(sessionOf(rig.sender, pkg.transfer, rx)->links.size(), 2u);
}

TEST_F(SenderTest, RequestsOutsideTheFileAreIgnored)
{
    SenderRig rig;
    Package pkg("Edges", 1000, { { "a.txt", tenBytes }, { "gone.bin", QByteArray("xyz") } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    ScriptedReceiver rx(rig.port, pkg.crypto());
    rx.connect();
    rx.hello();
    rx.start();
    ASSERT_TRUE(rx.waitFor(WireKind::queued));

    struct Case {
        const char* name;
        qint64 file;
        std::vector<qint64> indices;
        qint64 pieceSize;
    };
    // Two files are listed, so 2 is the first file index out of range. With pieces of 4 bytes the
    // first index past the end is 3, starting at byte 12. The largest qint64 times 4 does not fit
    // in 64 bits, so an offset must not be found by plain multiplication before the index is
    // checked.
    const Case ignored[] = {
        { "piece size 0", 0, { 0 }, 0 },
        { "negative piece size", 0, { 0 }, -4 },
        { "piece size above 16 MiB", 0, { 0 }, 16 * 1024 * 1024 + 1 },
        { "file index past the list", 2, { 0 }, 4 },
        { "negative file index", -1, { 0 }, 4 },
        { "indices past the end", 0, { 3, 40, std::numeric_limits<qint64>::max() }, 4 },
        { "negative index", 0, { -1 }, 4 },
    };
    for (const auto& c : ignored)
        rx.request(c.file, c.indices, c.pieceSize);
    // Served in the order asked, a piece of exactly 16 MiB allowed.
    rx.request(0, { 2, 0, 1 }, 4);
    rx.request(0, { 0 }, 16 * 1024 * 1024);
    ASSERT_TRUE(rx.waitFor(WireKind::piece, 4));
    // Four pieces are all that should come. Turning the event loop once more gives surplus answers
    // to the ignored requests a chance to show up before the exact comparison.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
    const std::vector<std::pair<qint64, QByteArray>> expected { { 2, "89" }, { 0, "0123" }, { 1, "4567" },
        { 0, tenBytes } };
    auto got = pieces(rx);
    // The two requests are read in parallel; each keeps its own order.
    std::stable_partition(got.begin(), got.end(), [](const auto& p) { return p.second.size() < 10; });
    EXPECT_EQ(got, expected);
    // Ignored means silent: the receiver is not told about a request that is out of range.
    EXPECT_TRUE(rx.got(WireKind::error).empty());
}

TEST_F(SenderTest, AnUnreadableFileGivesOneErrorPerRequest)
{
    SenderRig rig;
    Package pkg("Missing", 1000, { { "a.txt", tenBytes }, { "gone.bin", QByteArray("xyz") } });
    // Removed after Package has listed it, so the transfer still promises three bytes that can no
    // longer be read.
    ASSERT_TRUE(QFile::remove(pkg.transfer.paths[1]));
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    ScriptedReceiver rx(rig.port, pkg.crypto());
    rx.connect();
    rx.hello();
    rx.start();
    ASSERT_TRUE(rx.waitFor(WireKind::queued));
    // With a piece size of 1 all three indices are valid for "xyz", so there are three pieces that
    // fail but a single error.
    rx.request(1, { 0, 1, 2 }, 1);
    ASSERT_TRUE(rx.waitFor(WireKind::error));
    // The session survives the failed read and goes on serving other files. Waiting for this piece
    // also leaves time for a second error to arrive if one were sent.
    rx.request(0, { 0 }, 4);
    ASSERT_TRUE(rx.waitFor(WireKind::piece));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    ASSERT_EQ(rx.got(WireKind::error).size(), 1u);
    EXPECT_EQ(rx.last<ErrorHeader>(WireKind::error)->message, "Couldn’t read gone.bin on the sender’s computer.");
    EXPECT_EQ(rx.got(WireKind::piece).size(), 1u);
}

TEST_F(SenderTest, ReceiverStopsAndPausesEndTheirSession)
{
    struct Case {
        const char* name;
        std::optional<WireMessage> stop;
        bool done;
        QString title;
        QString sentence;
    };
    // The last header field decides between pause and deletion. A header that cannot be decoded
    // counts as a deletion. After done, the user is still notified, but the transfer's state and
    // notice stay as they were.
    const Case cases[] = {
        { "paused", WireMessage(WireKind::stopped, StoppedHeader { false, QStringLiteral("x"), true }), false,
            "Paused: P", "Paused by Rex Receiver." },
        { "deleted", WireMessage(WireKind::stopped, StoppedHeader { false, std::nullopt, false }), false, "Deleted: P",
            "Deleted by Rex Receiver." },
        { "undecodable", WireMessage(WireKind::stopped, QByteArray("{"), {}), false, "Deleted: P",
            "Deleted by Rex Receiver." },
        { "after done", WireMessage(WireKind::stopped, StoppedHeader { false, std::nullopt, true }), true, "Paused: P",
            "Paused by Rex Receiver." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SenderRig rig;
        Package pkg("P", 1000, { { "a.txt", tenBytes } });
        // Set before the transfer is handed over, because setTransfers is given a copy and later
        // changes to pkg would not reach the engine.
        if (c.done)
            pkg.transfer.state = OutgoingTransfer::State::done;
        rig.sender.setTransfers({ pkg.transfer });
        rig.sender.start();
        ScriptedReceiver rx(rig.port, pkg.crypto());
        rx.connect();
        rx.hello();
        rx.start();
        ASSERT_TRUE(rx.waitFor(WireKind::queued));
        rx.send(*c.stop);
        ASSERT_TRUE(waitFor([&] { return rig.sender.sessions().empty(); }));
        const OutgoingTransfer& t = rig.sender.transfers()[0];
        EXPECT_EQ(t.state, c.done ? OutgoingTransfer::State::done : OutgoingTransfer::State::waiting);
        EXPECT_EQ(t.notice, c.done ? std::nullopt : std::optional<QString>(c.sentence));
        ASSERT_EQ(rig.app.notes.size(), 1u);
        EXPECT_EQ(rig.app.notes[0], (TestApp::Note { c.title, c.sentence }));
        EXPECT_EQ(rig.sender.activeKey(), std::nullopt);
        EXPECT_EQ(rig.app.saves, 1);

        // Asking again clears the notice.
        if (!c.done) {
            // The same link can be used again: the stop ended the session, and this hello opens
            // another one.
            rx.hello();
            rx.start();
            ASSERT_TRUE(waitFor([&] { return !rig.sender.transfers()[0].notice; }));
        }
    }
}

TEST_F(SenderTest, PauseStopsReceiversUntilResumed)
{
    SenderRig rig;
    Package paused("Paused", 1000, { { "a.txt", tenBytes } });
    Package next("Next", 2000, { { "b.txt", tenBytes } });
    rig.sender.setTransfers({ next.transfer, paused.transfer });
    rig.sender.start();
    ScriptedReceiver served(rig.port, paused.crypto(), "Served");
    ScriptedReceiver behind(rig.port, paused.crypto(), "Behind");
    ScriptedReceiver other(rig.port, next.crypto(), "Other");
    for (auto* rx : { &served, &behind, &other }) {
        rx->connect();
        rx->hello();
        ASSERT_TRUE(rx->waitFor(WireKind::manifest));
        rx->start();
        // Waiting for each place in line before the next receiver connects fixes the order:
        // Served, Behind, Other.
        ASSERT_TRUE(rx->waitFor(WireKind::queued));
    }
    EXPECT_EQ(other.last<QueuedHeader>(WireKind::queued)->position, 2);

    platform::Clock::setManual(platform::Clock::now());
    rig.sender.pause(paused.transfer.id);
    // The message a receiver sends when it stops, but with the first field true and the sender's
    // name. The last field is true for a pause, while a cancel leaves it empty.
    const StoppedHeader stop { true, QStringLiteral("Ada Sender"), true };
    for (auto* rx : { &served, &behind }) {
        ASSERT_TRUE(rx->waitFor(WireKind::stopped));
        EXPECT_EQ(rx->last<StoppedHeader>(WireKind::stopped), stop);
    }
    EXPECT_EQ(rig.sender.transfers()[1].paused, true);
    EXPECT_EQ(rig.sender.transfers()[1].state, OutgoingTransfer::State::waiting);
    // The next transfer takes over within the call to pause, without waiting for the paused
    // receivers to hang up.
    EXPECT_EQ(rig.sender.transfers()[0].state, OutgoingTransfer::State::sending);
    EXPECT_EQ(rig.sender.activeKey(), Sender::sessionKey(next.transfer.id, other.receiverID));
    // Moved up one place per finished session of the paused transfer.
    ASSERT_TRUE(waitFor([&] { return other.last<QueuedHeader>(WireKind::queued)->position == 0; }));
    // Two sessions ended, but the pause saves just once.
    EXPECT_EQ(rig.app.saves, 1);
    // Their links close 2 s after the stop, once it has left.
    EXPECT_FALSE(served.isClosed() || behind.isClosed());
    platform::Clock::advance(2.0);
    EXPECT_TRUE(waitFor([&] { return served.isClosed() && behind.isClosed(); }));
    platform::Clock::useSystem();

    // A returning receiver is told the transfer is paused, and no session is made.
    ScriptedReceiver again(rig.port, paused.crypto(), "Again");
    again.connect();
    again.hello();
    ASSERT_TRUE(again.waitFor(WireKind::stopped));
    EXPECT_EQ(again.last<StoppedHeader>(WireKind::stopped), stop);
    EXPECT_EQ(sessionOf(rig.sender, paused.transfer, again), nullptr);

    rig.sender.resume(paused.transfer.id);
    // Resuming clears the mark to no value, not to false.
    EXPECT_EQ(rig.sender.transfers()[1].paused, std::nullopt);
    EXPECT_EQ(rig.sender.transfers()[1].state, OutgoingTransfer::State::waiting);
    EXPECT_EQ(rig.app.saves, 2);
    // The link that was told to stop is still usable, and a new hello on it now gets the manifest.
    again.hello();
    ASSERT_TRUE(again.waitFor(WireKind::manifest));

    // A done transfer cannot be paused.
    rig.sender.editTransfer(next.transfer.id, [](OutgoingTransfer& t) { t.state = OutgoingTransfer::State::done; });
    rig.sender.pause(next.transfer.id);
    EXPECT_EQ(rig.sender.transfers()[0].paused, std::nullopt);
    // The count has not moved since the resume, so neither the edit nor the refused pause saved
    // anything.
    EXPECT_EQ(rig.app.saves, 2);
}

TEST_F(SenderTest, CancelTellsEveryReceiverAndForgetsTheKey)
{
    SenderRig rig;
    Package gone("Gone", 1000, { { "a.txt", tenBytes } });
    Package next("Next", 2000, { { "b.txt", tenBytes } });
    CloudCopy copy;
    copy.provider = CloudProvider::test;
    gone.transfer.cloud = copy;
    rig.sender.setTransfers({ next.transfer, gone.transfer });
    rig.sender.start();
    ScriptedReceiver served(rig.port, gone.crypto(), "Served");
    ScriptedReceiver other(rig.port, next.crypto(), "Other");
    for (auto* rx : { &served, &other }) {
        rx->connect();
        rx->hello();
        ASSERT_TRUE(rx->waitFor(WireKind::manifest));
        rx->start();
        ASSERT_TRUE(rx->waitFor(WireKind::queued));
    }
    served.request(0, { 0 }, 4);
    ASSERT_TRUE(served.waitFor(WireKind::piece));
    // One file is open before the cancel, so the count of 0 further down shows that the cancel
    // closed it.
    EXPECT_EQ(rig.sender.reader()->openCount(), 1);

    platform::Clock::setManual(platform::Clock::now());
    rig.sender.cancel(gone.transfer.id);
    ASSERT_TRUE(served.waitFor(WireKind::stopped));
    EXPECT_EQ(
        served.last<StoppedHeader>(WireKind::stopped), (StoppedHeader { true, QStringLiteral("Ada Sender"), {} }));
    const OutgoingTransfer& t = rig.sender.transfers()[1];
    EXPECT_EQ(t.state, OutgoingTransfer::State::cancelled);
    EXPECT_EQ(t.cloud->deleted, true);
    ASSERT_EQ(rig.app.forgotten.size(), 1u);
    EXPECT_NE(rig.app.forgotten[0].cloud->deleted, true) << "the copy is forgotten before it is marked deleted";
    EXPECT_EQ(rig.app.unpublished, std::vector<QUuid> { gone.transfer.id });
    EXPECT_FALSE(rig.sender.keys().contains(gone.transfer.id));
    EXPECT_EQ(rig.sender.reader()->openCount(), 0);
    // The receiver of the other transfer is made active within the call to cancel; its new place
    // in line reaches it a little later.
    EXPECT_EQ(rig.sender.activeKey(), Sender::sessionKey(next.transfer.id, other.receiverID));
    ASSERT_TRUE(waitFor([&] { return other.last<QueuedHeader>(WireKind::queued)->position == 0; }));
    EXPECT_EQ(rig.app.saves, 1);
    // The link closes a second after the stop.
    EXPECT_FALSE(served.isClosed());
    // A cancel hangs up after 1 s, where a pause or a finished session takes 2 s.
    platform::Clock::advance(1.0);
    EXPECT_TRUE(waitFor([&] { return served.isClosed(); }));
    platform::Clock::useSystem();

    // A new connection for it finds no key and is cut by the link itself.
    ScriptedReceiver late(rig.port, gone.crypto());
    late.connect();
    late.hello();
    ASSERT_TRUE(waitFor([&] { return late.isClosed(); }));
    EXPECT_TRUE(late.got(WireKind::manifest).empty());

    // Removing it now sends nothing more but forgets the copy once more.
    rig.sender.remove(gone.transfer.id);
    EXPECT_EQ(rig.sender.transfers().size(), 1u);
    EXPECT_EQ(rig.app.forgotten.size(), 2u);
    // It was taken down by the cancel already, so the removal does not do that again.
    EXPECT_EQ(rig.app.unpublished.size(), 1u);
}

TEST_F(SenderTest, AnyMessageForACancelledTransferIsAnsweredWithStopped)
{
    SenderRig rig;
    Package pkg("Gone", 1000, { { "a.txt", tenBytes } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    ScriptedReceiver rx(rig.port, pkg.crypto());
    rx.connect();
    rx.hello();
    // The link has to be accepted while the key still exists, or it would be cut before the
    // messages below could be answered.
    ASSERT_TRUE(rx.waitFor(WireKind::manifest));
    // Cancelled elsewhere while the link is open: the key goes, the link stays.
    rig.sender.editTransfer(pkg.transfer.id, [](OutgoingTransfer& t) { t.state = OutgoingTransfer::State::cancelled; });
    rx.send(WireMessage(WireKind::ping, PingHeader { false, std::nullopt }));
    rx.send(WireMessage(WireKind::progress, ProgressHeader { 1, 10, 0, 1, std::nullopt }));
    // One answer for the ping and one for the progress report, although neither asks for anything.
    ASSERT_TRUE(rx.waitFor(WireKind::stopped, 2));
    EXPECT_EQ(rx.last<StoppedHeader>(WireKind::stopped), (StoppedHeader { true, QStringLiteral("Ada Sender"), {} }));
    EXPECT_FALSE(rx.isClosed());
}

// Compares removing a transfer that is still live, which goes through a full cancel, with removing
// a done one, which skips the cancel.
TEST_F(SenderTest, RemoveCancelsALiveTransferFirst)
{
    SenderRig rig;
    Package pkg("Live", 1000, { { "a.txt", tenBytes } });
    Package done("Done", 1000, { { "a.txt", tenBytes } });
    done.transfer.state = OutgoingTransfer::State::done;
    rig.sender.setTransfers({ pkg.transfer, done.transfer });
    rig.sender.start();
    ScriptedReceiver rx(rig.port, pkg.crypto());
    rx.connect();
    rx.hello();
    ASSERT_TRUE(rx.waitFor(WireKind::manifest));

    rig.sender.remove(pkg.transfer.id);
    ASSERT_TRUE(rx.waitFor(WireKind::stopped));
    EXPECT_EQ(rig.app.unpublished, std::vector<QUuid> { pkg.transfer.id });
    // Neither package has a cloud copy, so the app is told to forget a transfer whether or not
    // there is one.
    EXPECT_EQ(rig.app.forgotten.size(), 2u) << "once by the cancel, once by the removal";

    rig.sender.remove(done.transfer.id);
    EXPECT_TRUE(rig.sender.transfers().empty());
    // Still the single entry from the live transfer: removing a done one takes nothing down.
    EXPECT_EQ(rig.app.unpublished.size(), 1u);
    EXPECT_TRUE(rig.sender.keys().contains(done.transfer.id)) << "a done transfer's key stays until the next start";
}
