// The cloud copies of outgoing transfers on the real test provider: the
// upload run with its resume, completion and link-out, the sealed "@done"
// proof, the upkeep tick on a still clock, and the deletion queue.
#include "cloud/cloud_account.h"
#include "cloud/cloud_copies.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_manifest.h"
#include "cloud/cloud_seal.h"
#include "cloud_ops_support.h"
#include "model/outgoing_transfer.h"
#include "net/wire_crypto.h"
#include "platform/clock.h"
#include "platform/keychain.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "support/fake_copies_app.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using cloudtest::testCloudDir;
using testsupport::FakeCopiesApp;

// Runs CloudCopies against a fake app and the test provider, whose references are plain file
// paths. That lets the tests inspect, mark and remove stored parts directly on disk.
class CloudCopiesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One piece per part, so a few MiB make several parts.
        testsupport::configure([&](platform::Config& config) { config.cloudPartPieces = QStringLiteral("1"); });
        testCloudDir();
        ASSERT_TRUE(home.isValid());
        testsupport::configure([&](platform::Config& config) { config.home = home.path(); });
        // The clock starts at the present and then moves only through advance(), so retry and
        // expiry times are exact however long an upload really takes.
        platform::Clock::setManual(platform::Clock::now());
    }
    // The clock is shared by the process, so a test that left it manual would freeze time for
    // those after it.
    void TearDown() override { platform::Clock::useSystem(); }

    // Writes a file whose bytes step by 7 modulo 251 from the seed, a pattern that repeats every
    // 251 bytes. With seed 1 the byte at 36 is 1 + 252 % 251 = 2. Size 0 still creates the file.
    // The data is flushed when the QFile closes on return.
    QString writeFile(const QString& name, qint64 size, char seed)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char(seed + i * 7 % 251);
        const QString path = QDir(files.path()).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // Writes the files to disk and describes them in a transfer whose cloud copy has a provider
    // and a follow-up but no folder, parts or manifest, as before a first upload. The transfer is
    // not registered: the caller must put it in app.transfers before starting anything by id.
    OutgoingTransfer transfer(const std::vector<std::pair<QString, qint64>>& sizes)
    {
        OutgoingTransfer t;
        t.id = QUuid::createUuid();
        t.linkID = QStringLiteral("ABCDEFGHJKMN");
        t.secret = WireCrypto::newSecret();
        t.fromName = QStringLiteral("Ann");
        t.project = QStringLiteral("Catalogue");
        t.created = platform::Clock::now();
        qint64 index = 0;
        for (const auto& [name, size] : sizes) {
            t.files.push_back(FileEntry { index++, name, size });
            // The index has already moved on, so file 0 gets seed 1 and file 1 gets seed 2. Paths
            // are appended in the same order as the file entries, which keeps the two lists
            // parallel.
            t.paths.append(writeFile(name, size, char(index)));
        }
        CloudCopy copy;
        copy.provider = CloudProvider::test;
        copy.then = QStringLiteral("copy");
        t.cloud = copy;
        return t;
    }

    // Looks the transfer up afresh, because CloudCopies changes the records in app.transfers and
    // not the local variable a test began with. An unknown id gives an empty transfer. The
    // reference points into the list, so it must not be kept across a change to the list itself.
    const OutgoingTransfer& current(const QUuid& id)
    {
        for (const OutgoingTransfer& t : app.transfers)
            if (t.id == id)
                return t;
        static OutgoingTransfer none;
        return none;
    }

    // True means only that no run is active for this id, not that the upload succeeded, so callers
    // check ready() or problem afterwards. It waits at most 60 seconds.
    bool uploadEnds(const QUuid& id)
    {
        return testsupport::waitFor([&] { return !copies.uploading(id); }, 60000);
    }

    // Reads stored bytes back through the download code. Without a length it reads to the end,
    // which suits the manifest, whose stored size the test does not know.
    QByteArray fetch(const QString& ref, qint64 offset, std::optional<qint64> length)
    {
        return cloudtest::run(CloudDownload::fetch(CloudProvider::test, ref, offset, length, false));
    }

    QTemporaryDir home;
    QTemporaryDir files;
    // Declared before copies, which is built from it: members are destroyed in reverse order, so
    // the app outlives the object that uses it.
    FakeCopiesApp app;
    CloudCopies copies { app };
};

