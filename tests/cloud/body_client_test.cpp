#include "cloud/body_client.h"
#include "loopback_servers.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "service/cloud.h"
#include "support/dead_port.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace cloudtest;

namespace {

QNetworkRequest requestTo(const QString& url, int timeoutSeconds = 300)
{
    QNetworkRequest r { QUrl(url) };
    r.setTransferTimeout(timeoutSeconds * 1000);
    r.setRawHeader("Content-Range", "bytes 0-9/10");
    return r;
}

QByteArray bodyOf(qsizetype size, char seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char(seed + i * 7);
    return b;
}

// The reply of an exchange, or the code of the NetworkError it threw.
struct Outcome {
    std::optional<CloudHTTP::Reply> reply;
    int error = 0;
};

Outcome exchange(
    const QNetworkRequest& r, const QByteArray& method, const QByteArray& body, const std::atomic<bool>& cancelled)
{
    Outcome out;
    try {
        out.reply = BodyClient::exchange(r, method, body, cancelled);
    } catch (const Cloud::NetworkError& e) {
        out.error = e.code();
    }
    return out;
}

class BodyClientTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Kept connections would hold the servers' threads.
        BodyClient::closeConnections();
        platform::Clock::useSystem();
    }
    std::atomic<bool> never { false };
};

TEST_F(BodyClientTest, SendsBodiesWholeAndKeepsItsConnection)
{
    std::mutex lock;
    std::vector<Seen> seen;
    std::atomic<bool> closeAfterEach { false };
    RawServer server([&](int fd) {
        std::string buffer;
        while (const auto request = readRequest(plain(fd), buffer)) {
            {
                std::lock_guard l(lock);
                seen.push_back(*request);
            }
            sendAll(fd,
                "HTTP/1.1 308 Resume Incomplete\r\nRange: bytes=0-" + std::to_string(request->body.size() - 1)
                    + "\r\nContent-Length: 0\r\n\r\n");
            // A server that drops idle connections, without saying so.
            if (closeAfterEach) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
        }
    });
    const QString url = QStringLiteral("http://127.0.0.1:%1/upload?upload_id=a%20b").arg(server.port());
    const int before = BodyClient::connectionsOpened();
    std::vector<QByteArray> bodies;
    for (int i = 0; i < 3; ++i) {
        bodies.push_back(bodyOf((2 << 20) + i, char('a' + i)));
        const Outcome out = exchange(requestTo(url), "PUT", bodies.back(), never);
        ASSERT_TRUE(out.reply) << out.error;
        EXPECT_EQ(out.reply->status, 308);
        EXPECT_EQ(out.reply->range, "bytes=0-" + QByteArray::number(bodies.back().size() - 1));
    }
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(BodyClient::connectionsOpened() - before, 1);

    closeAfterEach = true;
    for (int i = 0; i < 3; ++i) {
        bodies.push_back(bodyOf(1 << 20, char('x' + i)));
        const Outcome out = exchange(requestTo(url), "PUT", bodies.back(), never);
        ASSERT_TRUE(out.reply) << out.error;
        EXPECT_EQ(out.reply->status, 308);
    }
    std::lock_guard l(lock);
    ASSERT_EQ(seen.size(), bodies.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(QByteArray::fromStdString(seen[i].body), bodies[i]);
        EXPECT_EQ(seen[i].head.rfind("PUT /upload?upload_id=a%20b HTTP/1.1\r\n", 0), 0u) << seen[i].head;
        EXPECT_NE(
            seen[i].head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
        EXPECT_NE(seen[i].head.find("\r\nContent-Range: bytes 0-9/10\r\n"), std::string::npos);
        // Only the request's own headers and the framing: no wait for
        // "100 Continue", no form type or "Accept" of the library's.
        EXPECT_EQ(headerNames(seen[i].head), (std::vector<std::string> { "host", "content-range", "content-length" }))
            << seen[i].head;
    }
}

TEST_F(BodyClientTest, AnswersComeBackWhateverTheirFramingAndBadOnesAreTransportFailures)
{
    struct Case {
        const char* name;
        std::string answer;
        int status;
        QByteArray body;
        int error;
        QByteArray location = {};
    };
    const std::vector<Case> cases {
        { "chunked JSON",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nLocation: "
            "https://x/y\r\n\r\n8\r\n{\"id\":\"f\r\n2\r\n\"}\r\n0\r\n\r\n",
            200, "{\"id\":\"f\"}", 0, "https://x/y" },
        { "until close", "HTTP/1.1 403 Forbidden\r\n\r\nstorageQuotaExceeded", 403, "storageQuotaExceeded", 0 },
        { "interim answer first",
            "HTTP/1.1 100 Continue\r\nLocation: https://not/this\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: "
            "2\r\n\r\nid",
            201, "id", 0 },
        // A redirect is an answer like any other: nothing follows it.
        { "redirect", "HTTP/1.1 302 Found\r\nlocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n", 302,
            "", 0, "http://127.0.0.1:1/elsewhere" },
        { "closed without an answer", "", 0, "", QNetworkReply::RemoteHostClosedError },
        { "cut off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 0, "", QNetworkReply::ProtocolFailure },
        { "not HTTP", "220 smtp ready\r\n\r\n", 0, "", QNetworkReply::ProtocolFailure },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> requests { 0 };
        RawServer server([&](int fd) {
            std::string buffer;
            if (readRequest(plain(fd), buffer)) {
                ++requests;
                sendAll(fd, c.answer);
            }
            ::shutdown(fd, SHUT_RDWR);
        });
        const Outcome out = exchange(
            requestTo(QStringLiteral("http://127.0.0.1:%1/x").arg(server.port())), "POST", bodyOf(1 << 20, 'q'), never);
        EXPECT_EQ(out.error, c.error);
        if (c.error == 0) {
            ASSERT_TRUE(out.reply);
            EXPECT_EQ(out.reply->status, c.status);
            EXPECT_EQ(out.reply->body, c.body);
            EXPECT_EQ(out.reply->location, c.location);
            EXPECT_FALSE(out.reply->overflow);
        }
        BodyClient::closeConnections();
        EXPECT_EQ(requests.load(), 1);
    }
    const Outcome refused = exchange(
        requestTo(QStringLiteral("http://127.0.0.1:%1/x").arg(testsupport::deadPort(true))), "PUT", "x", never);
    EXPECT_EQ(refused.error, QNetworkReply::ConnectionRefusedError);
}

TEST_F(BodyClientTest, AnswersPastTheCapAreCutThere)
{
    struct Case {
        const char* name;
        std::string head;
    };
    const std::vector<Case> cases {
        { "endless, until close", "HTTP/1.1 200 OK\r\n\r\n" },
        { "announced longer", "HTTP/1.1 500 Oops\r\nContent-Length: 4000000000\r\n\r\n" },
        { "endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](int fd) {
            std::string buffer;
            if (!readRequest(plain(fd), buffer))
                return;
            sendAll(fd, c.head);
            const bool chunked = c.head.find("chunked") != std::string::npos;
            const std::string piece(64 * 1024, 'z');
            const std::string chunk = chunked ? "10000\r\n" + piece + "\r\n" : piece;
            // Until the client hangs up.
            while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) { }
        });
        const Outcome out = exchange(
            requestTo(QStringLiteral("http://127.0.0.1:%1/x").arg(server.port())), "PUT", bodyOf(1 << 20, 'e'), never);
        ASSERT_TRUE(out.reply) << out.error;
        EXPECT_TRUE(out.reply->overflow);
        EXPECT_EQ(out.reply->body, QByteArray(BodyClient::answerCap, 'z'));
    }
}

