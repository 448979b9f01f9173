// A cloud copy through the Google Drive and Dropbox fakes, each account
// connected by a browser sign-in: the real upload run puts the copy up, the
// receiving engine fetches every piece from the provider while the sender's
// computer cannot be reached, a full account holds the copy with its reason,
// and the upkeep deletes the copy once its keep days are over on a stepped
// clock, tells the user and publishes the link again.
#include "cloud/cloud_account.h"
#include "cloud/cloud_copies.h"
#include "engine_rig.h"
#include "fakes/fake_dropbox.h"
#include "fakes/fake_google_drive.h"
#include "model/format.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "support/dead_port.h"
#include "support/sender_copies_app.h"
#include "support/test_config.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>

namespace {

using namespace testsupport;

// SetUp puts these same values in the application's settings and in the fakes, so that both sides
// of a sign-in agree.
const QString clientID = QStringLiteral("kestrove-test-client");
const QString clientSecret = QStringLiteral("test-secret");
const QString apiKey = QStringLiteral("public-key");

// The person at the browser: opens the authorization address at the fake,
// which redirects as if "Allow" had been clicked, and follows the redirect to
// the application's loopback listener. Each visit runs on a thread of its
// own, since the listener answers on the main thread.
struct Browser {
    // The futures are kept because one returned by std::async waits in its destructor: dropping it
    // would make open() block the main thread until the visit ends, while the visit waits for that
    // thread's answer.
    std::vector<std::future<void>> visits;

    static void get(const QUrl& url, std::string* location)
    {
        httplib::Client client(url.host().toStdString(), url.port(80));
        client.set_read_timeout(60, 0);
        // The client already holds host and port, so only the path and query are sent. The
        // redirect is not followed here; its target goes back through location.
        const auto r = client.Get(url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString());
        if (r && location)
            *location = r->get_header_value("Location");
    }
    void open(const QUrl& url)
    {
        visits.push_back(std::async(std::launch::async, [url] {
            std::string next;
            get(url, &next);
            // No redirect, as after a failed request, means no second visit, and the sign-in gets
            // no answer from the browser.
            if (!next.empty())
                get(QUrl(QString::fromStdString(next)), nullptr);
        }));
    }
    // Polls with a zero wait instead of blocking on the future, since a visit may still need an
    // answer from the listener on this thread.
    void finish()
    {
        for (auto& v : visits)
            if (v.valid())
                waitFor([&] { return v.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
    }
};

class ReceiverCloudProvidersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) {
            c.home = home.path();
            c.cloudPartPieces = QStringLiteral("2");
        });
        using platform::UserDefaults::setValue;
        // Every base address points at a fake on this computer; a provider's address left out here
        // would keep its default.
        setValue("kestrove.googleClientID", clientID);
        setValue("kestrove.googleClientSecret", clientSecret);
        setValue("kestrove.googleAccountsBase", google.base());
        setValue("kestrove.googleTokenBase", google.base());
        setValue("kestrove.googleAPIBase", google.base());
        setValue("kestrove.googleDownloadBase", google.base());
        setValue("kestrove.googleAPIKey", apiKey);
        setValue("kestrove.dropboxAppKey", clientID);
        setValue("kestrove.dropboxWebBase", dropbox.base());
        setValue("kestrove.dropboxAPIBase", dropbox.base());
        setValue("kestrove.dropboxContentBase", dropbox.base());
        setValue("kestrove.dropboxDirectBase", dropbox.base());
        setValue("kestrove.dropboxRedirectPort", deadPort(true));
        google.setClient(clientID.toStdString(), clientSecret.toStdString());
        google.setAPIKey(apiKey.toStdString());
        dropbox.setClient(clientID.toStdString());
        // The hook is shared by all accounts and captures this fixture, so TearDown must take it
        // out before the fixture goes away.
        CloudAccount::setBrowser([this](const QUrl& url) { browser.open(url); });
        ASSERT_TRUE(rig.listening());
    }
    // Visits end first, while the fakes they talk to still exist. The clock is put back here as
    // well, because a failed ASSERT leaves a test before its own useSystem().
    void TearDown() override
    {
        browser.finish();
        CloudAccount::setBrowser({});
        platform::Clock::useSystem();
    }

    // Returns void because ASSERT needs it; a failure only leaves this function, so callers wrap
    // it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void signIn(CloudProvider provider)
    {
        CloudAccount& account = copiesApp.accounts.account(provider);
        account.signIn();
        ASSERT_TRUE(waitFor([&] { return !account.isSigningIn(); }, 60000));
        ASSERT_TRUE(account.isConnected()) << account.lastError().value_or(QString()).toStdString();
    }

    // Gives a copy of the record as it is now, which later changes don't reach; call it again
    // after each step that may alter the transfer.
    std::optional<OutgoingTransfer> current(const QUuid& id)
    {
        for (const OutgoingTransfer& t : rig.sender.transfers())
            if (t.id == id)
                return t;
        return std::nullopt;
    }

    // A transfer of `files` with a copy on `provider`, and its upload run to the end.
    OutgoingTransfer uploadRun(CloudProvider provider, const Files& files)
    {
        OutgoingTransfer t = rig.publish(source, files);
        CloudCopy copy;
        copy.provider = provider;
        // The provider has to be on the record before startCloudUpload, which is given nothing but
        // the id.
        rig.sender.editTransfer(t.id, [&](OutgoingTransfer& r) { r.cloud = copy; });
        copies.startCloudUpload(t.id);
        // The wait ends when the run stops for whatever reason, a full account included, so the
        // caller checks ready(), held or problem on the returned record.
        EXPECT_TRUE(waitFor([&] { return !copies.uploading(t.id); }, 120000));
        return *current(t.id);
    }

    // Objects the fake holds for this provider.
    size_t stored(CloudProvider provider)
    {
        return provider == CloudProvider::google ? google.ids().size() : dropbox.paths().size();
    }

    // Nothing of the copy is left at the provider: no folder, no part, no manifest.
    bool copyGone(CloudProvider provider, const CloudCopy& copy)
    {
        // Google Drive objects are looked up one by one by the references kept in the copy, so
        // pass a record from before the deletion.
        if (provider == CloudProvider::google) {
            std::vector<QString> refs { copy.folder.value_or(QString()), copy.manifest.value_or(QString()) };
            for (const QStringList& file : copy.parts.value_or(std::vector<QStringList>()))
                refs.insert(refs.end(), file.begin(), file.end());
            for (const QString& ref : refs)
                if (google.file(ref.toStdString()))
                    return false;
            return true;
        }
        // Dropbox is searched by path, in lower case. The closing slash keeps a folder whose name
        // merely starts the same from matching. Without a folder the prefix would be "/" alone, so
        // the upkeep test asserts that there is one.
        const std::string inside = copy.folder.value_or(QString()).toLower().toStdString() + "/";
        for (const std::string& path : dropbox.paths())
            if (path.rfind(inside, 0) == 0)
                return false;
        return true;
    }

    // Port 0 lets the system choose a free port. The probe closes as it goes out of scope, so
    // nothing listens there when the receiver tries it.
    static quint16 closedPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    // The order matters: members are destroyed from the last to the first, so copies goes before
    // copiesApp, which refers to rig.sender, and the fakes and the browser outlast them all.
    QTemporaryDir home, source;
    fakes::FakeGoogleDrive google;
    fakes::FakeDropbox dropbox;
    Browser browser;
    EngineRig rig;
    testsupport::SenderCopiesApp copiesApp { rig.sender };
    CloudCopies copies { copiesApp };
};

