// A copy's folder, the account's room and deletion, against both provider
// fakes and the test provider.
#include "cloud/cloud_upload.h"
#include "cloud_ops_support.h"
#include "platform/user_defaults.h"

#include <QJsonObject>
#include <QThread>
#include <atomic>

using namespace cloudtest;
using fakes::FakeCloudServer;
using Kind = FakeCloudServer::Failure::Kind;

namespace {

// Adds Google helpers to the shared fixture, which supplies the fakes and their tokens. They look
// at both sides of the top folder: the id the application remembers and the folders the fake
// really holds.
class CloudFolders : public CloudOpsTest {
protected:
    // Each call draws a new UUID, so two calls stand for two separate copies even when the name is
    // the same. The result is the id of the copy's own folder, not of the top folder.
    QString makeGoogle(const QString& name)
    {
        return run(CloudUpload::makeFolder(CloudProvider::google, name, QUuid::createUuid(), googleToken));
    }
    // Reads the setting in which makeFolder keeps the top folder's id between calls; it is empty
    // until one has been made.
    std::optional<QString> storedRoot() const
    {
        return platform::UserDefaults::string(QStringLiteral("kestrove.googleRoot"));
    }
    // Counts folders by name and by having no parent, so the copies' folders inside are left out.
    // The trashed state is not looked at, and neither is the stored id, so a surplus top folder
    // cannot hide.
    int rootsMade() const
    {
        int n = 0;
        for (const auto& id : google.ids())
            if (const auto f = google.file(id); f && f->name == "Kestrove" && f->parents.empty())
                ++n;
        return n;
    }
};

} // namespace

// The first call finds nothing stored and makes two folders, the top one and the copy's inside it.
// The second must make just its own.
TEST_F(CloudFolders, GoogleMakesTheTopFolderOnceAndReusesIt)
{
    const QString first = makeGoogle(QStringLiteral("Copy one"));
    // Storing the id is a side effect of makeFolder, so it can be read only after the first call.
    const auto root = storedRoot();
    ASSERT_TRUE(root);
    const auto top = google.file(root->toStdString());
    ASSERT_TRUE(top);
    EXPECT_EQ(top->name, "Kestrove");
    EXPECT_EQ(top->mimeType, "application/vnd.google-apps.folder");
    EXPECT_TRUE(top->parents.empty());
    const auto copy = google.file(first.toStdString());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name, "Copy one");
    // The whole list is compared: the top folder must be the one and only parent.
    EXPECT_EQ(copy->parents, std::vector<std::string> { root->toStdString() });

    // The second asks whether the stored folder is trashed and makes no other.
    const QString second = makeGoogle(QStringLiteral("Copy two"));
    EXPECT_EQ(storedRoot(), root);
    EXPECT_EQ(rootsMade(), 1);
    // One request for the folder's own URL over both calls: the first had just made it and did not
    // ask, and the second asked once.
    EXPECT_EQ(google.count("/drive/v3/files/" + root->toStdString()), 1);
    EXPECT_EQ(google.file(second.toStdString())->parents, std::vector<std::string> { root->toStdString() });
}

