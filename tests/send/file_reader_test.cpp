#include "send/file_reader.h"

#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

} // namespace

TEST(FileReader, ReadsExactRangesAndRefusesShortOnes)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "ten.bin", "0123456789");
    FileReader reader;
    struct Case {
        const char* name;
        qint64 offset;
        qsizetype length;
        std::optional<QByteArray> expected;
    };
    const Case cases[] = {
        { "first piece", 0, 4, QByteArray("0123") },
        { "middle piece", 4, 4, QByteArray("4567") },
        { "last short piece", 8, 2, QByteArray("89") },
        { "runs past the end", 8, 4, std::nullopt },
        { "starts past the end", 12, 1, std::nullopt },
        { "negative offset", -4, 4, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader.read(path, c.offset, c.length), c.expected);
    }
    EXPECT_EQ(reader.openCount(), 1);
    EXPECT_EQ(reader.read(dir.filePath("missing"), 0, 1), std::nullopt);
    EXPECT_EQ(reader.openCount(), 1);
}

TEST(FileReader, ServesADeletedFileFromItsOpenDescriptorUntilClosed)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "a.bin", "abcdef");
    FileReader reader;
    ASSERT_EQ(reader.read(path, 0, 3), QByteArray("abc"));
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(reader.read(path, 3, 3), QByteArray("def"));

    reader.close({ path, dir.filePath("never-read") });
    EXPECT_EQ(reader.openCount(), 0);
    EXPECT_EQ(reader.read(path, 0, 3), std::nullopt);

    writeFile(dir, "a.bin", "xyz");
    EXPECT_EQ(reader.read(path, 0, 3), QByteArray("xyz"));
}

// A tree of many files never holds more than the limit open: the least
// recently read path is let go first and opened again when read again.
TEST(FileReader, KeepsAtMostItsLimitOfDescriptorsLeastRecentlyReadGoingFirst)
{
    QTemporaryDir dir;
    std::vector<QString> paths;
    for (int i = 0; i < 5; ++i)
        paths.push_back(writeFile(dir, QStringLiteral("f%1").arg(i), QByteArray(8, char('a' + i))));
    FileReader reader(3);
    for (const QString& path : paths)
        ASSERT_EQ(reader.read(path, 0, 8), QByteArray(8, path.back().toLatin1() - '0' + 'a'));
    EXPECT_EQ(reader.openCount(), 3);

    // f2 read again is the most recent, so f3 goes when f0 comes back.
    ASSERT_EQ(reader.read(paths[2], 0, 1), QByteArray("c"));
    ASSERT_EQ(reader.read(paths[0], 0, 1), QByteArray("a"));
    EXPECT_EQ(reader.openCount(), 3);
    for (const int kept : { 2, 4, 0 }) {
        ASSERT_TRUE(QFile::remove(paths[size_t(kept)]));
        EXPECT_EQ(reader.read(paths[size_t(kept)], 1, 1), QByteArray(1, char('a' + kept))) << kept;
    }
    // Let go of and deleted: nothing to read any more.
    ASSERT_TRUE(QFile::remove(paths[3]));
    EXPECT_EQ(reader.read(paths[3], 0, 1), std::nullopt);

    reader.close({ paths[0], paths[2], paths[4] });
    EXPECT_EQ(reader.openCount(), 0);
}

// Closing while other threads read must never let a read go through a
// descriptor number the system has meanwhile given to another file.
TEST(FileReader, ClosingWhileReadingNeverReadsAnotherFile)
{
    QTemporaryDir dir;
    const QByteArray aBytes(4096, 'a');
    const QString a = writeFile(dir, "a.bin", aBytes);
    const QString b = writeFile(dir, "b.bin", QByteArray(4096, 'b'));
    FileReader reader;
    std::atomic<bool> stop { false };
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                if (auto data = reader.read(a, 0, 4096); data && *data != aBytes)
                    ++wrong;
            }
        });
    }
    FileReader other;
    for (int i = 0; i < 2000; ++i) {
        reader.close({ a });
        other.close({ b });
        other.read(b, 0, 1); // reopens b, likely under a just-freed number
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}
