#include "e2e/kestrove_process.h"
#include "net/raw_socket.h"
#include "net/wire_crypto.h"
#include "support/sanitizers.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

using e2e::KestroveProcess;

namespace {

// A "Vm…:" figure of /proc/<pid>/status in KiB; -1 when unreadable.
qint64 statusKiB(qint64 pid, const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').front().toLongLong();
    return -1;
}

bool listening(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(200);
}

} // namespace

// Anyone who reaches the port can announce the largest frame and send it
// almost whole. With an id this computer does not know, the application must
// drop the connection without having held the body, and keep nothing after.
TEST(HostilePeer, StrangersAnnouncingHugeFramesLeaveTheApplicationsMemoryAlone)
{
    QTemporaryDir home;
    KestroveProcess kestrove(home.path());
    kestrove.set(QStringLiteral("KESTROVE_HEADLESS"), QStringLiteral("1"));
    ASSERT_TRUE(kestrove.start());
    const quint16 port = kestrove.port().value_or(0);
    ASSERT_NE(port, 0) << kestrove.transcript().toStdString();
    ASSERT_TRUE(testsupport::waitFor([&] { return listening(port); }, 20000)) << kestrove.transcript().toStdString();
    const qint64 pid = kestrove.pid();
    const qint64 baseline = statusKiB(pid, "VmRSS");
    const qint64 peakBefore = statusKiB(pid, "VmHWM");
    ASSERT_GT(baseline, 0);

    constexpr int connections = 150;
    constexpr int senders = 6;
    constexpr qsizetype chunk = 1 << 20;
    std::atomic<int> cutOff { 0 };
    std::atomic<int> next { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&] {
            const QByteArray junk(chunk, 'j');
            while (next.fetch_add(1) < connections) {
                rawsock::Fd fd = rawsock::connectTo("127.0.0.1", port);
                if (!fd)
                    continue;
                QByteArray head(4, Qt::Uninitialized);
                qToBigEndian(WireCrypto::maxFrameBody, head.data());
                head += QUuid::createUuid().toRfc4122();
                // All of the announced body but its last byte.
                qsizetype left = qsizetype(WireCrypto::maxFrameBody) - WireCrypto::idSize - 1;
                bool open = rawsock::sendAll(fd.get(), head);
                while (open && left > 0) {
                    const qsizetype n = std::min(left, chunk);
                    open = rawsock::sendAll(fd.get(), QByteArrayView(junk).first(n));
                    left -= n;
                }
                if (!open || rawsock::closedByPeer(fd.get(), 20000))
                    ++cutOff;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(cutOff.load(), connections);

    // Each connection could have made the application hold 32 MiB, 4.7 GiB
    // in all. The sanitizer build keeps freed blocks in quarantine and
    // threads' bookkeeping of its own, so it gets more room.
#if KESTROVE_TEST_ASAN
    constexpr qint64 peakAllowanceKiB = 96 << 10;
    constexpr qint64 afterAllowanceKiB = 64 << 10;
#else
    constexpr qint64 peakAllowanceKiB = 32 << 10;
    constexpr qint64 afterAllowanceKiB = 16 << 10;
#endif
    const qint64 peak = statusKiB(pid, "VmHWM");
    EXPECT_LE(peak, std::max(peakBefore, baseline + peakAllowanceKiB))
        << "baseline " << baseline << " KiB, peak before " << peakBefore << " KiB, peak " << peak << " KiB";
    qint64 after = 0;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            after = statusKiB(pid, "VmRSS");
            return after <= baseline + afterAllowanceKiB;
        },
        20000))
        << "baseline " << baseline << " KiB, after " << after << " KiB";
    std::fprintf(stderr, "[hostile] baseline %lld KiB, peak before %lld KiB, peak %lld KiB, after %lld KiB\n",
        (long long)baseline, (long long)peakBefore, (long long)peak, (long long)after);

    // Still serving.
    EXPECT_TRUE(listening(port));
    kestrove.stop();
    EXPECT_EQ(kestrove.waitForExit(60000), std::optional<int>(0)) << kestrove.transcript().toStdString();
}

