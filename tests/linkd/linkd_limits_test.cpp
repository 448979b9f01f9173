// kestrove-linkd under clients that try to take more than their share:
// streams without a token, heads dripped a line at a time, readers that never
// read, forged Host headers, a second server on the same port or data file,
// addresses that would share an inbox.
#include "support/linkd_process.h"
#include "support/sanitizers.h"
#include "support/wait_for.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::LinkdProcess;
using testsupport::waitFor;

namespace {

// A plain TCP client for what QNetworkAccessManager will not do: hold a head
// open, send any Host header, never read.
class RawClient {
public:
    // `receiveBuffer` > 0 shrinks the socket's receive buffer, so a client
    // that does not read stops taking data soon.
    explicit RawClient(int port, const char* address = "127.0.0.1", int receiveBuffer = 0)
    {
        sockaddr_storage addr {};
        socklen_t len = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(quint16(port));
            len = sizeof *v4;
        } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(quint16(port));
            len = sizeof *v6;
        } else {
            return;
        }
        fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    // False once the server has closed the connection.
    bool send(const QByteArray& bytes)
    {
        return fd_ >= 0 && ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

    // Reads until `until` has arrived, the server closes, or timeoutMs pass.
    QByteArray readUntil(const QByteArray& until, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (fd_ >= 0 && !received_.contains(until) && !closed_) {
            const int left = timeoutMs - int(timer.elapsed());
            if (left <= 0 || !readSome(left))
                break;
        }
        return received_;
    }

    // The status of the answer, once its first line is in; 0 when none came.
    int status(int timeoutMs = 20000)
    {
        const QByteArray head = readUntil("\r\n", timeoutMs);
        if (!head.startsWith("HTTP/1.1 ") || head.size() < 12)
            return 0;
        return head.mid(9, 3).toInt();
    }

    // True when the server closes the connection within timeoutMs; whatever
    // it still sends is read and dropped.
    bool closedWithin(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (fd_ >= 0 && !closed_) {
            const int left = timeoutMs - int(timer.elapsed());
            if (left <= 0 || !readSome(left))
                break;
            received_.clear();
        }
        return closed_;
    }

private:
    // False on a time-out.
    bool readSome(int timeoutMs)
    {
        pollfd p { fd_, POLLIN, 0 };
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            closed_ = true;
        else
            received_.append(chunk, n);
        return true;
    }

    int fd_ = -1;
    QByteArray received_;
    bool closed_ = false;
};

QByteArray streamHead(const QString& target)
{
    return "GET " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
}

QString auth(const LinkdProcess::User& u)
{
    return QStringLiteral("?auth=") + u.idToken;
}

// A stream opened the way the application opens one; the first event's name.
class AppStream {
public:
    AppStream(const LinkdProcess& linkd, const QString& target)
    {
        QNetworkRequest req(QUrl(linkd.baseUrl() + target));
        req.setRawHeader("Accept", "text/event-stream");
        reply_ = manager_.get(req);
        QObject::connect(reply_, &QNetworkReply::readyRead, [this] { received += reply_->readAll(); });
    }
    ~AppStream()
    {
        reply_->abort();
        delete reply_;
    }
    int status() const { return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }
    bool finished() const { return reply_->isFinished(); }

    QByteArray received;

private:
    QNetworkAccessManager manager_;
    QNetworkReply* reply_;
};

bool ipv6LoopbackWorks()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 addr {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM); -1 when unreadable.
qint64 statusKiB(qint64 pid, const QByteArray& field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    return -1;
}

} // namespace