const CloudProvider providers[] = { CloudProvider::google, CloudProvider::dropbox };

} // namespace

TEST_F(ReceiverCloudProvidersTest, AnUnreachableSendersCopyIsFetchedWholeFromEachProvider)
{
    // The big file is 17 bytes longer than four times 4 MiB, so it doesn't divide evenly; the
    // others cover a subfolder and a file with no bytes.
    const Files files { { "big.bin", QByteArray(4'194'304 * 4 + 17, 'g') }, { "dir/small.txt", "hello" },
        { "empty", QByteArray() } };
    for (const CloudProvider provider : providers) {
        SCOPED_TRACE(name(provider).toStdString());
        ASSERT_NO_FATAL_FAILURE(signIn(provider));
        const OutgoingTransfer t = uploadRun(provider, files);
        ASSERT_TRUE(t.cloud && t.cloud->ready()) << t.cloud->problem.value_or(QString()).toStdString();
        EXPECT_GT(stored(provider), 3u) << "the parts and the manifest are at the provider";

        // A new folder for each provider, so files from the round before can't pass for this
        // one's.
        QTemporaryDir into;
        // The link names a port where nobody answers, which leaves the copy as the only source.
        const QUuid id = rig.open(rig.code(t, closedPort()));
        ASSERT_TRUE(rig.manifestArrives(id));
        EXPECT_EQ(rig.in(id).viaCloud, rawValue(provider));
        rig.receiver->accept(id, into.path(), {});
        ASSERT_TRUE(waitFor([&] { return rig.in(id).state == IncomingTransfer::State::done; }, 120000))
            << rig.in(id).note.value_or("").toStdString();
        EXPECT_EQ(rig.received(id), EngineRig::sent(files));
        EXPECT_FALSE(rig.in(id).cloudFailed.value_or(false));
    }
    EXPECT_TRUE(rig.senderApp.notes.empty()) << "the sender's computer served nothing";
}

