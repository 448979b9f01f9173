// Hosted uploads on the real test provider: the owner's answers to slot
// requests, the sender's copy going up through those slots, the owner taking
// only what lies in the folder it opened for that sender, an arrival its
// folders refused taken later, and the expiry of kept folders.
#include "cloud/cloud_account.h"
#include "cloud/cloud_copies.h"
#include "cloud/cloud_ops_support.h"
#include "fake_links_app.h"
#include "links/receiving_links.h"
#include "net/wire_crypto.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "service/links.h"
#include "support/fake_copies_app.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using cloudtest::testCloudDir;
using testsupport::waitFor;

// The sender's side as the copies see the application: its payload carries
// the copy once it is ready, and it shares the test's cloud accounts.
class SenderApp : public testsupport::FakeCopiesApp {
public:
    // Adds to the shared fake's payload the transfer's size and file count and, once the copy
    // reports ready, where its manifest lies. A code made before the upload has finished therefore
    // carries no cloud part, so tests have to build the code after it. The manifest is
    // dereferenced without a check: ready() must imply that there is one.
    LinkPayload payload(const OutgoingTransfer& t) override
    {
        LinkPayload p = FakeCopiesApp::payload(t);
        p.b = t.totalBytes();
        p.f = qint64(t.files.size());
        if (t.cloud && t.cloud->ready())
            p.o = CloudInfo { rawValue(t.cloud->provider), *t.cloud->manifest, 1e12, t.cloud->pieceSize, true };
        return p;
    }
    CloudAccounts* cloudAccounts() override { return shared; }

    // Borrowed from the fixture, which sets it in SetUp; null until then.
    CloudAccounts* shared = nullptr;
};

