/*
 * Checks how downloaded pieces become finished files on a real temporary folder. The usual path is
 * open() or openAhead(), expect() and write() into a ".kspart" file, then prepareFile() to check
 * the size and pick a free name, and moveFile() to give the file that name. The tests follow this
 * path and then disturb it: wrong pieces, earlier runs, names already taken, symbolic links,
 * folders moved away and threads that race with closing or finishing. Most of them judge by what
 * is on disk afterwards, not only by the returned result.
 */
#include "files/piece_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// A file that cannot be opened gives a marker instead of empty bytes, so a comparison with "" also
// proves that the file exists.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Bytes count up from seed and start over after 251: pattern(4, 'a') is "abcd". Different seeds
// tell apart the files or threads that wrote the data.
QByteArray pattern(qint64 n, char seed)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        b[i] = char(seed + i % 251);
    return b;
}

} // namespace

TEST(PieceWriter, PieceLengthsAndCounts)
{
    // Rounded up: nine full pieces of 1 MiB hold 9,437,184 bytes, and the rest needs a tenth.
    EXPECT_EQ(PieceWriter::pieceCount(10'000'001, 1 << 20), 10);
    EXPECT_EQ(PieceWriter::pieceCount(0, 1 << 20), 0);
    EXPECT_EQ(PieceWriter::pieceCount(4 << 20, 1 << 20), 4);
    // The last piece is what remains: 10 - 2 * 4 = 2 bytes. When the size is a multiple of the
    // piece, as with 12, the last piece is a full one and index 3 would start right at the end,
    // hence -1.
    EXPECT_EQ(PieceWriter::pieceLength(10, 4, 2), 2);
    EXPECT_EQ(PieceWriter::pieceLength(12, 4, 2), 4);
    EXPECT_EQ(PieceWriter::pieceLength(12, 4, 3), -1);
    EXPECT_EQ(PieceWriter::pieceLength(12, 4, -1), -1);
    const qint64 huge = std::numeric_limits<qint64>::max();
    EXPECT_EQ(PieceWriter::pieceLength(huge, 1 << 20, huge / 2), -1); // index * size would overflow
    EXPECT_EQ(PieceWriter::pieceCount(huge, 1), huge);
}

// The cases share one writer and run in order, so each builds on the requests and pieces left by
// those before it.
TEST(PieceWriter, WritesOnlyRequestedPiecesOfTheRightLength)
{
    QTemporaryDir dir;
    PieceWriter w(dir.path(), 4, { { "a/b.bin", 10 } });
    ASSERT_TRUE(w.open(0));
    const QString partial = dir.filePath("a/b.bin.kspart");
    EXPECT_EQ(w.partialPath(0), partial);

    struct Case {
        const char* name;
        qint64 file;
        qint64 index;
        QByteArray data;
        bool expect;
        PieceWriter::WriteResult result;
    };
    // A write needs an outstanding request, a known file, an index in range and exactly the
    // piece's length. With 10 bytes in pieces of 4, piece 2 has to be 2 bytes long. The "second
    // copy" case makes no new request: the successful write before it used up the only one.
    const Case cases[] = {
        { "not requested", 0, 0, "AAAA", false, PieceWriter::WriteResult::refused },
        { "short", 0, 0, "AAA", true, PieceWriter::WriteResult::refused },
        { "long last piece", 0, 2, "CCC", true, PieceWriter::WriteResult::refused },
        { "index past the end", 0, 3, "D", true, PieceWriter::WriteResult::refused },
        { "no such file", 1, 0, "AAAA", true, PieceWriter::WriteResult::refused },
        { "last piece", 0, 2, "CC", true, PieceWriter::WriteResult::written },
        { "second copy", 0, 2, "XX", false, PieceWriter::WriteResult::refused },
        { "first piece", 0, 0, "AAAA", true, PieceWriter::WriteResult::written },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expect)
            w.expect(c.file, c.index);
        EXPECT_EQ(w.write(c.file, c.index, c.data), c.result);
    }
    // Piece 1 is a gap; the pieces sit at their offsets.
    EXPECT_EQ(readAll(partial), QByteArray("AAAA\0\0\0\0CC", 10));
    // Taking a request back has the same effect as never having made it, even for a piece still
    // missing.
    w.expect(0, 1);
    w.forget(0, 1);
    EXPECT_EQ(w.write(0, 1, "BBBB"), PieceWriter::WriteResult::refused);
}

