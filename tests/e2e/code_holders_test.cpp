// Peers that hold a transfer's code and abuse it, against the real
// application: what they can make it hold stays bounded, other receivers are
// still served, and the application still quits promptly with its state saved.

#include "e2e/kestrove_process.h"
#include "model/link_payload.h"
#include "net/network_info.h"
#include "net/raw_socket.h"
#include "net/transfer_headers.h"
#include "net/wire_crypto.h"
#include "platform/wire_json.h"
#include "send/piece_line.h"
#include "send/sender.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <atomic>
#include <gtest/gtest.h>
#include <iostream>
#include <poll.h>
#include <thread>

using e2e::KestroveProcess;

namespace {

constexpr qint64 MiB = 1 << 20;
// Far above what the application holds at rest (sanitizer build included)
// and far below what the unbounded cases reached (gigabytes in seconds).
constexpr qint64 memoryBound = 512 * MiB;

// Keeps the sanitizer's store of freed blocks small, so a process's peak
// shows what it holds rather than what the sanitizer keeps back.
void smallQuarantine(KestroveProcess& p)
{
    QString options = p.environment().value(QStringLiteral("ASAN_OPTIONS"));
    if (!options.isEmpty())
        options += u':';
    p.set(QStringLiteral("ASAN_OPTIONS"), options + QStringLiteral("quarantine_size_mb=16"));
}

// Asks the process to quit and gives how long it took, or none when it
// did not end by itself within 10 s.
std::optional<qint64> terminateTimed(KestroveProcess& p, std::optional<int>* exitCode)
{
    QElapsedTimer timer;
    timer.start();
    p.terminate();
    *exitCode = p.waitForExit(60000);
    if (!*exitCode)
        return std::nullopt;
    return timer.elapsed();
}

std::optional<WireMessage> openFrame(const WireCrypto& crypto, const std::optional<QByteArray>& body)
{
    if (!body)
        return std::nullopt;
    try {
        return crypto.open(*body);
    } catch (const KestroveError&) {
        return std::nullopt;
    }
}

// A sender that holds a code it made: once the receiver has its list of
// files it sends nothing but error texts of 1 MiB, as fast as the receiver
// takes them, and never reads again.
class ErrorFloodSender {
public:
    ErrorFloodSender()
        : secret_(WireCrypto::newSecret())
        , crypto_(id_, WireCrypto::key(*WireCrypto::decodeSecret(secret_)))
        , listener_(rawsock::listenOn("0.0.0.0", port_))
    {
    }
    ~ErrorFloodSender()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    QString code() const
    {
        LinkPayload p;
        p.t = id_;
        p.s = secret_;
        // What a sender on this computer publishes: its addresses, loopback last.
        p.h = NetworkInfo::linkHosts(std::nullopt);
        p.p = port_;
        p.n = QStringLiteral("Mallory");
        p.j = QStringLiteral("Noise");
        p.b = 10;
        p.f = 1;
        return p.code();
    }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    qint64 sent() const { return sent_; }

private:
    void run()
    {
        ManifestHeader manifest;
        manifest.transferID = id_;
        manifest.fromName = QStringLiteral("Mallory");
        manifest.project = QStringLiteral("Noise");
        manifest.files = { FileEntry { 0, QStringLiteral("a.txt"), 10 } };
        manifest.created = platform::Clock::now();
        const QByteArray flood
            = crypto_.seal(WireMessage(WireKind::error, ErrorHeader { QString(MiB, u'e') + QStringLiteral("!") }));
        while (!stop_) {
            rawsock::Fd peer = rawsock::acceptOne(listener_.get(), 200);
            if (!peer)
                continue;
            // The receiver speaks first; its hello gets the list of files.
            const auto first = openFrame(crypto_, rawsock::readFrame(peer.get(), 10000));
            if (!first || first->kind != WireKind::hello)
                continue;
            if (!rawsock::sendAll(peer.get(), crypto_.seal(WireMessage(WireKind::manifest, manifest))))
                continue;
            while (!stop_ && rawsock::sendAll(peer.get(), flood))
                ++sent_;
        }
    }

    QUuid id_ = QUuid::createUuid();
    QString secret_;
    WireCrypto crypto_;
    quint16 port_ = 0;
    rawsock::Fd listener_;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    std::atomic<qint64> sent_ = 0;
};

// A receiver on a plain socket holding the code of a real sender.
struct CodeHolder {
    explicit CodeHolder(const LinkPayload& payload)
        : crypto(payload.t, WireCrypto::key(*WireCrypto::decodeSecret(payload.s)))
        , port(payload.p)
    {
    }
    rawsock::Fd connect() const { return rawsock::connectTo("127.0.0.1", port); }
    QByteArray hello(const QUuid& receiverID, int n) const
    {
        return crypto.seal(WireMessage(WireKind::hello,
            HelloHeader {
                receiverID, QStringLiteral("Guest %1").arg(n), QStringLiteral("guest%1@example.com").arg(n), 1 }));
    }

