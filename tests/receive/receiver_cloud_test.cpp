// The receiving engine fed from a cloud copy on the real test provider: the
// copy is made by the real upload run, the receiver opens the code, fetches
// the manifest and every piece by range, and falls back to the sender's
// computer when the copy is damaged.
#include "cloud/cloud_account.h"
#include "cloud/cloud_copies.h"
#include "cloud/test_cloud.h"
#include "engine_rig.h"
#include "platform/clock.h"
#include "send/link_payload_builder.h"
#include "support/paced_relay.h"
#include "support/sender_copies_app.h"
#include "support/test_config.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace {

using namespace testsupport;

// Named to the provider again by each test: every test starts with the
// configuration it began with.
const QString& cloudDir()
{
    static QTemporaryDir dir;
    static const QString path = dir.path();
    return path;
}

// Where a test names the objects the test provider holds back.
const QString& holdDir()
{
    static QTemporaryDir dir;
    static const QString path = dir.path();
    return path;
}

class ReceiverCloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) {
            c.cloudTestDir = cloudDir();
            c.cloudPartPieces = QStringLiteral("2");
            c.cloudTestHold = holdDir();
            c.home = home.path();
        });
        ASSERT_TRUE(rig.listening());
    }
    void TearDown() override
    {
        TestCloud::setReadObserver({});
        platform::Clock::useSystem();
    }

    // A transfer of `files` with its copy uploaded whole by the upload run.
    OutgoingTransfer uploaded(const Files& files)
    {
        OutgoingTransfer t = rig.publish(source, files);
        CloudCopy copy;
        copy.provider = CloudProvider::test;
        rig.sender.editTransfer(t.id, [&](OutgoingTransfer& r) { r.cloud = copy; });
        copies.startCloudUpload(t.id);
        EXPECT_TRUE(waitFor([&] { return !copies.uploading(t.id); }, 60000));
        for (const OutgoingTransfer& now : rig.sender.transfers())
            if (now.id == t.id) {
                EXPECT_TRUE(now.cloud && now.cloud->ready());
                return now;
            }
        return t;
    }
    // The code with the copy's information, naming a port where nobody listens
    // unless `reachable`.
    QString code(const OutgoingTransfer& t, bool reachable)
    {
        return reachable ? rig.code(t) : rig.code(t, closedPort());
    }
    static quint16 closedPort()
    {
        // A port that was just free: nothing accepts there.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    QTemporaryDir home, source, into;
    EngineRig rig;
    testsupport::SenderCopiesApp copiesApp { rig.sender };
    CloudCopies copies { copiesApp };
};

TEST_F(ReceiverCloudTest, AnUnreachableSendersCopyIsFetchedWholeFromTheCloud)
{
    const Files files { { "big.bin", QByteArray(4'194'304 * 5 + 321, 'b') }, { "dir/small.txt", "hello" },
        { "empty", QByteArray() } };
    const OutgoingTransfer t = uploaded(files);
    const QUuid id = rig.open(code(t, false));
    ASSERT_TRUE(rig.manifestArrives(id));
    EXPECT_EQ(rig.in(id).viaCloud, QStringLiteral("t"));
    EXPECT_EQ(rig.in(id).fromName, t.fromName);
    rig.receiver->accept(id, into.path(), {});
    ASSERT_TRUE(waitFor([&] { return rig.in(id).state == IncomingTransfer::State::done; }, 120000))
        << rig.in(id).note.value_or("").toStdString();
    EXPECT_EQ(rig.received(id), EngineRig::sent(files));
    EXPECT_TRUE(rig.senderApp.notes.empty()) << "the sender's computer served nothing";
}

