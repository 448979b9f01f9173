// Two folder-sync engines over real loopback links: opening a share, the
// hello and info exchange, acceptance, pausing, resuming and removing.
#include "support/test_config.h"
#include "sync_rig.h"

#include <QDir>
#include <QFileInfo>

using namespace testsupport;

namespace {

class SyncLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        ASSERT_TRUE(rig.listening());
    }
    void TearDown() override { platform::Clock::useSystem(); }

    QTemporaryDir home;
    SyncRig rig;
};

} // namespace

TEST_F(SyncLoopback, OpeningACodeLinksGuestAndHostAndOffersTheShare)
{
    rig.host.engine->start();
    rig.guest.engine->start();
    const SyncShare hosted = rig.share(true);
    const QUuid id = hosted.id;
    EXPECT_EQ(rig.host.engine->shares().front(), hosted);
    EXPECT_TRUE(rig.host.engine->keys().contains(id));
    EXPECT_EQ(rig.host.status(id).text, "Waiting for the other person to open the link");

    ASSERT_TRUE(rig.linked(id));
    const SyncShare& g = rig.guest.share(id);
    EXPECT_EQ(g.role, SyncShare::Role::guest);
    EXPECT_FALSE(g.accepted);
    EXPECT_EQ(g.code, rig.payload.code());
    EXPECT_EQ(rig.guest.app.selected, id);
    EXPECT_EQ(g.name, "Holiday Photos");
    EXPECT_EQ(g.hostName, "Ada");
    EXPECT_EQ(g.company, "Ada & Co");
    EXPECT_EQ(g.peerName, "Ada");
    EXPECT_TRUE(g.readWrite);
    EXPECT_EQ(g.lastHost, "127.0.0.1");

    // The host records its one guest and tells its user; the guest is offered
    // the share.
    const SyncShare& h = rig.host.share(id);
    EXPECT_EQ(h.peerID, Prefs::installID());
    EXPECT_EQ(h.peerName, "Dana");
    EXPECT_EQ(rig.host.app.notices,
        (std::vector<FakeSyncApp::Notice> { { "Dana opened your synced folder", "Holiday Photos" } }));
    EXPECT_EQ(rig.guest.app.notices,
        (std::vector<FakeSyncApp::Notice> {
            { "Ada shared a folder with you", "Holiday Photos (read & write). Open Kestrove to accept." } }));
    ASSERT_TRUE(waitFor([&] { return rig.host.status(id).connected && rig.host.status(id).text == "Up to date"; }));
    EXPECT_TRUE(rig.guest.status(id).connected);
    EXPECT_EQ(rig.guest.status(id).text, "Waiting for you to accept");
    // Not accepted yet: the guest keeps to its one link.
    EXPECT_EQ(rig.guest.links(id), 1);
    EXPECT_EQ(rig.guest.engine->liveState(id)->opening, 0);

    // Opening the same code again only shows it.
    rig.guest.app.selected.reset();
    EXPECT_EQ(rig.guest.engine->open(rig.payload, std::nullopt), std::nullopt);
    EXPECT_EQ(rig.guest.engine->shares().size(), 1u);
    EXPECT_EQ(rig.guest.app.selected, id);
    // The host can't open its own share.
    EXPECT_EQ(rig.host.engine->open(rig.payload, std::nullopt), "That’s a folder you’re sharing yourself.");

    // Accepting makes the folder in the chosen parent and opens the extra
    // links: the host is near, so 8 in all.
    rig.guest.engine->accept(id, rig.guestRoot.path());
    EXPECT_EQ(rig.guest.share(id).folder, rig.guestRoot.filePath("Holiday Photos"));
    EXPECT_TRUE(QFileInfo(rig.guestRoot.filePath("Holiday Photos")).isDir());
    EXPECT_TRUE(rig.guest.share(id).accepted);
    // Accepted while the main link is up: extra links come with the next link.
    EXPECT_EQ(rig.guest.links(id), 1);
}

TEST_F(SyncLoopback, AnAcceptedGuestOpensSevenExtraLinksToANearHost)
{
    // Dials give up on the engine's clock, and an extra link that gave up is
    // not opened again: on a loaded machine a real second or two can pass
    // before a link's queue connects it, so time stands still here.
    platform::Clock::setManual(platform::Clock::now());
    rig.host.engine->start();
    rig.guest.engine->start();
    const QUuid id = rig.share().id;
    ASSERT_TRUE(rig.linked(id));
    rig.guest.engine->accept(id, rig.guestRoot.path());
    // Pause and resume: the guest dials again, now accepted.
    rig.guest.engine->pause(id, false);
    rig.guest.engine->resume(id);
    ASSERT_TRUE(waitFor([&] { return rig.guest.links(id) == 8 && rig.host.links(id) == 8; }));
    const LiveShare* live = rig.guest.engine->liveState(id);
    EXPECT_TRUE(live->near);
    EXPECT_EQ(live->opening, 0);
    EXPECT_EQ(live->port, rig.host.port());
    // Every extra link named this install, so the host took each in.
    EXPECT_TRUE(rig.host.engine->liveState(id)->unproven.empty());
}

