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
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using fakes::FakeCloudServer;
using Kind = FakeCloudServer::Failure::Kind;
using testsupport::waitFor;

namespace {

using cloudtest::Flags;
using cloudtest::run;

// Turns a captured exception into a Flags value that tests can compare whole: the message, then
// gone, then full. A null pointer gives "no error" and a foreign exception gives "not a
// CloudError", so a wrong outcome shows up as a readable mismatch.
Flags cloudErrorOf(const std::exception_ptr& error)
{
    try {
        // Rethrowing a null exception_ptr is undefined, so null skips the rethrow and falls
        // through to the last return.
        if (error)
            std::rethrow_exception(error);
    } catch (const CloudError& e) {
        return { e.message(), e.gone(), e.full() };
    } catch (...) {
        return { QStringLiteral("not a CloudError") };
    }
    return { QStringLiteral("no error") };
}

// Runs a call that is expected to fail and reports how it failed. Passing &error makes run hand
// the exception back instead of leaving it to end the test. The JSON of a call that succeeds is
// dropped and the result reads "no error".
Flags jsonFailure(QCoro::Task<QJsonObject> task)
{
    std::exception_ptr error;
    run(std::move(task), &error);
    return cloudErrorOf(error);
}

// A plain client to the same host and port. It follows no application rules, so tests can read raw
// statuses and headers such as Location and Range.
httplib::Client clientOf(const FakeCloudServer& fake)
{
    const QUrl base(fake.base());
    return httplib::Client(base.host().toStdString(), base.port());
}

// Keeps the path and query of an absolute URL, because httplib takes a target relative to the
// client's host. A URL with path /up and query id=7 becomes /up?id=7. An empty URL stays empty, so
// a missing Location header is caught by the check that the session is not empty.
std::string pathOf(const std::string& url)
{
    return QUrl(QString::fromStdString(url)).toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString();
}

// Sends `request` to the fake on a connection of its own in writes of
// `piece` bytes, only its first `sent` bytes when that is less (then ends
// the sending side), and reads the answer until the fake closes.
std::string rawExchange(
    const FakeCloudServer& fake, const std::string& request, size_t piece, size_t sent = std::string::npos)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port comes out of the URL in host byte order; sockaddr_in needs network order.
    a.sin_port = htons(quint16(QUrl(fake.base()).port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // An empty answer matches no status line, so callers that expect one fail at their own
        // check.
        return {};
    }
    // The default of npos is larger than any request, so the minimum is then the whole request.
    const size_t end = std::min(sent, request.size());
    for (size_t at = 0; at < end;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test process. send may take fewer bytes than offered, so the
        // position advances by n and not by piece.
        const ssize_t n = ::send(fd, request.data() + at, std::min(piece, end - at), MSG_NOSIGNAL);
        // A failed send stops the writing only. The fake may have answered already, so the answer
        // is still read below.
        if (n <= 0)
            break;
        at += size_t(n);
    }
    // Closes just the sending half: the fake sees the end of the stream early, while its answer
    // can still come back. A complete request needs no such mark, because its Content-Length says
    // where it ends.
    if (end < request.size())
        ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    // recv returns 0 once the fake closes its side, so this loop lasts as long as the fake keeps
    // the connection open.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, size_t(n));
    ::close(fd);
    return answer;
}

// Builds an upload chunk by hand for rawExchange. Content-Length follows the body, but the range
// is taken as given, so the caller must make the two agree. No token is included: the session path
// alone identifies the upload.
std::string chunkRequest(const std::string& session, const std::string& range, const std::string& body)
{
    return "PUT " + session + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Range: " + range
        + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
        + body;
}

} // namespace

