// What a receiver holding the code can make the sending engine hold: piece
// requests, sessions, contacts and texts all have bounds, and breaking one
// costs the offender its connection, not the other receivers their service.

#include "model/contact_book.h"
#include "model/peer_text.h"
#include "net/raw_socket.h"
#include "send/piece_line.h"
#include "sender_rig.h"
#include "support/test_config.h"

#include <atomic>
#include <thread>

using namespace sendtest;

namespace {

// 1 << 20 is 1,048,576 and still fits the int it is worked out in before it widens to qint64. The
// tests use it as the piece size as well, so a file of 16 * MiB has pieces 0 to 15.
constexpr qint64 MiB = 1 << 20;

// Gives each test a home folder of its own and a clock that moves when the test advances it.
// Anything the engine measures on that clock stands still meanwhile, while waitFor and the sockets
// go on in real time.
class SenderBoundsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
        // Time stands still: on a loaded machine a scripted receiver, which
        // sends no keep-alives, must not be cut as silent by the heartbeat.
        platform::Clock::setManual(platform::Date { 1'000'000 });
    }
    // The clock setting is static and outlives the fixture, so without this the next test in the
    // process would start with time frozen.
    void TearDown() override { platform::Clock::useSystem(); }
    QTemporaryDir home;
};

// Sessions of all transfers lie in one map, so the count goes through the whole map and compares
// each session's own transferID. The key is not taken apart.
int sessionsOf(const Sender& sender, const QUuid& transferID)
{
    int n = 0;
    for (const auto& [key, session] : sender.sessions())
        n += session.transferID == transferID ? 1 : 0;
    return n;
}

// Builds a hello with an ID, name and address of the test's choosing, for cases where a
// ScriptedReceiver's own hello() would not do: a second identity, an overlong name, or a distinct
// address for each receiver.
WireMessage hello(const QUuid& receiverID, const QString& name, const std::optional<QString>& email)
{
    return WireMessage(WireKind::hello, HelloHeader { receiverID, name, email, 1 });
}

// A receiver on a plain socket that says what the test tells it and never
// reads a byte of what comes back, on a thread of its own so the engine's
// main thread keeps running while the socket blocks.
class DeafReceiver {
public:
    DeafReceiver(quint16 port, const WireCrypto& crypto)
        : crypto_(crypto)
        , socket_(rawsock::connectTo("127.0.0.1", port))
    {
    }
    // The order matters. The flag stops the loop between sends, shutdown wakes a send that is
    // blocked because the peer reads nothing, and only then can join return. Shutdown leaves the
    // descriptor open, so the thread never works on a closed one. A receiver that never flooded
    // has no thread to join, and destroying a joinable std::thread would end the process.
    ~DeafReceiver()
    {
        stop_ = true;
        ::shutdown(socket_.get(), SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
    }

    // Blocks the calling thread until the socket has taken the frame, so it is for small messages
    // before flood(). Two threads writing at once could mix their frames.
    bool send(const WireMessage& m) { return rawsock::sendAll(socket_.get(), crypto_.seal(m)); }

    // Sends `message` `count` times, as fast as the socket takes it.
    void flood(WireMessage message, int count)
    {
        // The message is sealed once, on the calling thread, and the same bytes go out each time,
        // so the loop costs little more than the socket writes. Call this once per object:
        // assigning to a std::thread that is still joinable ends the process.
        thread_ = std::thread([this, frame = crypto_.seal(message), count] {
            for (int i = 0; i < count && !stop_ && rawsock::sendAll(socket_.get(), frame); ++i)
                ++sent_;
            // Set after the last message and equally after a failed send, so finished() means the
            // loop has ended and not that everything went out. sent() tells how far it got.
            finished_ = true;
        });
    }
    bool finished() const { return finished_; }
    int sent() const { return sent_; }

private:
    WireCrypto crypto_;
    rawsock::Fd socket_;
    std::thread thread_;
    // These three are shared between the flooding thread and the test's thread without a lock, so
    // they have to be atomic.
    std::atomic<bool> stop_ = false;
    std::atomic<bool> finished_ = false;
    std::atomic<int> sent_ = 0;
};

} // namespace

