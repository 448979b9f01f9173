// The cloud fakes answer as the services do, through the application's own
// HTTP client where it is used, and fail in the ways the cloud operations
// must handle. Calls that read answer headers go through a plain client.
#include "cloud/cloud_http.h"
#include "cloud_ops_support.h"
#include "fakes/fake_dropbox.h"
#include "fakes/fake_google_drive.h"
#include "model/cloud_error.h"
#include "service/cloud.h"
#include "support/wait_for.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>

using fakes::FakeCloudServer;
using Kind = FakeCloudServer::Failure::Kind;
using testsupport::waitFor;

namespace {

using cloudtest::Flags;
using cloudtest::run;

Flags cloudErrorOf(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const CloudError& e) {
        return { e.message(), e.gone, e.full };
    } catch (...) {
        return { QStringLiteral("not a CloudError") };
    }
    return { QStringLiteral("no error") };
}

Flags jsonFailure(QCoro::Task<QJsonObject> task)
{
    std::exception_ptr error;
    run(std::move(task), &error);
    return cloudErrorOf(error);
}

httplib::Client clientOf(const FakeCloudServer& fake)
{
    const QUrl base(fake.base());
    return httplib::Client(base.host().toStdString(), base.port());
}

std::string pathOf(const std::string& url)
{
    return QUrl(QString::fromStdString(url)).toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString();
}

} // namespace

TEST(CloudFakes, GoogleDriveFoldersUploadsAndDownloads)
{
    fakes::FakeGoogleDrive drive;
    const QString api = drive.base();
    const std::string bearer = drive.issueAccessToken();
    const QString token = QString::fromStdString(bearer);

    const QJsonObject folder = run(CloudHTTP::json(api + "/drive/v3/files?fields=id", "POST", token,
        QJsonObject { { "name", "Kestrove" }, { "mimeType", "application/vnd.google-apps.folder" } }));
    const QString folderID = folder.value("id").toString();
    ASSERT_FALSE(folderID.isEmpty());
    const QString trashedURL = api + "/drive/v3/files/" + folderID + "?fields=trashed";
    EXPECT_EQ(run(CloudHTTP::json(trashedURL, "GET", token)).value("trashed"), QJsonValue(false));
    drive.trash(folderID.toStdString());
    EXPECT_EQ(run(CloudHTTP::json(trashedURL, "GET", token)).value("trashed"), QJsonValue(true));

    // A resumable upload in two chunks: 308 with the range so far, then the id.
    auto client = clientOf(drive);
    const httplib::Headers auth { { "Authorization", "Bearer " + bearer } };
    const auto started = client.Post("/upload/drive/v3/files?uploadType=resumable&fields=id", auth,
        R"({"name":"part-0","parents":[")" + folderID.toStdString() + R"("]})", "application/json");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200);
    const std::string session = pathOf(started->get_header_value("Location"));
    ASSERT_FALSE(session.empty());
    const std::string bytes = std::string(1000, 'a') + std::string(500, 'b');
    const auto first = client.Put(
        session, { { "Content-Range", "bytes 0-999/1500" } }, bytes.substr(0, 1000), "application/octet-stream");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 308);
    EXPECT_EQ(first->get_header_value("Range"), "bytes=0-999");
    const auto last = client.Put(
        session, { { "Content-Range", "bytes 1000-1499/1500" } }, bytes.substr(1000), "application/octet-stream");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
    const QString fileID
        = QJsonDocument::fromJson(QByteArray::fromStdString(last->body)).object().value("id").toString();
    ASSERT_FALSE(fileID.isEmpty());

    // Public read, then a ranged download with the owner's token.
    run(CloudHTTP::json(api + "/drive/v3/files/" + fileID + "/permissions", "POST", token,
        QJsonObject { { "role", "reader" }, { "type", "anyone" } }));
    EXPECT_TRUE(drive.file(fileID.toStdString())->publicRead);
    httplib::Headers ranged = auth;
    ranged.insert({ "Range", "bytes=990-1009" });
    const auto piece = client.Get(("/drive/v3/files/" + fileID + "?alt=media").toStdString(), ranged);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->status, 206);
    EXPECT_EQ(piece->body, bytes.substr(990, 20));

    // Quota: texts, no limit for an unlimited account; a full account refuses.
    const QString quotaURL = api + "/drive/v3/about?fields=storageQuota";
    EXPECT_FALSE(run(CloudHTTP::json(quotaURL, "GET", token)).value("storageQuota").toObject().contains("limit"));
    drive.setLimit(1600);
    const QJsonObject quota = run(CloudHTTP::json(quotaURL, "GET", token)).value("storageQuota").toObject();
    EXPECT_EQ(quota.value("limit"), QJsonValue("1600"));
    EXPECT_EQ(quota.value("usage"), QJsonValue("1500"));
    const auto full
        = client.Post("/upload/drive/v3/files?uploadType=resumable", auth, std::string(), "application/json");
    ASSERT_TRUE(full);
    const auto session2 = pathOf(full->get_header_value("Location"));
    const auto refused = client.Put(
        session2, { { "Content-Range", "bytes 0-199/200" } }, std::string(200, 'c'), "application/octet-stream");
    ASSERT_TRUE(refused);
    EXPECT_EQ(cloudErrorOf([&] {
        std::exception_ptr e;
        try {
            CloudHTTP::readJson({ QByteArray::fromStdString(refused->body), refused->status });
        } catch (...) {
            e = std::current_exception();
        }
        return e;
    }()),
        (Flags { QStringLiteral("there isn’t enough free space in the account"), false, true }));

    // Deleting the folder takes its files; a second delete finds nothing.
    EXPECT_EQ(run(CloudHTTP::send(api + "/drive/v3/files/" + folderID, "DELETE", token)).status, 204);
    EXPECT_FALSE(drive.file(fileID.toStdString()));
    EXPECT_EQ(jsonFailure(CloudHTTP::json(api + "/drive/v3/files/" + folderID, "DELETE", token)).gone, true);

    // An expired token is refused.
    drive.expireAccessTokens();
    EXPECT_EQ(run(CloudHTTP::send(quotaURL, "GET", token)).status, 401);
}