// Plays both sides in one process: `owner` mints folders and takes arrivals through ownerApp,
// `copies` uploads through senderApp, and both work on the same `accounts`. No connection runs
// between them. A test carries one side's sealed answer or notice to the other itself, so it can
// also alter or misdirect one.
class HostedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        testsupport::configure([&](platform::Config& c) {
            // The upload test counts on this: its file of one standard piece plus 77 bytes goes up
            // as two parts, for which it requests the slots 00000-0000 and 00000-0001 beside the
            // manifest.
            c.cloudPartPieces = QStringLiteral("1");
            c.cloudTestDir = testCloudDir();
            c.home = home.path();
        });
        ownerApp.name = QStringLiteral("Olga");
        ownerApp.accounts = &accounts;
        senderApp.shared = &accounts;
        box.id = QUuid::createUuid();
        box.kind = ReceiveBox::Kind::project;
        box.name = QStringLiteral("Harbour");
        // 32 is the length of the decoded secret. boxKey() derives from it the key that seals
        // notices to this link and the owner's answers.
        box.secret = WireCrypto::newSecret(32);
        box.linkID = Links::newID();
        box.primary = folders.path();
        box.created = platform::Clock::now();
        box.cloud = CloudProvider::test;
        // Handed over once its fields are filled in. The tests keep using `box` as their own
        // value, to derive keys, ids and altered variants from it.
        owner.setBoxes({ box });
    }
    // The clock is shared by the whole process; a test that set it by hand would otherwise leave
    // it standing still for the next one.
    void TearDown() override { platform::Clock::useSystem(); }

    // A slot request for upload `t`, as the owner reads it once opened. The sender id is fixed, so
    // a test's requests count as one sender's unless it overwrites "u", as the flood test does.
    QJsonObject request(const QUuid& t, qint64 bytes, const QStringList& names)
    {
        QJsonArray list;
        for (const QString& n : names)
            list.append(n);
        return QJsonObject { { "t", wirejson::uuidText(t) }, { "u", "sender-uid" }, { "n", "Sam" }, { "j", "Plans" },
            { "b", bytes }, { "f", 1 }, { "names", list } };
    }
    // Runs the request to its end, so the next call sees the folder this one stored. The flood
    // test calls owner.mint() directly instead, to have many requests open together.
    QJsonObject mint(const ReceiveBox& b, const QJsonObject& r) { return cloudtest::run(owner.mint(b, r)); }
    SymmetricKey boxKey() const { return WireCrypto::key(*WireCrypto::decodeSecret(box.secret)); }
    // Seals with the fixture box's key whatever `share` says, so a notice for another link has to
    // be sealed by hand with that link's key. The marker and the sealed record take the places
    // where a dial-back request lists its addresses.
    CallbackRequest notice(const QString& marker, const QJsonObject& record, const QUuid& share)
    {
        return CallbackRequest { wirejson::uuidText(share), { marker, *CloudCopies::sealHosted(record, boxKey()) }, 0,
            platform::Clock::now().secondsSince1970() };
    }
    // Reads the stored preference anew at each call, so it shows what was persisted. An entry maps
    // the upload's id to three parts joined by '|': the provider's letter, the folder and the id
    // of the link it was opened for.
    QHash<QString, QString> hostedFolders()
    {
        QHash<QString, QString> out;
        const QVariantMap map = platform::UserDefaults::value("kestrove.hostedFolders").toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            out.insert(it.key(), it.value().toString());
        return out;
    }
    // A sender's long code whose copy's manifest is `manifest`.
    QString hostedCode(const QUuid& t, const QString& manifest)
    {
        LinkPayload p;
        p.t = t;
        p.s = WireCrypto::newSecret();
        p.n = QStringLiteral("Sam");
        p.j = QStringLiteral("Plans");
        // Size and count agree with what the tests announce through request(t, 10, ...), so the
        // manifest's place is what varies between these codes.
        p.b = 10;
        p.f = 1;
        p.o = CloudInfo { QStringLiteral("t"), manifest, 1e12, CloudCopy::standardPieceSize, true };
        return p.code();
    }

    // Members are destroyed in reverse order, so `owner` and `copies` go before the applications
    // they were built on, and those before the accounts and directories they use.
    QTemporaryDir home, folders, files;
    CloudAccounts accounts;
    testsupport::FakeLinksApp ownerApp;
    ReceivingLinks owner { ownerApp };
    SenderApp senderApp;
    CloudCopies copies { senderApp };
    ReceiveBox box;
};