// The partial file is the only thing that passes from the first writer to the second; the second
// has no record of piece 0, yet the finished file must contain it.
TEST(PieceWriter, ReopeningKeepsEarlierBytesAndFinishingNeverReplaces)
{
    QTemporaryDir dir;
    {
        PieceWriter w(dir.path(), 4, { { "x.txt", 8 } });
        ASSERT_TRUE(w.open(0));
        w.expect(0, 0);
        ASSERT_EQ(w.write(0, 0, "1234"), PieceWriter::WriteResult::written);
        w.closeAll();
    }
    // A later run: the first piece is still there.
    PieceWriter w(dir.path(), 4, { { "x.txt", 8 } });
    ASSERT_TRUE(w.open(0));
    w.expect(0, 1);
    ASSERT_EQ(w.write(0, 1, "5678"), PieceWriter::WriteResult::written);
    QFile(dir.filePath("x.txt")).open(QIODevice::WriteOnly); // something already there
    // Preparing only picks the name; moving is a separate step. "x.txt" exists by now, though it
    // did not when the file was opened, so the choice is made at this point and goes to "x 2.txt".
    const auto picked = w.prepareFile(0);
    ASSERT_TRUE(picked.ok) << picked.error.toStdString();
    EXPECT_EQ(picked.name, "x 2.txt");
    EXPECT_TRUE(QFile::exists(dir.filePath("x.txt.kspart"))); // nothing moves before it is asked to
    const auto done = w.moveFile(0, picked.name);
    ASSERT_TRUE(done.ok) << done.error.toStdString();
    EXPECT_EQ(done.name, "x 2.txt");
    EXPECT_EQ(readAll(dir.filePath("x 2.txt")), "12345678");
    EXPECT_EQ(readAll(dir.filePath("x.txt")), "");
    EXPECT_FALSE(QFile::exists(dir.filePath("x.txt.kspart")));
    // A late copy of a piece of a finished file touches nothing.
    w.expect(0, 1);
    // The result is failed and not refused: the piece was requested and has the right length, but
    // its file no longer takes data.
    EXPECT_EQ(w.write(0, 1, "ZZZZ"), PieceWriter::WriteResult::failed);
    EXPECT_EQ(readAll(dir.filePath("x 2.txt")), "12345678");
}

