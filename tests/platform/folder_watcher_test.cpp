// Watching a folder tree with inotify.
#include "platform/folder_watcher.h"
#include "support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::waitFor;

namespace {

platform::FileMark markOf(const QString& path)
{
    struct stat st;
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    return platform::FileMark::of(st);
}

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

TEST_F(FolderWatcherTest, TheOwnersOwnRenameIsNoChangeButAnyOtherIs)
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("sub"));
    int changes = 0;
    auto watcher = platform::FolderWatcher::make(
        dir.path(), [&] { ++changes; }, 0.05);
    ASSERT_TRUE(watcher);
    // The owner renames its file onto the name, then notes what it put there.
    touch(dir.filePath("sub/f.txt.kspart"));
    ASSERT_TRUE(QFile::rename(dir.filePath("sub/f.txt.kspart"), dir.filePath("sub/f.txt")));
    watcher->ownRename(dir.filePath("sub/f.txt"), markOf(dir.filePath("sub/f.txt")));
    // Its event is read and passed over: nothing to report.
    ASSERT_TRUE(waitFor([&] { return watcher->ownRenamesPending() == 0; }));
    EXPECT_FALSE(watcher->reportPending());
    EXPECT_EQ(changes, 0);

    // The same name taken again by someone else is a change.
    touch(dir.filePath("other"));
    ASSERT_TRUE(waitFor([&] { return changes == 1; }));
    ASSERT_EQ(std::rename(QFile::encodeName(dir.filePath("other")).constData(),
                  QFile::encodeName(dir.filePath("sub/f.txt")).constData()),
        0);
    ASSERT_TRUE(waitFor([&] { return changes == 2; }));

    // A note for one name does not hide a rename onto another.
    touch(dir.filePath("g.kspart"));
    watcher->ownRename(dir.filePath("sub/f.txt"), markOf(dir.filePath("sub/f.txt")));
    ASSERT_TRUE(QFile::rename(dir.filePath("g.kspart"), dir.filePath("g")));
    ASSERT_TRUE(waitFor([&] { return changes == 3; }));
    EXPECT_EQ(watcher->ownRenamesPending(), 1);
}

// An editor that saves by renaming its temporary file onto a file the owner
// has just put in place is seen, whether or not the owner's own event came.
TEST_F(FolderWatcherTest, AnEditorsRenameOntoAFileTheOwnerJustPlacedIsAChange)
{
    struct Case {
        const char* name;
        // The owner's rename makes an event (else only its note is there, as
        // for a folder watched too late to see it).
        bool ownEvent;
        // The editor's rename comes before the watcher has read the owner's event.
        bool editorFirst;
    };
    const Case cases[] = {
        { "the owner's event never came", false, false },
        { "both renames before either event is read", true, true },
        { "the editor's rename after the owner's event was read", true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString target = dir.filePath("notes.txt");
        // What the owner put there; without its event, it was put there
        // before the watch began.
        touch(c.ownEvent ? dir.filePath("notes.txt.kspart") : target);
        int changes = 0;
        auto watcher = platform::FolderWatcher::make(
            dir.path(), [&] { ++changes; }, 0.05);
        ASSERT_TRUE(watcher);
        if (c.ownEvent) {
            ASSERT_TRUE(QFile::rename(dir.filePath("notes.txt.kspart"), target));
        }
        watcher->ownRename(target, markOf(target));
        if (c.ownEvent && !c.editorFirst) {
            ASSERT_TRUE(waitFor([&] { return watcher->ownRenamesPending() == 0; }));
            EXPECT_FALSE(watcher->reportPending());
            EXPECT_EQ(changes, 0);
        }
        // The editor writes its temporary file (a hidden name, no change
        // of its own) and renames it onto the file.
        QFile temp(dir.filePath(".notes.txt.swp"));
        ASSERT_TRUE(temp.open(QIODevice::WriteOnly));
        temp.write("the editor's version");
        temp.close();
        ASSERT_EQ(::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(target).constData()), 0);
        ASSERT_TRUE(waitFor([&] { return changes >= 1; }));
        EXPECT_EQ(watcher->ownRenamesPending(), 0);
    }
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