TEST_F(ReceiverCloudTest, ADamagedCopyGivesWayToTheSendersComputer)
{
    const Files files { { "a.bin", QByteArray(300'000, 'a') } };
    const OutgoingTransfer t = uploaded(files);
    // Another key's box where the manifest was.
    QFile manifest(*t.cloud->manifest);
    ASSERT_TRUE(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
    manifest.write(QByteArray(200, 'x'));
    manifest.close();

    const QUuid id = rig.open(code(t, true));
    ASSERT_TRUE(rig.manifestArrives(id));
    EXPECT_TRUE(rig.in(id).cloudFailed.value_or(false));
    EXPECT_FALSE(rig.in(id).viaCloud);
    rig.receiver->accept(id, into.path(), {});
    ASSERT_TRUE(waitFor([&] { return rig.in(id).state == IncomingTransfer::State::done; }, 120000));
    EXPECT_EQ(rig.received(id), EngineRig::sent(files));
}

TEST_F(ReceiverCloudTest, AMissingPartMidwayFinishesFromTheSendersComputer)
{
    // Three files of two parts each; the last file's second part is gone.
    const QByteArray piece(4'194'304, 'p');
    const Files files { { "1.bin", piece + piece + piece }, { "2.bin", piece + piece + "tail" },
        { "3.bin", piece + piece + piece + "x" } };
    const OutgoingTransfer t = uploaded(files);
    ASSERT_TRUE(QFile::remove((*t.cloud->parts)[2][1]));

    const QUuid id = rig.open(code(t, true));
    ASSERT_TRUE(rig.manifestArrives(id));
    rig.receiver->accept(id, into.path(), {});
    ASSERT_TRUE(waitFor([&] { return rig.in(id).state == IncomingTransfer::State::done; }, 120000))
        << rig.in(id).note.value_or("").toStdString();
    EXPECT_EQ(rig.received(id), EngineRig::sent(files));
    EXPECT_TRUE(rig.in(id).cloudFailed.value_or(false));
}

// The road changes twice mid-transfer and no piece comes twice. The copy
// gives the first pieces, then its last two parts vanish and the sender's
// computer takes over through a relay; that road is cut after one more piece,
// the wait goes back to the copy once its pause is over (one part back in
// place) and takes what that part holds; its last part is still gone, so the
// sender's computer, reachable again, gives the rest.
TEST_F(ReceiverCloudTest, ADirectRoadThatFailsMidwayGoesToTheCopyAndBackWithoutFetchingAPieceTwice)
{
    platform::Clock::setManual(platform::Clock::now());
    constexpr qint64 z = 4'194'304;
    QByteArray bytes(8 * z, Qt::Uninitialized);
    for (qint64 i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i / 4096 * 31 + i) % 251);
    const Files files { { "big.bin", bytes } };
    const OutgoingTransfer t = uploaded(files);
    const QStringList parts = (*t.cloud->parts)[0];
    ASSERT_EQ(parts.size(), 4); // two pieces each

    // Every range read, by object name and piece.
    std::mutex lock;
    std::map<std::pair<QString, qint64>, int> reads;
    TestCloud::setReadObserver([&](const QString& name, qint64 offset) {
        std::lock_guard guard(lock);
        reads[{ name, offset / (z + 28) }] += 1;
    });
    const auto readsOf = [&](qint64 piece) {
        std::lock_guard guard(lock);
        const QString name = QFileInfo(parts[int(piece / 2)]).fileName();
        const auto it = reads.find({ name, piece % 2 });
        return it == reads.end() ? 0 : it->second;
    };
    const auto hold = [&](int part, bool on) {
        const QString marker = QDir(holdDir()).filePath(QFileInfo(parts[part]).fileName());
        if (on) {
            QFile f(marker);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        } else {
            ASSERT_TRUE(QFile::remove(marker));
        }
    };
    const auto away = [&](int part) { return parts[part] + QStringLiteral(".away"); };
    PacedRelay relay(rig.senderRouter->port());
    ASSERT_TRUE(relay.listening());
    const auto done = [&](const QUuid& id) {
        std::set<qint64> pieces;
        if (rig.in(id).filesDone.count(0))
            return std::set<qint64> { 0, 1, 2, 3, 4, 5, 6, 7 };
        const auto it = rig.in(id).partial.find(0);
        return it == rig.in(id).partial.end() ? pieces : it->second;
    };

    // The copy: the first two parts come, the last two wait.
    hold(2, true);
    hold(3, true);
    const QUuid id = rig.open(rig.code(t, relay.port()));
    ASSERT_TRUE(rig.manifestArrives(id));
    rig.receiver->accept(id, into.path(), {});
    ASSERT_TRUE(waitFor([&] { return done(id) == std::set<qint64> { 0, 1, 2, 3 }; }, 120000));
    EXPECT_EQ(rig.in(id).viaCloud, QStringLiteral("t"));

    // The last two parts vanish: the copy is given up for the sender's computer.
    ASSERT_TRUE(QFile::rename(parts[2], away(2)));
    ASSERT_TRUE(QFile::rename(parts[3], away(3)));
    hold(2, false);
    hold(3, false);
    ASSERT_TRUE(waitFor([&] { return rig.in(id).cloudFailed.value_or(false); }));
    const platform::Instant gaveUp = *rig.receiver->cloudFailedAt(id);

    // The direct road, let through a little at a time until one more piece is in; then it is cut.
    ASSERT_TRUE(waitFor(
        [&] {
            if (done(id).size() > 4)
                return true;
            if (relay.allowance() == 0)
                relay.allow(256 * 1024);
            return false;
        },
        120000));
    relay.cut();
    // What reached this computer before the cut is taken in before it waits.
    ASSERT_TRUE(waitFor([&] {
        const auto* live = rig.receiver->liveState(id);
        return rig.in(id).state == IncomingTransfer::State::waitingForSender && live && live->retryTask;
    }));
    const std::set<qint64> direct = done(id);
    ASSERT_LT(direct.size(), 8u) << "the cut came before the end";
    EXPECT_FALSE(rig.in(id).viaCloud);

    // Waits while the copy's pause lasts; one part is back, the other is held and still gone.
    ASSERT_TRUE(QFile::rename(away(2), parts[2]));
    hold(3, true);
    int steps = 0;
    while (!rig.in(id).viaCloud) {
        ASSERT_LT(++steps, 400);
        const bool waited = waitFor(
            [&] {
                const auto* live = rig.receiver->liveState(id);
                return rig.in(id).viaCloud
                    || (live && !live->dialing && live->retryTask
                        && live->retryTask->due() > platform::Clock::monotonic());
            },
            2000);
        if (rig.in(id).viaCloud)
            break;
        if (!waited) {
            // The dial's later candidates start on the engine's clock too.
            platform::Clock::advance(1);
            continue;
        }
        EXPECT_EQ(rig.receiver->cloudFailedAt(id), gaveUp);
        EXPECT_EQ(rig.in(id).state, IncomingTransfer::State::waitingForSender);
        platform::Clock::advance(rig.receiver->liveState(id)->retryTask->due().since(platform::Clock::monotonic()));
    }
    EXPECT_GT(platform::Clock::monotonic().since(gaveUp), Receiver::cloudRetrySeconds());
    // The copy gives what its third part holds.
    ASSERT_TRUE(waitFor([&] { return done(id).count(4) && done(id).count(5); }, 120000));
    const std::set<qint64> beforeBack = done(id);

    // Its last part is gone for good: back to the sender's computer, whose road is open again.
    relay.mend();
    relay.open();
    const qint64 passedBefore = relay.passed();
    hold(3, false);
    ASSERT_TRUE(waitFor([&] { return rig.in(id).state == IncomingTransfer::State::done; }, 120000))
        << rig.in(id).note.value_or("").toStdString();
    EXPECT_EQ(rig.received(id), EngineRig::sent(files));

    // No piece came twice: the copy's pieces were read once each, never one
    // that came directly; the last road carried only what was missing.
    for (qint64 piece = 0; piece < 8; ++piece) {
        SCOPED_TRACE(piece);
        const bool fromCloud = piece < 4 || (!direct.count(piece) && piece < 6);
        EXPECT_EQ(readsOf(piece), fromCloud ? 1 : 0);
    }
    const qint64 missing = 8 - qint64(beforeBack.size());
    EXPECT_LT(relay.passed() - passedBefore, missing * z + 1'048'576) << missing << " pieces were missing";
}

} // namespace