TEST_F(SenderBoundsTest, ARequestForMorePiecesThanTheFileHasCutsTheLinkAndTheNextReceiverIsServed)
{
    struct Case {
        const char* name;
        // Ten bytes in pieces of 4 make pieces of 4, 4 and 2 bytes, so the indices 0 to 2 exist.
        // Both cases use only existing indices and repeat them: what breaks the bound is how many
        // there are, not their range.
        std::vector<qint64> indices;
    };
    // a.txt has three pieces of 4 bytes.
    const Case cases[] = {
        { "one number more than the pieces", { 0, 1, 2, 2 } },
        { "millions of numbers", std::vector<qint64>(2'560'000, 0) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh engine, because the previous one ends with a receiver still
        // being served.
        SenderRig rig;
        Package pkg("Edges", 1000, { { "a.txt", QByteArray("0123456789") } });
        rig.sender.setTransfers({ pkg.transfer });
        rig.sender.start();
        ScriptedReceiver greedy(rig.port, pkg.crypto(), QStringLiteral("Greedy"));
        greedy.connect();
        greedy.hello();
        greedy.start();
        ASSERT_TRUE(greedy.waitFor(WireKind::queued));
        ScriptedReceiver next(rig.port, pkg.crypto(), QStringLiteral("Next"));
        next.connect();
        next.hello();
        next.start();
        ASSERT_TRUE(next.waitFor(WireKind::queued));
        // Position 0 is the receiver being served. Seeing 1 here first is what makes the later 0
        // proof that the line moved.
        EXPECT_EQ(next.last<QueuedHeader>(WireKind::queued)->position, 1);

        greedy.request(0, c.indices, 4);
        // Millions of numbers take a while to seal, send and read.
        ASSERT_TRUE(waitFor([&] { return greedy.isClosed(); }, 120000));
        // The request also names pieces that exist, yet not even those are sent: it is refused as
        // a whole.
        EXPECT_TRUE(greedy.got(WireKind::piece).empty());
        // The session ended with its connection: the next in line is served at once.
        ASSERT_TRUE(waitFor([&] { return next.last<QueuedHeader>(WireKind::queued)->position == 0; }));
        EXPECT_EQ(rig.sender.activeKey(), Sender::sessionKey(pkg.transfer.id, next.receiverID));
        // Three indices for three pieces is exactly the limit, so this also shows that a full
        // request is still answered.
        next.request(0, { 0, 1, 2 }, 4);
        ASSERT_TRUE(next.waitFor(WireKind::piece, 3));
        // One session is left, the one of the receiver now served. The greedy one did not stay
        // behind as a session without links.
        EXPECT_EQ(sessionsOf(rig.sender, pkg.transfer.id), 1);
    }
}

TEST_F(SenderBoundsTest, AReceiverThatAsksWithoutReadingIsCutAndTheNextReceiverIsServed)
{
    SenderRig rig;
    QByteArray big(16 * MiB, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    Package pkg("Big", 1000, { { "big.bin", big } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();

    DeafReceiver deaf(rig.port, pkg.crypto());
    const QUuid deafID = QUuid::createUuid();
    // Hello and start go out back to back without waiting for an answer, since this receiver reads
    // none. The stream keeps them in order.
    ASSERT_TRUE(deaf.send(hello(deafID, QStringLiteral("Deaf"), std::nullopt)));
    ASSERT_TRUE(deaf.send(WireMessage(WireKind::start, EmptyHeader {})));
    // The deaf receiver must hold the active place before the next one joins, or the next could be
    // served first and would not see position 1.
    ASSERT_TRUE(waitFor([&] { return rig.sender.activeKey().has_value(); }));
    ScriptedReceiver next(rig.port, pkg.crypto(), QStringLiteral("Next"));
    next.connect();
    next.hello();
    next.start();
    ASSERT_TRUE(next.waitFor(WireKind::queued));
    EXPECT_EQ(next.last<QueuedHeader>(WireKind::queued)->position, 1);

    // Far more one-piece requests than any receiver keeps open (beyond the
    // few pieces its socket holds); every piece it was sent stays unread.
    deaf.flood(WireMessage(WireKind::request, RequestHeader { 0, { 3 }, MiB }), 20 * int(PieceLine::maxPending));
    // Also comes true when the engine cuts the connection and a send fails, so the wait ends
    // whether or not the whole flood was taken.
    ASSERT_TRUE(waitFor([&] { return deaf.finished(); }, 120000));
    // Its session ends; the next in line is served.
    ASSERT_TRUE(waitFor([&] { return next.last<QueuedHeader>(WireKind::queued)->position == 0; }, 120000))
        << deaf.sent() << " requests sent";
    // The clock was not advanced in this test, so no waiting time measured on it can have removed
    // the session.
    EXPECT_FALSE(rig.sender.sessions().contains(Sender::sessionKey(pkg.transfer.id, deafID)));
    // Asks for the first and last of the sixteen pieces. The checks below rely on the answers
    // coming in the order asked: index 0 is the first MiB of the file, index 15 the last.
    next.request(0, { 0, 15 }, MiB);
    ASSERT_TRUE(next.waitFor(WireKind::piece, 2));
    EXPECT_EQ(next.got(WireKind::piece)[0].payload, big.left(MiB));
    EXPECT_EQ(next.got(WireKind::piece)[1].payload, big.right(MiB));
}

TEST_F(SenderBoundsTest, RequestsOfAWaitingReceiverAreDroppedWithoutTellingAnyoneAgain)
{
    SenderRig rig;
    Package pkg("Line", 1000, { { "a.txt", QByteArray("0123456789") } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    ScriptedReceiver served(rig.port, pkg.crypto(), QStringLiteral("Served"));
    served.connect();
    served.hello();
    served.start();
    ASSERT_TRUE(served.waitFor(WireKind::queued));
    ScriptedReceiver waiting(rig.port, pkg.crypto(), QStringLiteral("Waiting"));
    waiting.connect();
    waiting.hello();
    waiting.start();
    ASSERT_TRUE(waiting.waitFor(WireKind::queued));
    // The second start told both their places.
    ASSERT_TRUE(served.waitFor(WireKind::queued, 2));
    // Taken after the second message has arrived. Counted earlier, that message could come in
    // later and look like an answer to the requests below.
    const size_t servedQueued = served.got(WireKind::queued).size();

    for (int i = 0; i < 2000; ++i)
        waiting.request(0, { 0 }, 4);
    // Handled after every request before it, on the same link.
    waiting.send(WireMessage(WireKind::progress, ProgressHeader { 7, 10, 0, 1, std::nullopt }));
    // Waits for the progress to show in the session, which proves that the 2000 requests ahead of
    // it have been handled. The iterator is checked first because the session may be missing.
    ASSERT_TRUE(waitFor([&] {
        const auto it = rig.sender.sessions().find(Sender::sessionKey(pkg.transfer.id, waiting.receiverID));
        return it != rig.sender.sessions().end() && it->second.progress;
    }));
    // The checks that follow expect nothing to have happened, so an unwanted message gets a moment
    // to arrive first.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    // The one message is the answer to its own start; 2000 requests added none.
    EXPECT_EQ(waiting.got(WireKind::queued).size(), 1u);
    EXPECT_EQ(served.got(WireKind::queued).size(), servedQueued);
    EXPECT_TRUE(waiting.got(WireKind::piece).empty());
    // Asking out of turn is tolerated: the requests are dropped but the connection stays, unlike a
    // request for too many pieces.
    EXPECT_FALSE(waiting.isClosed());
}

TEST_F(SenderBoundsTest, SessionsAndContactsOfOneTransferAreBounded)
{
    SenderRig rig;
    Package pkg("Crowd", 1000, { { "a.txt", QByteArray("0123456789") } });
    Package other("Other", 1001, { { "b.txt", QByteArray("abc") } });
    rig.sender.setTransfers({ pkg.transfer, other.transfer });
    rig.sender.start();
    // Each hello is a moment later than the one before, so "oldest" is certain.

    // The served receiver and a few in line, then a crowd that only says hello.
    std::vector<std::unique_ptr<ScriptedReceiver>> inLine;
    for (int i = 0; i < 4; ++i) {
        // Without this step the hellos would share one instant on the frozen clock and their order
        // of age would be open.
        platform::Clock::advance(0.01);
        auto rx = std::make_unique<ScriptedReceiver>(rig.port, pkg.crypto(), QStringLiteral("Line %1").arg(i));
        rx->connect();
        // Each receiver gives an address of its own, so that each could become a separate contact
        // and the bound on contacts is really reached.
        rx->send(hello(rx->receiverID, rx->name, QStringLiteral("line%1@example.com").arg(i)));
        rx->start();
        ASSERT_TRUE(rx->waitFor(WireKind::queued));
        inLine.push_back(std::move(rx));
    }
    // A receiver of a second transfer, to show that the bounds count per transfer: the crowd must
    // cost it neither its session nor its contact.
    ScriptedReceiver elsewhere(rig.port, other.crypto(), QStringLiteral("Elsewhere"));
    elsewhere.connect();
    elsewhere.hello();
    ASSERT_TRUE(elsewhere.waitFor(WireKind::manifest));

    // With the four in line, this makes 44 sessions more than the bound allows, so 44 of the crowd
    // have to give way, the first comers before the rest.
    const int crowdSize = Sender::maxSessionsPerTransfer + 40;
    std::vector<std::unique_ptr<ScriptedReceiver>> crowd;
    for (int i = 0; i < crowdSize; ++i) {
        platform::Clock::advance(0.01);
        auto rx = std::make_unique<ScriptedReceiver>(rig.port, pkg.crypto(), QStringLiteral("Crowd %1").arg(i));
        rx->connect();
        rx->send(hello(rx->receiverID, rx->name, QStringLiteral("crowd%1@example.com").arg(i)));
        // Every one of them gets the list of files; the oldest idle ones
        // lose their session to the newest.
        ASSERT_TRUE(rx->waitFor(WireKind::manifest)) << rx->name.toStdString();
        // The receivers are kept alive until the end, so the bound is tested against a crowd that
        // has not left by itself.
        crowd.push_back(std::move(rx));
    }
    EXPECT_EQ(sessionsOf(rig.sender, pkg.transfer.id), Sender::maxSessionsPerTransfer);
    EXPECT_EQ(sessionsOf(rig.sender, other.transfer.id), 1);
    for (const auto& rx : inLine)
        EXPECT_TRUE(rig.sender.sessions().contains(Sender::sessionKey(pkg.transfer.id, rx->receiverID)));
    // The pressure from the crowd has not moved the served receiver from its place.
    EXPECT_EQ(rig.sender.activeKey(), Sender::sessionKey(pkg.transfer.id, inLine[0]->receiverID));
    EXPECT_TRUE(rig.sender.sessions().contains(Sender::sessionKey(pkg.transfer.id, crowd.back()->receiverID)));
    EXPECT_FALSE(rig.sender.sessions().contains(Sender::sessionKey(pkg.transfer.id, crowd.front()->receiverID)));
    // Losing the session closes the connection too, so a pushed-out receiver does not go on
    // holding a socket.
    EXPECT_TRUE(waitFor([&] { return crowd.front()->isClosed(); }));

    // Contacts: the first few receivers of the transfer, and the other transfer's own.
    rig.app.contacts().flush();
    int noted = 0;
    // Each matching contact adds one. The excluded address is the one the other transfer's
    // receiver gives, which is counted separately below.
    for (const Contact& c : rig.app.contacts().all())
        noted += c.email.endsWith(QLatin1String("@example.com")) && c.email != QLatin1String("rex@example.com");
    EXPECT_EQ(noted, Sender::maxContactsPerTransfer);
    // The one extra is the other transfer's contact. The total also shows that no contact beyond
    // the bound was kept in some other form.
    EXPECT_EQ(rig.app.contacts().all().size(), size_t(Sender::maxContactsPerTransfer + 1));

    // A session that lost its connections gives up its place first.
    inLine[1]->links[0]->cancel();
    // The engine must have noticed the cut before the late receiver says hello. Until then the
    // session still has its link, and an idle one of the crowd would go in its stead.
    ASSERT_TRUE(waitFor([&] {
        const auto it = rig.sender.sessions().find(Sender::sessionKey(pkg.transfer.id, inLine[1]->receiverID));
        return it != rig.sender.sessions().end() && it->second.links.empty();
    }));
    platform::Clock::advance(0.01);
    ScriptedReceiver late(rig.port, pkg.crypto(), QStringLiteral("Late"));
    late.connect();
    late.hello();
    ASSERT_TRUE(late.waitFor(WireKind::manifest));
    // This receiver had asked to start, which kept its session through the whole crowd. Without a
    // link that no longer counts, and it goes before the idle sessions that are still connected.
    EXPECT_FALSE(rig.sender.sessions().contains(Sender::sessionKey(pkg.transfer.id, inLine[1]->receiverID)));
    EXPECT_TRUE(rig.sender.sessions().contains(Sender::sessionKey(pkg.transfer.id, crowd.back()->receiverID)));
    EXPECT_EQ(sessionsOf(rig.sender, pkg.transfer.id), Sender::maxSessionsPerTransfer);
}

TEST_F(SenderBoundsTest, AConnectionSpeaksForOneReceiver)
{
    struct Case {
        const char* name;
        bool byPing;
    };
    for (const Case& c : { Case { "a second hello", false }, Case { "a bulk ping for another receiver", true } }) {
        SCOPED_TRACE(c.name);
        SenderRig rig;
        Package pkg("Masks", 1000, { { "a.txt", QByteArray("0123456789") } });
        rig.sender.setTransfers({ pkg.transfer });
        rig.sender.start();
        ScriptedReceiver other(rig.port, pkg.crypto(), QStringLiteral("Other"));
        other.connect();
        other.hello();
        // The other receiver needs a session with one link before the test goes on, so that the
        // ping below names somebody who really exists.
        ASSERT_TRUE(other.waitFor(WireKind::manifest));

        ScriptedReceiver rx(rig.port, pkg.crypto());
        rx.connect();
        rx.hello();
        ASSERT_TRUE(rx.waitFor(WireKind::manifest));
        // The ping case tries to attach this connection to the other receiver's session; the hello
        // case tries to open a second session under a made-up ID.
        if (c.byPing)
            rx.send(WireMessage(WireKind::ping, PingHeader { true, other.receiverID }));
        else
            rx.send(hello(QUuid::createUuid(), QStringLiteral("Someone else"), std::nullopt));
        ASSERT_TRUE(waitFor([&] { return rx.isClosed(); }));
        EXPECT_FALSE(rig.sender.sessions().contains(Sender::sessionKey(pkg.transfer.id, rx.receiverID)));
        ASSERT_TRUE(rig.sender.sessions().contains(Sender::sessionKey(pkg.transfer.id, other.receiverID)));
        // Still the other receiver's own link alone: the offending connection was not added to its
        // session.
        EXPECT_EQ(rig.sender.sessions().at(Sender::sessionKey(pkg.transfer.id, other.receiverID)).links.size(), 1u);
        // Rules out a session for the made-up ID of the second hello.
        EXPECT_EQ(rig.sender.sessions().size(), 1u);
    }
}

TEST_F(SenderBoundsTest, AReceiversNameAndAddressAreCutBeforeTheyAreKept)
{
    SenderRig rig;
    Package pkg("Texts", 1000, { { "a.txt", QByteArray("0123456789") } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();

    struct Case {
        const char* name;
        QString sentName;
        std::optional<QString> email;
        // The name is compared by length, as a long one is shortened to the limit. The address is
        // kept whole or not at all, since a shortened one would belong to somebody else.
        qsizetype keptName;
        std::optional<QString> keptEmail;
    };
    // 300 letters and the 12 characters of the domain make 312.
    const QString longAddress = QString(300, u'a') + QStringLiteral("@example.com");
    const Case cases[] = {
        { "a megabyte of name", QString(MiB, u'n'), QStringLiteral("big@example.com"), PeerText::nameLength,
            QStringLiteral("big@example.com") },
        { "an address longer than any", QStringLiteral("Ann"), longAddress, 3, std::nullopt },
    };
    // Both cases run against one engine, so the contacts checked after the loop are the sum of
    // both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReceiver rx(rig.port, pkg.crypto());
        rx.connect();
        rx.send(hello(rx.receiverID, c.sentName, c.email));
        ASSERT_TRUE(rx.waitFor(WireKind::manifest));
        const Sender::Session& s = rig.sender.sessions().at(Sender::sessionKey(pkg.transfer.id, rx.receiverID));
        EXPECT_EQ(s.receiverName.size(), c.keptName);
        EXPECT_EQ(s.receiverEmail, c.keptEmail);
        rx.send(WireMessage(WireKind::stopped, StoppedHeader { false, std::nullopt, true }));
        // The notice is set when the engine handles the stopped message, some time after it was
        // sent.
        ASSERT_TRUE(waitFor([&] { return rig.sender.transfers()[0].notice.has_value(); }));
        // The notice has room for a name of full length and 20 characters of wording, so a
        // megabyte of name cannot come back through it.
        EXPECT_LE(rig.sender.transfers()[0].notice->size(), PeerText::nameLength + 20);
        // Cleared so that the next case waits for a notice of its own and is not satisfied by this
        // one.
        rig.sender.editTransfer(pkg.transfer.id, [](OutgoingTransfer& t) { t.notice.reset(); });
    }
    rig.app.contacts().flush();
    // One contact from two receivers: the one whose address was dropped leaves none. The name kept
    // with the other is the shortened one.
    ASSERT_EQ(rig.app.contacts().all().size(), 1u);
    EXPECT_EQ(rig.app.contacts().all()[0].email, "big@example.com");
    EXPECT_EQ(rig.app.contacts().all()[0].name->size(), PeerText::nameLength);
}