// Each round makes a working top folder, spoils it and makes another copy. A check that fails
// counts the same as a folder that is gone: a new top folder is made and the upload goes on.
TEST_F(CloudFolders, GoogleReplacesATrashedVanishedOrUncheckableTopFolder)
{
    struct Case {
        const char* name;
        // The fake is passed twice under two types: the base class to script failures, the Drive
        // class to change its files.
        std::function<void(FakeCloudServer&, fakes::FakeGoogleDrive&, const std::string&)> spoil;
    };
    const std::vector<Case> cases {
        { "trashed", [](auto&, auto& drive, const std::string& id) { drive.trash(id); } },
        { "deleted for good", [](auto&, auto& drive, const std::string& id) { drive.remove(id); } },
        { "check fails",
            [](FakeCloudServer& fake, auto&, const std::string& id) {
                // The path includes the folder's id, so just the check fails. The POST that makes
                // the new folder goes to the shorter path and gets through.
                fake.failNext("/drive/v3/files/" + id, { Kind::status, 500, R"({"error":"backend"})" });
            } },
        // Every try: the network library asks again by itself when a
        // connection closes before the answer is whole.
        { "check cut off",
            [](FakeCloudServer& fake, auto&, const std::string& id) {
                fake.failNext("/drive/v3/files/" + id, { Kind::cut, 200, R"({"trashed":fal)" }, 5);
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From the second round on, this reuses the top folder that the round before left stored,
        // so there is a good id to spoil each time.
        makeGoogle(QStringLiteral("before"));
        const auto old = storedRoot();
        ASSERT_TRUE(old);
        c.spoil(google, google, old->toStdString());
        const QString folder = makeGoogle(QStringLiteral("after"));
        const auto fresh = storedRoot();
        ASSERT_TRUE(fresh);
        // A changed id shows that the old folder was given up; the parent check below shows that
        // the new one is really used.
        EXPECT_NE(*fresh, *old);
        EXPECT_EQ(google.file(folder.toStdString())->parents, std::vector<std::string> { fresh->toStdString() });
        // The cut case queues five failures and may not use them all; what is left is dropped
        // here.
        google.clearFailures();
    }
}

// The stored id may be replaced only once a new folder exists. Two kinds of failed creation are
// tried: a refusal, and a success answer without an id.
TEST_F(CloudFolders, GoogleKeepsTheStoredIdWhenNoNewTopFolderCanBeMade)
{
    makeGoogle(QStringLiteral("before"));
    const auto old = storedRoot();
    // Trashing the folder makes the next call try to create a new one, which is the step under
    // test.
    google.trash(old->toStdString());
    // Limited to POST, so the GET that asks about the trashed folder still gets its true answer
    // and only the creation is refused.
    google.failNext("/drive/v3/files",
        { Kind::status, 403, R"({"error":{"errors":[{"reason":"storageQuotaExceeded"}]}})", "application/json",
            "POST" });
    const Flags f = failure(
        CloudUpload::makeFolder(CloudProvider::google, QStringLiteral("x"), QUuid::createUuid(), googleToken));
    EXPECT_EQ(f, (Flags { QStringLiteral("there isn’t enough free space in the account"), false, true }));
    EXPECT_EQ(storedRoot(), old);

    // The status says success but the body has no id. This must count as a failure with its own
    // message, since there is nothing to store.
    google.failNext("/drive/v3/files", { Kind::status, 200, R"({"kind":"drive#file"})", "application/json", "POST" });
    EXPECT_EQ(
        failure(CloudUpload::makeFolder(CloudProvider::google, QStringLiteral("x"), QUuid::createUuid(), googleToken)),
        (Flags { QStringLiteral("Couldn’t make the Kestrove folder on Google Drive") }));
}

// Two uploads that start together with no top folder make one, not two.
TEST_F(CloudFolders, TwoFirstFoldersAtOnceMakeOneTopFolder)
{
    // Holding the answers keeps the first creation unfinished, so the second call starts while no
    // id is stored yet.
    google.hold("/drive/v3/files");
    QString a, b;
    bool aDone = false, bDone = false;
    // Each call reports through pointers, because the returned tasks are not awaited; the flags
    // say when the results may be read.
    auto make = [this](QString* out, bool* done) -> QCoro::Task<> {
        *out = co_await CloudUpload::makeFolder(
            CloudProvider::google, QStringLiteral("copy"), QUuid::createUuid(), googleToken);
        *done = true;
    };
    make(&a, &aDone);
    make(&b, &bDone);
    ASSERT_TRUE(testsupport::waitFor([&] { return google.held() >= 1; }));
    // Let whatever the second would send reach the fake before letting go.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    // Exactly one request is waiting, though two uploads have started: the second waits for the
    // first one's top folder instead of asking for its own.
    EXPECT_EQ(google.held(), 1);
    google.release();
    ASSERT_TRUE(testsupport::waitFor([&] { return aDone && bDone; }));
    EXPECT_EQ(rootsMade(), 1);
    // The copies stay separate even with equal names; only their parent is shared.
    EXPECT_NE(a, b);
    EXPECT_EQ(google.file(a.toStdString())->parents, google.file(b.toStdString())->parents);

    // The same from another thread with its own event loop.
    platform::UserDefaults::remove(QStringLiteral("kestrove.googleRoot"));
    // With the stored id removed, both uploads must again start from nothing. The folder from the
    // first half is still in the fake and counts below.
    google.hold("/drive/v3/files");
    QString c;
    // Set by the worker thread and polled by this one, so it must be atomic. It is set after c is
    // written, which makes c safe to read once the flag is seen.
    std::atomic<bool> cDone = false;
    QThread worker;
    worker.start();
    // An object that lives in the worker thread gives invokeMethod a place to run the call. It has
    // no parent, because an object with one cannot be moved to another thread.
    auto* context = new QObject;
    context->moveToThread(&worker);
    QObject::connect(&worker, &QThread::finished, context, &QObject::deleteLater);
    // A copy of its own, so that the worker does not reach into the fixture.
    const QString token = googleToken;
    QMetaObject::invokeMethod(context, [&c, &cDone, token] {
        // The inner lambda takes everything as parameters, which stay in the coroutine's frame
        // after the queued functor has been destroyed.
        [](QString* out, std::atomic<bool>* done, QString token) -> QCoro::Task<> {
            // An exception is swallowed so that the flag is set in any case. The wait then ends,
            // and the parent comparison reports the failure through an empty id.
            try {
                *out = co_await CloudUpload::makeFolder(
                    CloudProvider::google, QStringLiteral("copy"), QUuid::createUuid(), token);
            } catch (...) {
            }
            *done = true;
        }(&c, &cDone, token);
    });
    bool dDone = false;
    QString d;
    // The second upload runs on the test's own thread, at the same time as the worker's.
    make(&d, &dDone);
    ASSERT_TRUE(testsupport::waitFor([&] { return google.held() >= 1; }));
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    google.release();
    // The worker's event loop carries its coroutine, so it may be stopped only after both uploads
    // are done.
    ASSERT_TRUE(testsupport::waitFor([&] { return cDone && dDone; }));
    worker.quit();
    // quit merely asks the loop to end. Destroying a QThread that is still running aborts the
    // program, so the thread is joined first.
    worker.wait();
    EXPECT_EQ(rootsMade(), 2); // the first test's and one more
    EXPECT_EQ(google.file(c.toStdString())->parents, google.file(d.toStdString())->parents);
}

// For these two providers the folder follows from the copy's UUID. Dropbox gets a path and no
// request, while the test provider makes a real directory.
TEST_F(CloudFolders, DropboxAndTestFolders)
{
    const QUuid id = QUuid::createUuid();
    const QString upper = id.toString(QUuid::WithoutBraces).toUpper();
    const QString path
        = run(CloudUpload::makeFolder(CloudProvider::dropbox, QStringLiteral("ignored"), id, dropboxToken));
    EXPECT_EQ(path, QLatin1Char('/') + upper);
    // A UUID without braces has 36 characters, and the leading slash makes 37.
    EXPECT_EQ(path.size(), 37);
    // Another name with the same UUID gives the same path, so the name plays no part.
    EXPECT_EQ(run(CloudUpload::makeFolder(CloudProvider::dropbox, QString(), id, dropboxToken)), path);
    EXPECT_TRUE(dropbox.requests().empty());

    const QString dir = run(CloudUpload::makeFolder(CloudProvider::test, QString(), id, QStringLiteral("test")));
    EXPECT_EQ(dir, QDir(testCloudDir()).filePath(upper));
    EXPECT_TRUE(QFileInfo(dir).isDir());
}

// Each case scripts one answer and states the room read from it. No value means the room is
// unknown, which must stay distinct from 0, meaning that there is none.
TEST_F(CloudFolders, FreeSpaceReadsTextsAndNumbers)
{
    struct Case {
        const char* name;
        CloudProvider provider;
        std::string body;
        std::optional<qint64> free;
    };
    // Room is the limit less the usage. A usage of -5 gives 1000 + 5 = 1005, and 1000 less 4000 is
    // raised to 0. Twice 9223372036854775807 does not fit in 64 bits and gives no value, as do
    // fractions and exponent texts.
    const std::vector<Case> cases {
        { "Drive texts", CloudProvider::google, R"({"storageQuota":{"limit":"1000","usage":"250"}})", 750 },
        { "Drive numbers", CloudProvider::google, R"({"storageQuota":{"limit":1000,"usage":250}})", 750 },
        { "Drive signed text", CloudProvider::google, R"({"storageQuota":{"limit":"+1000","usage":"-5"}})", 1005 },
        { "Drive unlimited", CloudProvider::google, R"({"storageQuota":{"usage":"250"}})", std::nullopt },
        { "Drive over its limit", CloudProvider::google, R"({"storageQuota":{"limit":"1000","usage":"4000"}})", 0 },
        { "Drive not a number", CloudProvider::google, R"({"storageQuota":{"limit":"1e3","usage":"2"}})",
            std::nullopt },
        { "Drive past 64 bits", CloudProvider::google,
            R"({"storageQuota":{"limit":"99999999999999999999","usage":"2"}})", std::nullopt },
        { "Drive fraction", CloudProvider::google, R"({"storageQuota":{"limit":10.5,"usage":2}})", std::nullopt },
        { "Drive no quota object", CloudProvider::google, R"({"storageQuota":"none"})", std::nullopt },
        { "Drive negative limit", CloudProvider::google, R"({"storageQuota":{"limit":"-10","usage":"0"}})", 0 },
        { "Drive difference past 64 bits", CloudProvider::google,
            R"({"storageQuota":{"limit":"9223372036854775807","usage":"-9223372036854775807"}})", std::nullopt },
        { "Dropbox", CloudProvider::dropbox, R"({"used":5,"allocation":{"allocated":3}})", 0 },
        { "Dropbox texts", CloudProvider::dropbox, R"({"used":"5","allocation":{"allocated":"30"}})", 25 },
        { "Dropbox no allocated", CloudProvider::dropbox, R"({"used":5,"allocation":{".tag":"team"}})", std::nullopt },
        { "Dropbox no used", CloudProvider::dropbox, R"({"allocation":{"allocated":3}})", std::nullopt },
        { "Dropbox error", CloudProvider::dropbox, "", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes are different classes, so one branch is cast to their common base to give the
        // expression a single type.
        FakeCloudServer& fake = c.provider == CloudProvider::google ? static_cast<FakeCloudServer&>(google) : dropbox;
        const std::string path = c.provider == CloudProvider::google ? "/drive/v3/about" : "/2/users/get_space_usage";
        // failNext also serves good answers: a body goes out with status 200, and an empty one
        // stands for a server error.
        fake.failNext(path, { Kind::status, c.body.empty() ? 500 : 200, c.body });
        EXPECT_EQ(run(CloudUpload::freeSpace(c.provider, tokenOf(c.provider))), c.free);
    }

    // The fakes' own figures, a cut answer, and the test provider.
    google.setLimit(10'000);
    // Nothing has been stored in this account, so the whole limit is free.
    EXPECT_EQ(run(CloudUpload::freeSpace(CloudProvider::google, googleToken)), 10'000);
    google.setLimit(std::nullopt);
    EXPECT_EQ(run(CloudUpload::freeSpace(CloudProvider::google, googleToken)), std::nullopt);
    dropbox.setAllocated(4096);
    EXPECT_EQ(run(CloudUpload::freeSpace(CloudProvider::dropbox, dropboxToken)), 4096);
    // Every attempt is cut: Qt may send the request again by itself.
    dropbox.failNext("/2/users/get_space_usage", { Kind::cut, 200, R"({"used":1,"alloc)" }, 5);
    // Even a broken connection ends as "unknown" and not as an exception, so callers need no
    // handler for it.
    EXPECT_EQ(run(CloudUpload::freeSpace(CloudProvider::dropbox, dropboxToken)), std::nullopt);
    dropbox.clearFailures();
    // A token that the fake did not issue also ends without a figure.
    EXPECT_EQ(run(CloudUpload::freeSpace(CloudProvider::google, QStringLiteral("expired"))), std::nullopt);
    EXPECT_EQ(run(CloudUpload::freeSpace(CloudProvider::test, QStringLiteral("test"))), std::nullopt);
}

// Deleting must be repeatable: a folder that is already missing counts as success, while other
// refusals come back with the provider's name and the status.
TEST_F(CloudFolders, DeleteRemovesTheFolderAndTreatsGoneAsDone)
{
    // Drive: the folder and what is inside it; then again, which is a 404.
    const QString folder = makeGoogle(QStringLiteral("copy"));
    // Placed directly into the fake as a child of the folder, to show that the deletion reaches
    // the content.
    const std::string inside
        = google.put({ "00000-0000.ksc", "application/octet-stream", { folder.toStdString() }, "x" });
    runVoid(CloudUpload::deleteFolder(CloudProvider::google, folder, googleToken));
    EXPECT_FALSE(google.file(folder.toStdString()));
    EXPECT_FALSE(google.file(inside));
    EXPECT_EQ(failureVoid(CloudUpload::deleteFolder(CloudProvider::google, folder, googleToken)), Flags { "no error" });

    // Dropbox: everything under the path; then a 409 "not_found".
    const QString path
        = run(CloudUpload::makeFolder(CloudProvider::dropbox, QString(), QUuid::createUuid(), dropboxToken));
    // Making a Dropbox folder creates nothing on the server, so files are put under the path to
    // give the deletion something to remove.
    dropbox.put((path + "/manifest.ksc").toStdString(), "m");
    dropbox.put((path + "/00000-0000.ksc").toStdString(), "p");
    runVoid(CloudUpload::deleteFolder(CloudProvider::dropbox, path, dropboxToken));
    EXPECT_TRUE(dropbox.paths().empty());
    EXPECT_EQ(failureVoid(CloudUpload::deleteFolder(CloudProvider::dropbox, path, dropboxToken)), Flags { "no error" });

    struct Case {
        const char* name;
        CloudProvider provider;
        FakeCloudServer::Failure answer;
        Flags expected;
    };
    // The Drive messages carry the answer's text, at most 200 bytes of it; the Dropbox messages
    // carry only the status. A Dropbox answer containing "not_found" passes as done whatever its
    // status, here even a 500.
    const std::vector<Case> cases {
        { "Drive refuses", CloudProvider::google, { Kind::status, 403, "forbidden here" },
            { QStringLiteral("Google Drive wouldn’t delete it (403): forbidden here") } },
        { "Drive text cut to 200 bytes", CloudProvider::google, { Kind::status, 500, std::string(300, 'e') },
            { QStringLiteral("Google Drive wouldn’t delete it (500): ") + QString(200, 'e') } },
        { "Dropbox 401 without its text", CloudProvider::dropbox,
            { Kind::status, 401, R"({"error_summary":"expired"})" },
            { QStringLiteral("Dropbox wouldn’t delete it (401)") } },
        { "Dropbox other 409", CloudProvider::dropbox,
            { Kind::status, 409, R"({"error_summary":"path_lookup/locked"})" },
            { QStringLiteral("Dropbox wouldn’t delete it (409)") } },
        { "Dropbox not_found anywhere in a failure", CloudProvider::dropbox,
            { Kind::status, 500, R"(... not_found ...)" }, { "no error" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCloudServer& fake = c.provider == CloudProvider::google ? static_cast<FakeCloudServer&>(google) : dropbox;
        // The Drive path stops before the id, so the scripted answer fits whichever folder is
        // named.
        fake.failNext(c.provider == CloudProvider::google ? "/drive/v3/files/" : "/2/files/delete_v2", c.answer);
        EXPECT_EQ(failureVoid(CloudUpload::deleteFolder(c.provider, QStringLiteral("/x/y"), tokenOf(c.provider))),
            c.expected);
    }
}

// This provider deletes real directories on disk, so the limits on what it accepts matter more
// than with the fakes.
TEST_F(CloudFolders, TestProviderDeletesOnlyInsideItsFolder)
{
    const QString dir = run(CloudUpload::makeFolder(CloudProvider::test, QString(), QUuid::createUuid(), "test"));
    // A file inside makes the directory non-empty, so removing it has to take the content along.
    QFile(QDir(dir).filePath("a.ksc")).open(QIODevice::WriteOnly);
    runVoid(CloudUpload::deleteFolder(CloudProvider::test, dir, "test"));
    EXPECT_FALSE(QFileInfo::exists(dir));
    // Already gone, the test folder itself, and a folder outside it: silent, and nothing touched.
    EXPECT_EQ(failureVoid(CloudUpload::deleteFolder(CloudProvider::test, dir, "test")), Flags { "no error" });
    // A second folder serves as the witness: it would vanish if deleting the test folder itself
    // were allowed.
    const QString keep = run(CloudUpload::makeFolder(CloudProvider::test, QString(), QUuid::createUuid(), "test"));
    runVoid(CloudUpload::deleteFolder(CloudProvider::test, testCloudDir(), "test"));
    EXPECT_TRUE(QFileInfo(keep).isDir());
    QTemporaryDir outside;
    QFile(QDir(outside.path()).filePath("mine.txt")).open(QIODevice::WriteOnly);
    runVoid(CloudUpload::deleteFolder(CloudProvider::test, outside.path(), "test"));
    // The path begins inside the test folder but climbs two levels, out of the copy's folder and
    // then out of the test folder. Comparing only the beginning of the text would let it through,
    // so the path has to be resolved first.
    runVoid(CloudUpload::deleteFolder(
        CloudProvider::test, keep + "/../../" + QFileInfo(outside.path()).fileName(), "test"));
    EXPECT_TRUE(QFileInfo::exists(QDir(outside.path()).filePath("mine.txt")));
}