TEST_F(CloudCopiesTest, UploadsEveryPartAndTheManifestThenPublishesAndSharesOnce)
{
    // Two full pieces and 1000 bytes over make three pieces, hence three parts at one piece per
    // part. The empty file must give no parts, and the 5-byte file one short part.
    const qint64 big = CloudCopies::pieceSize * 2 + 1000;
    OutgoingTransfer t = transfer({ { "a.bin", big }, { "empty.txt", 0 }, { "b.bin", 5 } });
    app.transfers.push_back(t);
    copies.startCloudUpload(t.id);
    copies.startCloudUpload(t.id); // a second start while one runs does nothing
    ASSERT_TRUE(uploadEnds(t.id));

    const OutgoingTransfer& done = current(t.id);
    ASSERT_TRUE(done.cloud);
    const CloudCopy& c = *done.cloud;
    EXPECT_TRUE(c.ready()) << c.problem.value_or(QString()).toStdString();
    EXPECT_EQ(c.uploadedBytes, t.totalBytes());
    EXPECT_FALSE(c.then) << "the follow-up runs once";
    ASSERT_TRUE(c.parts);
    ASSERT_EQ(c.parts->size(), 3u);
    EXPECT_EQ((*c.parts)[0].size(), 3);
    EXPECT_EQ((*c.parts)[1].size(), 0);
    EXPECT_EQ((*c.parts)[2].size(), 1);
    // The stored name carries the file's index and then the part's index, so part 2 of file 0 is
    // 00000-0002.
    EXPECT_EQ(QFileInfo((*c.parts)[0][2]).fileName(), QStringLiteral("00000-0002.ksc"));

    // The manifest opens with the transfer key and names every part; each
    // piece opens at its place and gives back the file's bytes.
    const SymmetricKey key = WireCrypto::key(*WireCrypto::decodeSecret(t.secret));
    const auto manifest = CloudManifest::open(fetch(*c.manifest, 0, std::nullopt), key);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->header.transferID, t.id);
    EXPECT_EQ(manifest->header.files, t.files);
    EXPECT_EQ(manifest->parts, c.parts);
    EXPECT_EQ(manifest->y, 1);
    QFile source(t.paths[0]);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray whole = source.readAll();
    QByteArray rebuilt;
    for (qint64 piece = 0; piece < 3; ++piece) {
        // The last piece is short: for piece 2 this gives 1000, while pieces 0 and 1 give the full
        // piece size.
        const qint64 plain = std::min(CloudCopies::pieceSize, big - piece * CloudCopies::pieceSize);
        // A sealed piece is 28 bytes longer than its plain bytes, so the last one is fetched as
        // 1028. The offset is 0 because each part holds a single piece. The file index and piece
        // number go in as associated data, so a piece stored at another place would not open.
        const auto opened = CloudSeal::open(fetch((*c.parts)[0][piece], 0, plain + 28), key, CloudSeal::aad(0, piece));
        ASSERT_TRUE(opened) << "piece " << piece;
        rebuilt += *opened;
    }
    EXPECT_EQ(rebuilt, whole);

    // The two start calls lead to one publish, and what was published already carries the finished
    // copy, so completion has to be recorded before publishing.
    ASSERT_EQ(app.published.size(), 1u);
    EXPECT_TRUE(app.published[0].cloud && app.published[0].cloud->ready());
    EXPECT_EQ(app.followUps, QStringList { QStringLiteral("copy") });
    ASSERT_EQ(app.notes.size(), 1u);
    EXPECT_EQ(app.notes[0],
        (FakeCopiesApp::Note { QStringLiteral("Uploaded: Catalogue"),
            QStringLiteral("It’s on Test Cloud. The link is copied: paste it to whoever gets it.") }));
    // A finished run must take its speed entry with it.
    EXPECT_TRUE(copies.speeds().isEmpty());

    // A complete copy is not started again.
    copies.startCloudUpload(t.id);
    // No wait is needed here, since a run that starts is reported by uploading() as soon as the
    // call returns.
    EXPECT_FALSE(copies.uploading(t.id));
}

