// Downloads from servers that send more, or slower, than asked: a manifest
// that never ends, a range answered with the whole of a huge object, a
// ranged answer that runs on, and a body that trickles. Each ends with the
// asked bytes or a clear error, holding no more than the asked bytes.
#include "cloud/body_client.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_seal.h"
#include "cloud_ops_support.h"
#include "loopback_servers.h"
#include "platform/clock.h"

#include <QNetworkReply>
#include <atomic>
#include <condition_variable>

using namespace cloudtest;

namespace {

constexpr qint64 MiB = 1 << 20;
// A real piece: 4 MiB plain and the seal's 28 bytes.
constexpr qint64 piece = 4 * MiB + 28;

char patternAt(qint64 p)
{
    return char(p % 251);
}

// What a misbehaving server sends after the request: its status line and
// headers, then body bytes from the object's pattern until `stop` of them,
// or until the client hangs up when stop is negative; chunked when told.
struct Flood {
    std::string head;
    qint64 stop = -1;
    bool chunked = false;
};

std::string headOf(int status, const std::string& extra)
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/octet-stream\r\n" + extra + "\r\n";
}

// One misbehaving server: every request gets the same flood; the body bytes
// it got out are counted.
class FloodServer {
public:
    explicit FloodServer(Flood flood)
        : flood_(std::move(flood))
        , server_([this](int fd) { serve(fd); })
    {
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.port()); }
    qint64 sent() const { return sent_.load(); }

private:
    void serve(int fd)
    {
        std::string buffer;
        if (!readRequest(plain(fd), buffer))
            return;
        if (::send(fd, flood_.head.data(), flood_.head.size(), MSG_NOSIGNAL) != ssize_t(flood_.head.size()))
            return;
        std::string block(size_t(MiB), '\0');
        for (qint64 at = 0; flood_.stop < 0 || at < flood_.stop;) {
            const qint64 n = flood_.stop < 0 ? MiB : std::min(MiB, flood_.stop - at);
            for (qint64 i = 0; i < n; ++i)
                block[size_t(i)] = patternAt(at + i);
            std::string out = block.substr(0, size_t(n));
            if (flood_.chunked)
                out = QByteArray::number(n, 16).toStdString() + "\r\n" + out + "\r\n";
            for (size_t done = 0; done < out.size();) {
                const ssize_t w = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                done += size_t(w);
            }
            at += n;
            sent_ += n;
        }
        if (flood_.chunked)
            sendAll(fd, "0\r\n\r\n");
    }

    Flood flood_;
    std::atomic<qint64> sent_ { 0 };
    // Last: its threads use the above.
    RawServer server_;
};

class DownloadBounds : public CloudOpsTest {
protected:
    void SetUp() override
    {
        CloudOpsTest::SetUp();
        CloudDownload::setOwnToken([](CloudProvider) -> QCoro::Task<QString> { co_return QStringLiteral("token"); });
        BodyClient::resetPeakHeld();
    }
    void TearDown() override
    {
        platform::Clock::useSystem();
        CloudDownload::setOwnToken({});
        CloudOpsTest::TearDown();
    }

    // Reads from the account's own Drive, which `server` stands in for.
    QCoro::Task<QByteArray> fetchFrom(const FloodServer& server, qint64 offset, std::optional<qint64> length)
    {
        platform::UserDefaults::setValue("kestrove.googleAPIBase", server.base());
        return CloudDownload::fetch(CloudProvider::google, QStringLiteral("file-id"), offset, length, true);
    }
};

QByteArray expected(qint64 offset, qint64 length)
{
    QByteArray out(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i)
        out[i] = patternAt(offset + i);
    return out;
}

} // namespace

