/*
 * Runs the model with its own sender, receiver, router and cloud accounts on a temporary home
 * folder. State travels through the saved file: a test changes one model, lets it save, and then
 * reads SavedState or builds a second model to see what a restart restores. The home and port
 * variables must be set before a model is constructed, because it loads and starts listening in
 * its constructor. The last test also talks to a local linkd process for signing in.
 */
#include "app/app_model.h"
#include "app/background_prefs.h"
#include "cloud/cloud_account.h"
#include "cloud/cloud_download.h"
#include "model/cloud_error.h"
#include "model/prefs.h"
#include "model/saved_state.h"
#include "net/connection_router.h"
#include "net/key_table.h"
#include "net/port_mapper.h"
#include "platform/keychain.h"
#include "platform/user_defaults.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "service/account.h"
#include "support/linkd_process.h"
#include "support/wait_for.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using In = IncomingTransfer::State;

// Holds one file entry and one matching path. Only the id and the project differ between calls, so
// tests tell transfers apart by project.
OutgoingTransfer outgoing(const QString& project)
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.secret = QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==");
    t.fromName = QStringLiteral("Ann");
    t.project = project;
    t.files.push_back(FileEntry { 0, QStringLiteral("a.txt"), 10 });
    t.paths << QStringLiteral("/tmp/a.txt");
    t.created = platform::Date { 1'700'000'000 };
    return t;
}

// The total is fixed at 100 bytes, so received reads as a percentage: 40 is a transfer part of the
// way, 100 a complete one.
IncomingTransfer incoming(In state, bool accepted = false, qint64 received = 0)
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.code = QStringLiteral("ks1:x");
    t.fromName = QStringLiteral("Bo");
    t.project = QStringLiteral("Proofs");
    t.state = state;
    t.accepted = accepted;
    t.totalBytes = 100;
    t.receivedBytes = received;
    t.added = platform::Date { 1'700'000'000 };
    return t;
}

// Passes home and port through the environment. TearDown removes both, so a later test in the same
// process doesn't point at a deleted folder.
class AppModelCoreTest : public ::testing::Test {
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
        // The manual clock is shared by the whole process; left in place it would freeze time for
        // the tests that follow.
        platform::Clock::useSystem();
    }
    QString stateFile() const { return QDir(home.path()).filePath(QStringLiteral("transfers.json")); }
    QTemporaryDir home;
};

} // namespace

TEST_F(AppModelCoreTest, FreshStartIsEmptyAndListensWithoutPortMapping)
{
    AppModel model;
    EXPECT_TRUE(model.sender()->transfers().empty());
    EXPECT_TRUE(model.receiver()->transfers().empty());
    // A new model has the new-transfer pane selected, not an empty selection; the setter and trash
    // tests below rely on this.
    EXPECT_EQ(model.pane(), std::optional(AppModel::Pane::newTransfer()));
    EXPECT_EQ(model.linksSelection(), AppModel::LinksSelection {});
    EXPECT_EQ(model.badgeLabel(), std::nullopt);
    EXPECT_TRUE(model.testHome());
    EXPECT_TRUE(model.router()->listening());
    EXPECT_EQ(model.listenerProblem(), std::nullopt);
    EXPECT_FALSE(model.menuBarIcon());
    EXPECT_EQ(model.listeningSummary(), QStringLiteral("Receiving links and codes"));
}

TEST_F(AppModelCoreTest, FreshStartHasTheCloudAccountsSignedOut)
{
    AppModel model;
    ASSERT_NE(model.cloud(), nullptr);
    // Only the two accounts a user can sign in to are walked here; the test provider is checked on
    // its own below.
    for (CloudAccount* cloud : { &model.cloud()->google(), &model.cloud()->dropbox() }) {
        EXPECT_FALSE(cloud->isConnected()) << name(cloud->provider()).toStdString();
        EXPECT_EQ(cloud->email(), std::nullopt);
        EXPECT_FALSE(cloud->isSigningIn());
    }
    EXPECT_EQ(model.cloud()->google().provider(), CloudProvider::google);
    EXPECT_EQ(model.cloud()->dropbox().provider(), CloudProvider::dropbox);
    EXPECT_EQ(model.cloud()->test().provider(), CloudProvider::test);
    EXPECT_FALSE(model.cloud()->test().isConnected()); // no test folder in this run
}

