// The model and its folder-sync engine: shares from the saved state, the
// listener routing a share's connection, the timed pause of every share.
#include "app/app_model.h"
#include "app/background_prefs.h"
#include "model/saved_state.h"
#include "net/connection_router.h"
#include "net/peer_link.h"
#include "net/sync_headers.h"
#include "platform/wire_json.h"
#include "support/wait_for.h"
#include "sync/sync_rig.h"
#include "sync/syncer.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>

using testsupport::waitFor;

namespace {

// Every share gets its own new secret, and the link test derives the guest's key from it. The
// caller chooses only the name and whether the share begins paused.
SyncShare hosted(const QString& name, bool paused)
{
    SyncShare s;
    s.id = QUuid::createUuid();
    s.role = SyncShare::Role::host;
    s.name = name;
    s.secret = WireCrypto::newSecret();
    s.linkID = QStringLiteral("ABCDEFGHJKMN");
    s.folder = QStringLiteral("/tmp");
    s.hostName = QStringLiteral("Ada");
    s.accepted = true;
    s.paused = paused;
    s.created = platform::Date { 1'700'000'000 };
    return s;
}

// The variables are set before each test builds its model, which reads the saved shares from this
// home.
class AppModelSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("KESTROVE_HOME", home.path().toUtf8());
        qputenv("KESTROVE_PORT", "0");
    }
    void TearDown() override
    {
        qunsetenv("KESTROVE_HOME");
        qunsetenv("KESTROVE_PORT");
    }
    QTemporaryDir home;
};

} // namespace

TEST_F(AppModelSyncTest, ASavedShareIsServedThroughTheListener)
{
    SavedState before;
    const SyncShare share = hosted(QStringLiteral("Layouts"), false);
    before.syncs.push_back(share);
    before.save();

    AppModel model;
    ASSERT_NE(model.syncer(), nullptr);
    EXPECT_EQ(model.syncer()->shares(), before.syncs);
    EXPECT_EQ(model.syncer()->statusOf(share.id).text, "Waiting for the other person to open the link");
    ASSERT_TRUE(model.router()->listening());

    // A guest's hello on the listening port reaches the folder-sync engine,
    // which answers with the share's description once the link is proven.
    const WireCrypto key(share.id, WireCrypto::key(*WireCrypto::decodeSecret(share.secret)));
    // The guest derives its key from the share's id and secret, as a holder of the link would;
    // with another secret its proof would not hold.
    testsupport::ScriptedPeer guest(QStringLiteral("127.0.0.1"), model.router()->port(), key);
    guest.send(testsupport::guestHello(QUuid::createUuid(), "Dana"));
    ASSERT_TRUE(guest.prove(SyncShare::Role::guest, share.id, std::nullopt));
    ASSERT_TRUE(waitFor([&] { return !guest.messages().empty(); }));
    ASSERT_EQ(guest.messages().front().kind, WireKind::syncInfo);
    EXPECT_EQ(guest.messages().front().decode<SyncInfoHeader>()->name, "Layouts");
    // The host learns the guest's name from the hello and stores it in the share together with a
    // pair secret. The save below must therefore write the changed record, not the one loaded at
    // the start.
    EXPECT_EQ(model.syncer()->find(share.id)->peerName, "Dana");
    EXPECT_TRUE(model.syncer()->find(share.id)->pairSecret);
    guest.link->cancel();

    // The record the hello changed is what the model saves.
    model.save();
    EXPECT_EQ(SavedState::load().syncs, model.syncer()->shares());
}

TEST_F(AppModelSyncTest, ATimedPausePausesTheSharesItFindsAndItsEndResumesOnlyThose)
{
    SavedState before;
    const SyncShare running = hosted(QStringLiteral("Running"), false);
    const SyncShare held = hosted(QStringLiteral("Held"), true);
    before.syncs = { running, held };
    before.save();

    AppModel model;
    Syncer& syncer = *model.syncer();
    // The key table tells which shares a connection can reach. A paused share has no key there, so
    // pausing takes it off the listener.
    EXPECT_TRUE(syncer.keys().contains(running.id));
    EXPECT_FALSE(syncer.keys().contains(held.id));

    // An hour ahead on the running clock, so the pause cannot run out during the test.
    model.pauseSync(platform::Clock::now().adding(3600));
    EXPECT_TRUE(syncer.find(running.id)->paused);
    EXPECT_FALSE(syncer.keys().contains(running.id));
    // Only the share this pause stopped is written down. The held one was paused already, and
    // listing it would make the end of the pause resume it.
    EXPECT_EQ(BackgroundPrefs::syncPausedIDs(), QStringList { wirejson::uuidText(running.id) });

    // No end time means that the pause is over now. The shares on the list resume and the list is
    // emptied.
    model.pauseSync(std::nullopt);
    EXPECT_FALSE(syncer.find(running.id)->paused);
    EXPECT_TRUE(syncer.keys().contains(running.id));
    EXPECT_TRUE(syncer.find(held.id)->paused);
    EXPECT_TRUE(BackgroundPrefs::syncPausedIDs().isEmpty());
}
