#include "model/prefs.h"
#include "net/connection_router.h"
#include "net/key_table.h"
#include "net/link_owner.h"
#include "net/peer_link.h"
#include "net/raw_socket.h"
#include "net/socket_listener.h"
#include "platform/serial_queue.h"
#include "service/callback_registry.h"
#include "support/wait_for.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <mutex>

using testsupport::waitFor;

namespace {

WireCrypto makeCrypto(const QUuid& id = QUuid::createUuid())
{
    return WireCrypto(id, WireCrypto::key(QByteArray("0123456789abcdef")));
}

WireMessage hello(int n)
{
    return WireMessage(WireKind::hello, QByteArray("{\"n\":") + QByteArray::number(n) + "}", {});
}

// One owner: the keys its links open with, the ids it holds, what it was
// handed and the messages its links delivered.
struct Taker : LinkOwner {
    const LinkKeys* keys = nullptr;
    std::function<bool(const QUuid&)> holding;
    std::vector<std::shared_ptr<PeerLink>> links;
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<QList<QByteArray>> headers = std::make_shared<QList<QByteArray>>();

    const LinkKeys& linkKeys() const override { return *keys; }
    bool holdsLink(const QUuid& id) const override { return holding(id); }
    void adoptLink(std::shared_ptr<PeerLink> link) override
    {
        links.push_back(link);
        link->setHandlers(
            [lock = lock, headers = headers](WireMessage m) {
                std::lock_guard guard(*lock);
                headers->append(m.header);
            },
            [](const PeerLink::State&) {});
    }
    QList<QByteArray> received()
    {
        std::lock_guard guard(*lock);
        return *headers;
    }
};

class ConnectionRouterTest : public ::testing::Test {
protected:
    void SetUp() override { qputenv("KESTROVE_PORT", "0"); }
    void TearDown() override
    {
        qunsetenv("KESTROVE_PORT");
        platform::Clock::useSystem();
    }

    // Two key tables and the dial-back registry, owners in routing order.
    void wire(ConnectionRouter& router)
    {
        a.keys = &first;
        a.holding = [this](const QUuid& id) { return first.contains(id); };
        b.keys = &second;
        b.holding = [this](const QUuid& id) { return second.contains(id); };
        c.keys = &registry;
        c.holding = [this](const QUuid& id) { return holds.contains(id); };
        router.setOwners({ &a, &b, &c });
    }

    std::shared_ptr<PeerLink> dial(const ConnectionRouter& router, const WireCrypto& crypto)
    {
        auto link = std::make_shared<PeerLink>(QStringLiteral("127.0.0.1"), router.port(), crypto);
        link->onMessage = [](WireMessage) {};
        link->onState = [](const PeerLink::State&) {};
        link->start();
        return link;
    }

    KeyTable first, second;
    CallbackRegistry registry;
    Taker a, b, c;
    // The transfers the third owner has.
    QList<QUuid> holds;
};

} // namespace

TEST_F(ConnectionRouterTest, BusyPortIsTriedSixTimesThenReportedAndCleared)
{
    platform::SerialQueue blockerQueue(QStringLiteral("test.blocker"));
    auto blocker = SocketListener::open(0, blockerQueue, [](int fd, std::optional<QString>) { ::close(fd); });
    ASSERT_TRUE(blocker);
    qputenv("KESTROVE_PORT", QByteArray::number(blocker->port()));

    platform::Clock::setManual(platform::Clock::now());
    ConnectionRouter router;
    QSignalSpy changes(&router, &ConnectionRouter::listenerProblemChanged);
    router.startListening();
    // Each try that finds the port busy waits 0.6 s on the clock for the next.
    for (int retry = 1; retry < ConnectionRouter::attempts; ++retry) {
        SCOPED_TRACE(retry);
        const platform::Instant tried = platform::Clock::monotonic();
        ASSERT_EQ(router.retryDue(), std::optional(tried.adding(0.6)));
        EXPECT_EQ(router.listenerProblem(), std::nullopt);
        platform::Clock::advance(0.601); // past it, whatever the rounding of the sums
        ASSERT_TRUE(waitFor([&] { return router.retryDue() != std::optional(tried.adding(0.6)); }));
    }
    EXPECT_EQ(router.retryDue(), std::nullopt);
    EXPECT_FALSE(router.listening());
    EXPECT_EQ(router.listenerProblem(),
        QStringLiteral("Port %1 is in use by another app (or another copy of Kestrove). Choose a different port in "
                       "Settings.")
            .arg(blocker->port()));
    EXPECT_EQ(changes.size(), 1);

    blocker.reset();
    blockerQueue.sync([] {}); // the socket closes on its queue
    router.startListening(0);
    EXPECT_TRUE(router.listening());
    EXPECT_EQ(router.listenerProblem(), std::nullopt);
    EXPECT_EQ(changes.size(), 2);
    router.startListening(0); // already fine: nobody is told again
    EXPECT_EQ(changes.size(), 2);
}