// None of these files is opened through the writer first, so prepareFile() has to find the partial
// files on disk by itself.
TEST(PieceWriter, FinishingFromAnEarlierRunAndLostPartialFiles)
{
    QTemporaryDir dir;
    {
        QFile f(dir.filePath("done.bin.kspart"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("abcdefgh-extra"); // longer than the file: cut to its size
    }
    {
        QFile f(dir.filePath("short.bin.kspart"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("abc");
    }
    PieceWriter w(dir.path(), 4, { { "done.bin", 8 }, { "short.bin", 8 }, { "gone.bin", 8 } });
    const auto picked = w.prepareFile(0);
    ASSERT_TRUE(picked.ok) << picked.error.toStdString();
    ASSERT_TRUE(w.moveFile(0, picked.name).ok);
    EXPECT_EQ(readAll(dir.filePath("done.bin")), "abcdefgh");
    // Three bytes where eight are due: the data counts as lost, but the partial file stays so that
    // its bytes can still be used.
    const auto shorter = w.prepareFile(1);
    EXPECT_FALSE(shorter.ok);
    EXPECT_TRUE(shorter.dataLost);
    EXPECT_TRUE(QFile::exists(dir.filePath("short.bin.kspart")));
    const auto gone = w.prepareFile(2);
    EXPECT_FALSE(gone.ok);
    EXPECT_TRUE(gone.dataLost);
}

// Each file is 6 bytes, that is one piece of 4 and one of 2. "short.bin" gets only the first and
// "never.bin" is not even opened; both must fail without spoiling the rest of their group.
TEST(PieceWriter, FinishingInGroupsKeepsEachFilesOutcome)
{
    // Groups below and at the size where one flush covers them all; in both,
    // each file keeps its own outcome and the names are picked as one by one.
    for (const int count : { 3, int(PieceWriter::groupFlushMin) + 13 }) {
        SCOPED_TRACE(count);
        QTemporaryDir dir;
        std::vector<PieceWriter::File> files;
        for (int i = 0; i < count; ++i)
            files.push_back({ QStringLiteral("d%1/f%2.bin").arg(i % 3).arg(i), 6 });
        files.push_back({ "d0/short.bin", 6 });
        files.push_back({ "d1/never.bin", 6 });
        PieceWriter w(dir.path(), 4, files);
        std::vector<qint64> all;
        for (qint64 i = 0; i < qint64(files.size()); ++i) {
            all.push_back(i);
            if (files[size_t(i)].path.endsWith("never.bin"))
                continue;
            ASSERT_TRUE(w.open(i));
            w.expect(i, 0);
            ASSERT_EQ(w.write(i, 0, pattern(4, char('a' + i % 20))), PieceWriter::WriteResult::written);
            if (files[size_t(i)].path.endsWith("short.bin"))
                continue;
            w.expect(i, 1);
            ASSERT_EQ(w.write(i, 1, pattern(2, char('A' + i % 20))), PieceWriter::WriteResult::written);
        }
        {
            // Made after the pieces are written but before preparing, so file 2, "d2/f2.bin",
            // finds its own name taken and must become "f2 2.bin".
            QFile there(dir.filePath("d2/f2.bin")); // the user's, there before
            ASSERT_TRUE(there.open(QIODevice::WriteOnly));
        }
        const auto prepared = w.prepareFiles(all);
        ASSERT_EQ(prepared.size(), all.size());
        // Holds only the files that can be moved, each with its index. The results of moveFiles()
        // line up with this list and no longer with the list of files.
        std::vector<std::pair<qint64, QString>> moves;
        for (size_t i = 0; i < all.size(); ++i) {
            const QString path = files[i].path;
            if (path.endsWith("short.bin") || path.endsWith("never.bin")) {
                EXPECT_FALSE(prepared[i].ok) << path.toStdString();
                EXPECT_TRUE(prepared[i].dataLost) << path.toStdString();
                continue;
            }
            ASSERT_TRUE(prepared[i].ok) << path.toStdString() << prepared[i].error.toStdString();
            moves.emplace_back(qint64(i), prepared[i].name);
        }
        EXPECT_TRUE(QFile::exists(dir.filePath("d0/short.bin.kspart")));
        EXPECT_EQ(prepared[2].name, "f2 2.bin");
        EXPECT_EQ(readAll(dir.filePath("d2/f2.bin")), "");
        const auto moved = w.moveFiles(moves);
        for (size_t k = 0; k < moves.size(); ++k) {
            const auto& [i, name] = moves[k];
            ASSERT_TRUE(moved[k].ok) << moved[k].error.toStdString();
            const QString folder = QFileInfo(files[size_t(i)].path).path();
            // The seeds depend on the index, so a file moved under a neighbour's name would show
            // here.
            EXPECT_EQ(readAll(dir.filePath(folder + "/" + name)),
                pattern(4, char('a' + i % 20)) + pattern(2, char('A' + i % 20)));
            EXPECT_FALSE(QFile::exists(w.partialPath(i)));
        }
    }
}

// A name returned by prepareFile() is held for that file until it is moved, although nothing on
// disk shows it yet. Without that, two files could be promised the same name.
TEST(PieceWriter, PickedNamesAreKeptApartAndATakenNameIsReported)
{
    QTemporaryDir dir;
    for (const char* name : { "a.txt.kspart", "a 2.txt.kspart", "b.txt.kspart" }) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("data");
    }
    QFile(dir.filePath("a.txt")).open(QIODevice::WriteOnly); // the user's, there before
    PieceWriter w(dir.path(), 4, { { "a.txt", 4 }, { "a 2.txt", 4 }, { "b.txt", 4 } });
    // "a 2.txt" is free on disk but picked by the first file: the second, of
    // that very name, gets the next one.
    const auto first = w.prepareFile(0);
    const auto second = w.prepareFile(1);
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.name, "a 2.txt");
    EXPECT_EQ(second.name, "a 2 2.txt");
    // Moved in the reverse order of picking: the names were settled earlier and do not depend on
    // who moves first.
    EXPECT_TRUE(w.moveFile(1, second.name).ok);
    EXPECT_TRUE(w.moveFile(0, first.name).ok);
    EXPECT_EQ(readAll(dir.filePath("a.txt")), "");

    // Something takes the picked name before the move: nothing is replaced.
    const auto third = w.prepareFile(2);
    ASSERT_TRUE(third.ok);
    EXPECT_EQ(third.name, "b.txt");
    {
        QFile f(dir.filePath("b.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("mine");
    }
    // The flag taken tells this failure from others: the data is still whole, and preparing again
    // picks the next free name, here "b 2.txt".
    const auto taken = w.moveFile(2, third.name);
    EXPECT_FALSE(taken.ok);
    EXPECT_TRUE(taken.taken);
    EXPECT_EQ(readAll(dir.filePath("b.txt")), "mine");
    const auto again = w.prepareFile(2);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.name, "b 2.txt");
    EXPECT_TRUE(w.moveFile(2, again.name).ok);
    EXPECT_EQ(readAll(dir.filePath("b 2.txt")), "data");
    // Only names the file could have been given are moved to or looked at.
    EXPECT_FALSE(w.moveFile(2, "../elsewhere.txt").ok);
}

// leftover() tells what an earlier run left for a file: a partial file, a finished one under a
// name it could have been given, or nothing. A finalSize of -1 means no such finished file.
TEST(PieceWriter, LeftoversOfAnEarlierRun)
{
    QTemporaryDir dir;
    // ASSERT_TRUE inside the lambda leaves only the lambda, not the test.
    const auto put = [&](const QString& name, const QByteArray& data) {
        QDir().mkpath(QFileInfo(dir.filePath(name)).path());
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    };
    put("sub/half.bin.kspart", "ab");
    put("sub/moved 2.bin", "12345678");
    // Has the same 8 bytes as the file it is wrongly asked for, so only the name can rule it out.
    // The link to it below would likewise report 8 if it were followed.
    put("other.bin", "12345678");
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath("other.bin")).constData(),
                  QFile::encodeName(dir.filePath("linked.bin")).constData()),
        0);
    PieceWriter w(dir.path(), 4,
        { { "sub/half.bin", 8 }, { "sub/moved.bin", 8 }, { "linked.bin", 8 }, { "gone/x.bin", 8 },
            { "sub/y.bin", 8 } });
    struct Case {
        const char* name;
        qint64 file;
        QString asked;
        bool known;
        bool partial;
        qint64 finalSize;
    };
    // The answer is known in all these cases, even when the folder does not exist: finding nothing
    // is an answer too. In the second case "moved 2.bin" belongs to "moved.bin" because the number
    // is one the writer itself could have added.
    const Case cases[] = {
        { "partial file still there", 0, "half.bin", true, true, -1 },
        { "moved to a numbered name", 1, "moved 2.bin", true, false, 8 },
        { "a name the file can't have", 1, "other.bin", true, false, -1 },
        { "a path instead of a name", 1, "../other.bin", true, false, -1 },
        { "a symbolic link is no file", 2, "linked.bin", true, false, -1 },
        { "folder gone", 3, "x.bin", true, false, -1 },
        { "nothing there", 4, "y.bin", true, false, -1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto left = w.leftover(c.file, c.asked);
        EXPECT_EQ(left.known, c.known);
        EXPECT_EQ(left.partial, c.partial);
        EXPECT_EQ(left.finalSize, c.finalSize);
    }
}

// Puts a link in each place the writer might go through: a folder on the path, the partial file
// and the final name of an empty file. The last two point to names that do not exist, so following
// them would create a file outside, which the final listing would show.
TEST(PieceWriter, NeverFollowsSymbolicLinksInTheFolder)
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    const QByteArray out = QFile::encodeName(outside.path());
    ASSERT_EQ(::symlink(out.constData(), QFile::encodeName(dir.filePath("sub")).constData()), 0);
    ASSERT_EQ(::symlink((out + "/victim").constData(), QFile::encodeName(dir.filePath("f.bin.kspart")).constData()), 0);
    ASSERT_EQ(::symlink((out + "/empty").constData(), QFile::encodeName(dir.filePath("e.txt")).constData()), 0);
    PieceWriter w(dir.path(), 4, { { "sub/a.bin", 4 }, { "f.bin", 4 }, { "e.txt", 0 } });
    QString error;
    EXPECT_FALSE(w.open(0, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(w.open(1));
    // The empty file takes a numbered name beside the link instead of writing through it.
    EXPECT_FALSE(w.createEmpty(2).has_value());
    EXPECT_TRUE(QFile::exists(dir.filePath("e 2.txt")));
    EXPECT_TRUE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).isEmpty());
}

