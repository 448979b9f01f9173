/*
 * Checks what the sending engine does on its own: restoring keys and states at start, pinging and
 * cutting links on each tick, dropping lost sessions, signalling changes and dialling back. The
 * fixture freezes the clock, so the timing test advances it by exact steps and calls tick()
 * itself, which lets it stand right on a limit and just past it. The dial-back tests go back to
 * the system clock and put real listeners on loopback addresses. Sessions are looked up in the
 * engine while ScriptedReceivers play the other end, so most checks first wait until both sides
 * agree.
 */
#include "net/raw_socket.h"
#include "net/socket_listener.h"
#include "platform/serial_queue.h"
#include "sender_rig.h"
#include "support/test_config.h"

#include <QSignalSpy>

using namespace sendtest;

namespace {

const QByteArray tenBytes("0123456789");

class SenderHeartbeat : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
        platform::Clock::setManual(platform::Date { 1'000'000 });
    }
    void TearDown() override { platform::Clock::useSystem(); }
    QTemporaryDir home;
};

// The pointer leads into the engine's own map and is good only as long as that session exists. It
// is null when the receiver has none.
const Sender::Session* sessionOf(const Sender& sender, const OutgoingTransfer& t, const ScriptedReceiver& r)
{
    const auto it = sender.sessions().find(Sender::sessionKey(t.id, r.receiverID));
    return it == sender.sessions().end() ? nullptr : &it->second;
}

// Brings a receiver to the point where it has a place in line. An ASSERT that fails in here leaves
// this function only; the calling test records the failure and runs on.
void joinLine(ScriptedReceiver& rx)
{
    rx.connect();
    rx.hello();
    ASSERT_TRUE(rx.waitFor(WireKind::manifest));
    rx.start();
    ASSERT_TRUE(rx.waitFor(WireKind::queued));
}

} // namespace

TEST_F(SenderHeartbeat, StartRegistersKeysAndPutsTransfersBackToWaiting)
{
    using State = OutgoingTransfer::State;
    struct Case {
        const char* name;
        QString secret;
        State state;
        bool paused;
        bool keyed;
        State after;
    };
    // Exactly 16 bytes before encoding. The next case has 15, so the two stand on either side of
    // the length that is accepted.
    const QString sixteen = QString::fromLatin1(QByteArray(16, 's').toBase64());
    const Case cases[] = {
        { "16 bytes", sixteen, State::waiting, false, true, State::waiting },
        { "15 bytes", QString::fromLatin1(QByteArray(15, 's').toBase64()), State::waiting, false, false,
            State::waiting },
        { "not Base64", QStringLiteral("%%%%not base64"), State::waiting, false, false, State::waiting },
        { "cancelled", sixteen, State::cancelled, false, false, State::cancelled },
        { "done", sixteen, State::done, false, true, State::done },
        { "sending", sixteen, State::sending, false, true, State::waiting },
        { "queued and paused", sixteen, State::queued, true, true, State::waiting },
    };
    TestApp app;
    Sender sender(app);
    std::vector<OutgoingTransfer> list;
    for (const auto& c : cases) {
        OutgoingTransfer t;
        t.id = QUuid::createUuid();
        t.secret = c.secret;
        t.state = c.state;
        // Set only when true, because the field is an optional: the check below tells "not set"
        // from "false", and start() must leave either as it was.
        if (c.paused)
            t.paused = true;
        // A stale key of a transfer whose secret no longer reads is dropped.
        sender.keys().set(WireCrypto(t.id, WireCrypto::key(QByteArray(16, 'k'))));
        list.push_back(t);
    }
    sender.setTransfers(list);
    sender.start();
    // Pairs case and transfer by index, which relies on the engine keeping the order of the list.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const OutgoingTransfer& t = sender.transfers()[i];
        // The expected key comes from the secret, 16 times 's', while the stale one was made from
        // 'k'. A match therefore shows that start() replaced the old key, and an empty value that
        // it removed it.
        const std::optional<WireCrypto> expected = c.keyed
            ? std::optional(WireCrypto(t.id, WireCrypto::key(*WireCrypto::decodeSecret(c.secret))))
            : std::nullopt;
        // A cancelled transfer's old key is left alone: its key goes when it is cancelled.
        if (c.state != State::cancelled) {
            EXPECT_EQ(sender.keys().crypto(t.id), expected);
        }
        // Sending and queued both fall back to waiting, as no receiver is connected after a start.
        // Done and cancelled are final and stay.
        EXPECT_EQ(t.state, c.after);
        EXPECT_EQ(t.paused, c.paused ? std::optional<bool>(true) : std::nullopt);
    }
    EXPECT_EQ(app.saves, 0) << "start-up does not save";
}

