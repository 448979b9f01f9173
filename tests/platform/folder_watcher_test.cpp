// Watching a folder tree with inotify.
#include "platform/folder_watcher.h"
#include "support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testsupport::waitFor;

namespace {

void touch(const QString& path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
    f.write("x");
}

class FolderWatcherTest : public ::testing::Test {
protected:
    void TearDown() override { platform::FolderWatcher::setWatchLimitForTests(-1); }
};

} // namespace

TEST_F(FolderWatcherTest, ChangesAnywhereBelowTheFolderAreReportedOncePerBatch)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("a/b"));
    int changes = 0;
    auto watcher = platform::FolderWatcher::make(
        dir.path(), [&] { ++changes; }, 0.05);
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(watcher->isLocal());
    EXPECT_EQ(watcher->watchCount(), 3);

    for (int i = 0; i < 20; ++i)
        touch(dir.filePath("a/b/deep.txt"));
    ASSERT_TRUE(waitFor([&] { return changes >= 1; }));

    // A folder made now is watched as it appears, and so are folders inside it.
    const int before = changes;
    QDir().mkpath(dir.filePath("new/inner"));
    ASSERT_TRUE(waitFor([&] { return changes > before && watcher->watchCount() == 5; }));
    const int next = changes;
    touch(dir.filePath("new/inner/file"));
    ASSERT_TRUE(waitFor([&] { return changes > next; }));

    // A folder moved in from outside is watched too.
    QTemporaryDir outside;
    QDir().mkpath(outside.filePath("moved/sub"));
    const int beforeMove = changes;
    ASSERT_TRUE(QDir().rename(outside.filePath("moved"), dir.filePath("moved")));
    ASSERT_TRUE(waitFor([&] { return changes > beforeMove && watcher->watchCount() == 7; }));
    const int afterMove = changes;
    touch(dir.filePath("moved/sub/file"));
    ASSERT_TRUE(waitFor([&] { return changes > afterMove; }));
}

TEST_F(FolderWatcherTest, HiddenAndPartialNamesAreNotChanges)
{
    QTemporaryDir dir;
    int changes = 0;
    auto watcher = platform::FolderWatcher::make(
        dir.path(), [&] { ++changes; }, 0.05);
    ASSERT_TRUE(watcher);
    touch(dir.filePath(".hidden"));
    touch(dir.filePath("file.kspart"));
    touch(dir.filePath("real"));
    ASSERT_TRUE(waitFor([&] { return changes == 1; }));
    // Hidden folders are not entered.
    QDir().mkpath(dir.filePath(".git/objects"));
    touch(dir.filePath("real"));
    ASSERT_TRUE(waitFor([&] { return changes == 2; }));
    EXPECT_EQ(watcher->watchCount(), 1);
}

TEST_F(FolderWatcherTest, AtTheWatchLimitTheOwnerFallsBackToPolling)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("a"));
    QDir().mkpath(dir.filePath("b"));
    platform::FolderWatcher::setWatchLimitForTests(2);
    EXPECT_FALSE(platform::FolderWatcher::make(dir.path(), [] {}));

    platform::FolderWatcher::setWatchLimitForTests(3);
    int changes = 0;
    auto watcher = platform::FolderWatcher::make(
        dir.path(), [&] { ++changes; }, 0.05);
    ASSERT_TRUE(watcher);
    EXPECT_FALSE(watcher->broken());
    // One more folder than the limit allows: still a change, and the
    // watcher says it can no longer see everything.
    QDir().mkpath(dir.filePath("c"));
    ASSERT_TRUE(waitFor([&] { return changes >= 1; }));
    EXPECT_TRUE(watcher->broken());
}

TEST_F(FolderWatcherTest, AFolderThatCanNotBeWatchedGivesNoWatcher)
{
    QTemporaryDir dir;
    EXPECT_FALSE(platform::FolderWatcher::make(dir.filePath("missing"), [] {}));
}