TEST(PieceWriter, AFolderMovedOrSwappedForALinkMeanwhileTakesNoNewFiles)
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    PieceWriter w(dir.path(), 4, { { "a/1", 4 }, { "a/2", 4 }, { "a/3", 4 } });
    // Opening the first file makes the folder "a"; the writer must not go on relying on that
    // folder once the path leads elsewhere.
    ASSERT_TRUE(w.open(0));
    // Moved away while a file in it is open: the next file goes where its path says.
    ASSERT_TRUE(QDir(dir.path()).rename("a", "moved"));
    ASSERT_TRUE(w.open(1));
    EXPECT_TRUE(QFile::exists(dir.filePath("a/2.kspart")));
    EXPECT_FALSE(QFile::exists(dir.filePath("moved/2.kspart")));
    // Swapped for a link to another folder: nothing is made through it.
    ASSERT_TRUE(QDir(dir.path()).rename("a", "moved again"));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(outside.path()).constData(), QFile::encodeName(dir.filePath("a")).constData()), 0);
    EXPECT_FALSE(w.open(2));
    EXPECT_TRUE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).isEmpty());
    // The files still open write where they were made.
    w.expect(1, 0);
    // File 1 was opened before the second rename. Its piece goes through the open file, so it
    // lands in "moved again" and not behind the link that now bears the name "a".
    EXPECT_EQ(w.write(1, 0, "2222"), PieceWriter::WriteResult::written);
    EXPECT_EQ(readAll(dir.filePath("moved again/2.kspart")), "2222");
}