TEST_F(SenderHeartbeat, SilentLinksAreCutAndLostSessionsDropped)
{
    SenderRig rig;
    Package lost("Lost", 1000, { { "a.txt", tenBytes } });
    Package finished("Finished", 1500, { { "c.txt", tenBytes } });
    finished.transfer.state = OutgoingTransfer::State::done;
    Package next("Next", 2000, { { "b.txt", tenBytes } });
    rig.sender.setTransfers({ lost.transfer, finished.transfer, next.transfer });
    rig.sender.start();
    ScriptedReceiver gone(rig.port, lost.crypto(), "Gone");
    ScriptedReceiver gone2(rig.port, finished.crypto(), "Gone too");
    ScriptedReceiver stays(rig.port, next.crypto(), "Stays");
    // The order of joining decides who is served: the first becomes active, the other two wait
    // although they want other transfers.
    joinLine(gone);
    joinLine(gone2);
    joinLine(stays);
    EXPECT_EQ(rig.sender.activeKey(), Sender::sessionKey(lost.transfer.id, gone.receiverID));
    // Searches by receiver alone, as the three belong to different transfers. The cast on the last
    // line gives both returns one type; a bare nullptr would not compile with a deduced return
    // type.
    const auto senderSide = [&](const ScriptedReceiver& rx) {
        for (const auto& [key, session] : rig.sender.sessions()) {
            if (session.receiverID == rx.receiverID)
                return &session;
        }
        return static_cast<const Sender::Session*>(nullptr);
    };

    // 25 s of silence is still alive: it is pinged.
    platform::Clock::advance(25.0);
    // Exactly 25 s does not cut yet. The tick pings instead, which the scripted receivers leave
    // unanswered.
    rig.sender.tick();
    for (auto* rx : { &gone, &gone2, &stays })
        ASSERT_TRUE(rx->waitFor(WireKind::ping));
    EXPECT_EQ(gone.last<PingHeader>(WireKind::ping), (PingHeader { false, std::nullopt }));

    // One receiver keeps talking; the others fall silent past 25 s.
    const auto keepAlive = [&] {
        stays.send(WireMessage(WireKind::ping, PingHeader { false, std::nullopt }));
        const platform::Instant now = platform::Clock::monotonic();
        return waitFor([&] { return senderSide(stays)->links[0]->lastReceived() == now; });
    };
    // Makes 25.1 s of silence for the two that are gone.
    platform::Clock::advance(0.1);
    ASSERT_TRUE(keepAlive());
    rig.sender.tick();
    ASSERT_TRUE(waitFor([&] { return gone.isClosed() && gone2.isClosed(); }));
    // The receiver's end may see the close before the engine has taken the link out of its
    // session, so both are waited for.
    ASSERT_TRUE(waitFor([&] { return senderSide(gone)->links.empty() && senderSide(gone2)->links.empty(); }));
    // The 60 s below count from this moment, not from the last message received.
    EXPECT_EQ(senderSide(gone)->lostAt, platform::Clock::monotonic());
    EXPECT_FALSE(stays.isClosed());
    EXPECT_EQ(rig.sender.activeKey(), Sender::sessionKey(lost.transfer.id, gone.receiverID))
        << "a lost session keeps its place until it is dropped";
    const int saves = rig.app.saves;

    // Lost for exactly 60 s: kept.
    platform::Clock::advance(60.0);
    // 60 s is far beyond the 25 s a silent link is given, so the surviving receiver has to speak
    // again here.
    ASSERT_TRUE(keepAlive());
    rig.sender.tick();
    EXPECT_EQ(rig.sender.sessions().size(), 3u);
    EXPECT_EQ(rig.app.saves, saves) << "a tick that drops nothing saves nothing";

    // 60.1 s after the loss: both lost sessions go in the next tick, so the line can move on.
    platform::Clock::advance(0.1);
    ASSERT_TRUE(keepAlive());
    rig.sender.tick();
    EXPECT_EQ(rig.sender.sessions().size(), 1u);
    // The unfinished transfer goes back to waiting for another receiver, while the finished one
    // stays done although its receiver vanished as well.
    EXPECT_EQ(rig.sender.transfers()[0].state, OutgoingTransfer::State::waiting);
    EXPECT_EQ(rig.sender.transfers()[1].state, OutgoingTransfer::State::done);
    EXPECT_EQ(rig.sender.transfers()[2].state, OutgoingTransfer::State::sending);
    EXPECT_EQ(rig.sender.activeKey(), Sender::sessionKey(next.transfer.id, stays.receiverID));
    // Two sessions were dropped and another transfer began sending, yet the tick saves once for
    // all of it.
    EXPECT_EQ(rig.app.saves, saves + 1);
    ASSERT_TRUE(waitFor([&] { return stays.last<QueuedHeader>(WireKind::queued)->position == 0; }));
}