TEST_F(BodyClientTest, HeadAnswersHaveNoBodyWhateverTheyAnnounce)
{
    AnsweringServer server([](const Seen&) { return "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n"; });
    const int before = BodyClient::connectionsOpened();
    const QString url = QStringLiteral("http://127.0.0.1:%1/file").arg(server.port());
    for (int i = 0; i < 2; ++i) {
        const Outcome out = exchange(requestTo(url), "HEAD", {}, never);
        ASSERT_TRUE(out.reply) << out.error;
        EXPECT_EQ(out.reply->status, 200);
        EXPECT_TRUE(out.reply->body.isEmpty());
    }
    // Nothing was left to read: the connection went on to the second request.
    EXPECT_EQ(BodyClient::connectionsOpened() - before, 1);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].head.rfind("HEAD /file HTTP/1.1\r\n", 0), 0u) << seen[0].head;
}

TEST_F(BodyClientTest, GivesUpWhenNothingMovesOrWhenCancelled)
{
    platform::Clock::setManual(platform::Clock::now());
    std::atomic<int> requests { 0 };
    std::atomic<int> connections { 0 };
    // Takes the request and never answers; ends when the client goes.
    RawServer silent([&](int fd) {
        std::string buffer;
        if (readRequest(plain(fd), buffer))
            ++requests;
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) { }
    });
    // Never says a word of TLS.
    RawServer mute([&](int fd) {
        ++connections;
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) { }
    });
    const QNetworkRequest r = requestTo(QStringLiteral("http://127.0.0.1:%1/x").arg(silent.port()), 60);
    struct Case {
        const char* name;
        QNetworkRequest request;
        std::function<bool()> stalled;
    };
    const std::vector<Case> cases {
        { "no answer", r, [&] { return requests.load() == 1; } },
        { "no handshake", requestTo(QStringLiteral("https://localhost:%1/x").arg(mute.port()), 60),
            [&] { return connections.load() == 1; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out;
        std::atomic<bool> over { false };
        std::thread client([&] {
            out = exchange(c.request, "PUT", bodyOf(1 << 20, 't'), never);
            over = true;
        });
        ASSERT_TRUE(testsupport::waitFor(c.stalled, 30000));
        // The client may note the last of its body going out only after the
        // server has it, and count the wait from there: the clock moves on
        // again until it gives up.
        while (!over) {
            platform::Clock::advance(61);
            testsupport::waitFor([&] { return over.load(); }, 200);
        }
        client.join();
        EXPECT_EQ(out.error, QNetworkReply::TimeoutError);
    }
    {
        Outcome out;
        std::atomic<bool> cancelled { false };
        std::thread client([&] { out = exchange(r, "PUT", bodyOf(1 << 20, 'c'), cancelled); });
        ASSERT_TRUE(testsupport::waitFor([&] { return requests.load() == 2; }, 30000));
        // The clock stands still: only the cancel can end it, and soon.
        const auto at = std::chrono::steady_clock::now();
        cancelled = true;
        client.join();
        EXPECT_EQ(out.error, QNetworkReply::OperationCanceledError);
        EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(2));
    }
}