// One account goes through its whole life here, and later steps rest on earlier ones: the folder
// becomes the parent of the upload, the 1500 uploaded bytes become the usage in the quota, and
// deleting the folder must remove the file.
TEST(CloudFakes, GoogleDriveFoldersUploadsAndDownloads)
{
    fakes::FakeGoogleDrive drive;
    const QString api = drive.base();
    // The same token is kept in two string types, one for httplib's headers and one for CloudHTTP.
    const std::string bearer = drive.issueAccessToken();
    const QString token = QString::fromStdString(bearer);

    const QJsonObject folder = run(CloudHTTP::json(api + "/drive/v3/files?fields=id", "POST", token,
        QJsonObject { { "name", "Kestrove" }, { "mimeType", "application/vnd.google-apps.folder" } }));
    const QString folderID = folder.value("id").toString();
    ASSERT_FALSE(folderID.isEmpty());
    const QString trashedURL = api + "/drive/v3/files/" + folderID + "?fields=trashed";
    EXPECT_EQ(run(CloudHTTP::json(trashedURL, "GET", token)).value("trashed"), QJsonValue(false));
    // A trashed folder still answers when asked; only its flag changes. That differs from a
    // deleted one, which is no longer found.
    drive.trash(folderID.toStdString());
    EXPECT_EQ(run(CloudHTTP::json(trashedURL, "GET", token)).value("trashed"), QJsonValue(true));

    // A resumable upload in two chunks: 308 with the range so far, then the id.
    auto client = clientOf(drive);
    const httplib::Headers auth { { "Authorization", "Bearer " + bearer } };
    // The session URL comes back in the Location header and not in the body, which is why this
    // step uses the plain client.
    const auto started = client.Post("/upload/drive/v3/files?uploadType=resumable&fields=id", auth,
        R"({"name":"part-0","parents":[")" + folderID.toStdString() + R"("]})", "application/json");
    // An httplib result is false when no answer arrived at all, so it must be checked before it is
    // dereferenced.
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200);
    const std::string session = pathOf(started->get_header_value("Location"));
    ASSERT_FALSE(session.empty());
    // The letter changes exactly where the first chunk ends, so a read across byte 1000 shows
    // whether the chunks were joined in order.
    const std::string bytes = std::string(1000, 'a') + std::string(500, 'b');
    // Both ends of a Content-Range count: 0-999/1500 is 1000 bytes out of 1500. As 500 are still
    // to come, the answer is 308 and not 200.
    const auto first = client.Put(
        session, { { "Content-Range", "bytes 0-999/1500" } }, bytes.substr(0, 1000), "application/octet-stream");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 308);
    EXPECT_EQ(first->get_header_value("Range"), "bytes=0-999");
    // This range ends at 1499, one less than the total, which completes the file.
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
    // Bytes 990 to 1009 are 20 bytes, ten of each letter, taken from both sides of the chunk
    // boundary.
    ranged.insert({ "Range", "bytes=990-1009" });
    const auto piece = client.Get(("/drive/v3/files/" + fileID + "?alt=media").toStdString(), ranged);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->status, 206);
    EXPECT_EQ(piece->body, bytes.substr(990, 20));

    // Quota: texts, no limit for an unlimited account; a full account refuses.
    const QString quotaURL = api + "/drive/v3/about?fields=storageQuota";
    // An account without a limit leaves the field out; it does not send zero or an empty text.
    EXPECT_FALSE(run(CloudHTTP::json(quotaURL, "GET", token)).value("storageQuota").toObject().contains("limit"));
    // 1600 less the 1500 already stored leaves 100 bytes, too few for the 200-byte chunk below.
    drive.setLimit(1600);
    const QJsonObject quota = run(CloudHTTP::json(quotaURL, "GET", token)).value("storageQuota").toObject();
    // Comparing with a text value also checks the type: a JSON number 1600 would not be equal.
    EXPECT_EQ(quota.value("limit"), QJsonValue("1600"));
    EXPECT_EQ(quota.value("usage"), QJsonValue("1500"));
    // No size is declared when the session is opened, so the refusal is expected at the chunk.
    const auto full
        = client.Post("/upload/drive/v3/files?uploadType=resumable", auth, std::string(), "application/json");
    ASSERT_TRUE(full);
    const auto session2 = pathOf(full->get_header_value("Location"));
    const auto refused = client.Put(
        session2, { { "Content-Range", "bytes 0-199/200" } }, std::string(200, 'c'), "application/octet-stream");
    ASSERT_TRUE(refused);
    // The chunk went through the plain client, so its answer is passed to the application's own
    // reader to see how that classifies it. If readJson throws nothing, e stays null and the
    // comparison fails with "no error".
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
    // send hands back the status whatever it is, while json turns a refusal into a CloudError;
    // only json can show the gone flag.
    EXPECT_EQ(jsonFailure(CloudHTTP::json(api + "/drive/v3/files/" + folderID, "DELETE", token)).gone, true);

    // An expired token is refused.
    drive.expireAccessTokens();
    // This comes last because every earlier step needs a working token.
    EXPECT_EQ(run(CloudHTTP::send(quotaURL, "GET", token)).status, 401);
}