TEST_F(SenderHeartbeat, ObserversHearOnlyOfRealChanges)
{
    TestApp app;
    Sender sender(app);
    QSignalSpy spy(&sender, &Sender::changed);
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    sender.setTransfers({ t });
    EXPECT_EQ(spy.count(), 1);
    // An equal list is recognised as no change, so there is no second signal.
    sender.setTransfers({ t });
    EXPECT_EQ(spy.count(), 1);
    sender.editTransfer(t.id, [](OutgoingTransfer&) {});
    EXPECT_EQ(spy.count(), 2) << "an edit in place always tells";
    // An unknown ID returns false and signals nothing; the edit function has nothing to work on.
    EXPECT_FALSE(sender.editTransfer(QUuid::createUuid(), [](OutgoingTransfer&) {}));
    EXPECT_EQ(spy.count(), 2);
}

// A receiver that cannot open connections itself asks the sender to open them.
TEST_F(SenderHeartbeat, DialBackMessagesOpenExtraPieceConnections)
{
    platform::Clock::useSystem();
    SenderRig rig;
    Package pkg("Extra", 1000, { { "a.txt", tenBytes } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    ScriptedReceiver rx(rig.port, pkg.crypto());
    joinLine(rx);

    // The receiver's own listener: counts connections and their first messages.
    platform::SerialQueue queue("test.receiver");
    // Both lists are shared with callbacks that can run off the main thread. Those only post to it
    // through onMain, so the lists are changed and read there and need no lock.
    auto accepted = std::make_shared<std::vector<std::shared_ptr<PeerLink>>>();
    auto firsts = std::make_shared<std::vector<WireMessage>>();
    const WireCrypto key = pkg.crypto();
    auto listener = SocketListener::open(0, queue, [accepted, firsts, key](int fd, std::optional<QString> remote) {
        auto link = std::make_shared<PeerLink>(fd, remote);
        link->keyLookup = [key](const QUuid&) { return key; };
        // Only the first: a slow run gives the links time for keep-alives.
        auto first = std::make_shared<bool>(true);
        link->setHandlers(
            [firsts, first](WireMessage m) {
                // std::exchange returns true the first time and false from then on, so each link
                // adds one message however many it gets.
                if (std::exchange(*first, false))
                    onMain([firsts, m] { firsts->push_back(m); });
            },
            [](const PeerLink::State&) {});
        // The list holds the link beyond the end of this callback. The handlers do not capture the
        // link, so it does not keep itself alive.
        onMain([accepted, link] { accepted->push_back(link); });
        link->start();
    });
    ASSERT_TRUE(listener);

    // How many connections are asked for and how many are to be opened: none for 0, all 3 for 3,
    // and 64 for 100, where the engine's limit applies.
    struct Case {
        qint64 count;
        size_t opened;
    };
    size_t total = 0;
    for (const Case& c : { Case { 0, 0 }, Case { 3, 3 }, Case { 100, 64 } }) {
        SCOPED_TRACE(c.count);
        // The link's own address is among the hosts, so it is the one dialled.
        rx.send(WireMessage(WireKind::dialBack,
            DialBackHeader {
                c.count, { QStringLiteral("192.0.2.1"), QStringLiteral("127.0.0.1") }, listener->port() }));
        // Links of earlier requests stay open, so the total runs 0, 3, 67. That 64 more open on
        // top of 3 shows the limit is per request.
        total += c.opened;
        ASSERT_TRUE(waitFor([&] { return firsts->size() == total; }, 120000)) << firsts->size() << " of " << total;
        // The wait above ends as soon as the number is reached. This pause gives a surplus
        // connection time to show up before the second check.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        EXPECT_EQ(firsts->size(), total);
    }
    for (const auto& m : *firsts)
        EXPECT_EQ(m.decode<PingHeader>(), (PingHeader { true, rx.receiverID }));
    // The receiver's own link and the 67 dialled ones, 68 in all, belong to one session: the
    // ping's ID ties them to it.
    EXPECT_EQ(sessionOf(rig.sender, pkg.transfer, rx)->links.size(), 1 + total);
    for (const auto& l : *accepted)
        l->cancel();
}

// The extra connections go to the address the request came from, never to a
// host the request names: a bystander listening on a listed address at the
// same port hears nothing.
TEST_F(SenderHeartbeat, DialBackGoesOnlyToTheAddressTheRequestCameFrom)
{
    platform::Clock::useSystem();
    SenderRig rig;
    Package pkg("Extra", 1000, { { "a.txt", tenBytes } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    ScriptedReceiver rx(rig.port, pkg.crypto());
    joinLine(rx);

    // The bystander on 127.0.0.2 and the receiver on 127.0.0.1 (where rx's
    // link comes from) share one port, as the request names only one.
    quint16 port = 0;
    rawsock::Fd bystander;
    rawsock::Fd receiver;
    // The port that listenOn hands back for the bystander is then bound on 127.0.0.1. The loop
    // ends once a receiver socket exists.
    for (int attempt = 0; attempt < 20 && !receiver; ++attempt) {
        bystander = rawsock::listenOn("127.0.0.2", port);
        ASSERT_TRUE(bystander) << "no listening socket on 127.0.0.2: " << strerror(errno);
        sockaddr_storage addr;
        const socklen_t length = rawsock::address("127.0.0.1", port, addr);
        rawsock::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Bound by hand because the port is already decided. The socket becomes the receiver only
        // when all three steps succeed; otherwise it closes with fd.
        if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) == 0 && ::listen(fd.get(), 16) == 0)
            receiver = std::move(fd);
    }
    ASSERT_TRUE(receiver) << "no free port on both 127.0.0.1 and 127.0.0.2";

    rx.send(WireMessage(
        WireKind::dialBack, DialBackHeader { 3, { QStringLiteral("127.0.0.2"), QStringLiteral("192.0.2.1") }, port }));
    std::vector<rawsock::Fd> extras;
    ASSERT_TRUE(waitFor(
        [&] {
            // A wait of 0 ms makes this a mere look, so accept4 does not block the event loop the
            // engine runs on. Each round takes at most one connection.
            if (rawsock::readable(receiver.get(), 0))
                extras.push_back(rawsock::Fd(::accept4(receiver.get(), nullptr, nullptr, SOCK_CLOEXEC)));
            return extras.size() == 3;
        },
        30000));
    // All three went to one address in one go, so none went anywhere else.
    EXPECT_FALSE(rawsock::readable(bystander.get(), 0));
    // The receiver's own link and the three extra ones.
    EXPECT_EQ(sessionOf(rig.sender, pkg.transfer, rx)->links.size(), 4u);
}