// An empty file has no pieces and no partial file; it is made directly under its final name. A
// taken name is numbered as usual, and a missing folder, here "new", is created.
TEST(PieceWriter, EmptyFilesNeverOverwrite)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("d");
    {
        QFile f(dir.filePath("d/empty.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    PieceWriter w(dir.path(), 4, { { "d/empty.txt", 0 }, { "new/e", 0 } });
    EXPECT_FALSE(w.createEmpty(0).has_value());
    EXPECT_FALSE(w.createEmpty(1).has_value());
    EXPECT_EQ(readAll(dir.filePath("d/empty.txt")), "keep me");
    EXPECT_EQ(readAll(dir.filePath("d/empty 2.txt")), "");
    EXPECT_EQ(readAll(dir.filePath("new/e")), "");
}

TEST(PieceWriter, ClosingWhileLinkThreadsWriteNeverReachesAnotherFile)
{
    // Writers race closeAll(); the descriptor numbers freed by closing are
    // reused at once by another file, which must never receive a piece.
    QTemporaryDir dir;
    constexpr qint64 piece = 4096;
    // 256 pieces of 4096 bytes make a file of 1 MiB, enough for writes to be still under way when
    // closing starts.
    constexpr qint64 pieces = 256;
    for (int round = 0; round < 20; ++round) {
        auto w = std::make_shared<PieceWriter>(
            dir.path(), piece, std::vector<PieceWriter::File> { { "big.bin", piece * pieces } });
        ASSERT_TRUE(w->open(0));
        for (qint64 i = 0; i < pieces; ++i)
            w->expect(0, i);
        // Holds the writers back until all of them exist, so that they start together and overlap
        // with closeAll().
        std::atomic<bool> go { false };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!go)
                    std::this_thread::yield();
                const QByteArray data = pattern(piece, char('a' + t));
                // Each thread takes every fourth piece from its own number on, 64 in all, so no
                // two threads write the same one. The results are not checked: whether a write
                // comes before or after closing is up to chance.
                for (qint64 i = t; i < pieces; i += 4)
                    w->write(0, i, data);
            });
        }
        go = true;
        w->closeAll();
        // Opened straight after closing, because the system hands out the lowest free descriptor
        // number, most likely the one just given up. A writer still using the old number would
        // then put its piece in this file and its size would not be 0.
        QFile other(dir.filePath(QStringLiteral("other-%1").arg(round)));
        ASSERT_TRUE(other.open(QIODevice::ReadWrite));
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(other.size(), 0);
    }
}

