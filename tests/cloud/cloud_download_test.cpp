// Reading copies by range: the public Drive routes and their switch, public
// Dropbox links, the own-account road with the application's token, the test
// provider, and what a misbehaving server gets.
#include "cloud/cloud_download.h"
#include "cloud/cloud_upload.h"
#include "cloud_ops_support.h"

using namespace cloudtest;
using fakes::FakeCloudServer;
using Kind = FakeCloudServer::Failure::Kind;

namespace {

const std::string content = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i)
        s += char('a' + i % 26);
    return s;
}();

class Downloads : public CloudOpsTest {
protected:
    void SetUp() override
    {
        CloudOpsTest::SetUp();
        CloudDownload::resetGoogleRoute();
        platform::UserDefaults::setValue("kestrove.googleAPIKey", apiKey);
        google.setAPIKey(apiKey.toStdString());
        fileID = google.put({ "00000-0000.ksc", "application/octet-stream", {}, content, false, true });
        const QString owner = googleToken, box = dropboxToken;
        CloudDownload::setOwnToken([owner, box](CloudProvider p) -> QCoro::Task<QString> {
            co_return p == CloudProvider::google ? owner : box;
        });
    }
    void TearDown() override
    {
        CloudDownload::setOwnToken({});
        CloudDownload::resetGoogleRoute();
        CloudOpsTest::TearDown();
    }

    QByteArray fetchGoogle(qint64 offset, std::optional<qint64> length)
    {
        return run(CloudDownload::fetch(CloudProvider::google, QString::fromStdString(fileID), offset, length, false));
    }
    Flags googleFailure(qint64 offset, std::optional<qint64> length)
    {
        return failure(
            CloudDownload::fetch(CloudProvider::google, QString::fromStdString(fileID), offset, length, false));
    }
    // Paths the fake was asked for, in order, from request `from` on.
    std::vector<std::string> asked(const FakeCloudServer& fake, size_t from = 0)
    {
        std::vector<std::string> out;
        const auto all = fake.requests();
        for (size_t i = from; i < all.size(); ++i)
            out.push_back(all[i].path);
        return out;
    }

    const QString apiKey = QStringLiteral("AIzaTestKeyOfThirtyNineCharacters000000");
    std::string fileID;
};

QByteArray part(qint64 offset, qint64 length)
{
    return QByteArray::fromStdString(content.substr(size_t(offset), size_t(length)));
}

} // namespace

TEST_F(Downloads, GoogleRangesOnTheKeyRoute)
{
    EXPECT_EQ(fetchGoogle(100, 28), part(100, 28));
    EXPECT_EQ(fetchGoogle(0, std::nullopt), QByteArray::fromStdString(content));
    const auto log = google.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/drive/v3/files/" + fileID);
    EXPECT_EQ(log[0].query, "alt=media&key=" + apiKey.toStdString());
    EXPECT_EQ(log[0].range, "bytes=100-127");
    EXPECT_TRUE(log[0].authorization.empty());
    EXPECT_TRUE(log[1].range.empty());
    EXPECT_EQ(CloudDownload::googleRoute(), 0);
}

// Route 0 answering 403, route 1 working: later downloads start at 1, and go
// back to 0 the same way.
TEST_F(Downloads, GoogleRouteSwitch)
{
    google.setAPIKey("another key");
    EXPECT_EQ(fetchGoogle(10, 20), part(10, 20));
    EXPECT_EQ(asked(google), (std::vector<std::string> { "/drive/v3/files/" + fileID, "/download" }));
    EXPECT_EQ(CloudDownload::googleRoute(), 1);
    size_t seen = google.requests().size();
    EXPECT_EQ(fetchGoogle(30, 5), part(30, 5));
    EXPECT_EQ(asked(google, seen), std::vector<std::string> { "/download" });

    google.setAPIKey(apiKey.toStdString());
    google.failNext("/download", { Kind::status, 500, "busy" });
    seen = google.requests().size();
    EXPECT_EQ(fetchGoogle(0, 3), part(0, 3));
    EXPECT_EQ(asked(google, seen), (std::vector<std::string> { "/download", "/drive/v3/files/" + fileID }));
    EXPECT_EQ(CloudDownload::googleRoute(), 0);

    // Both failing: the second route's error, and no switch.
    google.failNext("/drive/v3/files/", { Kind::status, 403, "no" });
    google.failNext("/download", { Kind::status, 500, "busy" });
    EXPECT_EQ(googleFailure(0, 3), Flags { QStringLiteral("Google Drive answered 500") });
    EXPECT_EQ(CloudDownload::googleRoute(), 0);
}

