// How the two sides of a share reach each other: dial candidates, waits
// between cycles, the link record's expiry, dial-back through the link
// service, extra piece links and the heartbeat.
#include "platform/process_limits.h"
#include "service/account.h"
#include "service/callbacks.h"
#include "support/dead_port.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "sync_rig.h"

#include <QCoro/QCoroTask>
#include <iostream>
#include <sys/resource.h>
#include <unistd.h>

using namespace testsupport;

namespace {

class SyncConnections : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        QDir().mkpath(home.filePath("data"));
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        ASSERT_TRUE(rig.listening());
    }
    void TearDown() override { platform::Clock::useSystem(); }

    // A guest share of a host nobody can reach.
    QUuid unreachableShare(const std::optional<QString>& linkID = std::nullopt)
    {
        LinkPayload p;
        p.t = QUuid::createUuid();
        p.s = WireCrypto::newSecret();
        p.h = QStringList { QStringLiteral("127.0.0.1") };
        p.p = deadPort(true);
        p.n = QStringLiteral("Ann");
        p.j = QStringLiteral("Plans");
        p.k = QStringLiteral("sync");
        EXPECT_EQ(rig.guest.engine->open(p, linkID), std::nullopt);
        return p.t;
    }

    // Waits for the guest's failed cycle number `attempts`; the delay it chose.
    double waitedAfter(const QUuid& id, int attempts)
    {
        const LiveShare* p = nullptr;
        EXPECT_TRUE(waitFor([&] {
            p = rig.guest.engine->liveState(id);
            return p && p->attempts == attempts && p->retryTask && !p->dialing;
        }));
        return p && p->retryTask ? p->retryTask->due().since(platform::Clock::monotonic()) : -1;
    }

    QTemporaryDir home;
    SyncRig rig;
};

} // namespace

TEST(SyncCandidates, PassesAndPortsFollowTheHost)
{
    LinkPayload p;
    p.h = QStringList { "203.0.113.7", "10.0.0.4", "2001:db8::5", "127.0.0.1" };
    p.p = 8460;
    p.q = 30000;
    SyncShare share;
    share.lastHost = "2001:db8::5";
    using C = Dialer::Candidate;
    const auto flat = [](const std::vector<C>& list) {
        std::vector<std::tuple<QString, quint16, double>> out;
        for (const C& c : list)
            out.emplace_back(c.host, c.port, c.timeout);
        return out;
    };
    using Row = std::tuple<QString, quint16, double>;
    EXPECT_EQ(flat(Syncer::candidates(share, p)),
        (std::vector<Row> { { "2001:db8::5", 8460, 6.0 }, { "10.0.0.4", 8460, 1.5 }, { "203.0.113.7", 30000, 6.0 },
            { "127.0.0.1", 8460, 1.5 } }));

    // Without the mapped port the public address takes the listening port; a
    // last host the payload no longer lists is not dialled.
    p.q.reset();
    share.lastHost = "198.51.100.1";
    EXPECT_EQ(flat(Syncer::candidates(share, p)),
        (std::vector<Row> { { "10.0.0.4", 8460, 1.5 }, { "203.0.113.7", 8460, 6.0 }, { "2001:db8::5", 8460, 6.0 },
            { "127.0.0.1", 8460, 1.5 } }));
}

TEST_F(SyncConnections, WaitsBetweenCyclesGrowThenBackOff)
{
    platform::Clock::setManual(platform::Date { 1700000000 });
    const QUuid id = unreachableShare();
    std::vector<double> delays;
    std::vector<double> waited;
    double total = 0;
    while (delays.empty() || delays.back() < 300) {
        const double delay = waitedAfter(id, int(delays.size()) + 1);
        ASSERT_GT(delay, 0);
        waited.push_back(total);
        delays.push_back(delay);
        // The wait counts from the first failed cycle; each retry comes a
        // step past its time.
        total += delay + 0.01;
        platform::Clock::advance(delay + 0.01);
        ASSERT_LT(delays.size(), 100u);
    }
    EXPECT_EQ(std::vector<double>(delays.begin(), delays.begin() + 5), (std::vector<double> { 5, 7, 9, 10, 10 }));
    for (size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i);
        const double expected = waited[i] < 120 ? std::min(2.0 * double(i + 1) + 3, 10.0) : waited[i] < 1800 ? 60 : 300;
        EXPECT_EQ(delays[i], expected);
    }
    EXPECT_EQ(std::count(delays.begin(), delays.end(), 60.0), 28);
    EXPECT_EQ(rig.guest.status(id).text, "Waiting for you to accept");
    EXPECT_FALSE(rig.guest.status(id).connected);
}