// As in the Drive test, the steps share one account. The session leaves 250 bytes in part-0 and
// the upload link 10 in part-1, and the usage check counts on both.
TEST(CloudFakes, DropboxSessionsLinksSlotsAndDownloads)
{
    fakes::FakeDropbox box;
    const QString api = box.base();
    const std::string bearer = box.issueAccessToken();
    const QString token = QString::fromStdString(bearer);
    // These calls carry file content in the body, so their JSON arguments travel in a header. That
    // is why callers pass std::nullopt for the JSON and give the raw bytes separately.
    const auto arg = [](const QJsonObject& o) {
        return CloudHTTP::Headers { { "Dropbox-API-Arg", CloudHTTP::argHeader(o) },
            { "Content-Type", "application/octet-stream" } };
    };

    // An upload session in three calls; a wrong offset is refused.
    const QJsonObject started = run(CloudHTTP::json(api + "/2/files/upload_session/start", "POST", token, std::nullopt,
        QByteArray(100, 'a'), arg(QJsonObject { { "close", false } })));
    const QString session = started.value("session_id").toString();
    ASSERT_FALSE(session.isEmpty());
    // The offset is the number of bytes the session already holds: 100 after the start call, then
    // 200 after the append.
    const auto cursor = [&](qint64 offset) { return QJsonObject { { "session_id", session }, { "offset", offset } }; };
    // The session holds 100 bytes and the cursor claims 5. The refused bytes must not be kept, or
    // the next append at offset 100 would be wrong too.
    const Flags wrong = jsonFailure(CloudHTTP::json(api + "/2/files/upload_session/append_v2", "POST", token,
        std::nullopt, QByteArray(10, 'b'), arg(QJsonObject { { "cursor", cursor(5) } })));
    EXPECT_TRUE(wrong.message.contains("incorrect_offset")) << wrong;
    run(CloudHTTP::json(api + "/2/files/upload_session/append_v2", "POST", token, std::nullopt, QByteArray(100, 'b'),
        arg(QJsonObject { { "cursor", cursor(100) } })));
    // The finishing call brings content of its own: 50 bytes at offset 200 make 250. The path is
    // first named here, in the commit.
    run(CloudHTTP::json(api + "/2/files/upload_session/finish", "POST", token, std::nullopt, QByteArray(50, 'c'),
        arg(QJsonObject { { "cursor", cursor(200) },
            { "commit", QJsonObject { { "path", "/ABC/part-0" }, { "mode", "overwrite" } } } })));
    const std::string whole = std::string(100, 'a') + std::string(100, 'b') + std::string(50, 'c');
    // Written as /ABC/part-0 and read in another case: paths are matched without regard to case.
    EXPECT_EQ(box.file("/abc/PART-0"), whole);

    // A shared link, the same link on the second ask, and its direct download.
    const QString linkURL = api + "/2/sharing/create_shared_link_with_settings";
    const QString url = run(CloudHTTP::json(linkURL, "POST", token, QJsonObject { { "path", "/ABC/part-0" } }))
                            .value("url")
                            .toString();
    ASSERT_FALSE(url.isEmpty());
    // The second ask is answered with 409, so send is used to get at the body, which json would
    // replace with an exception.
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
    // A missing level in the chain above yields an empty object and finally an empty text, which
    // cannot equal the URL checked earlier.
    EXPECT_EQ(existing.value("url").toString(), url);
    auto client = clientOf(box);
    // Changing dl=0 to dl=1 asks for the content itself. No token is sent. Bytes 95 to 104 are
    // five 'a' and five 'b', across the first two session calls.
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
    // Both the token and the JSON are std::nullopt: the link itself carries the permission and the
    // target path.
    EXPECT_EQ(run(CloudHTTP::send(link, "POST", std::nullopt, std::nullopt, QByteArray("slot bytes"),
                      { { "Content-Type", "application/octet-stream" } }))
                  .status,
        200);
    EXPECT_EQ(box.file("/abc/part-1"), "slot bytes");
    // The link is used up, so a second upload gets 410. The range read below still finds the first
    // content.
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
    // Offsets 5 to 9 of "slot bytes" are the word "bytes".
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 206);
    EXPECT_EQ(got->body, "bytes");
    EXPECT_TRUE(jsonFailure(CloudHTTP::json(api + "/2/files/download", "POST", token, std::nullopt, QByteArray(),
                                arg(QJsonObject { { "path", "/ABC/none" } })))
                    .gone);

    // Room, and a full account.
    const QJsonObject usage = run(CloudHTTP::json(api + "/2/users/get_space_usage", "POST", token));
    // 250 bytes from the session and 10 from the link. The figures here are JSON numbers, where
    // Drive sends texts.
    EXPECT_EQ(usage.value("used").toInteger(), 260);
    EXPECT_TRUE(usage.value("allocation").toObject().contains("allocated"));
    // 300 less 260 leaves 40 bytes, so the 100-byte upload must be refused as full.
    box.setAllocated(300);
    EXPECT_EQ(jsonFailure(CloudHTTP::json(api + "/2/files/upload", "POST", token, std::nullopt, QByteArray(100, 'x'),
                  arg(QJsonObject { { "path", "/ABC/big" } }))),
        (Flags { QStringLiteral("there isn’t enough free space in the account"), false, true }));

    // Deleting the folder takes everything under it; again, it is not found.
    const QString del = api + "/2/files/delete_v2";
    run(CloudHTTP::json(del, "POST", token, QJsonObject { { "path", "/ABC" } }));
    EXPECT_TRUE(box.paths().empty());
    const CloudHTTP::Answer twice = run(CloudHTTP::send(del, "POST", token, QJsonObject { { "path", "/ABC" } }));
    // A path that does not exist is a 409 here, told apart from other conflicts by the text in its
    // body.
    EXPECT_EQ(twice.status, 409);
    EXPECT_TRUE(twice.body.contains("not_found"));
}