TEST(CloudFakes, DropboxSessionsLinksSlotsAndDownloads)
{
    fakes::FakeDropbox box;
    const QString api = box.base();
    const std::string bearer = box.issueAccessToken();
    const QString token = QString::fromStdString(bearer);
    const auto arg = [](const QJsonObject& o) {
        return CloudHTTP::Headers { { "Dropbox-API-Arg", CloudHTTP::argHeader(o) },
            { "Content-Type", "application/octet-stream" } };
    };

    // An upload session in three calls; a wrong offset is refused.
    const QJsonObject started = run(CloudHTTP::json(api + "/2/files/upload_session/start", "POST", token, std::nullopt,
        QByteArray(100, 'a'), arg(QJsonObject { { "close", false } })));
    const QString session = started.value("session_id").toString();
    ASSERT_FALSE(session.isEmpty());
    const auto cursor = [&](qint64 offset) { return QJsonObject { { "session_id", session }, { "offset", offset } }; };
    const Flags wrong = jsonFailure(CloudHTTP::json(api + "/2/files/upload_session/append_v2", "POST", token,
        std::nullopt, QByteArray(10, 'b'), arg(QJsonObject { { "cursor", cursor(5) } })));
    EXPECT_TRUE(wrong.message.contains("incorrect_offset")) << wrong;
    run(CloudHTTP::json(api + "/2/files/upload_session/append_v2", "POST", token, std::nullopt, QByteArray(100, 'b'),
        arg(QJsonObject { { "cursor", cursor(100) } })));
    run(CloudHTTP::json(api + "/2/files/upload_session/finish", "POST", token, std::nullopt, QByteArray(50, 'c'),
        arg(QJsonObject { { "cursor", cursor(200) },
            { "commit", QJsonObject { { "path", "/ABC/part-0" }, { "mode", "overwrite" } } } })));
    const std::string whole = std::string(100, 'a') + std::string(100, 'b') + std::string(50, 'c');
    EXPECT_EQ(box.file("/abc/PART-0"), whole);

    // A shared link, the same link on the second ask, and its direct download.
    const QString linkURL = api + "/2/sharing/create_shared_link_with_settings";
    const QString url = run(CloudHTTP::json(linkURL, "POST", token, QJsonObject { { "path", "/ABC/part-0" } }))
                            .value("url")
                            .toString();
    ASSERT_FALSE(url.isEmpty());
    const CloudHTTP::Answer again
        = run(CloudHTTP::send(linkURL, "POST", token, QJsonObject { { "path", "/abc/part-0" } }));
    EXPECT_EQ(again.status, 409);
    const QJsonObject existing = QJsonDocument::fromJson(again.body)
                                     .object()
                                     .value("error")
                                     .toObject()
                                     .value("shared_link_already_exists")
                                     .toObject()
                                     .value("metadata")
                                     .toObject();
    EXPECT_EQ(existing.value("url").toString(), url);
    auto client = clientOf(box);
    const auto shared
        = client.Get(pathOf(QString(url).replace("?dl=0", "?dl=1").toStdString()), { { "Range", "bytes=95-104" } });
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->status, 206);
    EXPECT_EQ(shared->body, whole.substr(95, 10));

    // A temporary upload link takes one upload without a token.
    const QString link
        = run(CloudHTTP::json(api + "/2/files/get_temporary_upload_link", "POST", token,
                  QJsonObject { { "commit_info", QJsonObject { { "path", "/ABC/part-1" } } }, { "duration", 14400 } }))
              .value("link")
              .toString();
    ASSERT_FALSE(link.isEmpty());
    EXPECT_EQ(run(CloudHTTP::send(link, "POST", std::nullopt, std::nullopt, QByteArray("slot bytes"),
                      { { "Content-Type", "application/octet-stream" } }))
                  .status,
        200);
    EXPECT_EQ(box.file("/abc/part-1"), "slot bytes");
    EXPECT_EQ(run(CloudHTTP::send(link, "POST", std::nullopt, std::nullopt, QByteArray("again"),
                      { { "Content-Type", "application/octet-stream" } }))
                  .status,
        410);

    // Downloads with the owner's token: a range, and a missing path is gone.
    const auto got = client.Post("/2/files/download",
        { { "Authorization", "Bearer " + bearer },
            { "Dropbox-API-Arg", CloudHTTP::argHeader(QJsonObject { { "path", "/ABC/part-1" } }).toStdString() },
            { "Range", "bytes=5-9" } },
        "", "text/plain");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 206);
    EXPECT_EQ(got->body, "bytes");
    EXPECT_TRUE(jsonFailure(CloudHTTP::json(api + "/2/files/download", "POST", token, std::nullopt, QByteArray(),
                                arg(QJsonObject { { "path", "/ABC/none" } })))
                    .gone);

    // Room, and a full account.
    const QJsonObject usage = run(CloudHTTP::json(api + "/2/users/get_space_usage", "POST", token));
    EXPECT_EQ(usage.value("used").toInteger(), 260);
    EXPECT_TRUE(usage.value("allocation").toObject().contains("allocated"));
    box.setAllocated(300);
    EXPECT_EQ(jsonFailure(CloudHTTP::json(api + "/2/files/upload", "POST", token, std::nullopt, QByteArray(100, 'x'),
                  arg(QJsonObject { { "path", "/ABC/big" } }))),
        (Flags { QStringLiteral("there isn’t enough free space in the account"), false, true }));

    // Deleting the folder takes everything under it; again, it is not found.
    const QString del = api + "/2/files/delete_v2";
    run(CloudHTTP::json(del, "POST", token, QJsonObject { { "path", "/ABC" } }));
    EXPECT_TRUE(box.paths().empty());
    const CloudHTTP::Answer twice = run(CloudHTTP::send(del, "POST", token, QJsonObject { { "path", "/ABC" } }));
    EXPECT_EQ(twice.status, 409);
    EXPECT_TRUE(twice.body.contains("not_found"));
}