TEST(PieceWriter, FilesOpenedAheadAreWrittenAndNoneAreMadeOnceClosed)
{
    QTemporaryDir dir;
    PieceWriter w(dir.path(), 4, { { "d/a.bin", 4 }, { "d/b.bin", 4 }, { "e/c.bin", 4 }, { "e/d.bin", 4 } });
    // Only the named files are created, together with their folders: "b.bin" has no partial file
    // although it shares a folder with "a.bin".
    w.openAhead({ 0, 2 });
    EXPECT_TRUE(QFileInfo::exists(w.partialPath(0)));
    EXPECT_FALSE(QFileInfo::exists(w.partialPath(1)));
    EXPECT_TRUE(QFileInfo::exists(w.partialPath(2)));

    // The file opened ahead takes its piece like one the main thread opened.
    ASSERT_TRUE(w.open(2));
    w.expect(2, 0);
    EXPECT_EQ(w.write(2, 0, "wxyz"), PieceWriter::WriteResult::written);
    EXPECT_EQ(readAll(w.partialPath(2)), "wxyz");

    // After closing (a stop or a delete), a late open-ahead creates nothing.
    w.closeAll();
    w.openAhead({ 1, 3 });
    EXPECT_FALSE(QFileInfo::exists(w.partialPath(1)));
    EXPECT_FALSE(QFileInfo::exists(w.partialPath(3)));
}