TEST_F(ReceiverCloudProvidersTest, AFullAccountHoldsTheCopyWithTheReason)
{
    const Files files { { "a.bin", QByteArray(3'000'000, 'a') } };
    const qint64 total = 3'000'000;
    // Comes to 4,048,604 bytes, more than the file itself and about twice the 2,000,000 left free
    // below.
    const qint64 needed = total + 28 + 1'048'576;
    for (const CloudProvider provider : providers) {
        SCOPED_TRACE(name(provider).toStdString());
        ASSERT_NO_FATAL_FAILURE(signIn(provider));
        const qint64 free = 2'000'000;
        // The limit is set from what is already used, so exactly 2,000,000 bytes are free whatever
        // the account holds.
        if (provider == CloudProvider::google)
            google.setLimit(google.usage() + free);
        else
            dropbox.setAllocated(dropbox.used() + free);
        const size_t before = stored(provider);
        const OutgoingTransfer t = uploadRun(provider, files);
        ASSERT_TRUE(t.cloud);
        EXPECT_TRUE(t.cloud->held.value_or(false));
        EXPECT_FALSE(t.cloud->ready());
        EXPECT_EQ(t.cloud->problem,
            QStringLiteral("Upload to ") + name(provider) + QStringLiteral(" stopped: there isn’t room: it needs ")
                + Format::byteCount(needed) + QStringLiteral(", and ") + Format::byteCount(free)
                + QStringLiteral(" is free. Make room on ") + name(provider)
                + QStringLiteral(", or send it Peer to Peer."));
        // An equal count means the room was checked before a folder or a first part was made.
        EXPECT_EQ(stored(provider), before) << "nothing was made in the cloud";
        // Held: the tick never takes it up again.
        copies.tick();
        EXPECT_FALSE(copies.uploading(t.id));
    }
}

TEST_F(ReceiverCloudProvidersTest, TheUpkeepDeletesACopyWhenItsKeepDaysAreOverAndPublishesAgain)
{
    platform::UserDefaults::setValue("kestrove.cloudKeepDays", 3);
    const Files files { { "a.bin", QByteArray(5'000'000, 'k') } };
    for (const CloudProvider provider : providers) {
        SCOPED_TRACE(name(provider).toStdString());
        ASSERT_NO_FATAL_FAILURE(signIn(provider));
        const OutgoingTransfer t = uploadRun(provider, files);
        ASSERT_TRUE(t.cloud && t.cloud->ready() && t.cloud->folder);
        ASSERT_FALSE(copyGone(provider, *t.cloud));
        // Forgets what the upload itself published or noted, and the previous provider's round, so
        // the counts of one below belong to the deletion alone.
        copiesApp.published.clear();
        copiesApp.notes.clear();

        // The clock is frozen at the present, so times recorded during the upload stay just behind
        // it. Three days are 259,200 s: the first step stops at 259,140, where the copy must stay,
        // and the next reaches 259,260. The minute to spare covers the time between the upload and
        // the freeze.
        platform::Clock::setManual(platform::Clock::now());
        platform::Clock::advance(3 * 86'400 - 60);
        copies.tick();
        EXPECT_FALSE(current(t.id)->cloud->deleted.value_or(false));

        // Past the keep days: the account's token has long expired too, and is renewed.
        platform::Clock::advance(120);
        copies.tick();
        // The deletion goes on after tick() returns, so the record is read afresh until it says
        // deleted; t still holds the references from before, which copyGone needs.
        ASSERT_TRUE(waitFor([&] { return current(t.id)->cloud->deleted.value_or(false); }, 60000))
            << current(t.id)->cloud->problem.value_or(QString()).toStdString();
        EXPECT_TRUE(copyGone(provider, *t.cloud)) << "the copy's folder is gone with everything in it";
        ASSERT_TRUE(waitFor([&] { return !copiesApp.published.empty(); }, 30000));
        ASSERT_EQ(copiesApp.published.size(), 1u);
        EXPECT_EQ(copiesApp.published[0].id, t.id);
        ASSERT_EQ(copiesApp.notes.size(), 1u);
        EXPECT_EQ(
            copiesApp.notes[0].title, QStringLiteral("Removed from ") + name(provider) + QStringLiteral(": Engines"));
        EXPECT_EQ(copiesApp.notes[0].body,
            QStringLiteral("Its 3 days were up. Anyone who still needs it gets it from this computer instead."));
        // The link published again no longer names the copy.
        EXPECT_FALSE(LinkPayload::fromCode(rig.code(*current(t.id)))->o);
        // The next provider's sign-in and upload need a running clock again.
        platform::Clock::useSystem();
    }
}