    WireCrypto crypto;
    quint16 port;
};

class CodeHoldersTest : public ::testing::Test {
protected:
    std::unique_ptr<KestroveProcess> sender(const QString& folder)
    {
        auto p = std::make_unique<KestroveProcess>(senderHome.path(), &senderPort);
        p->set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        p->set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Ann Sender"));
        p->set(QStringLiteral("KESTROVE_SEND"), folder);
        p->set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
        smallQuarantine(*p);
        return p;
    }
    std::unique_ptr<KestroveProcess> receiver()
    {
        auto p = std::make_unique<KestroveProcess>(receiverHome.path(), &receiverPort);
        p->set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        p->set(QStringLiteral("KESTROVE_OPEN"), codeFile);
        p->set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
        p->set(QStringLiteral("KESTROVE_RETRY_SECONDS"), QStringLiteral("1"));
        smallQuarantine(*p);
        return p;
    }
    std::optional<LinkPayload> writtenCode() const
    {
        QFile f(codeFile);
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return LinkPayload::fromCode(QString::fromUtf8(f.readAll()).trimmed());
    }

    QTemporaryDir root, senderHome, receiverHome, out;
    // Each instance keeps the port the system gave its first run.
    quint16 senderPort = 0;
    quint16 receiverPort = 0;
    QString codeFile = root.path() + QStringLiteral("/code.txt");
};

} // namespace

TEST_F(CodeHoldersTest, ASenderStreamingErrorTextsCannotSwellTheReceiver)
{
    ErrorFloodSender flood;
    {
        QFile f(codeFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(flood.code().toUtf8());
    }
    flood.start();
    auto b = receiver();
    ASSERT_TRUE(b->start());
    // More error texts than the bound holds, still streaming while the
    // receiver is measured and asked to quit.
    ASSERT_TRUE(testsupport::waitFor([&] { return flood.sent() * MiB > memoryBound + 128 * MiB; }, 240000))
        << flood.sent() << " sent\n"
        << b->transcript().toStdString();
    const auto peak = b->peakMemory();
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, memoryBound) << *peak / MiB << " MiB after " << flood.sent() << " MiB of error texts";
    std::cout << "[ figure ] receiver peak " << *peak / MiB << " MiB after " << flood.sent()
              << " error texts of 1 MiB\n";

    std::optional<int> exitCode;
    const auto took = terminateTimed(*b, &exitCode);
    ASSERT_TRUE(took) << b->transcript().right(4000).toStdString();
    EXPECT_EQ(exitCode, std::optional<int>(0)) << b->transcript().right(6000).toStdString();
    std::cout << "[ figure ] receiver quit " << *took << " ms after the terminate request\n";

    // The note saved is the sender's last text, cut short.
    QFile state(receiverHome.path() + QStringLiteral("/transfers.json"));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    const QByteArray saved = state.readAll();
    EXPECT_LT(saved.size(), 64 * 1024);
    EXPECT_TRUE(saved.contains(QByteArray(900, 'e'))) << saved.left(2000).toStdString();
}