// Finishing closes a file for good, both while it is being prepared and after the move. The one
// way back is lost data, since then the missing pieces have to be written.
TEST(PieceWriter, AFileBeingFinishedOrFinishedIsNeverOpenedAgain)
{
    QTemporaryDir dir;
    PieceWriter w(dir.path(), 4, { { "notes.txt", 4 }, { "film.bin", 8 } });
    ASSERT_TRUE(w.open(0));
    w.expect(0, 0);
    ASSERT_EQ(w.write(0, 0, "abcd"), PieceWriter::WriteResult::written);
    const auto picked = w.prepareFile(0);
    ASSERT_TRUE(picked.ok) << picked.error.toStdString();

    // Being finished, then finished: an open-ahead that ran late and the
    // main thread both leave it be.
    for (const bool moved : { false, true }) {
        SCOPED_TRACE(moved ? "finished" : "being finished");
        if (moved) {
            ASSERT_TRUE(w.moveFile(0, picked.name).ok);
        }
        // openAhead() reports nothing, so its effect is judged by the partial file: it is there
        // until the move and must not come back afterwards.
        w.openAhead({ 0 });
        QString error;
        EXPECT_FALSE(w.open(0, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(QFileInfo::exists(w.partialPath(0)), !moved);
    }
    // A late copy of its piece touches nothing either.
    w.expect(0, 0);
    EXPECT_EQ(w.write(0, 0, "ZZZZ"), PieceWriter::WriteResult::failed);
    EXPECT_EQ(readAll(dir.filePath("notes.txt")), "abcd");
    // The whole listing is compared, so a new partial file or a numbered second copy would be
    // noticed too.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { "notes.txt" });

    // Data lost while finishing: the file is fetched again, so it opens again.
    ASSERT_TRUE(w.open(1));
    w.expect(1, 0);
    ASSERT_EQ(w.write(1, 0, "1234"), PieceWriter::WriteResult::written);
    // Only 4 of the 8 bytes are there, so preparing fails and releases the file. Piece 0 is not
    // written again below, yet the finished file contains it: reopening keeps what was there.
    const auto shorter = w.prepareFile(1);
    ASSERT_TRUE(shorter.dataLost);
    ASSERT_TRUE(w.open(1));
    w.expect(1, 1);
    ASSERT_EQ(w.write(1, 1, "5678"), PieceWriter::WriteResult::written);
    const auto whole = w.prepareFile(1);
    ASSERT_TRUE(whole.ok) << whole.error.toStdString();
    ASSERT_TRUE(w.moveFile(1, whole.name).ok);
    EXPECT_EQ(readAll(dir.filePath("film.bin")), "12345678");
    EXPECT_FALSE(QFileInfo::exists(w.partialPath(1)));
}

// Forces one order of events that would rarely occur by itself: an open-ahead stops just before
// creating the file, the file is written and its finishing starts, and only then does the
// open-ahead go on. It must not leave a fresh partial file behind.
TEST(PieceWriter, AnOpenAheadUnderWayWhenFinishingBeginsMakesNoPartialFileAfterIt)
{
    QTemporaryDir dir;
    PieceWriter w(dir.path(), 4, { { "notes.txt", 4 } });
    // The open-ahead is held just before it opens the file.
    std::mutex m;
    std::condition_variable cv;
    bool reached = false;
    bool release = false;
    std::atomic<bool> first { true };
    w.beforeCreate = [&](qint64) {
        // Only the first caller is held. The hook may run for the main thread's own open() as
        // well, and that must pass, or the test would wait for itself.
        if (!first.exchange(false))
            return;
        std::unique_lock lock(m);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    std::thread ahead([&] { w.openAhead({ 0 }); });
    {
        // Needed before the main thread opens anything: otherwise its call could be the first to
        // reach the hook and nobody would be left to release it.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return reached; });
    }
    // Meanwhile the main thread opens the file, its piece arrives and its
    // finishing begins on another worker.
    ASSERT_TRUE(w.open(0));
    w.expect(0, 0);
    ASSERT_EQ(w.write(0, 0, "abcd"), PieceWriter::WriteResult::written);
    PieceWriter::Finished prepared;
    PieceWriter::Finished moved;
    std::atomic<bool> finished { false };
    std::thread finishing([&] {
        prepared = w.prepareFile(0);
        if (prepared.ok)
            moved = w.moveFile(0, prepared.name);
        finished = true;
    });
    // Once the finishing has begun the file no longer opens.
    while (!finished && w.open(0))
        std::this_thread::yield();
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    // Both threads must have ended before the checks: prepared and moved are written without a
    // lock, and the open-ahead could otherwise still create a file after the folder is listed.
    ahead.join();
    finishing.join();
    ASSERT_TRUE(prepared.ok) << prepared.error.toStdString();
    ASSERT_TRUE(moved.ok) << moved.error.toStdString();
    EXPECT_EQ(readAll(dir.filePath("notes.txt")), "abcd");
    EXPECT_FALSE(QFileInfo::exists(w.partialPath(0)));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList { "notes.txt" });
}