TEST_F(SyncConnections, AnExpiredLinkRecordPausesTheGuest)
{
    LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    linkd.useForThisProcess();
    platform::Clock::setManual(platform::Date { 1700000000 });
    // Opened through a link id whose record is gone.
    const QUuid id = unreachableShare(QStringLiteral("ABCDEFGHJKMN"));
    EXPECT_EQ(waitedAfter(id, 1), 5);
    platform::Clock::advance(5.01);
    EXPECT_EQ(waitedAfter(id, 2), 7);
    // The second failed cycle reads the record again and finds none.
    platform::Clock::advance(7.01);
    ASSERT_TRUE(waitFor([&] { return rig.guest.share(id).paused; }));
    EXPECT_EQ(rig.guest.status(id).text, "Expired: Ann stopped sharing this folder. Your copy stays as it is.");
    EXPECT_FALSE(rig.guest.engine->keys().contains(id));
    EXPECT_EQ(rig.guest.engine->liveState(id), nullptr);
}

TEST_F(SyncConnections, AFarHostGetsFifteenExtraLinks)
{
    rig.host.engine->start();
    // The host's address is not a private one: the guest counts it as far.
    const QUuid id = rig.share(false, QStringLiteral("127.0.0.2")).id;
    ASSERT_EQ(rig.guest.engine->open(rig.payload, std::nullopt), std::nullopt);
    rig.guest.engine->accept(id, rig.guestRoot.path());
    ASSERT_TRUE(waitFor([&] { return rig.guest.links(id) == 16 && rig.host.links(id) == 16; }));
    const LiveShare* live = rig.guest.engine->liveState(id);
    EXPECT_FALSE(live->near);
    EXPECT_EQ(live->host, "127.0.0.2");
    EXPECT_EQ(live->opening, 0);
}