TEST_F(ConnectionRouterTest, FirstOwnerHoldingTheIdAdoptsWithEarlyMessagesInOrder)
{
    ConnectionRouter router;
    wire(router);
    router.startListening();
    ASSERT_TRUE(router.listening());

    const WireCrypto both = makeCrypto();
    first.set(both);
    second.set(both);
    auto link = dial(router, both);
    link->send(hello(1));
    link->send(hello(2));
    ASSERT_TRUE(waitFor([&] { return a.links.size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return a.received().size() == 2; }));
    EXPECT_EQ(a.received(), (QList<QByteArray> { "{\"n\":1}", "{\"n\":2}" }));
    EXPECT_TRUE(b.links.empty());
    EXPECT_EQ(router.unroutedCount(), 0);
    // An IPv4 peer on the dual-stack socket has its plain address.
    EXPECT_EQ(a.links[0]->remoteHost(), std::optional<QString>(QStringLiteral("127.0.0.1")));

    const WireCrypto syncOnly = makeCrypto();
    second.set(syncOnly);
    auto second = dial(router, syncOnly);
    second->send(hello(3));
    ASSERT_TRUE(waitFor([&] { return b.links.size() == 1; }));
}

TEST_F(ConnectionRouterTest, DialBackKeyReachesTheReceiverOnlyWhileItHasTheTransfer)
{
    ConnectionRouter router;
    wire(router);
    router.startListening();
    const WireCrypto dialBack = makeCrypto();
    registry.expect(dialBack);
    holds = { dialBack.transferID() };

    auto accepted = dial(router, dialBack);
    accepted->send(hello(1));
    ASSERT_TRUE(waitFor([&] { return c.links.size() == 1; }));

    // The incoming transfer was deleted: the key still opens the frame, but
    // nobody takes the link.
    holds.clear();
    auto orphan = dial(router, dialBack);
    orphan->send(hello(2));
    ASSERT_TRUE(waitFor([&] { return orphan->isClosed(); }));
    EXPECT_EQ(c.links.size(), 1u);
    EXPECT_EQ(router.unroutedCount(), 0);
    registry.forget(dialBack.transferID());
}

TEST_F(ConnectionRouterTest, UnknownTransferIsDroppedAtOnceAndASilentPeerIsCutAfterFiveSeconds)
{
    ConnectionRouter router;
    wire(router);
    router.startListening();

    platform::Clock::setManual(platform::Date { 1'000'000 });
    auto unknown = dial(router, makeCrypto());
    unknown->send(hello(1));
    ASSERT_TRUE(waitFor([&] { return unknown->isClosed(); }));

    rawsock::Fd silent = rawsock::connectTo("127.0.0.1", router.port());
    ASSERT_TRUE(waitFor([&] { return router.unroutedCount() == 2 && router.strangerCount() == 1; }));
    // A closed link is let go at the next sweep; the silent one is not yet due.
    platform::Clock::advance(4.9);
    router.sweep();
    EXPECT_EQ(router.unroutedCount(), 1);
    EXPECT_EQ(router.strangerCount(), 1);
    platform::Clock::advance(0.1);
    router.sweep();
    EXPECT_EQ(router.strangerCount(), 0);
    EXPECT_TRUE(rawsock::closedByPeer(silent.get()));
    router.sweep();
    EXPECT_EQ(router.unroutedCount(), 0);
    EXPECT_TRUE(a.links.empty() && b.links.empty() && c.links.empty());
}

