/*
 * Writes numbered states through a StateWriter into a temporary home and reads them back with
 * SavedState::load. The number sits in the project name, so a test can tell which write is on the
 * disk. Callers hear through callbacks, which the tests wait for, except in the last test, where
 * leaving the scope is what finishes the work.
 */
#include "model/state_writer.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

// A state told apart from the others by its project.
SavedState numbered(int n)
{
    SavedState s;
    IncomingTransfer in;
    // Padding to two digits completes the UUID's last group of twelve: ten zeros and "01" for 1. A
    // number above 99 would make it too long to parse.
    in.id = QUuid(QStringLiteral("{6b1c8e52-0f4e-4d35-9a59-0000000000%1}").arg(n, 2, 10, QLatin1Char('0')));
    in.code = "ks1:x";
    in.fromName = "Bo";
    in.project = QStringLiteral("state %1").arg(n);
    in.added = platform::Date { 1700000000.0 + n };
    // Large enough that encoding it takes a moment, so writes overlap.
    for (int i = 0; i < 20000; ++i)
        in.files.push_back({ i, QStringLiteral("folder/file %1.txt").arg(i), i });
    s.incoming.push_back(in);
    return s;
}

QString projectOnDisk()
{
    const SavedState s = SavedState::load();
    return s.incoming.empty() ? QString() : s.incoming.front().project;
}

class StateWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        testsupport::configure([this](platform::Config& c) {
            c.home = root.filePath("home");
            c.selfTest.reset();
        });
    }

    QTemporaryDir root;
};

} // namespace

TEST_F(StateWriterTest, QueuedStatesEndWithTheNewestOnDiskAndEveryCallerHearsOnTheMainThread)
{
    StateWriter writer;
    std::vector<int> heard;
    bool offMain = false;
    for (int n = 1; n <= 6; ++n) {
        writer.write(numbered(n), [&, n] {
            offMain = offMain || QThread::currentThread() != QCoreApplication::instance()->thread();
            // When a caller hears, its state or a newer one is on the disk.
            EXPECT_GE(projectOnDisk().mid(6).toInt(), n);
            heard.push_back(n);
        });
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return heard.size() == 6; }));
    EXPECT_FALSE(offMain);
    EXPECT_EQ(heard, (std::vector<int> { 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ(projectOnDisk(), QStringLiteral("state 6"));
}

TEST_F(StateWriterTest, AnOlderQueuedStateNeverReplacesANewerOneWrittenAtOnce)
{
    StateWriter writer;
    bool heard = false;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        heard = false;
        writer.write(numbered(1), [&] { heard = true; });
        // State 1 may still be queued or half written here. Its caller must hear all the same,
        // though state 2 stays on the disk.
        writer.writeNow(numbered(2));
        ASSERT_TRUE(testsupport::waitFor([&] { return heard; }));
        EXPECT_EQ(projectOnDisk(), QStringLiteral("state 2"));
    }
}

TEST_F(StateWriterTest, TheLastQueuedStateIsWrittenBeforeTheWriterEnds)
{
    {
        StateWriter writer;
        writer.write(numbered(1), {});
        writer.write(numbered(2), {});
    }
    EXPECT_EQ(projectOnDisk(), QStringLiteral("state 2"));
}