TEST_F(BodyClientTest, OnlyHttpsOrAProvidersConfiguredBaseGoThisWay)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& config) { config.home = home.path(); });
    platform::UserDefaults::setValue("kestrove.googleAPIBase", QStringLiteral("http://127.0.0.1:4567"));
    platform::UserDefaults::setValue("kestrove.dropboxContentBase", QStringLiteral("http://localhost:4568"));
    struct Case {
        const char* url;
        QByteArray method;
        bool handled;
    };
    const std::vector<Case> cases {
        { "https://www.googleapis.com/upload/drive/v3/files?upload_id=x", "PUT", true },
        { "https://content.dropboxapi.com/2/files/upload_session/append_v2", "POST", true },
        { "https://anywhere.example/x", "PUT", true },
        { "http://127.0.0.1:4567/upload/drive/v3/files?upload_id=x", "PUT", true },
        { "http://localhost:4568/2/files/upload_session/start", "POST", true },
        { "http://127.0.0.1:4568/x", "PUT", false },
        { "http://www.googleapis.com/upload", "PUT", false },
        { "ftp://127.0.0.1:4567/x", "PUT", false },
        { "https://user:secret@www.googleapis.com/x", "PUT", false },
        { "https://www.googleapis.com/x", "P UT", false },
        { "https://www.googleapis.com/x", "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(BodyClient::handles(QNetworkRequest(QUrl(QString::fromUtf8(c.url))), c.method), c.handled);
    }
    QNetworkRequest split(QUrl(QStringLiteral("https://www.googleapis.com/x")));
    split.setRawHeader("X-Arg", "a\r\nInjected: yes");
    EXPECT_FALSE(BodyClient::handles(split, "PUT"));
}

TEST_F(BodyClientTest, ChecksTheServersCertificateAndName)
{
    Identity identity;
    AnsweringServer server(
        [](const Seen&) { return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"id\":\"f\"}"; }, &identity);
    const QByteArray body = bodyOf(3 << 20, 's');
    const QString byName = QStringLiteral("https://localhost:%1/upload").arg(server.port());
    const QString byAddress = QStringLiteral("https://127.0.0.1:%1/upload").arg(server.port());

    // Not trusted: no body leaves.
    EXPECT_EQ(exchange(requestTo(byName), "PUT", body, never).error, QNetworkReply::SslHandshakeFailedError);

    QTemporaryDir dir;
    const QString authority = dir.filePath(QStringLiteral("authority.pem"));
    ASSERT_TRUE(identity.writeTo(authority));
    {
        ScopedEnvironment trusting { { "SSL_CERT_FILE", QFile::encodeName(authority) } };
        BodyClient::reloadTrust();

        const Outcome trusted = exchange(requestTo(byName), "PUT", body, never);
        ASSERT_TRUE(trusted.reply) << trusted.error;
        EXPECT_EQ(trusted.reply->status, 200);
        EXPECT_EQ(trusted.reply->body, "{\"id\":\"f\"}");
        // Trusted, but not issued for that name.
        EXPECT_EQ(exchange(requestTo(byAddress), "PUT", body, never).error, QNetworkReply::SslHandshakeFailedError);
    }
    // Trust read again drops what was trusted before, connections included.
    BodyClient::reloadTrust();
    EXPECT_EQ(exchange(requestTo(byName), "PUT", body, never).error, QNetworkReply::SslHandshakeFailedError);

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(QByteArray::fromStdString(seen[0].body), body);
}

} // namespace
