#include "cloud/body_client.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "service/cloud.h"
#include "support/dead_port.h"
#include "support/wait_for.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A loopback server that hands each connection to the test's function on a
// thread of its own.
class RawServer {
public:
    using Serve = std::function<void(int fd)>;

    explicit RawServer(Serve serve)
        : serve_(std::move(serve))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t n = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                std::lock_guard lock(mutex_);
                ++accepted_;
                fds_.push_back(fd);
                threads_.emplace_back([this, fd] { serve_(fd); });
            }
        });
    }
    ~RawServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& t : threads_)
            t.join();
        for (int fd : fds_)
            ::close(fd);
    }

    quint16 port() const { return port_; }
    int accepted()
    {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    Serve serve_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    int accepted_ = 0;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

using Receive = std::function<ssize_t(char*, size_t)>;

struct Seen {
    std::string head;
    std::string body;
};

// One request as a client sends it: the head, then Content-Length bytes.
std::optional<Seen> readRequest(const Receive& receive, std::string& buffer)
{
    char chunk[65536];
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = receive(chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buffer.append(chunk, size_t(n));
    }
    Seen seen { buffer.substr(0, end + 4), {} };
    buffer.erase(0, end + 4);
    std::string lower = seen.head;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length: ");
    const size_t length = at == std::string::npos ? 0 : size_t(std::atoll(lower.c_str() + at + 18));
    while (buffer.size() < length) {
        const ssize_t n = receive(chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buffer.append(chunk, size_t(n));
    }
    seen.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return seen;
}

Receive plain(int fd)
{
    return [fd](char* data, size_t size) { return ::recv(fd, data, size, 0); };
}

void sendAll(int fd, const std::string& bytes)
{
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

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
    };
    const std::vector<Case> cases {
        { "chunked JSON",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nLocation: "
            "https://x/y\r\n\r\n8\r\n{\"id\":\"f\r\n2\r\n\"}\r\n0\r\n\r\n",
            200, "{\"id\":\"f\"}", 0 },
        { "until close", "HTTP/1.1 403 Forbidden\r\n\r\nstorageQuotaExceeded", 403, "storageQuotaExceeded", 0 },
        { "closed without an answer", "", 0, "", QNetworkReply::RemoteHostClosedError },
        { "cut off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", 0, "", QNetworkReply::ProtocolFailure },
        { "not HTTP", "220 smtp ready\r\n\r\n", 0, "", QNetworkReply::ProtocolFailure },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](int fd) {
            std::string buffer;
            if (readRequest(plain(fd), buffer))
                sendAll(fd, c.answer);
            ::shutdown(fd, SHUT_RDWR);
        });
        const Outcome out = exchange(
            requestTo(QStringLiteral("http://127.0.0.1:%1/x").arg(server.port())), "POST", bodyOf(1 << 20, 'q'), never);
        EXPECT_EQ(out.error, c.error);
        if (c.error == 0) {
            ASSERT_TRUE(out.reply);
            EXPECT_EQ(out.reply->status, c.status);
            EXPECT_EQ(out.reply->body, c.body);
        }
    }
    const Outcome refused = exchange(
        requestTo(QStringLiteral("http://127.0.0.1:%1/x").arg(testsupport::deadPort(true))), "PUT", "x", never);
    EXPECT_EQ(refused.error, QNetworkReply::ConnectionRefusedError);
}