// The refusals come first, so that the check for no stored folder afterwards speaks for them
// alone. Then one upload asks twice, and the second request must find what the first one left.
TEST_F(HostedTest, MintingAnswersEachRequestAsTheOwnerCan)
{
    // The stored 0 is not handed on as a keeping time: the granted answer below says 15 days.
    platform::UserDefaults::setValue("kestrove.cloudKeepDays", 0);
    ReceiveBox noCloud = box;
    noCloud.cloud.reset();
    struct Case {
        const char* name;
        ReceiveBox box;
        qint64 bytes;
        QString message;
    };
    // The second size is one byte over the limit; the granted request further down asks for
    // exactly 1'000'000'000'000 and passes.
    const std::vector<Case> refusals {
        { "no cloud", noCloud, 10,
            "Olga’s link no longer takes uploads to their cloud. Send it Peer to Peer instead." },
        { "over 1 TB", box, 1'000'000'000'001, "That’s more than 1 TB." },
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        const QJsonObject answer = mint(c.box, request(QUuid::createUuid(), c.bytes, { "00000-0000.ksc" }));
        EXPECT_EQ(answer.value("ok"), QJsonValue(false));
        EXPECT_EQ(answer.value("message").toString(), c.message);
        // toObject() gives an empty object for an absent key too, so a refusal may carry empty
        // slots or none at all.
        EXPECT_EQ(answer.value("slots").toObject(), QJsonObject());
        EXPECT_FALSE(answer.contains("days"));
    }
    EXPECT_TRUE(hostedFolders().isEmpty());

    // Exactly 1 TB passes. Twenty names: the first sixteen places count,
    // names with a separator or ".." get none.
    const QUuid t = QUuid::createUuid();
    // Refused names use up places as well. Of the twenty, the first sixteen are the manifest, the
    // two bad names and parts 0 to 12, which leaves 1 + 13 = 14 slots. Part 13 holds the
    // seventeenth place and gets nothing.
    QStringList names { "manifest.ksc", "../escape.ksc", "a/b.ksc" };
    for (int i = 0; i < 17; ++i)
        names.append(CloudCopies::partName(0, i));
    const QJsonObject answer = mint(box, request(t, 1'000'000'000'000, names));
    EXPECT_EQ(answer.value("ok"), QJsonValue(true));
    EXPECT_EQ(answer.value("days"), QJsonValue(15));
    const QJsonObject granted = answer.value("slots").toObject();
    EXPECT_EQ(granted.size(), 14);
    EXPECT_TRUE(granted.contains("manifest.ksc"));
    EXPECT_FALSE(granted.contains("../escape.ksc"));
    EXPECT_FALSE(granted.contains(CloudCopies::partName(0, 13)));
    const QStringList folder = hostedFolders().value(wirejson::uuidText(t)).split('|');
    ASSERT_EQ(folder.size(), 3);
    EXPECT_EQ(folder[0], "t");
    EXPECT_EQ(folder[2], wirejson::uuidText(box.id));
    // A slot of the test provider is a file path, and each one has to lie directly in the folder
    // stored for this upload. Both sides are made absolute so that the spelling of the path does
    // not matter.
    for (const QString& name : granted.keys())
        EXPECT_EQ(QFileInfo(granted.value(name).toString()).absolutePath(), QFileInfo(folder[1]).absoluteFilePath());
    ASSERT_EQ(ownerApp.notes.size(), 1u);
    EXPECT_EQ(ownerApp.notes[0].title, "Incoming to your Test Cloud: Plans");

    // The next request of that upload reuses the folder: no second folder,
    // no second notification.
    const QJsonObject second = mint(box, request(t, 10, { CloudCopies::partName(0, 16) }));
    // Part 16 fell beyond the sixteen places of the first request. Asked for alone it gets a slot:
    // the limit counts per request, so a sender with more parts comes back for the rest.
    EXPECT_EQ(second.value("slots").toObject().size(), 1);
    EXPECT_EQ(hostedFolders().value(wirejson::uuidText(t)).split('|')[1], folder[1]);
    EXPECT_EQ(ownerApp.notes.size(), 1u);
}