// Connections that never say a word cost the application neither threads nor
// memory: it keeps a few dozen of them at a time, served by its pool of
// threads, and is back where it was once they are gone.
TEST(HostilePeer, ThousandsOfSilentConnectionsCostNeitherThreadsNorMemory)
{
    // This side holds a descriptor per connection: raise the limit as far as
    // this process may, and make do with fewer connections below that.
    constexpr int wanted = 3000;
    constexpr rlim_t spare = 256;
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted + spare) {
        limit.rlim_cur = std::min<rlim_t>(wanted + spare, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    const int connections = int(std::min<rlim_t>(wanted, limit.rlim_cur - spare));
    ASSERT_GE(connections, 500);

    QTemporaryDir home;
    KestroveProcess kestrove(home.path());
    kestrove.set(QStringLiteral("KESTROVE_HEADLESS"), QStringLiteral("1"));
    ASSERT_TRUE(kestrove.start());
    const quint16 port = kestrove.port().value_or(0);
    ASSERT_NE(port, 0) << kestrove.transcript().toStdString();
    ASSERT_TRUE(testsupport::waitFor([&] { return listening(port); }, 20000)) << kestrove.transcript().toStdString();
    const qint64 pid = kestrove.pid();
    const qint64 baseline = statusKiB(pid, "VmRSS");
    const qint64 threadsBefore = statusKiB(pid, "Threads");
    const qint64 peakBefore = statusKiB(pid, "VmHWM");
    ASSERT_GT(baseline, 0);
    ASSERT_GT(threadsBefore, 0);

    qint64 mostThreads = threadsBefore;
    std::vector<rawsock::Fd> silent;
    for (int i = 0; i < connections; ++i) {
        rawsock::Fd fd = rawsock::connectTo("127.0.0.1", port);
        ASSERT_TRUE(fd) << i << " connections made";
        silent.push_back(std::move(fd));
        if (i % 100 == 0)
            mostThreads = std::max(mostThreads, statusKiB(pid, "Threads"));
    }
    // It keeps at most the cap of strangers (64); the rest it has cut.
    const auto descriptors = [&] {
        return QDir(QStringLiteral("/proc/%1/fd").arg(pid), {}, QDir::NoSort,
            QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
            .count();
    };
    qsizetype held = 0;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            held = descriptors();
            return held <= 64 + 64;
        },
        60000))
        << held << " descriptors open";
    std::fprintf(stderr, "[silent] %lld descriptors open with every connection made\n", (long long)held);
    mostThreads = std::max(mostThreads, statusKiB(pid, "Threads"));
    EXPECT_LT(mostThreads, 64);

#if KESTROVE_TEST_ASAN
    constexpr qint64 peakAllowanceKiB = 96 << 10;
    constexpr qint64 afterAllowanceKiB = 64 << 10;
#else
    constexpr qint64 peakAllowanceKiB = 32 << 10;
    constexpr qint64 afterAllowanceKiB = 16 << 10;
#endif
    const qint64 peak = statusKiB(pid, "VmHWM");
    EXPECT_LE(peak, std::max(peakBefore, baseline + peakAllowanceKiB))
        << "baseline " << baseline << " KiB, peak before " << peakBefore << " KiB, peak " << peak << " KiB";

    silent.clear();
    qint64 after = 0;
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            after = statusKiB(pid, "VmRSS");
            return after <= baseline + afterAllowanceKiB;
        },
        60000))
        << "baseline " << baseline << " KiB, after " << after << " KiB";
    std::fprintf(stderr,
        "[silent] %d connections: threads %lld before, %lld at most; %lld KiB before, peak %lld KiB, after %lld KiB\n",
        connections, (long long)threadsBefore, (long long)mostThreads, (long long)baseline, (long long)peak,
        (long long)after);

    EXPECT_TRUE(listening(port));
    kestrove.stop();
    EXPECT_EQ(kestrove.waitForExit(60000), std::optional<int>(0)) << kestrove.transcript().toStdString();
}
