// Two kestrove processes, a hosted upload: the owner's receiving link takes
// uploads into the owner's test cloud; the sender asks for slots, uploads
// its sealed parts there and announces them; the owner fetches the package
// into the link's folder and tells the sender, which marks it delivered.
#include "cloud/cloud_copies.h"
#include "e2e/cloud_fixture.h"
#include "links/receiving_links.h"
#include "model/link_payload.h"
#include "model/saved_state.h"
#include "net/wire_crypto.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "service/callbacks.h"
#include "support/test_config.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <gtest/gtest.h>

using e2e::KestroveProcess;

namespace {

class HostedUploadTest : public e2e::CloudFixture {
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        if (HasFatalFailure())
            return;
        e2e::writeFile(root.path() + "/Upload/a.txt", 2500, 51);
        e2e::writeFile(root.path() + "/Upload/deep/b.raw", 9 * 1024 * 1024 + 5, 52);
        ASSERT_TRUE(QDir().mkpath(inbox()));
    }
    QString inbox() const { return root.path() + QStringLiteral("/inbox"); }

    std::unique_ptr<KestroveProcess> instance(const QString& home, const QString& uid)
    {
        auto p = cloudInstance(home, uid);
        p->set(QStringLiteral("KESTROVE_DROP_CODE"), codeFile);
        return p;
    }

    QTemporaryDir ownerHome;
};

} // namespace

TEST_F(HostedUploadTest, TheSenderUploadsThroughTheOwnersSlotsAndTheOwnerFetchesItIntoTheLinksFolder)
{
    auto o = instance(ownerHome.path(), QStringLiteral("owner1"));
    o->set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Olive Owner"));
    o->set(QStringLiteral("KESTROVE_DROP_OWNER"), inbox());
    o->set(QStringLiteral("KESTROVE_BOX_CLOUD"), QStringLiteral("t"));
    // An hour: no tick of this run finds the taken folder out of date, even
    // on a slow machine; the test moves its date into the past below.
    o->set(QStringLiteral("KESTROVE_HOSTED_KEEP_SECONDS"), QStringLiteral("3600"));
    ASSERT_TRUE(o->start());
    ASSERT_TRUE(o->waitForLine(QStringLiteral("drop owner ready"), 60000)) << o->transcript().toStdString();

    auto s = instance(senderHome.path(), QStringLiteral("sender1"));
    s->set(QStringLiteral("KESTROVE_DROP_SEND"), root.path() + QStringLiteral("/Upload"));
    s->set(QStringLiteral("KESTROVE_DROP_HOSTED"), QStringLiteral("1"));
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->waitForLine(QStringLiteral("drop sender uploading to Olive Owner's Test Cloud"), 60000))
        << s->transcript().toStdString();
    ASSERT_TRUE(s->waitForLine(QStringLiteral("hosted: told Olive Owner it's up"), 120000))
        << s->transcript().toStdString() << o->transcript().toStdString();
    EXPECT_FALSE(s->transcript().contains(QStringLiteral("drop sender delivering")));
    ASSERT_TRUE(o->waitForLine(QStringLiteral("hosted: Drop Sender's upload is up; taking it \\(ok\\)"), 60000))
        << o->transcript().toStdString();
    ASSERT_TRUE(o->waitForLine(QStringLiteral("notify: Received: Dropped files"), 120000))
        << o->transcript().toStdString();
    EXPECT_TRUE(o->transcript().contains(QStringLiteral("receiver: manifest from Test Cloud")));
    const QStringList packages = QDir(inbox()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(packages.size(), 1);
    EXPECT_EQ(e2e::received(QDir(inbox()).filePath(packages[0])), e2e::package(root.path(), QStringLiteral("Upload")));

    // The owner's notice reaches the sender, which marks the transfer done.
    ASSERT_TRUE(s->waitForLine(QStringLiteral("cloud delivered to Olive Owner"), 60000))
        << s->transcript().toStdString() << o->transcript().toStdString();
    s->stop();
    o->stop();

    // The processes run on the wall clock, and the owner ticks when it starts
    // and then once a minute: the kept folder's hour is made to have run out
    // while the owner was off, so its first tick queues the folder, and its
    // deletion pass removes it from the owner's cloud, however fast the
    // machine got here.
    {
        testsupport::ScopedConfig inOwnerHome([&](platform::Config& c) { c.home = ownerHome.path(); });
        const QStringList kept = platform::UserDefaults::stringList("kestrove.hostedKeep").value_or(QStringList());
        ASSERT_EQ(kept.size(), 1) << kept.join(u',').toStdString();
        QStringList entry = kept[0].split(u'|');
        ASSERT_EQ(entry.size(), 3) << kept[0].toStdString();
        const double now = platform::Clock::now().secondsSince1970();
        EXPECT_NEAR(entry[2].toDouble(), now + 3600, 600) << "kept for the hour the owner was given";
        entry[2] = QString::number(now - 1, 'g', 17);
        platform::UserDefaults::setStringList("kestrove.hostedKeep", { entry.join(u'|') });
    }

    auto later = instance(ownerHome.path(), QStringLiteral("owner1"));
    ASSERT_TRUE(later->start());
    ASSERT_TRUE(later->waitForLine(QStringLiteral("cloud copy deleted: (.+)$"), 60000))
        << later->transcript().toStdString();
    later->stop();
    testsupport::configure([&](platform::Config& c) { c.home = ownerHome.path(); });
    EXPECT_EQ(platform::UserDefaults::stringList("kestrove.hostedKeep").value_or(QStringList()), QStringList());
    EXPECT_EQ(
        platform::UserDefaults::stringList("kestrove.cloudPendingDeletes").value_or(QStringList()), QStringList());
}