TEST_F(CloudCopiesTest, ARestartedUploadSendsOnlyTheMissingParts)
{
    // Two full pieces and 10 bytes again make three parts, so two can be kept while the third is
    // missing.
    const qint64 big = CloudCopies::pieceSize * 2 + 10;
    OutgoingTransfer t = transfer({ { "a.bin", big } });
    app.transfers.push_back(t);
    copies.startCloudUpload(t.id);
    ASSERT_TRUE(uploadEnds(t.id));
    // Taken by value, because the record in app.transfers is overwritten below and the original
    // references are needed to find the files.
    const CloudCopy first = *current(t.id).cloud;
    ASSERT_TRUE(first.ready());

    // As if the run had stopped after the first two parts: the copy keeps
    // their references and its folder, the third part and the manifest are
    // missing. The stored parts are marked so a second upload would show.
    CloudCopy stopped = first;
    // With no manifest and no upload time the copy no longer counts as complete, so the next start
    // is not turned away. An empty reference marks the part still to be sent.
    stopped.manifest.reset();
    stopped.uploadedAt.reset();
    stopped.uploadedBytes = 0;
    (*stopped.parts)[0][2].clear();
    // The stored file goes too, so finding it at the end proves that the second run uploaded it.
    ASSERT_TRUE(QFile::remove((*first.parts)[0][2]));
    for (int p = 0; p < 2; ++p) {
        QFile marked((*first.parts)[0][p]);
        ASSERT_TRUE(marked.open(QIODevice::Append));
        marked.write("kept");
    }
    app.transfers[0].cloud = stopped;
    // Clears the first run's entry, so the count at the end belongs to the resumed run alone.
    app.published.clear();
    copies.startCloudUpload(t.id);
    ASSERT_TRUE(uploadEnds(t.id));

    const CloudCopy& again = *current(t.id).cloud;
    ASSERT_TRUE(again.ready()) << again.problem.value_or(QString()).toStdString();
    // The references of the kept parts lie in the first folder, so the resumed run has to go on
    // there and not make a new one.
    EXPECT_EQ(again.folder, first.folder) << "the same folder";
    for (int p = 0; p < 2; ++p) {
        QFile kept((*first.parts)[0][p]);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_TRUE(kept.readAll().endsWith("kept")) << "part " << p << " was uploaded again";
    }
    EXPECT_TRUE(QFileInfo::exists((*again.parts)[0][2]));
    EXPECT_EQ(app.published.size(), 1u);
}

TEST_F(CloudCopiesTest, AFailedRunIsRetriedByTheTickOnlyAfterThreeMinutes)
{
    OutgoingTransfer t = transfer({ { "a.bin", 100 } });
    const QString path = t.paths[0];
    // The record points to a file that does not exist, so the run fails on reading its source.
    t.paths[0] = path + QStringLiteral(".missing");
    app.transfers.push_back(t);
    copies.startCloudUpload(t.id);
    ASSERT_TRUE(uploadEnds(t.id));
    const CloudCopy failed = *current(t.id).cloud;
    EXPECT_FALSE(failed.ready());
    ASSERT_TRUE(failed.problem);
    EXPECT_TRUE(failed.problem->startsWith(QStringLiteral("Upload to Test Cloud stopped: ")));
    EXPECT_TRUE(failed.problem->endsWith(QStringLiteral(". Kestrove tries again in a few minutes.")));
    EXPECT_FALSE(failed.held);
    EXPECT_TRUE(failed.folder) << "the folder stays for the next run";
    // The time of failure is what the tick measures its waiting time from.
    EXPECT_TRUE(copies.failedAt().contains(t.id));

    // The right path is put back before the clock moves, so the retry has a file to read when it
    // comes.
    app.transfers[0].paths[0] = path;
    platform::Clock::advance(100);
    copies.tick();
    EXPECT_FALSE(copies.uploading(t.id)) << "100 s after the failure";
    // That makes 181 seconds since the failure, just past the 180-second wait, where the tick at
    // 100 seconds still had to leave the transfer alone.
    platform::Clock::advance(81);
    copies.tick();
    EXPECT_TRUE(copies.uploading(t.id));
    ASSERT_TRUE(uploadEnds(t.id));
    EXPECT_TRUE(current(t.id).cloud->ready());
    // A successful retry also clears the message that the failed run left.
    EXPECT_FALSE(current(t.id).cloud->problem);
}