TEST(CloudFakes, FailuresOnRequest)
{
    fakes::FakeDropbox box;
    const QString token = QString::fromStdString(box.issueAccessToken());
    const QString url = box.base() + "/2/users/get_space_usage";

    box.failNext("/2/users/get_space_usage", { Kind::status, 410, "gone" });
    EXPECT_EQ(jsonFailure(CloudHTTP::json(url, "POST", token)),
        (Flags { QStringLiteral("Cloud error 410: gone"), false, false }));
    box.failNext("/2/users/", { Kind::status, 404, "no such thing" }, 2);
    EXPECT_TRUE(jsonFailure(CloudHTTP::json(url, "POST", token)).gone);
    EXPECT_TRUE(jsonFailure(CloudHTTP::json(url, "POST", token)).gone);
    EXPECT_TRUE(run(CloudHTTP::json(url, "POST", token)).contains("used"));

    // An answer cut off mid-body is no answer: a transport failure, never a
    // short body taken for the whole.
    box.failNext("/2/users/get_space_usage", { Kind::cut, 200, R"({"used":1,"alloc)" });
    std::exception_ptr error;
    run(CloudHTTP::send(url, "POST", token), &error);
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), Cloud::NetworkError);

    // A held request waits, unanswered, until released.
    box.hold("/2/users/get_space_usage");
    std::optional<QJsonObject> answer;
    [](QString url, QString token, std::optional<QJsonObject>* out) -> QCoro::Task<> {
        *out = co_await CloudHTTP::json(url, "POST", token);
    }(url, token, &answer);
    ASSERT_TRUE(waitFor([&] { return box.held() == 1; }));
    EXPECT_FALSE(answer);
    box.release();
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->contains("used"));
}