// Follows one transfer from the slot request over the upload to the owner's intake. The order is
// fixed: the slots must be there before the upload starts, and the copy must be ready before its
// announcement is made.
TEST_F(HostedTest, ACopyGoesUpThroughGrantedSlotsAndTheOwnerTakesIt)
{
    // The sender's transfer into the owner's link, its copy hosted there.
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = Links::newID();
    t.secret = WireCrypto::newSecret();
    t.fromName = "Sam";
    t.project = "Plans";
    t.created = platform::Clock::now();
    // One full piece and a short one, so the upload has to deal with a last part below the
    // standard size.
    const QByteArray bytes(CloudCopy::standardPieceSize + 77, 'x');
    const QString path = QDir(files.path()).filePath("plan.pdf");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    t.files = { FileEntry { 0, "plan.pdf", bytes.size() } };
    t.paths = { path };
    LinkPayload link = owner.payload(box);
    // The fake owner has no account to take a user id from, so the link's owner is filled in by
    // hand before the code is made.
    link.u = QStringLiteral("owner-uid");
    t.dropTo = link.code();
    CloudCopy copy;
    copy.provider = CloudProvider::test;
    copy.hostedBy = "Olga";
    copy.then = "drop";
    t.cloud = copy;
    // The vector holds its own copy. From here on the state to look at is senderApp.transfers[0];
    // `t` keeps the values it had before the upload.
    senderApp.transfers.push_back(t);

    // The owner's answer to the sender's request, handed over as the
    // callback pass would.
    const QJsonObject answer
        = mint(box, request(t.id, bytes.size(), { "manifest.ksc", "00000-0000.ksc", "00000-0001.ksc" }));
    ASSERT_EQ(answer.value("ok"), QJsonValue(true));
    // Sealed with the link's own key, which the sender can derive as well, since the code in
    // dropTo carries the link's secret.
    copies.gotSlots(CallbackRequest {
        wirejson::uuidText(t.id), { "@slotsFor", *CloudCopies::sealHosted(answer, boxKey()) }, 0, 0 });
    ASSERT_TRUE(senderApp.transfers[0].cloud->uploadSlots);
    EXPECT_EQ(senderApp.transfers[0].cloud->uploadSlots->size(), 3);
    EXPECT_EQ(senderApp.transfers[0].cloud->hostDays, 15);

    // Returns while the upload is still running, hence the wait. The end of uploading() alone says
    // nothing about success, so ready() is checked next.
    copies.startCloudUpload(t.id);
    ASSERT_TRUE(waitFor([&] { return !copies.uploading(t.id); }, 60000));
    const CloudCopy up = *senderApp.transfers[0].cloud;
    ASSERT_TRUE(up.ready()) << up.problem.value_or("").toStdString();
    EXPECT_FALSE(up.folder) << "a hosted copy has no folder of its own";
    // Signed out, the announcement could not be posted: said so, retried by the tick.
    EXPECT_EQ(up.problem, "Uploaded, but couldn’t tell Olga’s Kestrove yet. Trying again in a few minutes.");
    EXPECT_TRUE(copies.failedAt().contains(t.id));
    // The manifest has to lie in the folder minted for this transfer, as the owner compares
    // exactly that before it takes the arrival.
    const QString folder = hostedFolders().value(wirejson::uuidText(t.id)).split('|')[1];
    EXPECT_EQ(QFileInfo(*up.manifest).absolutePath(), QFileInfo(folder).absoluteFilePath());

    // The owner takes the announcement into the link's folder.
    const QString code = senderApp.payload(senderApp.transfers[0]).code();
    // The code was built after the upload on purpose: SenderApp::payload() names the manifest only
    // for a ready copy.
    owner.hostedArrived(notice("@hosted", QJsonObject { { "code", code }, { "linkID", t.linkID } }, box.id));
    ASSERT_TRUE(waitFor([&] { return !ownerApp.intakes.empty(); }, 30000));
    EXPECT_EQ(ownerApp.intakes[0].payload.t, t.id);
    EXPECT_TRUE(ownerApp.intakes[0].payload.o->a.value_or(false));
    // Taking an arrival moves its folder from the open uploads to the kept ones, the list from
    // which expireHosted() later queues folders for deletion.
    EXPECT_FALSE(hostedFolders().contains(wirejson::uuidText(t.id)));
    EXPECT_EQ(platform::UserDefaults::stringList("kestrove.hostedKeep").value_or(QStringList()).size(), 1);
}