TEST_F(Downloads, GoneStopsAtTheFirstRoute)
{
    for (int status : { 404, 410 }) {
        SCOPED_TRACE(status);
        const size_t seen = google.requests().size();
        google.failNext("/drive/v3/files/", { Kind::status, status, "{}" });
        EXPECT_EQ(googleFailure(0, 10), (Flags { QStringLiteral("Google Drive answered %1").arg(status), true }));
        EXPECT_EQ(asked(google, seen).size(), 1u);
    }
    // A file that is not there at all.
    EXPECT_EQ(failure(CloudDownload::fetch(CloudProvider::google, "missing", 0, 10, false)),
        (Flags { QStringLiteral("Google Drive answered 404"), true }));
    EXPECT_EQ(CloudDownload::googleRoute(), 0);
}

TEST_F(Downloads, AnswersThatAreNotTheAskedBytes)
{
    struct Case {
        const char* name;
        FakeCloudServer::Failure answer;
        qint64 offset;
        std::optional<qint64> length;
        Flags expected;
        QByteArray bytes;
    };
    const std::vector<Case> cases {
        { "206 one byte short", { Kind::status, 206, content.substr(100, 27), "application/octet-stream" }, 100, 28,
            { QStringLiteral("Short download (27 of 28)") }, {} },
        { "206 one byte long", { Kind::status, 206, content.substr(100, 29), "application/octet-stream" }, 100, 28,
            { QStringLiteral("Short download (29 of 28)") }, {} },
        { "200 with everything, windowed", { Kind::status, 200, content, "application/octet-stream" }, 100, 28,
            { "no error" }, part(100, 28) },
        { "200 ending before the window", { Kind::status, 200, content.substr(0, 110), "application/octet-stream" },
            100, 28, { QStringLiteral("Short download") }, {} },
        { "200 exactly the length", { Kind::status, 200, content.substr(0, 28), "application/octet-stream" }, 100, 28,
            { "no error" }, part(0, 28) },
        { "web page with a range", { Kind::status, 200, "<html>sign in</html>", "text/html; charset=utf-8" }, 0, 20,
            { QStringLiteral("Google Drive sent a web page instead of the file") }, {} },
        { "web page whole", { Kind::status, 200, "<html>sign in</html>", "text/html" }, 0, std::nullopt,
            { QStringLiteral("Google Drive sent a web page instead of the file") }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both routes answer the same way.
        google.failNext("/drive/v3/files/", c.answer);
        google.failNext("/download", c.answer);
        std::exception_ptr error;
        const QByteArray got = run(
            CloudDownload::fetch(CloudProvider::google, QString::fromStdString(fileID), c.offset, c.length, false),
            &error);
        EXPECT_EQ(errorOf(error), c.expected);
        EXPECT_EQ(got, c.bytes);
        CloudDownload::resetGoogleRoute();
        google.clearFailures();
    }
}

TEST_F(Downloads, RangeIsKeptAcrossRedirects)
{
    google.setAPIKey("");
    google.setDownloadRedirect(true);
    EXPECT_EQ(fetchGoogle(200, 50), part(200, 50));
    const auto log = google.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].path, "/download");
    EXPECT_EQ(log[2].path, "/usercontent/" + fileID);
    EXPECT_EQ(log[1].range, "bytes=200-249");
    EXPECT_EQ(log[2].range, "bytes=200-249");

    // A redirect away from the provider's hosts is not followed.
    const FakeCloudServer::Failure away { Kind::status, 302, "", "text/plain", "",
        { { "Location", "https://evil.example.com/x" } } };
    google.failNext("/download", away);
    google.failNext("/drive/v3/files/", away);
    EXPECT_EQ(googleFailure(0, 10), Flags { QStringLiteral("Not a Google Drive address") });
}