// Copies in the user's own account are read with the model's account token,
// and with no model left the download says so instead of waiting.
TEST_F(AppModelCoreTest, OwnCloudDownloadsTakeTheTokenOfTheModelsAccount)
{
    // Runs one download to its end and returns the error's sentence. Had the download thrown
    // nothing, "no error" would come back and the comparison would show it.
    const auto failure = [] {
        QString message = QStringLiteral("no error");
        bool done = false;
        // The pointers are parameters, not captures, because this lambda is a temporary that dies
        // at the end of the statement. Parameters live in the coroutine's own frame and stay valid
        // while it is suspended; captures would not.
        [](QString* message, bool* done) -> QCoro::Task<> {
            try {
                co_await CloudDownload::fetch(CloudProvider::google, QStringLiteral("file-id"), 0, 28, true);
            } catch (const CloudError& e) {
                *message = e.message();
            }
            *done = true;
        }(&message, &done);
        EXPECT_TRUE(testsupport::waitFor([&] { return done; }));
        return message;
    };
    {
        AppModel model;
        EXPECT_EQ(failure(), QStringLiteral("Google Drive isn’t connected (Settings ▸ Cloud)"));
    }
    EXPECT_EQ(failure(), QStringLiteral("Kestrove is closing"));
    // The token source is static and outlives the models, so it is cleared before other tests run.
    CloudDownload::setOwnToken({});
}

TEST_F(AppModelCoreTest, CloudAccountSignedInEarlierIsConnectedAndSigningOutSavesTheModel)
{
    // A sign-in of an earlier run, as the account leaves it in the test home.
    ASSERT_TRUE(QCoro::waitFor(platform::Keychain::write(QStringLiteral("com.quorvi.kestrove.cloud.d"),
        QStringLiteral("Kestrove – Dropbox"), QByteArrayLiteral("refresh-1"))));
    platform::UserDefaults::setValue(QStringLiteral("kestrove.cloudEmail.d"), QStringLiteral("ann@example.com"));

    {
        // The stored token and address have to be there already, since the account is expected to
        // be connected as soon as the model exists.
        AppModel model;
        CloudAccount& dropbox = model.cloud()->dropbox();
        EXPECT_TRUE(dropbox.isConnected());
        EXPECT_EQ(dropbox.email(), std::optional(QStringLiteral("ann@example.com")));
        EXPECT_FALSE(model.cloud()->google().isConnected());

        // A change of the account saves the model: a transfer held only in
        // memory so far reaches the state file.
        model.sender()->setTransfers({ outgoing(QStringLiteral("Proofs")) });
        // The file is read straight after this call with no wait in between, so the save has to be
        // finished when signOut() returns.
        dropbox.signOut();
        EXPECT_FALSE(dropbox.isConnected());
        const SavedState saved = SavedState::load();
        ASSERT_EQ(saved.outgoing.size(), 1u);
        EXPECT_EQ(saved.outgoing[0].project, QStringLiteral("Proofs"));
        EXPECT_EQ(
            QCoro::waitFor(platform::Keychain::read(QStringLiteral("com.quorvi.kestrove.cloud.d"))), std::nullopt);
    }
    // And stays signed out for the next run.
    AppModel again;
    EXPECT_FALSE(again.cloud()->dropbox().isConnected());
    EXPECT_EQ(again.cloud()->dropbox().email(), std::nullopt);
}

TEST_F(AppModelCoreTest, WholeStateSurvivesARestartIncludingSharesAndLinksNotYetServed)
{
    // The share and the box are written without a model. The first model then has to load them and
    // write them back unchanged when it saves its own transfers.
    SavedState before;
    SyncShare share;
    share.id = QUuid::createUuid();
    share.name = QStringLiteral("Layouts");
    share.secret = QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==");
    share.role = SyncShare::Role::guest;
    before.syncs.push_back(share);
    ReceiveBox box;
    box.id = QUuid::createUuid();
    box.secret = QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==");
    box.linkID = QStringLiteral("PQRSTUVWXYZ2");
    box.primary = home.path();
    before.boxes.push_back(box);
    before.save();

    {
        AppModel model;
        model.sender()->add(outgoing(QStringLiteral("Catalogue")));
        model.receiver()->setTransfers({ incoming(In::done, true, 100) });
        model.save();
    }
    const SavedState saved = SavedState::load();
    ASSERT_EQ(saved.outgoing.size(), 1u);
    EXPECT_EQ(saved.outgoing[0].project, QStringLiteral("Catalogue"));
    ASSERT_EQ(saved.incoming.size(), 1u);
    EXPECT_EQ(saved.syncs, before.syncs);
    EXPECT_EQ(saved.boxes, before.boxes);
    // Qt keeps the group's permissions in 0x0070 and everyone else's in 0x0007, so a zero result
    // means that only the owner can read or write the file.
    EXPECT_EQ(QFileInfo(stateFile()).permissions() & 0x0077, 0);

    AppModel again;
    // Compared with what the file held, not with the objects added above, so this checks loading
    // apart from saving.
    EXPECT_EQ(again.sender()->transfers(), saved.outgoing);
    EXPECT_EQ(again.receiver()->transfers(), saved.incoming);
    // The restored transfer's key is known to the listener again.
    EXPECT_TRUE(again.sender()->keys().contains(saved.outgoing[0].id));
}