// The ignored notices go wrong in the manifest's place, the link they come through or the transfer
// they name. None of them may use up the folder's record, because the proper arrival at the end
// still needs it.
TEST_F(HostedTest, AnArrivalIsTakenOnlyFromTheFolderMintedForItThroughItsOwnLink)
{
    ReceiveBox other = box;
    other.id = QUuid::createUuid();
    // The second link gets a secret of its own and its notice is sealed with it. That notice
    // therefore opens, and what fails is the match between the link and the folder.
    other.secret = WireCrypto::newSecret(32);
    other.linkID = Links::newID();
    owner.setBoxes({ box, other });
    const QUuid t = QUuid::createUuid();
    const QJsonObject answer = mint(box, request(t, 10, { "manifest.ksc" }));
    const QString inside = answer.value("slots").toObject().value("manifest.ksc").toString();
    // An empty file is enough: the accepted arrival at the end succeeds with it.
    QFile(inside).open(QIODevice::WriteOnly);
    // Somewhere else in the owner's storage: another upload's folder.
    const QJsonObject elsewhere = mint(box, request(QUuid::createUuid(), 10, { "manifest.ksc" }));
    // A genuine folder of the same owner and link, merely opened for another upload. Being inside
    // the owner's storage must not suffice.
    const QString outside = elsewhere.value("slots").toObject().value("manifest.ksc").toString();
    QFile(outside).open(QIODevice::WriteOnly);

    const SymmetricKey otherKey = WireCrypto::key(*WireCrypto::decodeSecret(other.secret));
    struct Case {
        const char* name;
        CallbackRequest notice;
    };
    // The climbing reference begins with the path of the right folder and still ends outside it,
    // so a comparison of prefixes would let it through.
    const std::vector<Case> ignored {
        { "a reference in another folder",
            notice("@hosted", QJsonObject { { "code", hostedCode(t, outside) } }, box.id) },
        { "a reference outside the test cloud",
            notice("@hosted", QJsonObject { { "code", hostedCode(t, home.path() + "/settings.ini") } }, box.id) },
        { "a reference climbing out",
            notice("@hosted", QJsonObject { { "code", hostedCode(t, QFileInfo(inside).path() + "/../x") } }, box.id) },
        { "announced through another link",
            CallbackRequest { wirejson::uuidText(other.id),
                { "@hosted", *CloudCopies::sealHosted(QJsonObject { { "code", hostedCode(t, inside) } }, otherKey) }, 0,
                0 } },
        { "a transfer without a folder",
            notice("@hosted", QJsonObject { { "code", hostedCode(QUuid::createUuid(), inside) } }, box.id) },
    };
    for (const Case& c : ignored) {
        SCOPED_TRACE(c.name);
        owner.hostedArrived(c.notice);
        // The test provider's check reads the folder at once, without waiting.
        QCoreApplication::processEvents();
        EXPECT_TRUE(ownerApp.intakes.empty());
        EXPECT_TRUE(hostedFolders().contains(wirejson::uuidText(t)));
    }

    owner.hostedArrived(notice("@hosted", QJsonObject { { "code", hostedCode(t, inside) } }, box.id));
    ASSERT_TRUE(waitFor([&] { return !ownerApp.intakes.empty(); }, 30000));
    EXPECT_EQ(ownerApp.intakes.size(), 1u);
}

// A refused arrival is kept waiting, and expireHosted() is the pass that tries it again as well as
// the one that expires folders.
TEST_F(HostedTest, AnArrivalTheFoldersRefusedIsTakenOnceTheyHaveRoom)
{
    testsupport::configure([](platform::Config& c) { c.hostedKeepSeconds = QStringLiteral("30"); });
    // With the clock standing still, the expiry checked at the end is exactly now + 30.
    platform::Clock::setManual(platform::Clock::now());
    const QUuid t = QUuid::createUuid();
    const QString inside
        = mint(box, request(t, 10, { "manifest.ksc" })).value("slots").toObject().value("manifest.ksc").toString();
    QFile(inside).open(QIODevice::WriteOnly);

    // The hook is shared by the process, so the real one is saved. It goes back before the second
    // pass, where it also provides the room that lets the arrival in.
    const auto saved = ReceivingLinks::freeSpace;
    ReceivingLinks::freeSpace = [](const QString&) { return std::optional<qint64>(0); };
    owner.hostedArrived(notice("@hosted", QJsonObject { { "code", hostedCode(t, inside) } }, box.id));
    // Refusal keeps the arrival: it counts as waiting and its folder stays on record, otherwise
    // the later pass would have nothing to take.
    ASSERT_TRUE(waitFor([&] { return owner.waitingHostedCount() == 1; }, 30000));
    EXPECT_TRUE(ownerApp.intakes.empty());
    EXPECT_TRUE(hostedFolders().contains(wirejson::uuidText(t)));

    owner.expireHosted();
    EXPECT_TRUE(ownerApp.intakes.empty()) << "still no room";
    ReceivingLinks::freeSpace = saved;
    owner.expireHosted();
    // No wait is needed here, as the arrival is taken within the pass itself.
    ASSERT_EQ(ownerApp.intakes.size(), 1u);
    EXPECT_EQ(owner.waitingHostedCount(), 0);
    const QStringList keep = platform::UserDefaults::stringList("kestrove.hostedKeep").value_or(QStringList());
    ASSERT_EQ(keep.size(), 1);
    // A kept entry reads provider|folder|expiry. Its third part counts from the moment of taking,
    // in seconds since 1970.
    EXPECT_EQ(keep[0].split('|')[2].toDouble(), platform::Clock::now().secondsSince1970() + 30);
}