TEST_F(Downloads, DropboxPublicAndOwnRoads)
{
    dropbox.put("/ABC/00000-0000.ksc", content);
    const QString link = run(CloudUpload::dropboxShare("/ABC/00000-0000.ksc", dropboxToken));
    EXPECT_EQ(run(CloudDownload::fetch(CloudProvider::dropbox, link, 4000, 100, false)), part(4000, 100));
    EXPECT_EQ(run(CloudDownload::fetch(CloudProvider::dropbox, "/abc/00000-0000.ksc", 1, 2, true)), part(1, 2));
    EXPECT_EQ(run(CloudDownload::fetch(CloudProvider::dropbox, "/ABC/00000-0000.ksc", 77, std::nullopt, true)),
        QByteArray::fromStdString(content));
    const auto log = dropbox.requests();
    EXPECT_EQ(log.back().path, "/2/files/download");
    EXPECT_TRUE(log.back().range.empty());
    EXPECT_EQ(log.back().authorization, "Bearer " + dropboxToken.toStdString());

    // 409 is gone only on the own road.
    EXPECT_EQ(failure(CloudDownload::fetch(CloudProvider::dropbox, "/ABC/none.ksc", 0, 10, true)),
        (Flags { QStringLiteral("Dropbox answered 409"), true }));
    dropbox.failNext("/s/", { Kind::status, 409, "{}" });
    EXPECT_EQ(failure(CloudDownload::fetch(CloudProvider::dropbox, link, 0, 10, false)),
        (Flags { QStringLiteral("Dropbox answered 409"), false }));

    // A link record naming an address elsewhere is not fetched.
    for (const QString& foreign : { QStringLiteral("https://evil.example.com/s/x?dl=1"),
             QStringLiteral("http://dl.dropboxusercontent.com/s/x?dl=1"),
             QStringLiteral("https://www.googleapis.com/x") })
        EXPECT_EQ(failure(CloudDownload::fetch(CloudProvider::dropbox, foreign, 0, 10, false)),
            Flags { QStringLiteral("Not a Dropbox address") })
            << foreign.toStdString();
    EXPECT_EQ(failure(CloudDownload::fetch(CloudProvider::dropbox, "no address", 0, 10, false)),
        Flags { QStringLiteral("Bad cloud address") });
}

TEST_F(Downloads, GoogleOwnRoadUsesTheToken)
{
    EXPECT_EQ(run(CloudDownload::fetch(CloudProvider::google, QString::fromStdString(fileID), 5, 5, true)), part(5, 5));
    const auto log = google.requests();
    EXPECT_EQ(log.back().authorization, "Bearer " + googleToken.toStdString());
    EXPECT_EQ(log.back().query, "alt=media");
    EXPECT_EQ(failure(CloudDownload::fetch(CloudProvider::google, "gone", 0, 5, true)),
        (Flags { QStringLiteral("Google Drive answered 404"), true }));
    CloudDownload::setOwnToken({});
    EXPECT_EQ(failure(CloudDownload::fetch(CloudProvider::google, QString::fromStdString(fileID), 0, 5, true)),
        Flags { QStringLiteral("Not signed in to Google Drive") });
    CloudDownload::setOwnToken([](CloudProvider) -> QCoro::Task<QString> {
        throw CloudError(QStringLiteral("Google Drive isn’t connected (Settings ▸ Cloud)"));
        co_return QString();
    });
    EXPECT_EQ(failure(CloudDownload::fetch(CloudProvider::google, QString::fromStdString(fileID), 0, 5, true)),
        Flags { QStringLiteral("Google Drive isn’t connected (Settings ▸ Cloud)") });
}

TEST_F(Downloads, TestProviderReadsInsideItsFolderOnly)
{
    const QString folder = run(CloudUpload::makeFolder(CloudProvider::test, {}, QUuid::createUuid(), "test"));
    const QString path = QDir(folder).filePath("m.ksc");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content.data(), qint64(content.size()));
    f.close();
    EXPECT_EQ(run(CloudDownload::fetch(CloudProvider::test, path, 4990, 100, false)), part(4990, 10));
    EXPECT_EQ(run(CloudDownload::fetch(CloudProvider::test, path, 0, std::nullopt, true)),
        QByteArray::fromStdString(content));
    EXPECT_EQ(failure(CloudDownload::fetch(CloudProvider::test, path + ".none", 0, 1, false)),
        (Flags { QStringLiteral("Not in the cloud"), true }));
    QTemporaryDir outside;
    QFile mine(QDir(outside.path()).filePath("secret"));
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("secret");
    mine.close();
    EXPECT_EQ(failure(CloudDownload::fetch(CloudProvider::test, mine.fileName(), 0, 6, false)),
        (Flags { QStringLiteral("Not in the cloud"), true }));
}

TEST_F(Downloads, RangesFromRecordsAreCheckedFirst)
{
    struct Case {
        const char* name;
        qint64 offset;
        std::optional<qint64> length;
    };
    for (const Case& c : std::vector<Case> { { "negative offset", -1, 10 }, { "negative length", 0, -1 },
             { "length past a piece", 0, (qint64(64) << 20) + 29 },
             { "end past 64 bits", std::numeric_limits<qint64>::max() - 5, 10 } }) {
        SCOPED_TRACE(c.name);
        const size_t seen = google.requests().size();
        EXPECT_EQ(googleFailure(c.offset, c.length), Flags { QStringLiteral("Bad cloud range") });
        EXPECT_EQ(google.requests().size(), seen);
    }
    EXPECT_EQ(fetchGoogle(10, 0), QByteArray());
}