TEST(LinkdLimits, AnonymousStreamsCannotTakeASignedInUsersStream)
{
    LinkdProcess linkd; // 64 workers: 56 stream slots, 14 of them for streams without a token
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    const auto ann = linkd.signUp(QStringLiteral("ann@example.test"));
    ASSERT_TRUE(ann);

    // As many streams without a token as there were stream slots at all.
    std::vector<std::unique_ptr<RawClient>> anonymous;
    int open = 0, refused = 0;
    for (int i = 0; i < 56; ++i) {
        anonymous.push_back(std::make_unique<RawClient>(linkd.port()));
        ASSERT_TRUE(anonymous.back()->send(streamHead(QStringLiteral("/links/L%1.json").arg(i))));
        const int status = anonymous.back()->status();
        open += status == 200 ? 1 : 0;
        refused += status == 503 ? 1 : 0;
    }
    std::printf("[figure] anonymous streams from one address: %d open, %d refused\n", open, refused);
    EXPECT_EQ(open, 4) << "the cap per address";
    EXPECT_EQ(refused, 52);

    // The signed-in user's own stream and plain requests are still answered.
    AppStream own(linkd, "/callbacks/" + ann->uid + ".json" + auth(*ann));
    ASSERT_TRUE(waitFor([&] { return own.received.contains("event: put"); }, 20000)) << own.status();
    EXPECT_EQ(own.status(), 200);
    EXPECT_EQ(linkd.send("GET", "/links/L0.json").status, 200);
}

