// A cloud copy and its download survive a killed process: the sender killed
// mid-upload stores only the parts its saved state lacks once it runs again,
// and the receiver killed mid-download reads only the pieces its saved state
// lacks. The test provider holds chosen objects back (KESTROVE_CLOUD_TEST_HOLD)
// so the kill comes at a known point, whatever the speed of the machine.
#include "e2e/cloud_fixture.h"
#include "model/saved_state.h"
#include "support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

using e2e::KestroveProcess;

namespace {

// Everything the process said it stored, or read ("name" or "name at offset"), in order.
QStringList lines(const KestroveProcess& p, const QString& what)
{
    QStringList out;
    const QRegularExpression re(
        QStringLiteral("^\\[kestrove\\] test cloud: %1 (.+)$").arg(what), QRegularExpression::MultilineOption);
    for (auto it = re.globalMatch(p.err() + p.out()); it.hasNext();)
        out.append(it.next().captured(1));
    return out;
}

class CloudResumeTest : public e2e::CloudFixture {
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        if (HasFatalFailure())
            return;
        // With one piece per part: a.txt is part 00000-0000, the empty file
        // has none, and large.raw has three (00002-0000 to 00002-0002).
        e2e::writeFile(root.path() + "/Package/a.txt", 1000, 51);
        e2e::writeFile(root.path() + "/Package/empty", 0, 52);
        e2e::writeFile(root.path() + "/Package/large.raw", 8 * 1024 * 1024 + 99, 53);
    }

    std::unique_ptr<KestroveProcess> instance(const QString& home, const QString& uid)
    {
        auto p = cloudInstance(home, uid);
        p->set(QStringLiteral("KESTROVE_CLOUD_TEST_HOLD"), hold.path());
        return p;
    }

    void holdBack(const QString& name)
    {
        QFile f(QDir(hold.path()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    void letGo(const QString& name) { ASSERT_TRUE(QFile::remove(QDir(hold.path()).filePath(name))); }

    // The references of the copy's parts in the sender's saved state.
    std::vector<QStringList> savedParts()
    {
        const SavedState state = e2e::savedState(senderHome.path());
        if (state.outgoing.empty() || !state.outgoing.front().cloud || !state.outgoing.front().cloud->parts)
            return {};
        return *state.outgoing.front().cloud->parts;
    }
    static int stored(const std::vector<QStringList>& parts)
    {
        int n = 0;
        for (const QStringList& file : parts)
            for (const QString& ref : file)
                n += !ref.isEmpty();
        return n;
    }

    QTemporaryDir hold;
};

} // namespace

TEST_F(CloudResumeTest, TheSenderKilledMidUploadStoresOnlyThePartsItsStateLacks)
{
    holdBack(QStringLiteral("00002-0001.ksc"));
    holdBack(QStringLiteral("00002-0002.ksc"));
    auto a = instance(senderHome.path(), QStringLiteral("sender1"));
    a->set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/Package"));
    a->set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->waitForLine(QStringLiteral("test cloud: stored 00000-0000.ksc"), 120000))
        << a->transcript().toStdString();
    ASSERT_TRUE(a->waitForLine(QStringLiteral("test cloud: stored 00002-0000.ksc"), 120000))
        << a->transcript().toStdString();
    // A finished part is saved once more than 5 s have passed since the
    // run's last save: let them pass, then let one more part through.
    testsupport::waitFor([] { return false; }, 5500);
    letGo(QStringLiteral("00002-0001.ksc"));
    ASSERT_TRUE(testsupport::waitFor([&] { return stored(savedParts()) == 3; }, 120000))
        << a->transcript().toStdString();
    a->kill();
    const std::vector<QStringList> before = savedParts();
    ASSERT_EQ(before.size(), 3u);
    EXPECT_TRUE(before[1].isEmpty());
    ASSERT_EQ(before[2].size(), 3);
    EXPECT_TRUE(before[2][2].isEmpty());

    // Back without the send driver: the first cloud tick takes the copy up again.
    letGo(QStringLiteral("00002-0002.ksc"));
    auto again = instance(senderHome.path(), QStringLiteral("sender1"));
    ASSERT_TRUE(again->start());
    ASSERT_TRUE(again->waitForLine(QStringLiteral("cloud upload done: "), 120000)) << again->transcript().toStdString();
    again->stop();
    EXPECT_EQ(lines(*again, QStringLiteral("stored")), (QStringList { "00002-0002.ksc", "manifest.ksc" }))
        << again->transcript().toStdString();
    const SavedState state = e2e::savedState(senderHome.path());
    ASSERT_EQ(state.outgoing.size(), 1u) << "no second transfer";
    const auto& copy = state.outgoing.front().cloud;
    ASSERT_TRUE(copy && copy->ready());
    EXPECT_EQ((*copy->parts)[0], before[0]);
    EXPECT_EQ((*copy->parts)[2][0], before[2][0]);
    EXPECT_EQ((*copy->parts)[2][1], before[2][1]);
    EXPECT_FALSE((*copy->parts)[2][2].isEmpty());
    EXPECT_EQ(copy->uploadedBytes, state.outgoing.front().totalBytes());
}

TEST_F(CloudResumeTest, TheReceiverKilledMidDownloadReadsOnlyThePiecesItsStateLacks)
{
    auto a = instance(senderHome.path(), QStringLiteral("sender1"));
    a->set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/Package"));
    a->set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->waitForLine(QStringLiteral("send test: cloud code written"), 120000))
        << a->transcript().toStdString();
    a->stop();

    // Piece 1 of large.raw (its part 00002-0001) is held back; the rest arrives.
    holdBack(QStringLiteral("00002-0001.ksc"));
    auto b = instance(receiverHome.path(), QStringLiteral("receiver1"));
    b->set(QStringLiteral("KESTROVE_OPEN"), codeFile);
    b->set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
    ASSERT_TRUE(b->start());
    for (const char* line : { "test cloud: read 00000-0000.ksc at 0", "test cloud: read 00002-0002.ksc at 0" })
        ASSERT_TRUE(b->waitForLine(QString::fromLatin1(line), 120000)) << b->transcript().toStdString();
    const auto saved = [&] {
        const SavedState state = e2e::savedState(receiverHome.path());
        if (state.incoming.empty())
            return false;
        const IncomingTransfer& t = state.incoming.front();
        const auto large = t.partial.find(2);
        return t.filesDone.count(0) && t.filesDone.count(1) && large != t.partial.end()
            && large->second == std::set<qint64> { 0, 2 };
    };
    ASSERT_TRUE(testsupport::waitFor(saved, 120000)) << b->transcript().toStdString();
    b->kill();
    EXPECT_FALSE(lines(*b, QStringLiteral("read")).contains(QStringLiteral("00002-0001.ksc at 0")));

    letGo(QStringLiteral("00002-0001.ksc"));
    auto again = instance(receiverHome.path(), QStringLiteral("receiver1"));
    again->set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
    ASSERT_TRUE(again->start());
    const auto received = again->waitForLine(e2e::receivedPattern, 120000);
    ASSERT_TRUE(received) << again->transcript().toStdString();
    again->stop();
    EXPECT_EQ(e2e::received(received->captured(1)), e2e::package(root.path(), QStringLiteral("Package")));
    // The manifest again, then only the piece that was missing.
    EXPECT_EQ(lines(*again, QStringLiteral("read")), (QStringList { "manifest.ksc at 0", "00002-0001.ksc at 0" }))
        << again->transcript().toStdString();
}