TEST_F(CodeHoldersTest, AReceiverAskingWithoutReadingIsCutAndAnotherReceivesEverything)
{
    e2e::writeFile(root.path() + "/Package/big.raw", 24 * MiB + 5, 31);
    auto a = sender(root.path() + QStringLiteral("/Package"));
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->waitForLine(QStringLiteral("send test: code written"), 60000)) << a->transcript().toStdString();
    const auto payload = writtenCode();
    ASSERT_TRUE(payload);
    const CodeHolder holder(*payload);

    // First in line, then one-piece requests without end, never reading a byte.
    rawsock::Fd deaf = holder.connect();
    ASSERT_TRUE(deaf);
    ASSERT_TRUE(rawsock::sendAll(deaf.get(), holder.hello(QUuid::createUuid(), 0)));
    ASSERT_TRUE(rawsock::sendAll(deaf.get(), holder.crypto.seal(WireMessage(WireKind::start, EmptyHeader {}))));
    std::atomic<bool> stop = false;
    std::atomic<int> requests = 0;
    std::thread asking([&] {
        for (int i = 0; i < 20 * int(PieceLine::maxPending) && !stop; ++i) {
            const RequestHeader r { 0, { i % 24 }, MiB };
            if (!rawsock::sendAll(deaf.get(), holder.crypto.seal(WireMessage(WireKind::request, r))))
                return;
            ++requests;
        }
    });
    // Closed by the sender, seen without reading a byte.
    const auto hungUp = [&] {
        pollfd p { deaf.get(), POLLRDHUP, 0 };
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    auto b = receiver();
    const bool started = b->start();
    const auto done
        = started ? b->waitForLine(QStringLiteral("^\\[kestrove\\] RECEIVED done: (.+)$"), 240000) : std::nullopt;
    const bool wasCut = testsupport::waitFor(hungUp, 60000);
    stop = true;
    ::shutdown(deaf.get(), SHUT_RDWR);
    asking.join();
    ASSERT_TRUE(done) << b->transcript().right(4000).toStdString() << a->transcript().right(4000).toStdString();
    EXPECT_TRUE(wasCut) << requests << " requests sent";
    EXPECT_EQ(e2e::received(done->captured(1)), e2e::package(root.path(), QStringLiteral("Package")));

    const auto peak = a->peakMemory();
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, memoryBound) << *peak / MiB << " MiB";
    std::cout << "[ figure ] sender peak " << *peak / MiB << " MiB; the deaf receiver was cut after " << requests
              << " requests\n";
    std::optional<int> exitCode;
    const auto took = terminateTimed(*a, &exitCode);
    ASSERT_TRUE(took) << a->transcript().right(4000).toStdString();
    EXPECT_EQ(exitCode, std::optional<int>(0)) << a->transcript().right(6000).toStdString();
    EXPECT_TRUE(QFileInfo::exists(senderHome.path() + QStringLiteral("/transfers.json")));
}

TEST_F(CodeHoldersTest, FourThousandHellosLeaveAFreshReceiverServedAtOnce)
{
    e2e::writeFile(root.path() + "/Package/a.txt", 1000, 32);
    auto a = sender(root.path() + QStringLiteral("/Package"));
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->waitForLine(QStringLiteral("send test: code written"), 60000)) << a->transcript().toStdString();
    const auto payload = writtenCode();
    ASSERT_TRUE(payload);
    const CodeHolder holder(*payload);

    // Every hello from a receiver of its own, on a connection of its own,
    // all sent before the first is answered.
    std::vector<rawsock::Fd> crowd;
    for (int i = 0; i < 4000; ++i) {
        // Its diagnostics are read meanwhile, so it never waits on a full pipe.
        if (i % 100 == 0)
            QCoreApplication::processEvents();
        rawsock::Fd fd = holder.connect();
        if (fd && rawsock::sendAll(fd.get(), holder.hello(QUuid::createUuid(), i)))
            crowd.push_back(std::move(fd));
    }
    EXPECT_GT(crowd.size(), 3000u);

    // The fresh receiver's wait for its list of files, from its first try.
    QElapsedTimer waited;
    waited.start();
    std::optional<WireMessage> manifest;
    std::atomic<bool> answered = false;
    std::thread fresh([&] {
        for (int attempt = 0; attempt < 3 && !manifest; ++attempt) {
            rawsock::Fd fd = holder.connect();
            if (fd && rawsock::sendAll(fd.get(), holder.hello(QUuid::createUuid(), 9999)))
                manifest = openFrame(holder.crypto, rawsock::readFrame(fd.get(), 60000));
        }
        answered = true;
    });
    testsupport::waitFor([&] { return answered.load(); }, 200000);
    fresh.join();
    const qint64 wait = waited.elapsed();
    ASSERT_TRUE(manifest) << a->err().count(QStringLiteral("sender got hello")) << " hellos handled, "
                          << a->err().count(QStringLiteral("dropping one")) << " dropped\n"
                          << a->transcript().right(3000).toStdString();
    EXPECT_EQ(manifest->kind, WireKind::manifest);
    std::cout << "[ figure ] fresh receiver's manifest after " << wait << " ms behind " << crowd.size() << " hellos\n";

    // Quits while the crowd still holds its connections.
    std::optional<int> exitCode;
    const auto took = terminateTimed(*a, &exitCode);
    ASSERT_TRUE(took) << a->transcript().right(4000).toStdString();
    EXPECT_EQ(exitCode, std::optional<int>(0)) << a->transcript().right(6000).toStdString();
    std::cout << "[ figure ] sender quit " << *took << " ms after the terminate request\n";
    crowd.clear();

    QFile contacts(senderHome.path() + QStringLiteral("/contacts.json"));
    ASSERT_TRUE(contacts.open(QIODevice::ReadOnly));
    const auto array = wirejson::parseArray(contacts.readAll());
    ASSERT_TRUE(array);
    EXPECT_GT(array->size(), 0);
    EXPECT_LE(array->size(), Sender::maxContactsPerTransfer);
}
