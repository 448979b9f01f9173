/*
 * Tests how a folder is chosen for a package by free space and access. fits() is checked with
 * plain numbers, usable() and describe() against real temporary folders, and folder() on a box
 * with a first and a second choice. Where the outcome hangs on the machine's free space or on the
 * user, a test compares with fits() or is skipped.
 */
#include "model/folder_choice.h"
#include "model/receive_box.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

TEST(FolderChoice, PackageMustLeaveTheMarginFree)
{
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    struct Case {
        const char* name;
        qint64 bytes;
        std::optional<qint64> capacity;
        bool fits;
    };
    // Free space must be strictly greater than the package plus 500,000,000 bytes: for 1000 bytes,
    // 500,001,000 is refused and 500,001,001 is enough. With max - 10 the sum would overflow, so
    // it is refused even when the capacity is unknown, while max - 500,000,001 still adds up to
    // max - 1.
    const Case cases[] = {
        { "exactly bytes plus margin", 1000, 500'001'000, false },
        { "one byte more", 1000, 500'001'001, true },
        { "empty package needs more than the margin", 0, 500'000'000, false },
        { "empty package, margin plus one", 0, 500'000'001, true },
        { "unknown capacity takes anything sensible", 1'000'000'000'000, std::nullopt, true },
        { "count too large to add the margin", max - 10, std::nullopt, false },
        { "largest count that leaves room for the margin", max - 500'000'001, std::nullopt, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FolderChoice::fits(c.bytes, c.capacity), c.fits);
    }
}

TEST(FolderChoice, OnlyExistingWritableDirectoriesAreUsable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath("plain.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    EXPECT_FALSE(FolderChoice::usable("", 0));
    EXPECT_FALSE(FolderChoice::usable(dir.filePath("missing"), 0));
    EXPECT_FALSE(FolderChoice::usable(dir.filePath("plain.txt"), 0));
    EXPECT_EQ(FolderChoice::describe(dir.filePath("missing")), "Offline");
    EXPECT_EQ(FolderChoice::describe(dir.filePath("plain.txt")), "Offline");

    const auto capacity = FolderChoice::capacity(dir.path());
    ASSERT_TRUE(capacity);
    // The volume may be nearly full, so the expected answer is worked out from its capacity
    // instead of assumed to be true.
    EXPECT_EQ(FolderChoice::usable(dir.path(), 0), FolderChoice::fits(0, capacity));
    EXPECT_TRUE(FolderChoice::describe(dir.path()).endsWith(" free"));
    // A package as large as all the free space leaves no margin.
    EXPECT_FALSE(FolderChoice::usable(dir.path(), *capacity));
}

TEST(FolderChoice, ReadOnlyFolderCannotBeWritten)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser writes anywhere";
    QTemporaryDir dir;
    // Mode 0500 lets the owner list and enter the folder but not write in it, which must be told
    // apart from "Offline".
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0500), 0);
    EXPECT_EQ(FolderChoice::describe(dir.path()), "Can’t write here");
    EXPECT_FALSE(FolderChoice::usable(dir.path(), 0));
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
}

TEST(FolderChoice, SecondaryTakesWhatThePrimaryCannot)
{
    QTemporaryDir dir;
    if (!FolderChoice::usable(dir.path(), 0))
        GTEST_SKIP() << "the test volume has less than the margin free";
    ReceiveBox box;
    box.primary = "";
    EXPECT_EQ(FolderChoice::folder(box, 0), std::nullopt);
    box.secondary = dir.path();
    EXPECT_EQ(FolderChoice::folder(box, 0), dir.path());
    // A first choice that does not exist is passed over just like an empty one.
    box.primary = dir.filePath("gone");
    EXPECT_EQ(FolderChoice::folder(box, 0), dir.path());
    QDir().mkpath(dir.filePath("first"));
    box.primary = dir.filePath("first");
    // Once the first choice is usable it wins, although the second still is usable too.
    EXPECT_EQ(FolderChoice::folder(box, 0), dir.filePath("first"));
    // Too large for any volume: neither takes it.
    EXPECT_EQ(FolderChoice::folder(box, std::numeric_limits<qint64>::max() / 2), std::nullopt);
}