TEST_F(DownloadBounds, ManifestThatDoesNotEndStopsAtTheCap)
{
    struct Case {
        const char* name;
        Flood flood;
    };
    const std::vector<Case> cases {
        { "chunked, endless", { headOf(200, "Transfer-Encoding: chunked\r\n"), -1, true } },
        { "says 16 GiB", { headOf(200, "Content-Length: 17179869184\r\n") } },
        { "says nothing", { headOf(200, "Connection: close\r\n") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyClient::resetPeakHeld();
        FloodServer server(c.flood);
        EXPECT_EQ(failure(fetchFrom(server, 0, std::nullopt)),
            Flags { QStringLiteral("Google Drive sent more than was asked") });
        // Never more than the cap held, and the client hung up right there
        // (what the sockets' buffers took aside).
        EXPECT_LE(BodyClient::peakHeld(), CloudDownload::wholeObjectLimit);
        EXPECT_GE(BodyClient::peakHeld(), CloudDownload::wholeObjectLimit);
        EXPECT_LT(server.sent(), CloudDownload::wholeObjectLimit + 64 * MiB);
        EXPECT_EQ(BodyClient::heldNow(), 0);
    }
}

TEST_F(DownloadBounds, RangeIgnoredByAServerOfAHugeObject)
{
    // Ranges past the old 1 GiB bound are served too: nothing before the
    // window is kept.
    struct Case {
        const char* name;
        Flood flood;
        qint64 offset;
    };
    const std::vector<Case> cases {
        { "says 16 GiB", { headOf(200, "Content-Length: 17179869184\r\n") }, 300 * MiB + 5 },
        { "chunked", { headOf(200, "Transfer-Encoding: chunked\r\n"), -1, true }, 64 * piece },
        // Unsized: what came before the body ran past the length is cut to
        // the window, which began inside it.
        { "chunked, inside the first length", { headOf(200, "Transfer-Encoding: chunked\r\n"), -1, true }, 1000 },
        { "at the start", { headOf(200, "Content-Length: 17179869184\r\n") }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyClient::resetPeakHeld();
        FloodServer server(c.flood);
        std::exception_ptr error;
        const QByteArray got = run(fetchFrom(server, c.offset, piece), &error);
        EXPECT_EQ(errorOf(error), Flags { "no error" });
        EXPECT_TRUE(got == expected(c.offset, piece));
        EXPECT_EQ(BodyClient::peakHeld(), piece);
        EXPECT_LT(server.sent(), c.offset + piece + 64 * MiB);
        EXPECT_EQ(BodyClient::heldNow(), 0);
    }
}

TEST_F(DownloadBounds, RangedAnswerThatRunsOnIsRefused)
{
    struct Case {
        const char* name;
        Flood flood;
        Flags error;
    };
    const std::vector<Case> cases {
        // A little long: counted, so the message says by how much.
        { "206 a KiB long", { headOf(206, "Content-Length: " + std::to_string(piece + 1024) + "\r\n"), piece + 1024 },
            { QStringLiteral("Short download (%1 of %2)").arg(piece + 1024).arg(piece) } },
        { "206 without end", { headOf(206, "Transfer-Encoding: chunked\r\n"), -1, true },
            { QStringLiteral("Google Drive sent more than was asked") } },
        { "error answer without end", { headOf(503, "Transfer-Encoding: chunked\r\n"), -1, true },
            { QStringLiteral("Google Drive answered 503") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyClient::resetPeakHeld();
        FloodServer server(c.flood);
        EXPECT_EQ(failure(fetchFrom(server, 7 * piece, piece)), c.error);
        EXPECT_LE(BodyClient::peakHeld(), piece);
        EXPECT_LT(server.sent(), piece + 64 * MiB);
    }
}

TEST_F(DownloadBounds, TricklingBodyIsCutByTheWholeRequestDeadline)
{
    platform::Clock::setManual(platform::Date::fromSecondsSince1970(1'800'000'000));
    // The server sends one byte each time the test lets it.
    std::mutex lock;
    std::condition_variable turn;
    int allowed = 0;
    bool over = false;
    RawServer server([&](int fd) {
        std::string buffer;
        if (!readRequest(plain(fd), buffer))
            return;
        sendAll(fd, headOf(206, "Content-Length: " + std::to_string(piece) + "\r\n"));
        for (int sent = 0;; ++sent) {
            std::unique_lock held(lock);
            turn.wait(held, [&] { return over || allowed > sent; });
            if (over || ::send(fd, "x", 1, MSG_NOSIGNAL) != 1)
                return;
        }
    });
    // Lets the server's thread go before the server joins it, whatever
    // this test's end.
    struct Release {
        std::mutex& lock;
        std::condition_variable& turn;
        bool& over;
        ~Release()
        {
            {
                std::lock_guard held(lock);
                over = true;
            }
            turn.notify_all();
        }
    } release { lock, turn, over };
    platform::UserDefaults::setValue(
        "kestrove.googleAPIBase", QStringLiteral("http://127.0.0.1:%1").arg(server.port()));

    // Shared with the download, which may outlive a failed test.
    struct Outcome {
        int code = 0;
        bool done = false;
    };
    const auto outcome = std::make_shared<Outcome>();
    [](std::shared_ptr<Outcome> outcome) -> QCoro::Task<> {
        try {
            co_await CloudDownload::fetch(CloudProvider::google, QStringLiteral("file-id"), 0, piece, true);
        } catch (const Cloud::NetworkError& e) {
            outcome->code = e.code();
        } catch (...) {
        }
        outcome->done = true;
    }(outcome);

    // One byte per 10 s of the clock: the 60 s wait between bytes never
    // runs out, the whole-request deadline does.
    const double deadline = CloudDownload::deadlineFor(piece);
    const qint64 before = BodyClient::heldNow();
    double stepped = 0;
    while (stepped < deadline) {
        {
            std::lock_guard held(lock);
            ++allowed;
        }
        turn.notify_all();
        // The client has the byte before the clock moves on.
        ASSERT_TRUE(testsupport::waitFor([&] { return BodyClient::heldNow() - before == allowed; }));
        ASSERT_FALSE(outcome->done) << "gave up after " << stepped << " s";
        platform::Clock::advance(10);
        stepped += 10;
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return outcome->done; }));
    EXPECT_EQ(outcome->code, int(QNetworkReply::TimeoutError));
    EXPECT_LT(stepped, deadline + 10);
}

TEST(DownloadWindow, PiecesInFlightStayUnderTheirBound)
{
    struct Case {
        CloudProvider provider;
        qint64 pieceSize;
        int window;
    };
    const std::vector<Case> cases {
        { CloudProvider::google, 4 * MiB, 8 },
        { CloudProvider::dropbox, 4 * MiB, 12 },
        { CloudProvider::test, 1, 12 },
        { CloudProvider::dropbox, 16 * MiB, 11 },
        { CloudProvider::google, 64 * MiB, 2 },
        { CloudProvider::dropbox, 64 * MiB, 2 },
        { CloudProvider::dropbox, CloudDownload::piecesHeld, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieceSize);
        EXPECT_EQ(CloudDownload::window(c.provider, c.pieceSize), c.window);
        EXPECT_TRUE(c.window == 1 || c.window * (c.pieceSize + CloudSeal::overhead) <= CloudDownload::piecesHeld);
    }
}