TEST_F(ConnectionRouterTest, StrangersBeyondTheCapPushOutTheOldestAndKnownPeersDoNotCount)
{
    // Time stands still, so however slowly this machine connects them, no
    // stranger reaches its deadline.
    platform::Clock::setManual(platform::Date { 1'000'000 });
    ConnectionRouter router;
    wire(router);
    router.startListening();
    const WireCrypto crypto = makeCrypto();
    first.set(crypto);
    auto known = dial(router, crypto);
    known->send(hello(0));
    ASSERT_TRUE(waitFor([&] { return a.received().size() == 1; }));

    // Each stranger is counted before the next connects, so they are
    // accepted in this order.
    std::vector<rawsock::Fd> strangers;
    for (int i = 0; i < UnprovenLinks::cap; ++i) {
        strangers.push_back(rawsock::connectTo("127.0.0.1", router.port()));
        ASSERT_TRUE(strangers.back());
        ASSERT_TRUE(waitFor([&] { return router.strangerCount() == i + 1; })) << i;
    }
    rawsock::Fd newcomer = rawsock::connectTo("127.0.0.1", router.port());
    EXPECT_TRUE(rawsock::closedByPeer(strangers.front().get()));
    ASSERT_TRUE(waitFor([&] { return router.strangerCount() == UnprovenLinks::cap; }));

    // The next oldest and the newcomer are still there: both are taken once
    // they show the key. So is the link that had shown it before.
    ASSERT_TRUE(rawsock::sendAll(strangers[1].get(), crypto.seal(hello(1))));
    ASSERT_TRUE(rawsock::sendAll(newcomer.get(), crypto.seal(hello(2))));
    known->send(hello(9));
    ASSERT_TRUE(waitFor([&] { return a.links.size() == 3 && a.received().size() == 4; }));
    EXPECT_EQ(router.strangerCount(), UnprovenLinks::cap - 2);
}

TEST_F(ConnectionRouterTest, RestartingKeepsLinksAlreadyRouted)
{
    ConnectionRouter router;
    wire(router);
    router.startListening();
    const WireCrypto crypto = makeCrypto();
    first.set(crypto);
    auto link = dial(router, crypto);
    link->send(hello(1));
    ASSERT_TRUE(waitFor([&] { return a.received().size() == 1; }));

    router.startListening(0);
    ASSERT_TRUE(router.listening());
    link->send(hello(2));
    ASSERT_TRUE(waitFor([&] { return a.received().size() == 2; }));
    EXPECT_FALSE(link->isClosed());
}

// Two routers in one process, as the test rigs have them: each on a port of
// its own, and neither becomes the application's port.
TEST_F(ConnectionRouterTest, RoutersWithAFixedPortKeepWhatTheyGetToThemselves)
{
    ConnectionRouter one, two;
    wire(one);
    wire(two);
    one.setFixedPort(0);
    two.setFixedPort(0);
    one.startListening();
    two.startListening();
    ASSERT_TRUE(one.listening() && two.listening());
    EXPECT_NE(one.port(), 0);
    EXPECT_NE(two.port(), one.port());
    EXPECT_EQ(Prefs::port(), 0); // the system's choice, nobody's yet

    const WireCrypto crypto = makeCrypto();
    second.set(crypto);
    auto link = dial(two, crypto);
    link->send(hello(1));
    ASSERT_TRUE(waitFor([&] { return b.received().size() == 1; }));

    // A fixed port in use is a problem like the application's port in use.
    ConnectionRouter three;
    three.setFixedPort(one.port());
    three.startListening(ConnectionRouter::attempts - 1);
    EXPECT_FALSE(three.listening());
    EXPECT_TRUE(three.listenerProblem());
}