TEST_F(CloudCopiesTest, OnlyASealedProofFromTheTransfersKeyMarksItDelivered)
{
    OutgoingTransfer t = transfer({ { "a.bin", 10 }, { "b.bin", 20 } });
    app.transfers.push_back(t);
    const SymmetricKey key = WireCrypto::key(*WireCrypto::decodeSecret(t.secret));
    // A valid key from an unrelated secret, so the proof made with it is well formed and fails
    // only because the key is wrong.
    const SymmetricKey otherKey = WireCrypto::key(*WireCrypto::decodeSecret(WireCrypto::newSecret()));
    const QString share = wirejson::uuidText(t.id);
    const QUuid otherID = QUuid::createUuid();

    struct Case {
        const char* name;
        QStringList hosts;
    };
    // A notice carries the marker, the receiver's name and the sealed proof. The first three rows
    // lack a usable proof. The last two hold real ones, made with the wrong key or for the wrong
    // transfer, which shows that the proof is tied to both.
    const std::vector<Case> refused {
        { "plain notice", { "@done", "Bob" } },
        { "marker only", { "@done" } },
        { "garbage proof", { "@done", "Bob", "not base64 at all!" } },
        { "another key", { "@done", "Bob", *CloudCopies::sealDone(t.id, "Bob", otherKey) } },
        { "another transfer", { "@done", "Bob", *CloudCopies::sealDone(otherID, "Bob", key) } },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        copies.cloudDelivered(CallbackRequest { share, c.hosts, 0, 0 });
        // A refused notice leaves no trace: the state stays waiting, with no history record and no
        // notification.
        EXPECT_EQ(current(t.id).state, OutgoingTransfer::State::waiting);
        EXPECT_TRUE(app.downloads.empty());
        EXPECT_TRUE(app.notes.empty());
    }

    const QStringList good { "@done", "Bob", *CloudCopies::sealDone(t.id, "Bob", key) };
    // The id arrives in lower case here and as uuidText writes it in the repeat below, and both
    // find the transfer.
    copies.cloudDelivered(CallbackRequest { share.toLower(), good, 0, 0 });
    const OutgoingTransfer& done = current(t.id);
    EXPECT_EQ(done.state, OutgoingTransfer::State::done);
    // The receiver fetched from the cloud, so the count is set to the transfer's total, 10 + 20.
    EXPECT_EQ(done.sentBytes, 30);
    EXPECT_EQ(done.receiverName, QStringLiteral("Bob"));
    EXPECT_TRUE(done.completed);
    ASSERT_EQ(app.notes.size(), 1u);
    EXPECT_EQ(app.notes[0].title, QStringLiteral("Delivered: Catalogue"));
    EXPECT_EQ(app.notes[0].body, QStringLiteral("Bob downloaded all 2 files from Test Cloud."));

    // Once more: a second history record, nothing else.
    const int saves = app.saves;
    copies.cloudDelivered(CallbackRequest { share, good, 0, 0 });
    EXPECT_EQ(app.downloads.size(), 2u);
    EXPECT_EQ(app.notes.size(), 1u);
    EXPECT_EQ(app.saves, saves);
}