// Moves through one link's limits in order: one sender's share, then the whole link's, then the
// release of folders that got no further request. Each step builds on the folders left by the one
// before.
TEST_F(HostedTest, AFloodOfSlotRequestsOpensAFewFoldersAndThoseNeverUploadedAreDeleted)
{
    platform::Clock::setManual(platform::Clock::now());
    // The test cloud's directory may already hold other folders, so the later counts are
    // differences from `before`.
    const auto cloudFolders
        = [] { return QDir(testCloudDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).size(); };
    const qsizetype before = cloudFolders();
    struct Tally {
        int granted = 0;
        int busy = 0;
        std::vector<QUuid> opened;
    };
    // Requests for new uploads, all in flight at once as a callback pass
    // starts them; `sender` gives each one's sender id.
    const auto flood = [&](int requests, const std::function<QString(int)>& sender) {
        // A QCoro task starts running when it is created, so the requests are begun before the
        // first answer is collected. The limits must therefore count folders that are still being
        // opened too.
        std::vector<std::pair<QUuid, QCoro::Task<QJsonObject>>> asked;
        for (int i = 0; i < requests; ++i) {
            const QUuid t = QUuid::createUuid();
            QJsonObject r = request(t, 10, { "manifest.ksc", "00000-0000.ksc" });
            r.insert("u", sender(i));
            asked.emplace_back(t, owner.mint(box, r));
        }
        Tally tally;
        for (auto& [t, task] : asked) {
            const QJsonObject answer = cloudtest::run(std::move(task));
            EXPECT_EQ(answer.value("ok"), QJsonValue(true));
            // A busy link answers "ok" as well; an empty set of slots is what tells it apart.
            const qsizetype granted = answer.value("slots").toObject().size();
            tally.granted += int(granted);
            if (granted == 0)
                ++tally.busy;
            else
                tally.opened.push_back(t);
        }
        return tally;
    };

    // One sender asking for 300 uploads gets folders for a few.
    const Tally one = flood(300, [](int) { return QStringLiteral("sender-uid"); });
    EXPECT_EQ(int(one.opened.size()), ReceivingLinks::hostedPerSender);
    EXPECT_EQ(ownerApp.notes.size(), 1u) << "one sender is told of once";
    // Forged senders: the link's few, then "ok" without slots and a reason.
    const Tally forged = flood(300, [](int i) { return QStringLiteral("forged-%1").arg(i); });
    EXPECT_EQ(int(forged.opened.size()), ReceivingLinks::hostedPerLink - ReceivingLinks::hostedPerSender);
    EXPECT_EQ(forged.busy, 300 - (ReceivingLinks::hostedPerLink - ReceivingLinks::hostedPerSender));
    EXPECT_EQ(hostedFolders().size(), ReceivingLinks::hostedPerLink);
    EXPECT_EQ(cloudFolders() - before, ReceivingLinks::hostedPerLink);
    EXPECT_EQ(ownerApp.notes.size(), size_t(1 + ReceivingLinks::hostedPerLink - ReceivingLinks::hostedPerSender));
    // Each opened upload asked for two names and got both, so the slots come to twice the number
    // of folders.
    EXPECT_EQ(one.granted + forged.granted, 2 * ReceivingLinks::hostedPerLink);
    std::fprintf(stderr, "[hosted flood] 600 requests: %lld cloud folders, %zu notifications, %d slots\n",
        (long long)(cloudFolders() - before), ownerApp.notes.size(), one.granted + forged.granted);
    const QJsonObject refused = mint(box, request(QUuid::createUuid(), 10, { "manifest.ksc" }));
    EXPECT_EQ(refused.value("message").toString(), "Olga’s link is taking as many uploads as it can at once.");

    // A sender still uploading asks for slots again and keeps its folder;
    // the others, given nothing for as long as a slot lives, are deleted.
    EXPECT_EQ(ReceivingLinks::slotLife(CloudProvider::dropbox), 14'400);
    EXPECT_EQ(ReceivingLinks::slotLife(CloudProvider::google), 7 * 86'400);
    // One second before the slots' life ends nothing may go. The upload asking again at that
    // moment starts a new life; two seconds later the others are one second over theirs, and it
    // has used two seconds.
    platform::Clock::advance(ReceivingLinks::slotLife(CloudProvider::test) - 1);
    owner.expireHosted();
    EXPECT_EQ(hostedFolders().size(), ReceivingLinks::hostedPerLink);
    const QUuid busy = one.opened.front();
    EXPECT_EQ(mint(box, request(busy, 10, { "00000-0001.ksc" })).value("slots").toObject().size(), 1);
    platform::Clock::advance(2);
    owner.expireHosted();
    EXPECT_EQ(hostedFolders().keys(), QStringList { wirejson::uuidText(busy) });
    // Expiry only moves folders to the deletion queue; they leave the disk when deletePending()
    // runs, which is why the count of cloud folders is checked after that.
    EXPECT_EQ(platform::UserDefaults::stringList("kestrove.cloudPendingDeletes").value_or(QStringList()).size(),
        ReceivingLinks::hostedPerLink - 1);
    cloudtest::runVoid(copies.deletePending());
    EXPECT_EQ(cloudFolders() - before, 1);
    EXPECT_TRUE(platform::UserDefaults::stringList("kestrove.cloudPendingDeletes").value_or(QStringList()).isEmpty());

    // Room again for new uploads.
    EXPECT_EQ(int(flood(10, [](int i) { return QStringLiteral("later-%1").arg(i); }).opened.size()),
        ReceivingLinks::hostedPerLink - 1);
}

// The clock stands at 1'000'000. Folders a, e and g expired earlier and go; b expires at this very
// second and stays, as does f, one second later. Entries c and d have no readable time and are
// left alone.
TEST_F(HostedTest, ExpiredKeptFoldersMoveToTheDeletionQueueInOrder)
{
    platform::Clock::setManual(platform::Date { 1'000'000 });
    platform::UserDefaults::setStringList("kestrove.hostedKeep",
        { "t|a|999999", "t|b|1000000", "t|c|notanumber", "t|d", "g|e|5", "d|f|1000001", "t|g|100" });
    platform::UserDefaults::setStringList("kestrove.cloudPendingDeletes", { "g|earlier" });
    owner.expireHosted();
    EXPECT_EQ(platform::UserDefaults::stringList("kestrove.hostedKeep"),
        (QStringList { "t|b|1000000", "t|c|notanumber", "t|d", "d|f|1000001" }));
    // What was queued before stays in front, the expired ones follow in the order they were kept,
    // and their time is cut off: "t|a|999999" becomes "t|a".
    EXPECT_EQ(platform::UserDefaults::stringList("kestrove.cloudPendingDeletes"),
        (QStringList { "g|earlier", "t|a", "g|e", "t|g" }));
}

} // namespace