TEST(LinkdLimits, AnonymousStreamsShareAPoolApartFromSignedInOnes)
{
    if (!ipv6LoopbackWorks())
        GTEST_SKIP() << "no IPv6 loopback here; the pool needs two client addresses";
    // 32 workers: 24 stream slots, 6 of them for streams without a token.
    LinkdProcess linkd(
        { QStringLiteral("--bind"), QStringLiteral("::"), QStringLiteral("--threads"), QStringLiteral("32") });
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    const auto ann = linkd.signUp(QStringLiteral("ann@example.test"));
    ASSERT_TRUE(ann);

    std::vector<std::unique_ptr<RawClient>> held;
    auto open = [&](const char* address, const QString& target) {
        held.push_back(std::make_unique<RawClient>(linkd.port(), address));
        EXPECT_TRUE(held.back()->send(streamHead(target)));
        return held.back()->status();
    };
    struct Case {
        const char* name;
        const char* address;
        bool signedIn;
        int count;
        int expectedOpen;
    };
    const Case cases[] = {
        { "IPv4 loopback, up to its cap", "127.0.0.1", false, 6, 4 },
        { "IPv6 loopback, until the pool is full", "::1", false, 4, 2 },
        { "signed in, every slot not kept for anonymous streams", "::1", true, 20, 18 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int opened = 0;
        for (int i = 0; i < c.count; ++i) {
            const QString target = c.signedIn ? "/callbacks/" + ann->uid + ".json" + auth(*ann)
                                              : QStringLiteral("/links/L%1.json").arg(i);
            const int status = open(c.address, target);
            EXPECT_TRUE(status == 200 || status == 503) << status;
            opened += status == 200 ? 1 : 0;
        }
        EXPECT_EQ(opened, c.expectedOpen);
    }
    EXPECT_EQ(linkd.send("GET", "/links/L0.json").status, 200) << "plain requests keep workers of their own";
}

TEST(LinkdLimits, DrippedHeadsNeitherStarvePlainRequestsNorStayOpen)
{
    LinkdProcess linkd({ QStringLiteral("--request-timeout"), QStringLiteral("3") });
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();

    // More connections than workers, each keeping its head unfinished by
    // sending one more header line every second, well within any per-read
    // time-out.
    std::vector<std::unique_ptr<RawClient>> drips;
    for (int i = 0; i < 70; ++i) {
        drips.push_back(std::make_unique<RawClient>(linkd.port()));
        ASSERT_TRUE(drips.back()->connected());
        drips.back()->send("GET /links/A.json HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    qint64 slowestAnswerMs = 0;
    int dripping = 70;
    QElapsedTimer total;
    total.start();
    for (int round = 0; dripping > 0 && total.elapsed() < 60000; ++round) {
        QElapsedTimer answer;
        answer.start();
        const auto plain = linkd.send("GET", "/links/A.json");
        slowestAnswerMs = std::max(slowestAnswerMs, answer.elapsed());
        EXPECT_EQ(plain.status, 200) << "round " << round;
        dripping = 0;
        for (auto& d : drips)
            dripping += d->send(QByteArray("X-Drip: ") + QByteArray::number(round) + "\r\n") ? 1 : 0;
        QThread::msleep(1000); // the client's pace, not a wait for the server
    }
    std::printf("[figure] slowest plain answer while 70 heads dripped: %lld ms; all cut after %lld ms\n",
        slowestAnswerMs, total.elapsed());
    EXPECT_EQ(dripping, 0) << "dripped heads are cut at the request time-out";
    EXPECT_LT(slowestAnswerMs, 10000);
    for (auto& d : drips)
        EXPECT_TRUE(d->closedWithin(20000));

    // An idle kept-alive connection is closed too, after it was answered.
    RawClient idle(linkd.port());
    ASSERT_TRUE(idle.send("GET /links/A.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(idle.status(), 200);
    EXPECT_TRUE(idle.closedWithin(30000));
}

TEST(LinkdLimits, AReaderThatDoesNotReadIsDroppedAndMemoryStaysBounded)
{
#if KESTROVE_TEST_ASAN
    // Freed blocks wait in the sanitizer's quarantine; keep it small so the
    // figure is about what the server holds.
    qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":quarantine_size_mb=16");
#endif
    LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    const auto ann = linkd.signUp(QStringLiteral("ann@example.test"));
    ASSERT_TRUE(ann);
    const QString blob = "/callbacks/" + ann->uid + "/blob.json" + auth(*ann);

    constexpr int readers = 16;
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < readers; ++i) {
        stalled.push_back(std::make_unique<RawClient>(linkd.port(), "127.0.0.1", 4096));
        ASSERT_TRUE(stalled.back()->send(streamHead("/callbacks/" + ann->uid + ".json" + auth(*ann))));
        ASSERT_EQ(stalled.back()->status(), 200);
    }
    const qint64 before = statusKiB(linkd.pid(), "VmRSS");
    ASSERT_GT(before, 0);

    constexpr int writes = 40;
    for (int i = 0; i < writes; ++i) {
        // Over a plain socket: QNetworkAccessManager takes most of a second
        // to upload a megabyte, which would only make the test slow.
        const QByteArray value = '"' + QByteArray(1024 * 1024, i % 2 ? 'a' : 'b') + '"';
        RawClient writer(linkd.port());
        ASSERT_TRUE(writer.send("PUT " + blob.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(value.size()) + "\r\nConnection: close\r\n\r\n" + value));
        ASSERT_EQ(writer.status(), 200) << i;
    }
    const qint64 peak = statusKiB(linkd.pid(), "VmHWM");
    std::printf("[figure] %d readers that never read, %d writes of 1 MiB: RSS %lld MiB before, peak %lld MiB\n",
        readers, writes, before / 1024, peak / 1024);
    EXPECT_LT(peak - before, 384 * 1024) << "without a bound each reader holds every change: about " << readers * writes
                                         << " MiB";
    for (auto& s : stalled)
        EXPECT_TRUE(s->closedWithin(60000)) << "a reader that does not read is let go";

    // The server still serves streams that read.
    AppStream fresh(linkd, "/callbacks/" + ann->uid + ".json" + auth(*ann));
    EXPECT_TRUE(waitFor([&] { return fresh.received.size() > 1024 * 1024; }, 30000)) << fresh.status();
}

TEST(LinkdLimits, MailLinksNeverComeFromTheHostHeader)
{
    struct Case {
        const char* name;
        QStringList args;
        QString expectedBase; // empty: the address the test reached the server at
    };
    const Case cases[] = {
        { "listening address", {}, {} },
        { "wildcard address: the one the request reached", { "--bind", "0.0.0.0" }, {} },
        { "public URL", { "--public-url", "https://links.example.test" }, "https://links.example.test" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkdProcess linkd(c.args);
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        ASSERT_TRUE(linkd.signUp(QStringLiteral("ann@example.test")));
        const QByteArray body = R"({"requestType":"PASSWORD_RESET","email":"ann@example.test"})";
        RawClient client(linkd.port());
        ASSERT_TRUE(client.send("POST /v1/accounts:sendOobCode?key=" + QByteArray(LinkdProcess::apiKey())
            + " HTTP/1.1\r\nHost: attacker.example\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body));
        ASSERT_EQ(client.status(), 200);
        const auto link = linkd.lastMailLink(QStringLiteral("ann@example.test"), QStringLiteral("PASSWORD_RESET"));
        ASSERT_TRUE(link);
        const QString base = c.expectedBase.isEmpty() ? linkd.baseUrl() : c.expectedBase;
        EXPECT_TRUE(link->startsWith(base + "/__/auth/action?mode=resetPassword&oobCode=")) << link->toStdString();
        EXPECT_FALSE(link->contains(QStringLiteral("attacker"))) << link->toStdString();
    }
}

TEST(LinkdLimits, RefusesToStartWhenItsPortOrItsDataFileIsTaken)
{
    LinkdProcess first;
    ASSERT_TRUE(first.start()) << first.log().toStdString();
    QStringList emails;
    for (int i = 0; i < 5; ++i) {
        emails << QStringLiteral("user%1@example.test").arg(i);
        ASSERT_TRUE(first.signUp(emails.last()));
    }

    QTemporaryDir otherDir;
    struct Case {
        const char* name;
        QString dataFile;
        int port;
        QByteArray message;
    };
    const Case cases[] = {
        { "same port", otherDir.filePath(QStringLiteral("linkd.json")), first.port(), "port is in use" },
        { "same data file", first.dataFile(), 0, "is in use by another kestrove-linkd" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess second;
        second.start(QStringLiteral(KESTROVE_LINKD_PATH),
            { QStringLiteral("--data"), c.dataFile, QStringLiteral("--port"), QString::number(c.port) });
        ASSERT_TRUE(second.waitForFinished(20000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 1);
        const QByteArray err = second.readAllStandardError();
        EXPECT_TRUE(err.contains(c.message)) << err.toStdString();
        EXPECT_TRUE(second.readAllStandardOutput().isEmpty()) << "it never said it was listening";
    }

    // The first one kept serving and kept every account across a restart.
    ASSERT_TRUE(first.restart()) << first.log().toStdString();
    for (const QString& email : emails)
        EXPECT_TRUE(first.signIn(email)) << email.toStdString();
}

TEST(LinkdLimits, SignUpRefusesAnAddressThatSharesAnInboxKey)
{
    LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    int status = 0;
    const QJsonObject refused = linkd.identityCall(QStringLiteral("accounts:signUp"),
        { { "email", "ann@example,com" }, { "password", "password1" }, { "returnSecureToken", true } }, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(refused.value("error").toObject().value("message").toString(), "INVALID_EMAIL");

    // The address whose inbox it would have opened signs up and owns it.
    const auto ann = linkd.signUp(QStringLiteral("ann@example.com"));
    ASSERT_TRUE(ann);
    ASSERT_TRUE(linkd.confirmEmail(*ann));
    EXPECT_EQ(linkd.send("GET", "/kestrove_inbox/ann@example,com.json" + auth(*ann)).status, 200);
}

TEST(LinkdLimits, AnOlderAccountWithACommaOwnsNoInbox)
{
    // Made before sign-up refused such addresses: an account is renamed in
    // the data file while the server is down.
    LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    ASSERT_TRUE(linkd.signUp(QStringLiteral("bob@example.org")));
    ASSERT_TRUE(linkd.stop());
    QFile data(linkd.dataFile());
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    const QByteArray stored = data.readAll();
    data.close();
    ASSERT_TRUE(stored.contains("bob@example.org"));
    ASSERT_TRUE(data.open(QIODevice::WriteOnly | QIODevice::Truncate));
    data.write(QByteArray(stored).replace("bob@example.org", "bob@example,org"));
    data.close();
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();

    const auto older = linkd.signIn(QStringLiteral("bob@example,org"));
    ASSERT_TRUE(older);
    ASSERT_TRUE(linkd.confirmEmail(*older));
    const QString inbox = QStringLiteral("/kestrove_inbox/bob@example,org.json");
    EXPECT_EQ(linkd.send("GET", inbox + auth(*older)).status, 401);
    EXPECT_EQ(linkd.send("DELETE", inbox + auth(*older)).status, 401);

    const auto bob = linkd.signUp(QStringLiteral("bob@example.org"));
    ASSERT_TRUE(bob);
    ASSERT_TRUE(linkd.confirmEmail(*bob));
    EXPECT_EQ(linkd.send("GET", inbox + auth(*bob)).status, 200);
}
