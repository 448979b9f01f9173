// The real engines over loopback with their extra connections: a large
// transfer, and one whose connections are dropped at random.
#include "engine_rig.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <iostream>
#include <set>

using namespace testsupport;
using S = IncomingTransfer::State;

namespace {

constexpr qint64 MiB = 1 << 20;

class Connections : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        qputenv("KESTROVE_HOME", home.path().toUtf8());
        ASSERT_TRUE(rig.listening());
        rig.sender.start();
        rig.receiver->start();
    }
    void TearDown() override
    {
        qunsetenv("KESTROVE_TEST_DROP");
        platform::Clock::useSystem();
    }

    // A file of `mib` MiB written in 4 MiB steps, so that it is never held
    // whole; its SHA-256.
    QByteArray bigFile(const QString& name, qint64 mib)
    {
        QFile f(source.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        QCryptographicHash h(QCryptographicHash::Sha256);
        for (qint64 i = 0; i < mib; i += 4) {
            const QByteArray chunk = bytesOf(std::min<qint64>(4, mib - i) * MiB, int(i));
            h.addData(chunk);
            EXPECT_EQ(f.write(chunk), chunk.size());
        }
        return h.result().toHex();
    }

    QTemporaryDir home;
    QTemporaryDir source;
    QTemporaryDir target;
    EngineRig rig;
};

} // namespace

TEST_F(Connections, ALargeTransferOpensItsExtraConnections)
{
    const qint64 mib = 256;
    const QByteArray digest = bigFile(QStringLiteral("big.bin"), mib);
    const OutgoingTransfer out = rig.publishOnDisk(source, { { QStringLiteral("big.bin"), mib * MiB } });
    const QUuid id = rig.open(rig.code(out));
    ASSERT_TRUE(rig.manifestArrives(id));
    rig.receiver->accept(id, target.path(), {});
    ASSERT_TRUE(reaches(*rig.receiver, id, S::receiving));
    const int wanted = rig.receiver->liveState(id)->tuning.target;
    // A sender reached on a private or loopback address starts with 8
    // connections, any other with 16.
    EXPECT_EQ(wanted, rig.receiver->liveState(id)->tuning.near ? 8 : 16);

    QElapsedTimer clock;
    clock.start();
    size_t most = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            if (const Receiver::Live* live = rig.receiver->liveState(id))
                most = std::max(most, live->links.size());
            return rig.in(id).state == S::done;
        },
        280000));
    const double seconds = clock.elapsed() / 1000.0;
    EXPECT_GE(int(most), wanted);
    QFile f(QDir(*rig.in(id).folder).filePath("big.bin"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QCryptographicHash h(QCryptographicHash::Sha256);
    ASSERT_TRUE(h.addData(&f));
    EXPECT_EQ(h.result().toHex(), digest);

    const double rate = double(mib) / seconds;
    std::cout << "[ figure ] " << mib << " MiB over loopback in " << seconds << " s: " << rate << " MiB/s, up to "
              << most << " connections" << std::endl;
    RecordProperty("throughput_MiB_per_s", QString::number(rate, 'f', 1).toStdString());
    RecordProperty("connections", int(most));
}

TEST_F(Connections, ATransferWhoseConnectionsAreDroppedAtRandomArrivesWhole)
{
    const Files files { { "a.bin", bytesOf(40 * MiB + 11, 1) }, { "b/c.txt", bytesOf(3000, 2) } };
    const OutgoingTransfer out = rig.publish(source, files);
    const QUuid id = rig.open(rig.code(out));
    ASSERT_TRUE(rig.manifestArrives(id));
    rig.receiver->accept(id, target.path(), {});
    ASSERT_TRUE(reaches(*rig.receiver, id, S::receiving));
    const int wanted = rig.receiver->liveState(id)->tuning.target;

    // Every extra heartbeat drops one more connection; the top-ups bring
    // new ones. Each round is a second on a stepped clock, so top-ups (at
    // most every 4 s) come however fast the transfer runs.
    platform::Clock::setManual(platform::Clock::now());
    qputenv("KESTROVE_TEST_DROP", "1");
    std::set<const PeerLink*> seen;
    ASSERT_TRUE(waitFor(
        [&] {
            if (const Receiver::Live* live = rig.receiver->liveState(id)) {
                for (const auto& l : live->links)
                    seen.insert(l.get());
            }
            if (rig.in(id).state == S::done)
                return true;
            platform::Clock::advance(1);
            rig.receiver->tick();
            waitFor([] { return false; }, 100);
            return false;
        },
        240000));
    EXPECT_EQ(rig.received(id), EngineRig::sent(files));
    // Dropped connections were replaced.
    EXPECT_GT(int(seen.size()), wanted);
}