TEST_F(SyncLoopback, AcceptingKeepsTheFolderInsideTheChosenParent)
{
    rig.guest.engine->start();
    struct Case {
        const char* name;
        QString shareName;
        QString folder;
    };
    QDir().mkpath(rig.guestRoot.filePath("Taken"));
    const Case cases[] = {
        { "plain", "Plans", "Plans" },
        { "taken", "Taken", "Taken 2" },
        { "slashes", "a/b/../c", "a-b-..-c" },
        { "parent", "..", "Synced Folder" },
        { "dot", ".", "Synced Folder 2" },
        { "empty", "", "Synced Folder 3" },
        { "control characters", QStringLiteral("line\nbreak\ttab"), "line break tab" },
        { "too long", QString(300, u'x'), QString(200, u'x') },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkPayload p;
        p.t = QUuid::createUuid();
        p.s = WireCrypto::newSecret();
        p.n = "Ada";
        p.j = c.shareName;
        p.k = "sync";
        ASSERT_EQ(rig.guest.engine->open(p, std::nullopt), std::nullopt);
        rig.guest.engine->accept(p.t, rig.guestRoot.path());
        const auto& folder = rig.guest.share(p.t).folder;
        ASSERT_TRUE(folder);
        EXPECT_EQ(*folder, rig.guestRoot.filePath(c.folder));
        EXPECT_EQ(QFileInfo(*folder).absolutePath(), QDir(rig.guestRoot.path()).absolutePath());
        EXPECT_TRUE(QFileInfo(*folder).isDir());
        rig.guest.engine->pause(p.t, false);
    }
}

TEST_F(SyncLoopback, PausingDropsTheKeyAndTellsTheOtherSide)
{
    platform::Clock::setManual(platform::Clock::now());
    rig.host.engine->start();
    rig.guest.engine->start();
    const QUuid id = rig.share().id;
    ASSERT_TRUE(rig.linked(id));
    rig.guest.engine->accept(id, rig.guestRoot.path());

    rig.guest.engine->pause(id, true);
    EXPECT_TRUE(rig.guest.share(id).paused);
    EXPECT_FALSE(rig.guest.engine->keys().contains(id));
    Syncer::Status paused;
    paused.kind = Syncer::Status::Kind::waiting;
    paused.text = "Paused";
    EXPECT_EQ(rig.guest.status(id), paused);
    EXPECT_EQ(rig.guest.engine->liveState(id), nullptr);

    // The host hears of it and pauses its side without answering.
    ASSERT_TRUE(waitFor([&] { return rig.host.share(id).paused; }));
    EXPECT_FALSE(rig.host.engine->keys().contains(id));
    EXPECT_EQ(rig.host.status(id).text, "Stopped by Dana. Your copy stays as it is.");
    EXPECT_EQ(rig.host.app.notices.back(),
        (FakeSyncApp::Notice {
            "Folder sync stopped", "Dana stopped syncing “Holiday Photos”. Your copy stays as it is." }));
    // Nothing came back: the guest was told nothing.
    EXPECT_EQ(rig.guest.app.notices.size(), 1u);

    // A paused share is dialled by nobody: resuming the guest alone waits.
    rig.guest.engine->resume(id);
    EXPECT_TRUE(rig.guest.engine->keys().contains(id));
    ASSERT_TRUE(waitFor([&] {
        const LiveShare* p = rig.guest.engine->liveState(id);
        return p && p->attempts == 1 && p->retryTask;
    }));
    EXPECT_EQ(rig.guest.status(id).text, "Waiting for Ada’s computer (Waiting for Sender Availability)");
    EXPECT_FALSE(rig.guest.status(id).connected);

    // The host resumes; the guest's next try, 5 s on, finds it.
    rig.host.engine->resume(id);
    EXPECT_TRUE(rig.host.engine->keys().contains(id));
    EXPECT_EQ(rig.host.status(id).text, "Waiting for Dana to open Kestrove");
    platform::Clock::advance(5.1);
    ASSERT_TRUE(waitFor([&] { return rig.guest.links(id) >= 1 && rig.host.links(id) >= 1; }));
    ASSERT_TRUE(waitFor([&] { return rig.guest.status(id).text == "Up to date"; }));
    EXPECT_TRUE(rig.guest.status(id).connected);
    EXPECT_EQ(rig.guest.engine->liveState(id)->attempts, 0);
}