// Failures are scripted per path and used up by matching requests, so each part must leave none
// behind for the next.
TEST(CloudFakes, FailuresOnRequest)
{
    fakes::FakeDropbox box;
    const QString token = QString::fromStdString(box.issueAccessToken());
    const QString url = box.base() + "/2/users/get_space_usage";

    // The word "gone" in the body and the status 410 do not set the gone flag; the message just
    // reports both.
    box.failNext("/2/users/get_space_usage", { Kind::status, 410, "gone" });
    EXPECT_EQ(jsonFailure(CloudHTTP::json(url, "POST", token)),
        (Flags { QStringLiteral("Cloud error 410: gone"), false, false }));
    // The path matches as a prefix, and the 2 makes the failure serve two requests. The third call
    // then gets the real answer.
    box.failNext("/2/users/", { Kind::status, 404, "no such thing" }, 2);
    EXPECT_TRUE(jsonFailure(CloudHTTP::json(url, "POST", token)).gone);
    EXPECT_TRUE(jsonFailure(CloudHTTP::json(url, "POST", token)).gone);
    EXPECT_TRUE(run(CloudHTTP::json(url, "POST", token)).contains("used"));

    // An answer cut off mid-body is no answer: a transport failure, never a
    // short body taken for the whole.
    // Qt may send the request again on a fresh connection by itself: every
    // attempt is cut.
    box.failNext("/2/users/get_space_usage", { Kind::cut, 200, R"({"used":1,"alloc)" }, 5);
    std::exception_ptr error;
    run(CloudHTTP::send(url, "POST", token), &error);
    // Fewer than five attempts may have been made. A cut left in the queue would spoil the held
    // request below.
    box.clearFailures();
    ASSERT_TRUE(error);
    // The error is a NetworkError and not a CloudError, because no complete answer was received.
    EXPECT_THROW(std::rethrow_exception(error), Cloud::NetworkError);

    // A held request waits, unanswered, until released.
    box.hold("/2/users/get_space_usage");
    std::optional<QJsonObject> answer;
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame. Captures would belong to the temporary lambda object, which is gone once
    // this statement ends while the call is still waiting.
    [](QString url, QString token, std::optional<QJsonObject>* out) -> QCoro::Task<> {
        *out = co_await CloudHTTP::json(url, "POST", token);
    }(url, token, &answer);
    // Waiting for the request to reach the fake gives the next check its meaning: the answer is
    // missing because it is held, not because nothing was sent yet.
    ASSERT_TRUE(waitFor([&] { return box.held() == 1; }));
    EXPECT_FALSE(answer);
    box.release();
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->contains("used"));
}