// Anyone with the link's code can post slot requests into the owner's
// callback list, each for a new upload and under any sender id. The owner
// opens a few folders in its cloud and answers the rest without one.
TEST_F(HostedUploadTest, ThreeHundredForgedSlotRequestsOpenAFewCloudFolders)
{
    auto o = instance(ownerHome.path(), QStringLiteral("owner1"));
    o->set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Olive Owner"));
    o->set(QStringLiteral("KESTROVE_DROP_OWNER"), inbox());
    o->set(QStringLiteral("KESTROVE_BOX_CLOUD"), QStringLiteral("t"));
    ASSERT_TRUE(o->start());
    ASSERT_TRUE(o->waitForLine(QStringLiteral("drop owner ready"), 60000)) << o->transcript().toStdString();
    QFile codeText(codeFile);
    ASSERT_TRUE(codeText.open(QIODevice::ReadOnly));
    const auto link = LinkPayload::fromCode(QString::fromUtf8(codeText.readAll()).trimmed());
    ASSERT_TRUE(link);
    const SymmetricKey key = WireCrypto::key(*WireCrypto::decodeSecret(link->s));

    constexpr int requests = 300;
    for (int i = 0; i < requests; ++i) {
        const QJsonObject record { { "t", wirejson::uuidText(QUuid::createUuid()) },
            { "u", QStringLiteral("forged-%1").arg(i) }, { "n", "Stranger" }, { "j", "Flood" }, { "b", 10 }, { "f", 1 },
            { "names", QJsonArray { "manifest.ksc", "00000-0000.ksc" } } };
        const CallbackRequest notice { wirejson::uuidText(link->t), { "@slots", *CloudCopies::sealHosted(record, key) },
            0, platform::Clock::now().secondsSince1970() };
        ASSERT_TRUE(Callbacks::postToFolder(callbacks.path(), notice, QStringLiteral("owner1")));
    }
    const QRegularExpression answered(QStringLiteral("^\\[kestrove\\] hosted: gave Stranger (\\d+) upload address"),
        QRegularExpression::MultilineOption);
    ASSERT_TRUE(testsupport::waitFor([&] { return o->err().count(answered) >= requests; }, 240000)) << o->err().count(
        answered) << " answered\n" << o->transcript().toStdString();
    o->stop();

    qsizetype granted = 0;
    for (auto it = answered.globalMatch(o->err()); it.hasNext();)
        granted += it.next().captured(1).toLongLong();
    const qsizetype folders = QDir(cloud.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).size();
    const qsizetype notes = o->err().count(QStringLiteral("[kestrove] notify: Incoming to your Test Cloud: Flood"));
    EXPECT_EQ(folders, ReceivingLinks::hostedPerLink);
    EXPECT_EQ(notes, ReceivingLinks::hostedPerLink) << "one for each sender given a folder";
    EXPECT_EQ(granted, 2 * ReceivingLinks::hostedPerLink);
    std::fprintf(stderr, "[hosted flood] %d slot requests: %lld cloud folders, %lld notifications, %lld slots\n",
        requests, (long long)folders, (long long)notes, (long long)granted);
}