TEST_F(SyncConnections, AnUnreachableHostIsAskedThroughTheLinkServiceAndDialsBack)
{
    // The guest offers an address of its own that is not the loopback one.
    configure([](platform::Config& c) { c.testHosts = QStringLiteral("127.0.0.2,127.0.0.1"); });
    LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    linkd.useForThisProcess();
    const auto signIn = [&](Account& account, const QString& email, const QString& name) {
        const auto user = linkd.signUp(email);
        if (!user || !linkd.confirmEmail(*user))
            return false;
        QCoro::waitFor(account.signIn(email, QStringLiteral("password1"), name));
        return account.stage() == Account::Stage::verified;
    };
    Account ada;
    ASSERT_TRUE(signIn(ada, "ada@example.com", "Ada"));
    Account dana;
    ASSERT_TRUE(signIn(dana, "dana@example.com", "Dana"));
    rig.host.app.accountObject = &ada;
    rig.guest.app.accountObject = &dana;
    platform::Clock::setManual(platform::Date { 1700000000 });

    const QUuid id = rig.share().id;
    // The host's published port is closed to everyone.
    rig.payload.p = deadPort();
    ASSERT_EQ(rig.payload.u, ada.uid());
    ASSERT_EQ(rig.guest.engine->open(rig.payload, std::nullopt), std::nullopt);
    rig.guest.engine->accept(id, rig.guestRoot.path());
    EXPECT_EQ(waitedAfter(id, 1), 5);
    const LiveShare* live = rig.guest.engine->liveState(id);
    EXPECT_EQ(live->lastCallback, platform::Clock::monotonic());

    // The host takes the request from its callback list and dials the
    // guest's address.
    std::vector<CallbackRequest> taken;
    ASSERT_TRUE(waitFor([&] {
        const QString token = QCoro::waitFor(ada.token());
        taken = QCoro::waitFor(Callbacks::take(ada.uid(), token, [&](const QUuid& s) { return s == id; }));
        return !taken.empty();
    }));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].hosts, QStringList { "127.0.0.2" });
    EXPECT_FALSE(taken[0].hosts.contains("127.0.0.1"));
    EXPECT_EQ(taken[0].port, rig.guest.port());
    rig.host.engine->dialBack(taken[0]);

    // The guest says hello on the link, which makes it the host's; reached
    // this way, the guest asks the host for its extra links.
    ASSERT_TRUE(waitFor([&] { return rig.guest.status(id).connected && rig.host.links(id) >= 1; }));
    EXPECT_EQ(rig.host.share(id).peerName, "Dana");
    live = rig.guest.engine->liveState(id);
    EXPECT_EQ(live->port, 0);
    EXPECT_FALSE(live->retryTask);
    const int wanted = (live->near ? 8 : 16) - 1;
    EXPECT_EQ(live->opening, wanted);
    ASSERT_TRUE(waitFor([&] { return rig.guest.links(id) == wanted + 1 && rig.host.links(id) == wanted + 1; }));
    // The count is held for 15 s, then cleared.
    platform::Clock::advance(14.9);
    QCoreApplication::processEvents();
    EXPECT_EQ(live->opening, wanted);
    platform::Clock::advance(0.2);
    ASSERT_TRUE(waitFor([&] { return live->opening == 0; }));
    // Compared once both sides hold the same connections: read before, one
    // still arriving or closing made the count one off.
    ASSERT_TRUE(waitFor([&] { return rig.guest.links(id) == rig.host.links(id); }))
        << rig.guest.links(id) << " here, " << rig.host.links(id) << " at the host";
    EXPECT_EQ(rig.guest.links(id), wanted + 1);
}

namespace {

// A host share linked with one scripted guest (install `guestID`).
class SyncScriptedGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        ASSERT_TRUE(rig.listening());
        platform::Clock::setManual(platform::Date { 1700000000 });
        share = rig.share();
        main = std::make_unique<ScriptedPeer>("127.0.0.1", rig.host.port(), keyOf(share));
        main->send(guestHello(guestID, "Gus"));
        // The host is linked with nobody yet: it offers the pair secret.
        const auto proven = main->prove(SyncShare::Role::guest, share.id, std::nullopt);
        ASSERT_TRUE(proven);
        secret = *proven;
        ASSERT_TRUE(waitFor([&] { return !main->messages().empty(); }));
        ASSERT_EQ(main->messages()[0].kind, WireKind::syncInfo);
        ASSERT_EQ(rig.host.links(share.id), 1);
    }
    void TearDown() override { platform::Clock::useSystem(); }

    int pings(const ScriptedPeer& peer) const
    {
        const auto all = peer.messages();
        return int(
            std::count_if(all.begin(), all.end(), [](const WireMessage& m) { return m.kind == WireKind::ping; }));
    }

    QTemporaryDir home;
    SyncRig rig;
    SyncShare share;
    QUuid guestID = QUuid::createUuid();
    QByteArray secret;
    std::unique_ptr<ScriptedPeer> main;
};

} // namespace

TEST_F(SyncScriptedGuest, TheFirstGuestToProveIsTheOneTheShareIsLinkedWith)
{
    const SyncShare& hosted = rig.host.share(share.id);
    EXPECT_EQ(hosted.peerID, guestID);
    EXPECT_EQ(hosted.peerName, "Gus");
    ASSERT_TRUE(hosted.pairSecret);
    EXPECT_EQ(QByteArray::fromBase64(hosted.pairSecret->toLatin1()), secret);
    EXPECT_EQ(secret.size(), Syncer::pairSecretBytes);
    // Saved at once: a host that ends now still knows its guest.
    EXPECT_GE(rig.host.app.saves, 1);
    EXPECT_EQ(rig.host.app.notices,
        (std::vector<FakeSyncApp::Notice> { { "Gus opened your synced folder", "Holiday Photos" } }));
}