TEST_F(CloudCopiesTest, ForgettingACopyDeletesOnlyThatTransfersFolder)
{
    OutgoingTransfer a = transfer({ { "a.bin", 10 } });
    OutgoingTransfer b = transfer({ { "b.bin", 10 } });
    app.transfers = { a, b };
    copies.startCloudUpload(a.id);
    // Both uploads are started before either is awaited, since runs belong to their transfer and
    // do not block each other.
    copies.startCloudUpload(b.id);
    ASSERT_TRUE(uploadEnds(a.id));
    ASSERT_TRUE(uploadEnds(b.id));
    // The folder names are copied now, to check the disk after the copies have been forgotten or
    // deleted.
    const QString folderA = *current(a.id).cloud->folder;
    const QString folderB = *current(b.id).cloud->folder;
    ASSERT_NE(folderA, folderB);

    // The call only sets the deletion going. The folder disappears first and its queue entry may
    // go slightly later, so each is awaited separately.
    copies.forgetCloudCopy(current(a.id));
    ASSERT_TRUE(testsupport::waitFor([&] { return !QFileInfo::exists(folderA); }, 30000));
    EXPECT_TRUE(QFileInfo::exists(folderB));
    EXPECT_TRUE(QFileInfo::exists(current(b.id).cloud->parts->front().front()));
    EXPECT_TRUE(testsupport::waitFor(
        [] {
            return platform::UserDefaults::stringList("kestrove.cloudPendingDeletes").value_or(QStringList()).isEmpty();
        },
        30000));

    // Deleting on request marks only that copy; its neighbour stays ready.
    copies.deleteCloudCopy(b.id, false);
    ASSERT_TRUE(testsupport::waitFor([&] { return current(b.id).cloud->deleted.value_or(false); }, 30000));
    EXPECT_FALSE(QFileInfo::exists(folderB));
    // Forgetting removed the stored folder of the first transfer but did not mark its record as
    // deleted. Only deletCloudCopy sets that mark.
    EXPECT_FALSE(current(a.id).cloud->deleted);
}

