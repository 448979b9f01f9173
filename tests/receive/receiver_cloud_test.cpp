// The receiving engine fed from a cloud copy on the real test provider: the
// copy is made by the real upload run, the receiver opens the code, fetches
// the manifest and every piece by range, and falls back to the sender's
// computer when the copy is damaged.
#include "cloud/cloud_account.h"
#include "cloud/cloud_copies.h"
#include "engine_rig.h"
#include "platform/clock.h"
#include "send/link_payload_builder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace testsupport;

const QString& cloudDir()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        qputenv("KESTROVE_CLOUD_TEST_DIR", QFile::encodeName(dir.path()));
        qputenv("KESTROVE_CLOUD_PART_PIECES", "2");
        return dir.path();
    }();
    return path;
}

// The copies' view of the rig's sending engine.
class RigCopiesApp : public CloudCopies::App {
public:
    explicit RigCopiesApp(Sender& sender)
        : sender_(sender)
    {
    }
    std::vector<OutgoingTransfer> outgoing() override { return sender_.transfers(); }
    bool editOutgoing(const QUuid& id, const std::function<void(OutgoingTransfer&)>& change) override
    {
        return sender_.editTransfer(id, change);
    }
    LinkPayload payload(const OutgoingTransfer& t) override { return sender_.payload(t); }
    Account* account() override { return nullptr; }
    CloudAccounts* cloudAccounts() override { return &accounts; }
    QCoro::Task<std::optional<QString>> publish(OutgoingTransfer) override { co_return std::nullopt; }
    QCoro::Task<QStringList> postToInboxes(OutgoingTransfer) override { co_return QStringList(); }
    void deliver(const QUuid&) override { }
    void followUp(const OutgoingTransfer&, const QString&) override { }
    void notify(const QString&, const QString&) override { }
    void noteDownload(const QUuid&, const QString&, platform::Date) override { }
    QString logoFolder() override { return QString(); }
    void expireHosted() override { }
    void save() override { }

    CloudAccounts accounts;

private:
    Sender& sender_;
};

class ReceiverCloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloudDir();
        ASSERT_TRUE(home.isValid());
        qputenv("KESTROVE_HOME", QFile::encodeName(home.path()));
        ASSERT_TRUE(rig.listening());
    }
    void TearDown() override { qunsetenv("KESTROVE_HOME"); }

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
    RigCopiesApp copiesApp { rig.sender };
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

} // namespace