TEST_F(SyncLoopback, RemovingTellsTheOtherSideAndClosesTheLinksASecondLater)
{
    platform::Clock::setManual(platform::Clock::now());
    rig.host.engine->start();
    rig.guest.engine->start();
    const QUuid id = rig.share().id;
    ASSERT_TRUE(rig.linked(id));

    const std::vector<Syncer::LinkPtr> links = rig.host.engine->liveState(id)->links;
    rig.host.engine->remove(id);
    EXPECT_EQ(rig.host.engine->find(id), nullptr);
    EXPECT_FALSE(rig.host.engine->status().contains(id));
    EXPECT_FALSE(rig.host.engine->keys().contains(id));
    EXPECT_TRUE(rig.host.engine->dirty());

    // The guest pauses its copy (and closes its side); the host keeps its
    // live state for the second.
    ASSERT_TRUE(waitFor([&] { return rig.guest.share(id).paused; }));
    EXPECT_EQ(rig.guest.status(id).text, "Stopped by Ada. Your copy stays as it is.");
    ASSERT_NE(rig.host.engine->liveState(id), nullptr);
    platform::Clock::advance(0.9);
    QCoreApplication::processEvents();
    EXPECT_NE(rig.host.engine->liveState(id), nullptr);
    platform::Clock::advance(0.2);
    ASSERT_TRUE(waitFor([&] { return rig.host.engine->liveState(id) == nullptr; }));
    ASSERT_TRUE(
        waitFor([&] { return std::all_of(links.begin(), links.end(), [](const auto& l) { return l->isClosed(); }); }));

    // The heartbeat saves what changed, once.
    const int saves = rig.host.app.saves;
    rig.host.engine->tick();
    EXPECT_EQ(rig.host.app.saves, saves + 1);
    EXPECT_FALSE(rig.host.engine->dirty());
    rig.host.engine->tick();
    EXPECT_EQ(rig.host.app.saves, saves + 1);
}

// A side that proves nothing (an older version) is refused on either side,
// with a status saying why, and changes nothing.
TEST_F(SyncLoopback, ASideThatProvesNothingIsRefusedWithAStatus)
{
    platform::Clock::setManual(platform::Clock::now());
    rig.host.engine->start();
    rig.guest.engine->start();
    const QUuid id = rig.share().id;
    ASSERT_TRUE(rig.linked(id));
    const SyncShare hostBefore = rig.host.share(id);
    const SyncShare guestBefore = rig.guest.share(id);
    const WireCrypto key = keyOf(hostBefore);

    // A guest's hello without the proof's version, as an older version says it.
    ScriptedPeer oldGuest("127.0.0.1", rig.host.port(), key);
    oldGuest.send(WireMessage(WireKind::syncHello,
        SyncHelloHeader { QUuid::createUuid(), QStringLiteral("Olga"), std::nullopt, std::nullopt }));
    ASSERT_TRUE(waitFor([&] { return oldGuest.isClosed(); }));
    EXPECT_TRUE(oldGuest.messages().empty());
    EXPECT_EQ(rig.host.status(id).text,
        "Olga’s computer runs an older version of Kestrove, which can’t show it’s the computer this folder is linked "
        "with. Nothing was taken from it.");
    EXPECT_EQ(rig.host.share(id), hostBefore);

    // A host that answers a link with the share's description straight away.
    ScriptedPeer oldHost("127.0.0.1", rig.guest.port(), key);
    oldHost.send(WireMessage(WireKind::ping, PingHeader { false, std::nullopt }));
    oldHost.send(WireMessage(WireKind::syncInfo,
        SyncInfoHeader { QStringLiteral("Other Name"), false, QStringLiteral("Oscar"), std::nullopt }));
    ASSERT_TRUE(waitFor([&] { return oldHost.isClosed(); }));
    EXPECT_EQ(rig.guest.status(id).text,
        "Ada’s computer runs an older version of Kestrove, which can’t show it’s the computer this folder is linked "
        "with. Nothing was taken from it.");
    EXPECT_EQ(rig.guest.share(id), guestBefore);
    EXPECT_EQ(rig.guest.links(id), 1);
    EXPECT_EQ(rig.host.links(id), 1);
}
