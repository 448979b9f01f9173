// The real engines over loopback with their extra connections: a large
// transfer, and one whose connections are dropped at random.
#include "engine_rig.h"
#include "support/paced_relay.h"
#include "support/test_config.h"

#include <QCryptographicHash>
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
        configure([&](platform::Config& c) { c.home = home.path(); });
        ASSERT_TRUE(rig.listening());
        rig.sender.start();
        rig.receiver->start();
    }
    void TearDown() override { platform::Clock::useSystem(); }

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
    // The sender's bytes are held back by a relay until every connection is
    // up, so the transfer can't end before they open however fast it runs.
    PacedRelay relay(rig.senderRouter->port());
    ASSERT_TRUE(relay.listening());
    const qint64 mib = 64;
    const QByteArray digest = bigFile(QStringLiteral("big.bin"), mib);
    const OutgoingTransfer out = rig.publishOnDisk(source, { { QStringLiteral("big.bin"), mib * MiB } });
    relay.allow(64 * 1024); // the manifest and the answers to the first requests
    const QUuid id = rig.open(rig.code(out, relay.port()));
    ASSERT_TRUE(rig.manifestArrives(id));
    rig.receiver->accept(id, target.path(), {});
    ASSERT_TRUE(reaches(*rig.receiver, id, S::receiving));
    const int wanted = rig.receiver->liveState(id)->tuning.target;
    // A sender reached on a private or loopback address starts with 8
    // connections, any other with 16.
    EXPECT_EQ(wanted, rig.receiver->liveState(id)->tuning.near ? 8 : 16);

    size_t most = 0;
    const auto count = [&] {
        if (const IncomingSession* live = rig.receiver->liveState(id))
            most = std::max(most, live->links.size());
        return int(most) >= wanted;
    };
    EXPECT_TRUE(waitFor(count, 60000)) << most << " of " << wanted << " connections";
    relay.open();
    ASSERT_TRUE(waitFor(
        [&] {
            count();
            return rig.in(id).state == S::done;
        },
        280000));
    EXPECT_GE(int(most), wanted);
    EXPECT_GE(relay.accepted(), wanted);
    QFile f(QDir(*rig.in(id).folder).filePath("big.bin"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QCryptographicHash h(QCryptographicHash::Sha256);
    ASSERT_TRUE(h.addData(&f));
    EXPECT_EQ(h.result().toHex(), digest);
}

TEST_F(Connections, ATransferWhoseConnectionsAreDroppedAtRandomArrivesWhole)
{
    // The receiver reaches the sender through a relay that lets the sender's
    // bytes through a little at a time, so the drops below meet pieces on
    // their way however fast this machine moves them.
    PacedRelay relay(rig.senderRouter->port());
    ASSERT_TRUE(relay.listening());
    const Files files { { "a.bin", bytesOf(40 * MiB + 11, 1) }, { "b/c.txt", bytesOf(3000, 2) } };
    const OutgoingTransfer out = rig.publish(source, files);
    relay.allow(64 * 1024); // the manifest and the first requests' answers start
    const QUuid id = rig.open(rig.code(out, relay.port()));
    ASSERT_TRUE(rig.manifestArrives(id));
    rig.receiver->accept(id, target.path(), {});
    ASSERT_TRUE(reaches(*rig.receiver, id, S::receiving));
    const int wanted = rig.receiver->liveState(id)->tuning.target;

    // Every extra heartbeat drops one more connection; the top-ups bring new
    // ones. Each round is a second on a stepped clock and lets 1 MiB through,
    // so the transfer takes some forty rounds and about ten top-ups. Links are
    // told apart by their shared state, which the weak pointers keep from
    // being reused.
    platform::Clock::setManual(platform::Clock::now());
    configure([](platform::Config& c) { c.testDrop = QStringLiteral("1"); });
    std::set<std::weak_ptr<PeerLink>, std::owner_less<std::weak_ptr<PeerLink>>> seen;
    int rounds = 0;
    int outstandingAtADrop = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            if (const IncomingSession* live = rig.receiver->liveState(id)) {
                for (const auto& l : live->links)
                    seen.insert(l);
            }
            if (rig.in(id).state == S::done)
                return true;
            if (const IncomingSession* live = rig.receiver->liveState(id); live && !live->requested.empty())
                ++outstandingAtADrop;
            platform::Clock::advance(1);
            rig.receiver->tick();
            ++rounds;
            relay.allow(MiB);
            // Most rounds the allowance is taken at once; when no request is
            // out (connections being replaced) the round ends anyway.
            waitFor([&] { return relay.allowance() == 0 || rig.in(id).state == S::done; }, 200);
            return false;
        },
        240000))
        << rounds << " rounds, " << relay.passed() << " bytes passed";
    EXPECT_EQ(rig.received(id), EngineRig::sent(files));
    // The connections were dropped while pieces were asked for, and were
    // replaced.
    EXPECT_GE(outstandingAtADrop, 10);
    EXPECT_GT(int(seen.size()), wanted);
}