// Everyone with the code holds the share's key, and the linked guest's
// install id is no secret either: neither makes a connection the guest's.
TEST_F(SyncScriptedGuest, AConnectionWithoutThePairSecretIsRefusedAndChangesNothing)
{
    const SyncShare before = rig.host.share(share.id);
    const auto notices = rig.host.app.notices;
    const QByteArray wrong
        = *Syncer::decodeExact(WireCrypto::newSecret(Syncer::pairSecretBytes), Syncer::pairSecretBytes);
    struct Case {
        const char* name;
        QUuid install;
        std::optional<QByteArray> secret;
        // Whether the host shows that a proof failed.
        bool told;
    };
    const Case cases[] = {
        { "another install, no secret", QUuid::createUuid(), std::nullopt, false },
        { "the linked install, no secret", guestID, std::nullopt, false },
        { "the linked install, a wrong secret", guestID, wrong, true },
        { "another install, a wrong secret", QUuid::createUuid(), wrong, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Syncer::Status status = rig.host.status(share.id);
        ScriptedPeer other("127.0.0.1", rig.host.port(), keyOf(share));
        other.send(guestHello(c.install, "Mallory"));
        EXPECT_FALSE(other.prove(SyncShare::Role::guest, share.id, c.secret));
        // What it says next is not taken from it either.
        other.send(WireMessage(WireKind::stopped, StoppedHeader { false, QStringLiteral("Mallory"), std::nullopt }));
        other.send(WireMessage(WireKind::syncList, SyncListHeader {}));
        ASSERT_TRUE(waitFor([&] { return other.isClosed(); }));
        // It got the host's challenge, no offer, no proof and nothing else.
        const auto pairs = other.pairMessages();
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_FALSE(pairs[0].secret);
        EXPECT_FALSE(pairs[0].proof);
        EXPECT_TRUE(other.messages().empty());
        EXPECT_EQ(rig.host.share(share.id), before);
        if (c.told)
            EXPECT_EQ(rig.host.status(share.id).text,
                "A computer that isn’t the one this folder is linked with tried to connect. Nothing was taken from "
                "it.");
        else
            EXPECT_EQ(rig.host.status(share.id), status);
        EXPECT_EQ(rig.host.app.notices, notices);
        EXPECT_EQ(rig.host.links(share.id), 1);
        EXPECT_TRUE(rig.host.engine->liveState(share.id)->unproven.empty());
    }
    EXPECT_FALSE(main->isClosed());
}

TEST_F(SyncScriptedGuest, ALinkThatDoesNotProveItselfIsRefused)
{
    // The guest's own extra link proves itself and is taken in.
    ScriptedPeer extra("127.0.0.1", rig.host.port(), keyOf(share));
    extra.send(WireMessage(WireKind::ping, PingHeader { true, guestID }));
    ASSERT_TRUE(extra.prove(SyncShare::Role::guest, share.id, secret));
    ASSERT_TRUE(waitFor([&] { return rig.host.links(share.id) == 2; }));

    const SyncShare before = rig.host.share(share.id);
    const Syncer::Status status = rig.host.status(share.id);
    struct Case {
        const char* name;
        WireMessage first;
    };
    const Case cases[] = {
        { "bulk ping of the linked install", WireMessage(WireKind::ping, PingHeader { true, guestID }) },
        { "ping without an install", WireMessage(WireKind::ping, PingHeader { true, std::nullopt }) },
        { "stopped", WireMessage(WireKind::stopped, StoppedHeader { false, QStringLiteral("Gus"), std::nullopt }) },
        { "sync list", WireMessage(WireKind::syncList, SyncListHeader {}) },
        { "piece request",
            WireMessage(WireKind::syncGet, SyncGetHeader { QStringLiteral("a.txt"), FileState { 1, 1 }, 0, 1024 }) },
        { "dial-back request",
            WireMessage(WireKind::dialBack, DialBackHeader { 5, { QStringLiteral("127.0.0.1") }, rig.guest.port() }) },
        { "a proof without a challenge",
            WireMessage(WireKind::syncPair, SyncPairHeader { std::nullopt, std::nullopt, QStringLiteral("AAAA") }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer intruder("127.0.0.1", rig.host.port(), keyOf(share));
        intruder.send(c.first);
        // Anything but the proof after the opening message ends the link.
        intruder.send(WireMessage(WireKind::syncList, SyncListHeader {}));
        ASSERT_TRUE(waitFor([&] { return intruder.isClosed(); }));
        EXPECT_TRUE(intruder.messages().empty());
        EXPECT_EQ(rig.host.share(share.id), before);
        EXPECT_EQ(rig.host.status(share.id), status);
        EXPECT_EQ(rig.host.links(share.id), 2);
        EXPECT_TRUE(rig.host.engine->liveState(share.id)->unproven.empty());
    }
    // A link that says nothing more is dropped once its time is up.
    ScriptedPeer silent("127.0.0.1", rig.host.port(), keyOf(share));
    silent.send(WireMessage(WireKind::ping, PingHeader { true, guestID }));
    ASSERT_TRUE(waitFor([&] { return rig.host.engine->liveState(share.id)->unproven.size() == 1; }));
    platform::Clock::advance(Syncer::pairLimit - 0.5);
    main->send(WireMessage(WireKind::ping, PingHeader { false, std::nullopt }));
    extra.send(WireMessage(WireKind::ping, PingHeader { false, std::nullopt }));
    ASSERT_TRUE(waitFor([&] { return main->link->framesQueued() == main->link->framesWritten(); }));
    rig.host.engine->tick();
    EXPECT_EQ(rig.host.engine->liveState(share.id)->unproven.size(), 1u);
    platform::Clock::advance(1.0);
    rig.host.engine->tick();
    ASSERT_TRUE(waitFor([&] { return silent.isClosed(); }));
    EXPECT_TRUE(rig.host.engine->liveState(share.id)->unproven.empty());
    // Nothing was dialled for the refused request: the guest's router
    // routed nothing and holds nothing.
    EXPECT_TRUE(rig.guest.accepted->empty());
    EXPECT_EQ(rig.guest.router->unroutedCount(), 0);
    EXPECT_EQ(rig.guest.router->strangerCount(), 0);
    EXPECT_FALSE(main->isClosed());
    EXPECT_FALSE(extra.isClosed());
}

// Whoever holds the code can connect to both sides and pass each side's
// proof on to the other; the link then speaks only the keys the two sides
// made from the secret, one for each direction, so a frame of its own, or
// one of the host's own frames turned back to it, is the end of the link.
TEST_F(SyncScriptedGuest, AFrameUnderTheShareKeyAfterTheProofEndsTheLink)
{
    for (const bool reflected : { false, true }) {
        SCOPED_TRACE(reflected ? "the host's own key turned back" : "the share's key");
        const SyncShare before = rig.host.share(share.id);
        ScriptedPeer extra("127.0.0.1", rig.host.port(), keyOf(share));
        extra.send(WireMessage(WireKind::ping, PingHeader { true, guestID }));
        ASSERT_TRUE(extra.prove(SyncShare::Role::guest, share.id, secret));
        ASSERT_TRUE(waitFor([&] { return rig.host.links(share.id) == 2; }));
        // Under the link's key a ping is taken...
        extra.send(WireMessage(WireKind::ping, PingHeader { false, std::nullopt }));
        // ...under any other, nothing is.
        const auto& [hostNonce, guestNonce] = *extra.provenNonces;
        extra.link->useSendKey(
            reflected ? Syncer::linkKey(secret, share.id, hostNonce, guestNonce, SyncShare::Role::host) : keyOf(share));
        extra.send(WireMessage(WireKind::syncList, SyncListHeader {}));
        ASSERT_TRUE(waitFor([&] { return extra.isClosed(); }));
        ASSERT_TRUE(waitFor([&] { return rig.host.links(share.id) == 1; }));
        EXPECT_FALSE(rig.host.engine->liveState(share.id)->remoteList);
        EXPECT_EQ(rig.host.share(share.id), before);
        EXPECT_FALSE(main->isClosed());
    }
}

TEST_F(SyncScriptedGuest, HeartbeatPingsIdleLinksEveryFourthBeatAndCutsSilentOnes)
{
    ScriptedPeer extra("127.0.0.1", rig.host.port(), keyOf(share));
    extra.send(WireMessage(WireKind::ping, PingHeader { true, guestID }));
    ASSERT_TRUE(extra.prove(SyncShare::Role::guest, share.id, secret));
    ASSERT_TRUE(waitFor([&] { return rig.host.links(share.id) == 2; }));
    Syncer& host = *rig.host.engine;

    for (int beat = 1; beat <= 4; ++beat)
        host.tick();
    // Pings of one link arrive in order: the first one seen came with beat 4.
    ASSERT_TRUE(waitFor([&] { return pings(*main) == 1 && pings(extra) == 1; }));
    for (int beat = 5; beat <= 8; ++beat)
        host.tick();
    ASSERT_TRUE(waitFor([&] { return pings(*main) == 2 && pings(extra) == 2; }));

    // Exactly 25 s of silence is still alive; more is cut.
    platform::Clock::advance(25.0);
    host.tick(); // 9
    EXPECT_EQ(rig.host.links(share.id), 2);
    platform::Clock::advance(0.01);
    host.tick(); // 10
    ASSERT_TRUE(waitFor([&] { return main->isClosed() && extra.isClosed(); }));
    ASSERT_TRUE(waitFor([&] { return rig.host.links(share.id) == 0; }));
    EXPECT_FALSE(rig.host.status(share.id).connected);
    EXPECT_EQ(rig.host.status(share.id).text, "Waiting for Gus to open Kestrove");
    EXPECT_EQ(pings(*main), 2);
}

// The linked guest may ask for extra links, but however often it asks the
// host dials only where the request came from, answers once per share in
// 15 s, and never holds more links for the share than a share may have.
TEST_F(SyncScriptedGuest, DialBackMessagesOpenNoMoreLinksThanAShareMayHave)
{
    CountingListener target;
    ASSERT_NE(target.port(), 0);
    const LiveShare* live = rig.host.engine->liveState(share.id);
    const auto flood = [&] {
        // 60 messages of the most links a message may ask for, listing an
        // address that is not the one the requests come from.
        for (int i = 0; i < 60; ++i)
            main->send(WireMessage(WireKind::dialBack,
                DialBackHeader { Syncer::maxDialBackLinks, { QStringLiteral("203.0.113.9") }, target.port() }));
        // The request that follows them has been answered: they have been
        // taken in.
        const auto answered = [&] {
            const auto all = main->messages();
            return std::count_if(
                all.begin(), all.end(), [](const WireMessage& m) { return m.kind == WireKind::syncPiece; });
        };
        const auto before = answered();
        main->send(WireMessage(
            WireKind::syncGet, SyncGetHeader { QStringLiteral("missing.txt"), FileState { 1, 1 }, 0, 1024 }));
        return waitFor([&] { return answered() > before && live->dialingBack == 0; });
    };
    ASSERT_TRUE(flood());
    // The share's main link and the links answering the first message.
    const int room = Syncer::maxLinks - 1;
    ASSERT_TRUE(waitFor([&] { return target.count() == room && int(live->unproven.size()) == room; }))
        << target.count() << " connections";
    std::cout << "[ figures  ] 60 dial-back messages of 64 links: " << target.count() << " connections\n";

    // Within 15 s, asking again opens nothing, even once the links that
    // answered are gone (the test's listener never proves them).
    platform::Clock::advance(Syncer::pairLimit + 0.1);
    main->send(WireMessage(WireKind::ping, PingHeader { false, std::nullopt }));
    rig.host.engine->tick();
    ASSERT_TRUE(waitFor([&] { return live->unproven.empty(); }));
    ASSERT_TRUE(flood());
    EXPECT_EQ(target.count(), room);
    EXPECT_EQ(Dialer::pendingTasks(), 0);

    // Once 15 s have passed one more message is answered, within the room
    // the share has.
    platform::Clock::advance(Syncer::dialBackSpacing - Syncer::pairLimit);
    ASSERT_TRUE(flood());
    ASSERT_TRUE(waitFor([&] { return target.count() == 2 * room; })) << target.count() << " connections";
    EXPECT_EQ(int(live->unproven.size()), room);
    EXPECT_EQ(rig.host.links(share.id), 1);
    EXPECT_FALSE(main->isClosed());
}

// The same bound holds for the links nobody proves: the oldest goes when a
// new one comes, so a flood of connections holds at most a few per share.
TEST_F(SyncScriptedGuest, ConnectionsThatProveNothingAreHeldAtMostAFewAtATime)
{
    std::vector<std::unique_ptr<ScriptedPeer>> strangers;
    const auto closed = [&] {
        return int(std::count_if(strangers.begin(), strangers.end(), [](const auto& s) { return s->isClosed(); }));
    };
    const auto held = [&] { return int(rig.host.engine->liveState(share.id)->unproven.size()); };
    for (int i = 1; i <= 3 * Syncer::maxUnproven; ++i) {
        strangers.push_back(std::make_unique<ScriptedPeer>("127.0.0.1", rig.host.port(), keyOf(share)));
        strangers.back()->send(WireMessage(WireKind::ping, PingHeader { true, guestID }));
        // Once the host holds as many as it may, each new one lets the oldest go.
        const int dropped = std::max(0, i - Syncer::maxUnproven);
        ASSERT_TRUE(waitFor([&] { return held() == i - dropped && closed() == dropped; }))
            << i << ": " << held() << " held, " << closed() << " closed";
    }
    for (int i = 0; i < 2 * Syncer::maxUnproven; ++i)
        EXPECT_TRUE(strangers[size_t(i)]->isClosed()) << i;
    EXPECT_EQ(rig.host.links(share.id), 1);
    EXPECT_FALSE(main->isClosed());
}

// Running out of descriptors makes connections and files fail, and a
// thread that starts then takes the process down: links are opened only
// while a reserve stays free, and a share that can open none says so.
TEST_F(SyncScriptedGuest, ExtraLinksAreOpenedOnlyWhileDescriptorsAreLeft)
{
    struct rlimit saved { };
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_cur == RLIM_INFINITY)
        GTEST_SKIP() << "no limit of open files to come near";
    CountingListener target;
    ASSERT_NE(target.port(), 0);
    // Asks for links with room for `spare` beyond the reserve, until `done`.
    const auto ask = [&](int spare, const std::function<bool()>& done) {
        const rlim_t open = saved.rlim_cur - rlim_t(platform::openFileHeadroom());
        struct rlimit tight = saved;
        tight.rlim_cur = open + Syncer::descriptorReserve + rlim_t(spare);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        main->send(WireMessage(WireKind::dialBack, DialBackHeader { Syncer::maxDialBackLinks, {}, target.port() }));
        const bool held = waitFor(done);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        return held;
    };
    // No room beyond the reserve: nothing is dialled and the share says why.
    const QString full = "Too many files are open on this computer to open more connections. Kestrove will try again.";
    ASSERT_TRUE(ask(0, [&] { return rig.host.status(share.id).text == full; }));
    EXPECT_EQ(target.count(), 0);
    EXPECT_EQ(rig.host.engine->liveState(share.id)->dialingBack, 0);
    // Room for a few: no more than those are dialled.
    ASSERT_TRUE(ask(3, [&] { return target.count() >= 1 && rig.host.engine->liveState(share.id)->dialingBack == 0; }));
    EXPECT_LE(target.count(), 3);
    EXPECT_FALSE(main->isClosed());
}