TEST_F(BodyClientTest, GivesUpWhenNothingMovesOrWhenCancelled)
{
    platform::Clock::setManual(platform::Clock::now());
    std::atomic<int> requests { 0 };
    RawServer server([&](int fd) {
        std::string buffer;
        // Takes the request and never answers; ends when the client goes.
        if (readRequest(plain(fd), buffer))
            ++requests;
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) { }
    });
    const QNetworkRequest r = requestTo(QStringLiteral("http://127.0.0.1:%1/x").arg(server.port()), 60);
    {
        Outcome out;
        std::thread client([&] { out = exchange(r, "PUT", bodyOf(1 << 20, 't'), never); });
        ASSERT_TRUE(testsupport::waitFor([&] { return requests.load() == 1; }, 30000));
        platform::Clock::advance(61);
        client.join();
        EXPECT_EQ(out.error, QNetworkReply::TimeoutError);
    }
    {
        Outcome out;
        std::atomic<bool> cancelled { false };
        std::thread client([&] { out = exchange(r, "PUT", bodyOf(1 << 20, 'c'), cancelled); });
        ASSERT_TRUE(testsupport::waitFor([&] { return requests.load() == 2; }, 30000));
        cancelled = true;
        client.join();
        EXPECT_EQ(out.error, QNetworkReply::OperationCanceledError);
    }
}

TEST_F(BodyClientTest, OnlyHttpsOrAProvidersConfiguredBaseGoThisWay)
{
    QTemporaryDir home;
    qputenv("KESTROVE_HOME", QFile::encodeName(home.path()));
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
    qunsetenv("KESTROVE_HOME");
}

// A certificate for "localhost" signed by its own key: the authority a test
// trusts or not.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Identity()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : { std::pair { NID_subject_alt_name, "DNS:localhost" },
                 std::pair { NID_basic_constraints, "critical,CA:TRUE" } }) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
    }
    ~Identity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    bool writeTo(const QString& path) const
    {
        FILE* f = std::fopen(QFile::encodeName(path).constData(), "w");
        if (!f)
            return false;
        const bool ok = PEM_write_X509(f, cert) == 1;
        std::fclose(f);
        return ok;
    }
};

TEST_F(BodyClientTest, ChecksTheServersCertificateAndName)
{
    Identity identity;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    ASSERT_TRUE(context);
    ASSERT_EQ(SSL_CTX_use_certificate(context, identity.cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(context, identity.key), 1);
    std::mutex lock;
    std::vector<std::string> bodies;
    RawServer server([&](int fd) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string buffer;
            const Receive receive
                = [ssl](char* data, size_t size) -> ssize_t { return SSL_read(ssl, data, int(size)); };
            while (const auto request = readRequest(receive, buffer)) {
                {
                    std::lock_guard l(lock);
                    bodies.push_back(request->body);
                }
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"id\":\"f\"}";
                SSL_write(ssl, answer.data(), int(answer.size()));
            }
        }
        SSL_free(ssl);
    });
    const QByteArray body = bodyOf(3 << 20, 's');
    const QString byName = QStringLiteral("https://localhost:%1/upload").arg(server.port());
    const QString byAddress = QStringLiteral("https://127.0.0.1:%1/upload").arg(server.port());

    // Not trusted: no body leaves.
    EXPECT_EQ(exchange(requestTo(byName), "PUT", body, never).error, QNetworkReply::SslHandshakeFailedError);

    QTemporaryDir dir;
    const QString authority = dir.filePath(QStringLiteral("authority.pem"));
    ASSERT_TRUE(identity.writeTo(authority));
    const QByteArray oldFile = qgetenv("SSL_CERT_FILE");
    const bool hadFile = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", QFile::encodeName(authority));
    BodyClient::reloadTrust();

    const Outcome trusted = exchange(requestTo(byName), "PUT", body, never);
    ASSERT_TRUE(trusted.reply) << trusted.error;
    EXPECT_EQ(trusted.reply->status, 200);
    EXPECT_EQ(trusted.reply->body, "{\"id\":\"f\"}");
    // Trusted, but not issued for that name.
    EXPECT_EQ(exchange(requestTo(byAddress), "PUT", body, never).error, QNetworkReply::SslHandshakeFailedError);

    if (hadFile)
        qputenv("SSL_CERT_FILE", oldFile);
    else
        qunsetenv("SSL_CERT_FILE");
    BodyClient::reloadTrust();
    BodyClient::closeConnections();
    {
        std::lock_guard l(lock);
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(QByteArray::fromStdString(bodies[0]), body);
    }
    SSL_CTX_free(context);
}

} // namespace