TEST_F(CloudCopiesTest, TheTickDeletesAnOwnCopyAfterItsKeepDaysAndPublishesAgain)
{
    platform::UserDefaults::setValue("kestrove.cloudKeepDays", 2);
    OutgoingTransfer t = transfer({ { "a.bin", 10 } });
    app.transfers.push_back(t);
    copies.startCloudUpload(t.id);
    ASSERT_TRUE(uploadEnds(t.id));
    const QString folder = *current(t.id).cloud->folder;
    // The upload itself published and notified, so both lists are emptied to leave only what the
    // expiry adds.
    app.published.clear();
    app.notes.clear();

    // Two days are 172800 seconds. The clock stood still during the upload, so this tick comes at
    // 172790 and must keep the copy, and the one after the next advance comes at 172810 and must
    // delete it.
    platform::Clock::advance(2 * 86'400 - 10);
    copies.tick();
    EXPECT_FALSE(current(t.id).cloud->deleted);
    EXPECT_EQ(app.expiries, 1) << "the owner’s side runs on every tick";

    platform::Clock::advance(20);
    copies.tick();
    ASSERT_TRUE(testsupport::waitFor([&] { return current(t.id).cloud->deleted.value_or(false); }, 30000));
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Publishing again follows the deletion and may finish later than the mark on the record, so
    // it has a wait of its own.
    ASSERT_TRUE(testsupport::waitFor([&] { return !app.published.empty(); }, 30000));
    ASSERT_FALSE(app.notes.empty());
    EXPECT_EQ(app.notes.back().title, QStringLiteral("Removed from Test Cloud: Catalogue"));
    EXPECT_EQ(app.notes.back().body,
        QStringLiteral("Its 2 days were up. Anyone who still needs it gets it from this computer instead."));
}

TEST_F(CloudCopiesTest, ThePendingQueueDropsMalformedEntriesAndKeepsWhatWaits)
{
    // The random name keeps this folder apart from any other in the test provider's directory.
    const QString folder
        = QDir(testCloudDir()).filePath(QStringLiteral("queued-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    ASSERT_TRUE(QDir().mkpath(folder));
    // An entry is a provider letter, a bar and a folder reference. The first four have an unknown
    // letter, no bar, no folder or no provider, and are dropped. The last names a real folder and
    // is carried out.
    platform::UserDefaults::setStringList("kestrove.cloudPendingDeletes",
        { "x|F", "g", "t|", "|a", "g|signed-out-folder", QStringLiteral("t|") + folder });
    cloudtest::runVoid(copies.deletePending());
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Google Drive is not connected here: its entry waits.
    EXPECT_EQ(platform::UserDefaults::stringList("kestrove.cloudPendingDeletes"),
        QStringList { QStringLiteral("g|signed-out-folder") });
}

TEST_F(CloudCopiesTest, SendingPeerToPeerInsteadDropsTheCopyAndPublishesThePlainLink)
{
    OutgoingTransfer t = transfer({ { "a.bin", 10 } });
    // A folder that was never created shows that the switch does not depend on there being
    // anything to delete.
    t.cloud->folder = QStringLiteral("never-made");
    app.transfers.push_back(t);
    copies.sendPeerToPeerInstead(t.id);
    // The copy is gone as soon as the call returns, while the plain link is published later and
    // has to be awaited.
    EXPECT_FALSE(current(t.id).cloud);
    ASSERT_TRUE(testsupport::waitFor([&] { return !app.published.empty(); }, 30000));
    EXPECT_FALSE(app.published[0].cloud);
    // The follow-up was stored in the dropped copy, so it must be carried over and run for the
    // plain link.
    EXPECT_EQ(app.followUps, QStringList { QStringLiteral("copy") });
    EXPECT_TRUE(app.notes.empty()) << "no provider, no notification";
}

// A Dropbox account connected through the fake: parts held at the request
// that opens them, so the test decides how far the upload has got when the
// copy is deleted or dropped.
class CloudCopiesStopTest : public cloudtest::CloudOpsTest {
protected:
    void SetUp() override
    {
        testsupport::configure([&](platform::Config& config) { config.cloudPartPieces = QStringLiteral("1"); });
        CloudOpsTest::SetUp();
        using platform::UserDefaults::setValue;
        // The client key and the refresh token must be in place before the app is built, because
        // its account is expected to be connected right away. This is why app and copies are
        // optionals filled in here.
        setValue("kestrove.dropboxAppKey", QStringLiteral("kestrove-test-client"));
        dropbox.setClient("kestrove-test-client");
        ASSERT_TRUE(QCoro::waitFor(platform::Keychain::write(QStringLiteral("com.quorvi.kestrove.cloud.d"),
            QStringLiteral("Dropbox"), QByteArray::fromStdString(dropbox.issueRefreshToken()))));
        ASSERT_TRUE(files.isValid());
        app.emplace();
        ASSERT_TRUE(app->accounts.dropbox().isConnected());
        copies.emplace(*app);
    }
    void TearDown() override
    {
        // Requests still held are let go first, then copies is destroyed before the app it refers
        // to, and the base fixture is taken down last.
        dropbox.release();
        copies.reset();
        app.reset();
        CloudOpsTest::TearDown();
    }

    // Two parts of one piece each (the pieces per part are read once per
    // process, so the count follows what this process reads).
    OutgoingTransfer transfer()
    {
        const qint64 size = CloudCopies::pieceSize * 2;
        // Uniform bytes are enough, as these tests never look at the content.
        QByteArray bytes(size, 'k');
        const QString path = QDir(files.path()).filePath(QStringLiteral("film.mov"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        OutgoingTransfer t;
        t.id = QUuid::createUuid();
        t.linkID = QStringLiteral("ABCDEFGHJKMN");
        t.secret = WireCrypto::newSecret();
        t.fromName = QStringLiteral("Ann");
        t.project = QStringLiteral("Reel");
        t.created = platform::Clock::now();
        t.files.push_back(FileEntry { 0, QStringLiteral("film.mov"), size });
        t.paths.append(path);
        CloudCopy copy;
        copy.provider = CloudProvider::dropbox;
        copy.then = QStringLiteral("copy");
        t.cloud = copy;
        return t;
    }
    // With two or more pieces to a part, both pieces fit into one part; otherwise each piece is a
    // part of its own.
    int parts() const { return CloudUpload::partPieces() >= 2 ? 1 : 2; }

    // Gives an empty copy when the transfer is unknown or has no cloud copy, so a caller can read
    // fields without checking first.
    const CloudCopy& copyOf(const QUuid& id)
    {
        for (const OutgoingTransfer& t : app->transfers)
            if (t.id == id && t.cloud)
                return *t.cloud;
        static CloudCopy none;
        return none;
    }

    // Starts the upload and waits until every part is held at its first request.
    QUuid startHeld()
    {
        // The hold is set before the upload starts, or a part could get past its first request
        // before the test takes control.
        dropbox.hold("/2/files/upload_session/start");
        const OutgoingTransfer t = transfer();
        app->transfers.push_back(t);
        copies->startCloudUpload(t.id);
        // Non-fatal because the function returns a value, and gtest's ASSERT macros work only in
        // functions returning void.
        EXPECT_TRUE(testsupport::waitFor([&] { return dropbox.held() == parts(); }, 30000));
        return t.id;
    }

    // Once the held requests are answered, nothing of the copy is left in
    // the account, and no later step of a part went out.
    void expectNothingLeft()
    {
        // The late answers are let through first: a part that was only paused would go on to
        // append or finish now, and the counts below would show it.
        dropbox.release();
        ASSERT_TRUE(testsupport::waitFor([&] { return dropbox.held() == 0; }, 30000));
        EXPECT_TRUE(dropbox.paths().empty());
        EXPECT_EQ(dropbox.count("/2/files/upload_session/append_v2"), 0);
        EXPECT_EQ(dropbox.count("/2/files/upload_session/finish"), 0);
        EXPECT_EQ(dropbox.count("/2/sharing/create_shared_link_with_settings"), 0);
    }

    QTemporaryDir files;
    std::optional<FakeCopiesApp> app;
    std::optional<CloudCopies> copies;
};

TEST_F(CloudCopiesStopTest, DeletingACopyStopsItsPartsFirstAndLeavesNothingInTheAccount)
{
    const QUuid id = startHeld();
    // Measures real time, independently of the platform clock.
    QElapsedTimer timer;
    timer.start();
    copies->deleteCloudCopy(id, false);
    // The run is over for callers as soon as deletion is asked for, even though the removal itself
    // is still going on.
    EXPECT_FALSE(copies->uploading(id));
    ASSERT_TRUE(testsupport::waitFor([&] { return copyOf(id).deleted.value_or(false); }, 30000));
    const qint64 took = timer.elapsed();
    RecordProperty("deleted ms", int(took));
    // The parts gave up their requests: the deletion did not wait for
    // answers, which the fake still holds back.
    EXPECT_EQ(dropbox.held(), parts());
    EXPECT_LT(took, 2000) << "deleted " << took << " ms after the ask";
    // The message is evaluated only if the check fails, that is, only when there is a problem to
    // read.
    EXPECT_FALSE(copyOf(id).problem) << copyOf(id).problem->toStdString();
    // Without a failure time the tick has nothing to retry, so stopping on request does not count
    // as a failed run.
    EXPECT_FALSE(copies->failedAt().contains(id));
    EXPECT_GE(dropbox.count("/2/files/delete_v2"), 1);
    expectNothingLeft();
}

TEST_F(CloudCopiesStopTest, DroppingACopyWhilePartsGoUpSaysNothingAboutTryingAgain)
{
    const QUuid id = startHeld();
    // forgetCloudCopy takes the transfer itself, so a copy of the record is handed over.
    OutgoingTransfer t;
    for (const OutgoingTransfer& r : app->transfers)
        if (r.id == id)
            t = r;
    copies->forgetCloudCopy(t);
    // The queued folder is deleted only once the run has ended.
    ASSERT_TRUE(testsupport::waitFor(
        [] {
            return platform::UserDefaults::stringList("kestrove.cloudPendingDeletes").value_or(QStringList()).isEmpty();
        },
        30000));
    // The requests are still unanswered, so the run ended by giving them up and not by waiting for
    // the fake.
    EXPECT_EQ(dropbox.held(), parts());
    EXPECT_FALSE(copyOf(id).problem) << copyOf(id).problem->toStdString();
    EXPECT_FALSE(copies->failedAt().contains(id));
    EXPECT_TRUE(copies->speeds().isEmpty());
    expectNothingLeft();
}

} // namespace