// Large chunks are read by the fake itself: whatever pieces they arrive in,
// the object holds exactly the bytes sent, and a chunk whose sender stops
// midway commits nothing (its status query still answers what came before).
TEST(CloudFakes, GoogleDriveChunksArriveWholeOrNotAtAll)
{
    // This drive serves the interrupted upload further down; the loop makes a fresh fake for each
    // piece size.
    fakes::FakeGoogleDrive drive;
    const std::string bearer = drive.issueAccessToken();
    auto client = clientOf(drive);
    const httplib::Headers auth { { "Authorization", "Bearer " + bearer } };
    const auto started = client.Post(
        "/upload/drive/v3/files?uploadType=resumable&fields=id", auth, R"({"name":"big"})", "application/json");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200);
    const std::string session = pathOf(started->get_header_value("Location"));

    // 2097153 and 1048583 bytes, 3145736 together: both just past a round size, so neither ends on
    // a convenient buffer boundary.
    constexpr size_t first = (2 << 20) + 1, second = (1 << 20) + 7;
    const std::string total = std::to_string(first + second);
    std::string bytes(first + second, '\0');
    // i * 131 alone repeats every 256 bytes, so a block moved by 4096 would look right. Adding i /
    // 4093 shifts the pattern: byte 0 is 0, but byte 4096 is 1.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + i / 4093) & 0xff);

    // The last size, 4194304, is larger than the whole request, so everything is offered in a
    // single send.
    for (const size_t piece : { size_t(1), size_t(7777), size_t(1 << 22) }) {
        SCOPED_TRACE(piece);
        fakes::FakeGoogleDrive one;
        const std::string token = one.issueAccessToken();
        auto c = clientOf(one);
        const auto opened = c.Post("/upload/drive/v3/files?uploadType=resumable",
            { { "Authorization", "Bearer " + token } }, std::string(), "application/json");
        ASSERT_TRUE(opened);
        const std::string s = pathOf(opened->get_header_value("Location"));
        // Byte by byte only for a short chunk.
        const std::string body = piece == 1 ? bytes.substr(0, 5000) : bytes;
        // The range covers the entire object, for example 0-4999/5000 for the short body, so one
        // chunk both starts and completes the upload.
        const std::string answer = rawExchange(one,
            chunkRequest(s, "bytes 0-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()), body),
            piece);
        // rfind with position 0 looks only at the start of the text, which makes it a prefix test.
        ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
        const auto at = answer.find("\"id\":\"");
        ASSERT_NE(at, std::string::npos);
        // The searched text is 6 characters long, so the id starts at at + 6 and runs to the next
        // quote.
        const std::string id = answer.substr(at + 6, answer.find('"', at + 6) - at - 6);
        ASSERT_TRUE(one.file(id));
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
        // data.
        EXPECT_TRUE(one.file(id)->bytes == body);
    }

    // What the fake must report after the first chunk, bytes=0-2097152, and must still report
    // after the interrupted one.
    const std::string held = "bytes=0-" + std::to_string(first - 1);
    const std::string firstAnswer = rawExchange(drive,
        chunkRequest(session, "bytes 0-" + std::to_string(first - 1) + "/" + total, bytes.substr(0, first)), 65536);
    ASSERT_EQ(firstAnswer.rfind("HTTP/1.1 308", 0), 0u) << firstAnswer.substr(0, 200);
    // The line end is part of the search, so a longer number that merely begins the same way does
    // not match.
    EXPECT_NE(firstAnswer.find("Range: " + held + "\r\n"), std::string::npos);

    // Cut after the head and part of the body: the fake answers once the
    // connection ends, holding nothing more.
    const std::string whole = chunkRequest(session,
        "bytes " + std::to_string(first) + "-" + std::to_string(first + second - 1) + "/" + total, bytes.substr(first));
    // Taking the body length off the request leaves its head; 100000 more lets through that many
    // of the 1048583 body bytes.
    const std::string cutAnswer = rawExchange(drive, whole, 65536, whole.size() - second + 100000);
    // A 308 would mean that the partial chunk was accepted. Any other answer will do, even an
    // empty one.
    EXPECT_EQ(cutAnswer.rfind("HTTP/1.1 308", 0), std::string::npos) << cutAnswer.substr(0, 200);
    // A star in place of the range sends no content and asks how much the session holds.
    const auto status
        = client.Put(session, { { "Content-Range", "bytes */" + total } }, std::string(), "application/octet-stream");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 308);
    EXPECT_EQ(status->get_header_value("Range"), held);

    // The same request, now sent whole. That it completes the file shows the broken attempt left
    // the session usable at its old position.
    const std::string lastAnswer = rawExchange(drive, whole, 1 << 20);
    ASSERT_EQ(lastAnswer.rfind("HTTP/1.1 200", 0), 0u) << lastAnswer.substr(0, 200);
    const auto at = lastAnswer.find("\"id\":\"");
    ASSERT_NE(at, std::string::npos);
    const std::string id = lastAnswer.substr(at + 6, lastAnswer.find('"', at + 6) - at - 6);
    ASSERT_TRUE(drive.file(id));
    EXPECT_TRUE(drive.file(id)->bytes == bytes);
}
