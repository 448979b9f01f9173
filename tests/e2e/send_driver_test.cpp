/*
 * Sends packages between two real processes and compares what arrives with the sources by hash.
 * The sender writes a code to a file and the receiver is pointed at that file, so a test waits for
 * the sender's "code written" line before it starts the receiver. Homes, ports and the code file
 * belong to the fixture, while the processes are locals of a test. A second process made by the
 * same helper therefore carries on from the state its predecessor saved.
 */
#include "e2e/kestrove_process.h"

#include <gtest/gtest.h>

using e2e::KestroveProcess;

namespace {

// Two instances, each with its own home and port: one sends what the test
// gives it, the other opens the code and accepts into `out`.
class SendDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        e2e::writeFile(root.path() + "/Package/a.txt", 1000, 11);
        e2e::writeFile(root.path() + "/Package/empty", 0, 12);
        e2e::writeFile(root.path() + "/Package/pictures/large.raw", 24 * 1024 * 1024 + 77, 13);
        e2e::writeFile(root.path() + "/Package/pictures/medium.raw", 3 * 1024 * 1024, 14);
        // The code file lies beside Package, not in it, so sentFiles() does not take it for part
        // of the package.
        codeFile = root.path() + QStringLiteral("/code.txt");
    }

    std::unique_ptr<KestroveProcess> sender(bool stall)
    {
        // The port is passed by address so that it outlives the process object: it is 0 for the
        // first run and then holds the number the system gave. A restarted sender can so be found
        // where the receiver last reached it.
        auto p = std::make_unique<KestroveProcess>(senderHome.path(), &senderPort);
        p->set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        p->set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Ann Sender"));
        if (stall)
            p->set(QStringLiteral("KESTROVE_TEST_STALL"), QStringLiteral("1"));
        return p;
    }

    std::unique_ptr<KestroveProcess> receiver()
    {
        auto p = std::make_unique<KestroveProcess>(receiverHome.path(), &receiverPort);
        p->set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        p->set(QStringLiteral("KESTROVE_OPEN"), codeFile);
        p->set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
        p->set(QStringLiteral("KESTROVE_RETRY_SECONDS"), QStringLiteral("1"));
        return p;
    }

    // Reads the sources from disk at the time of the call, so a test must leave them unchanged
    // until it has compared.
    QMap<QString, QByteArray> sentFiles() const { return e2e::package(root.path(), QStringLiteral("Package")); }

    QTemporaryDir root, senderHome, receiverHome, out;
    // Each instance keeps the port the system gave its first run.
    quint16 senderPort = 0;
    quint16 receiverPort = 0;
    QString codeFile;
};

} // namespace

TEST_F(SendDriverTest, CodeFromOneInstanceIsReceivedByAnother)
{
    auto a = sender(false);
    a->set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/Package"));
    a->set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->waitForLine(QStringLiteral("send test: code written"), 30000)) << a->transcript().toStdString();
    // The code carries the transfer secret: only its owner may read it.
    EXPECT_EQ(QFileInfo(codeFile).permissions() & 0x0077, 0);

    auto b = receiver();
    ASSERT_TRUE(b->start());
    const auto done = b->waitForLine(e2e::receivedPattern);
    ASSERT_TRUE(done) << b->transcript().toStdString() << a->transcript().toStdString();
    EXPECT_TRUE(b->err().contains(QStringLiteral("[kestrove] open: ok"))) << b->transcript().toStdString();
    const QString folder = done->captured(1);
    EXPECT_EQ(e2e::received(folder), sentFiles());
}

TEST_F(SendDriverTest, ReceiverResumesAfterTheSenderIsKilledAndRestarted)
{
    auto a = sender(true);
    a->set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/Package"));
    a->set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->waitForLine(QStringLiteral("send test: code written"), 30000)) << a->transcript().toStdString();

    auto b = receiver();
    ASSERT_TRUE(b->start());
    // Everything but the last piece has gone out when the sender holds it back.
    ASSERT_TRUE(a->waitForLine(QStringLiteral("test: sender ignoring the last piece")))
        << a->transcript().toStdString() << b->transcript().toStdString();
    // The receiver keeps running through this and has to find the sender again by itself. The
    // transfer must already be in the sender's saved state by now, because the restarted process
    // is not given KESTROVE_SEND.
    a->kill();

    // The same instance again, from its saved state, without the new transfer.
    auto again = sender(false);
    ASSERT_TRUE(again->start());
    const auto done = b->waitForLine(e2e::receivedPattern);
    ASSERT_TRUE(done) << b->transcript().toStdString() << again->transcript().toStdString();

    EXPECT_EQ(e2e::received(done->captured(1)), sentFiles());
    // No partial file is left behind.
    for (const QString& name : e2e::hashes(done->captured(1)).keys())
        EXPECT_FALSE(name.endsWith(QLatin1String(".kspart"))) << name.toStdString();
}

TEST_F(SendDriverTest, SkippedFilesStayOutAndAFinishedTransferIsReportedAgainAfterARestart)
{
    e2e::writeFile(root.path() + "/Three/1.txt", 100, 41);
    e2e::writeFile(root.path() + "/Three/2.txt", 200, 42);
    e2e::writeFile(root.path() + "/Three/3.txt", 300, 43);
    auto a = sender(false);
    a->set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/Three"));
    a->set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->waitForLine(QStringLiteral("send test: code written"), 30000)) << a->transcript().toStdString();

    auto b = receiver();
    // The numbers count files from zero: 0 is 1.txt and 2 is 3.txt, so 2.txt with its 200 bytes is
    // the one file that should arrive.
    b->set(QStringLiteral("KESTROVE_ACCEPT_SKIP"), QStringLiteral("0,2"));
    ASSERT_TRUE(b->start());
    const auto done = b->waitForLine(e2e::receivedPattern);
    ASSERT_TRUE(done) << b->transcript().toStdString() << a->transcript().toStdString();
    const QString folder = done->captured(1);
    QMap<QString, QByteArray> wanted = e2e::package(root.path(), QStringLiteral("Three"));
    wanted.remove(QStringLiteral("Three/1.txt"));
    wanted.remove(QStringLiteral("Three/3.txt"));
    EXPECT_EQ(e2e::received(folder), wanted);
    // The next receiver uses the same home and port, so this one has to be gone before it starts.
    b->stop();

    // Done before the start: reported on the first pass, once.
    auto again = receiver();
    // Without a code to open, the report can come just from the state the first receiver saved,
    // not from a new transfer.
    again->unset(QStringLiteral("KESTROVE_OPEN"));
    ASSERT_TRUE(again->start());
    const auto reported = again->waitForLine(e2e::receivedPattern, 30000);
    ASSERT_TRUE(reported) << again->transcript().toStdString();
    EXPECT_EQ(reported->captured(1), folder);
    // Stopping first ends the output, so the count below covers the whole run and a repeated
    // report on a later pass would show as 2.
    again->stop();
    EXPECT_EQ(again->err().count(QStringLiteral("RECEIVED done: ")), 1) << again->transcript().toStdString();
}