TEST_F(AppModelCoreTest, UnreadableStateStartsEmptyAndIsKeptAside)
{
    {
        // The inner block closes the file, so its contents are on disk before the model looks for
        // them.
        QFile f(stateFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{ not json");
    }
    AppModel model;
    EXPECT_TRUE(model.sender()->transfers().empty());
    model.sender()->add(outgoing(QStringLiteral("New")));
    // Saving after the failed load must write a new file and leave the unreadable one under its
    // other name with the same bytes; otherwise the first save would destroy what might still be
    // recovered.
    model.save();
    EXPECT_EQ(SavedState::load().outgoing.size(), 1u);
    const QStringList aside = QDir(home.path()).entryList({ QStringLiteral("transfers.json.unreadable-*") });
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QDir(home.path()).filePath(aside[0]));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{ not json"));
}

TEST_F(AppModelCoreTest, SettersNotifyOnlyOnRealChanges)
{
    AppModel model;
    QSignalSpy changed(&model, &AppModel::changed);
    // Both values are the ones a new model already has, so neither call may send a signal.
    model.setPane(AppModel::Pane::newTransfer());
    model.setSelectedIncoming(std::nullopt);
    EXPECT_EQ(changed.size(), 0);
    const QUuid id = QUuid::createUuid();
    model.setSelectedIncoming(id);
    // The selected package and the pane are one state: selecting a package moves the pane to it.
    EXPECT_EQ(model.pane(), std::optional(AppModel::Pane::incoming(id)));
    model.setSelectedIncoming(id);
    model.setShowReceiveSheet(true);
    model.setShowReceiveSheet(true);
    // One signal for the selection and one for the sheet; repeating each with the same value adds
    // none.
    EXPECT_EQ(changed.size(), 2);
}

TEST_F(AppModelCoreTest, StallCheckMarksStandingCountsAndTheBadgeCountsWhatWaits)
{
    AppModel model;
    std::vector<IncomingTransfer> list { incoming(In::receiving, true, 40), incoming(In::needsAccept),
        incoming(In::connecting), incoming(In::waitingForSender, true) };
    model.receiver()->setTransfers(list);
    // The first check has no earlier count to compare with, so nothing can be stalled yet, not
    // even the transfer standing at 40 bytes.
    model.checkStalls();
    EXPECT_TRUE(model.stalled().isEmpty());
    EXPECT_EQ(model.badgeLabel(), std::optional<QString>(QStringLiteral("2")));

    QSignalSpy changed(&model, &AppModel::changed);
    model.checkStalls();
    // The receiving transfer stood at 40 in both checks. The others did not move either, but they
    // are not receiving and so are not marked.
    EXPECT_EQ(model.stalled(), QSet<QUuid> { list[0].id });
    EXPECT_EQ(changed.size(), 1);
    model.checkStalls(); // still standing: nobody told again
    EXPECT_EQ(changed.size(), 1);

    // Going from 40 to 50 bytes clears the mark. Accepting the second transfer takes it out of the
    // badge, which falls from 2 to 1.
    list[0].receivedBytes = 50;
    list[1].accepted = true;
    list[1].state = In::waitingForSender;
    model.receiver()->setTransfers(list);
    model.checkStalls();
    EXPECT_TRUE(model.stalled().isEmpty());
    EXPECT_EQ(model.badgeLabel(), std::optional<QString>(QStringLiteral("1")));
}

TEST_F(AppModelCoreTest, KeepAwakeFollowsMovingData)
{
    AppModel model;
    model.updateKeepAwake();
    EXPECT_FALSE(model.keepingAwake());
    model.receiver()->setTransfers({ incoming(In::receiving, true, 10) });
    // The update is called by hand after each change, so the test doesn't wait for the model to do
    // it by itself.
    model.updateKeepAwake();
    EXPECT_TRUE(model.keepingAwake());
    model.receiver()->setTransfers({ incoming(In::paused, true, 10) });
    model.updateKeepAwake();
    EXPECT_FALSE(model.keepingAwake());
}

TEST_F(AppModelCoreTest, SyncPauseEndsAtTheFirstCloudPassAfterItsTime)
{
    // Set before the model is built, so that its start-up pass already reads the manual time.
    platform::Clock::setManual(platform::Date { 1'800'000'000 });
    AppModel model;
    model.pauseSync(platform::Date { 1'800'000'000 + 3600 });
    EXPECT_EQ(BackgroundPrefs::syncPausedUntil(), std::optional(platform::Date { 1'800'003'600 }));
    // The clock still stands at the start of the pause, an hour before its end, so this pass must
    // leave it alone.
    model.cloudTick();
    EXPECT_TRUE(model.syncPausedUntil().has_value());

    // Lands exactly on the end, 1'800'003'600, so a pause counts as over at its end time and not
    // only after it.
    platform::Clock::advance(3600);
    AppModel restarted; // the start-up pass ends a pause that ran out meanwhile
    EXPECT_EQ(restarted.syncPausedUntil(), std::nullopt);
    EXPECT_EQ(BackgroundPrefs::syncPausedUntil(), std::nullopt);
}

TEST_F(AppModelCoreTest, BarRowsAndTrashMoveTheSelectionOffTheRemovedItem)
{
    AppModel model;
    const IncomingTransfer waiting = incoming(In::needsAccept);
    model.receiver()->setTransfers({ waiting });
    model.setSelectedIncoming(waiting.id);
    const auto rows = model.barItems();
    ASSERT_EQ(rows.size(), 1u);
    // A row's title is the project, an arrow and the sender's name.
    EXPECT_EQ(rows[0].title, QStringLiteral("Proofs ← Bo"));
    // A package waiting to be accepted has a row but is no activity, and the menu bar title stays
    // empty.
    EXPECT_TRUE(model.activities().empty());
    EXPECT_EQ(model.menuBarTitle(), QString());

    // Removes the selected package, so the pane must fall back to the new-transfer one instead of
    // pointing at an id that is gone. The removal is on disk without a call to save().
    model.trash(rows[0]);
    EXPECT_EQ(model.pane(), std::optional(AppModel::Pane::newTransfer()));
    EXPECT_TRUE(model.receiver()->transfers().empty());
    EXPECT_TRUE(SavedState::load().incoming.empty());
}

TEST_F(AppModelCoreTest, BusyPortIsReportedAfterSixTries)
{
    ConnectionRouter blocker;
    // The blocker takes a free port and keeps it for the whole test. The model is then told to use
    // that same port, so its attempts to listen keep failing.
    blocker.startListening();
    ASSERT_TRUE(blocker.listening());
    qputenv("KESTROVE_PORT", QByteArray::number(blocker.port()));
    AppModel model;
    EXPECT_EQ(model.listenerProblem(), std::nullopt); // still trying
    // The report comes only after the repeated tries, so the wait has to be longer than all of
    // them together.
    ASSERT_TRUE(testsupport::waitFor([&] { return model.listenerProblem().has_value(); }, 8000));
    EXPECT_EQ(*model.listenerProblem(),
        QStringLiteral("Port %1 is in use by another app (or another copy of Kestrove). Choose a different port in "
                       "Settings.")
            .arg(blocker.port()));
}

TEST_F(AppModelCoreTest, TestHomeLeavesPortMappingAloneAndRunsTheVerifiedStepsOnlyOnSignIn)
{
    testsupport::LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    linkd.useForThisProcess();
    const auto user = linkd.signUp(QStringLiteral("ann@example.com"));
    ASSERT_TRUE(user && linkd.confirmEmail(*user));
    {
        // The block ends this model before the next is built, so the second one starts from the
        // stored sign-in.
        AppModel model;
        EXPECT_NE(model.portMapper()->port(), Prefs::port()); // never started on the listening port
        EXPECT_EQ(model.inboxStream(), nullptr);
        QCoro::waitFor(model.account()->signIn(
            QStringLiteral("ann@example.com"), QStringLiteral("password1"), QStringLiteral("Ann")));
        ASSERT_EQ(model.account()->stage(), Account::Stage::verified);
        // The verified handler follows the inbox from now on.
        EXPECT_NE(model.inboxStream(), nullptr);
    }
    // Signed in from the last run: in the test home nothing starts by itself.
    AppModel again;
    EXPECT_EQ(again.account()->stage(), Account::Stage::verified);
    // The account is verified here as well, yet the inbox is not followed: in a test home only the
    // act of signing in sets that off, not a restored sign-in.
    EXPECT_EQ(again.inboxStream(), nullptr);
    EXPECT_NE(again.portMapper()->port(), Prefs::port());
    // TearDown doesn't clear these, and the process they served ends with this test, so a later
    // test must not find them.
    for (const char* name :
        { "KESTROVE_DATABASE_URL", "KESTROVE_IDENTITY_URL", "KESTROVE_TOKEN_URL", "KESTROVE_API_KEY" })
        qunsetenv(name);
}
