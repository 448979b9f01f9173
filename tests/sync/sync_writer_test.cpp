// The partial file of the file a share is fetching: which answers are
// written, and what reaches the disk.
#include "sync/sync_writer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// No PeerLink lives at these addresses. They serve as two distinct identities for the writer to
// compare, and following either pointer would crash.
const PeerLink* const linkA = reinterpret_cast<const PeerLink*>(0x1000);
const PeerLink* const linkB = reinterpret_cast<const PeerLink*>(0x2000);

// A file that cannot be opened yields a marker text, so a missing file never compares equal to an
// empty one.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

TEST(SyncWriter, WritesOnlyAskedPiecesOfTheRightLengthFromTheLinkThatCarriedTheRequest)
{
    QTemporaryDir dir;
    SyncWriter w;
    QString why;
    // Ten bytes in pieces of four make pieces 0 and 1 of 4 bytes and piece 2 of 2. Neither "d" nor
    // "d/e" exists yet: begin makes the folders and the partial file before a byte has arrived.
    ASSERT_TRUE(w.begin(dir.path(), "d/e/file.bin", 10, 4, &why)) << why.toStdString();
    const QString part = dir.filePath("d/e/file.bin.kspart");
    EXPECT_TRUE(QFile::exists(part));
    quint64 gen = 0;
    using R = SyncWriter::Result;

    EXPECT_EQ(w.write(linkA, "d/e/file.bin", 0, true, "abcd", &gen), R::unexpected) << "not asked for";
    // An expectation ties a file and a piece index to one link. Piece 2 goes to the other link so
    // that both can be shown to deliver into the same file.
    w.expect("d/e/file.bin", 0, linkA);
    w.expect("d/e/file.bin", 1, linkA);
    w.expect("d/e/file.bin", 2, linkB);
    // A wrong link or path leaves the expectation standing: the same piece is still accepted from
    // linkA two checks later.
    EXPECT_EQ(w.write(linkB, "d/e/file.bin", 0, true, "abcd", &gen), R::unexpected) << "another link";
    EXPECT_EQ(w.write(linkA, "other", 0, true, "abcd", &gen), R::unexpected) << "another file";
    EXPECT_EQ(w.write(linkA, "d/e/file.bin", 0, true, "abcd", &gen), R::written);
    EXPECT_EQ(gen, w.generation("d/e/file.bin"));
    // A written piece uses up its request, so a duplicate answer is turned away even with
    // identical bytes.
    EXPECT_EQ(w.write(linkA, "d/e/file.bin", 0, true, "abcd", &gen), R::unexpected) << "answered already";
    EXPECT_EQ(w.write(linkA, "d/e/file.bin", 1, true, "efg", &gen), R::failed) << "short piece";
    w.expect("d/e/file.bin", 1, linkA);
    EXPECT_EQ(w.write(linkA, "d/e/file.bin", 1, true, "efgh", &gen), R::written);
    // Piece 2 starts at byte 8 of 10, so a third byte would run past the announced size.
    EXPECT_EQ(w.write(linkB, "d/e/file.bin", 2, true, "ijk", &gen), R::failed) << "the last piece is 2 bytes";
    w.expect("d/e/file.bin", 2, linkB);
    EXPECT_EQ(w.write(linkB, "d/e/file.bin", 2, true, "ij", &gen), R::written);
    // Ending a complete file leaves it under its .kspart name, where the bytes are read back next.
    const SyncWriter::Ended ended = w.end("d/e/file.bin");
    EXPECT_TRUE(ended.ok) << ended.error.toStdString();
    EXPECT_EQ(readAll(part), "abcdefghij");
    EXPECT_EQ(w.write(linkB, "d/e/file.bin", 2, true, "ij", &gen), R::unexpected) << "closed";
}

TEST(SyncWriter, AFileMissingBytesIsNotTakenForWhole)
{
    QTemporaryDir dir;
    SyncWriter w;
    ASSERT_TRUE(w.begin(dir.path(), "f", 8, 4, nullptr));
    w.expect("f", 0, linkA);
    quint64 gen = 0;
    ASSERT_EQ(w.write(linkA, "f", 0, true, "abcd", &gen), SyncWriter::Result::written);
    const SyncWriter::Ended ended = w.end("f");
    // Only bytes 0 to 3 of 8 arrived. Ending the file reports the gap and also deletes the partial
    // file.
    EXPECT_FALSE(ended.ok);
    EXPECT_FALSE(QFile::exists(dir.filePath("f.kspart")));
}

TEST(SyncWriter, AnswersToAnAbandonedVersionAreDroppedAndHoldBackItsLinks)
{
    QTemporaryDir dir;
    SyncWriter w;
    ASSERT_TRUE(w.begin(dir.path(), "f", 8, 4, nullptr));
    w.expect("f", 0, linkA);
    w.expect("f", 1, linkB);
    const quint64 first = w.generation("f");
    w.abandon("f");
    // Zero means that no version of the path is open, so it can't be mistaken for a running
    // generation.
    EXPECT_EQ(w.generation("f"), 0u);
    EXPECT_FALSE(QFile::exists(dir.filePath("f.kspart")));
    // Both requests were unanswered when the file was abandoned. Each link still owes an answer
    // for this path, and the debt is kept per link and path: "g" is unaffected.
    EXPECT_TRUE(w.draining(linkA, "f"));
    EXPECT_TRUE(w.draining(linkB, "f"));
    EXPECT_FALSE(w.draining(linkA, "g"));

    // The same path again, a new version.
    ASSERT_TRUE(w.begin(dir.path(), "f", 8, 4, nullptr));
    EXPECT_GT(w.generation("f"), first);
    // A still owes the old piece 0, so it is asked for piece 1 here. The piece index then tells
    // its late answer from the new one.
    w.expect("f", 1, linkA);
    quint64 gen = 0;
    // The late answer on A to the old request for piece 0 is dropped, and
    // so would an old answer for piece 1 on B be.
    EXPECT_EQ(w.write(linkA, "f", 0, true, "OLD!", &gen), SyncWriter::Result::stale);
    // The stale answer, though dropped, settles what A owed.
    EXPECT_FALSE(w.draining(linkA, "f"));
    EXPECT_EQ(w.write(linkA, "f", 1, true, "new!", &gen), SyncWriter::Result::written);
    // A closed link can deliver nothing more, so closing clears its debt and piece 0 can then be
    // asked of B.
    w.linkClosed(linkB);
    EXPECT_FALSE(w.draining(linkB, "f"));
    w.expect("f", 0, linkB);
    EXPECT_EQ(w.write(linkB, "f", 0, true, "NEW?", &gen), SyncWriter::Result::written);
    EXPECT_TRUE(w.end("f").ok);
    // Had the stale answer been written, or its bytes kept, the first four would read "OLD!".
    EXPECT_EQ(readAll(dir.filePath("f.kspart")), "NEW?new!");
}

TEST(SyncWriter, NeverWritesThroughASymbolicLinkInTheShare)
{
    QTemporaryDir dir, outside;
    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath("link")));
    SyncWriter w;
    QString why;
    EXPECT_FALSE(w.begin(dir.path(), "link/file", 4, 4, &why));
    EXPECT_FALSE(why.isEmpty());
    // The refusal comes before anything is created, so the folder behind the symbolic link stays
    // empty.
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    EXPECT_FALSE(w.begin(dir.path(), "../escape", 4, 4, &why));
}

TEST(SyncWriter, RefusedAnswersAreReportedForTheRunningFileOnly)
{
    QTemporaryDir dir;
    SyncWriter w;
    ASSERT_TRUE(w.begin(dir.path(), "f", 8, 4, nullptr));
    quint64 gen = 0;
    // The false flag marks an answer that carries no piece. Without a matching request it counts
    // as unexpected, not as a refusal.
    EXPECT_EQ(w.write(linkA, "f", 0, false, {}, &gen), SyncWriter::Result::unexpected);
    w.expect("f", 0, linkA);
    EXPECT_EQ(w.write(linkA, "f", 0, false, {}, &gen), SyncWriter::Result::refused);
}

TEST(SyncWriter, SeveralFilesAtOnceEachHandedOverForFlushingWhole)
{
    QTemporaryDir dir;
    SyncWriter w;
    quint64 genF = 0, genG = 0;
    ASSERT_TRUE(w.begin(dir.path(), "f", 8, 4, nullptr, &genF));
    ASSERT_TRUE(w.begin(dir.path(), "sub/g", 2, 4, nullptr, &genG));
    // Generations differ between files open at the same time too, so the number alone tells which
    // of them a piece was written to.
    EXPECT_NE(genF, genG);
    EXPECT_EQ(w.openFiles(), 2);
    w.expect("f", 0, linkA);
    w.expect("f", 1, linkB);
    w.expect("sub/g", 0, linkA);
    quint64 gen = 0;
    using R = SyncWriter::Result;
    EXPECT_EQ(w.write(linkA, "sub/g", 0, true, "xy", &gen), R::written);
    EXPECT_EQ(gen, genG);
    EXPECT_EQ(w.write(linkA, "f", 0, true, "abcd", &gen), R::written);
    EXPECT_EQ(gen, genF);
    EXPECT_EQ(w.write(linkA, "sub/g", 1, true, "zz", &gen), R::unexpected) << "not asked of this file";

    // g is complete: handed over and flushed elsewhere, while f goes on.
    std::optional<SyncWriter::Detached> g = w.detach("sub/g");
    ASSERT_TRUE(g);
    EXPECT_EQ(w.openFiles(), 1);
    EXPECT_EQ(w.write(linkA, "sub/g", 0, true, "xy", &gen), R::unexpected) << "no longer open";
    // Flushing needs only the detached file, not the writer. It closes the descriptor and sets it
    // to -1.
    EXPECT_TRUE(SyncWriter::flush(*g).ok);
    EXPECT_EQ(g->fd, -1);
    EXPECT_EQ(readAll(dir.filePath("sub/g.kspart")), "xy");

    // f handed over with a piece missing: not whole, and its partial file goes.
    std::optional<SyncWriter::Detached> f = w.detach("f");
    ASSERT_TRUE(f);
    // Detaching, like abandoning, keeps track of piece 1, which B was asked for and never
    // answered.
    EXPECT_TRUE(w.draining(linkB, "f")) << "its answer still due";
    EXPECT_FALSE(SyncWriter::flush(*f).ok);
    EXPECT_FALSE(QFile::exists(dir.filePath("f.kspart")));
    EXPECT_FALSE(w.detach("f"));

    // Abandoning everything closes every file and leaves no partial file:
    // none is ever taken up again.
    ASSERT_TRUE(w.begin(dir.path(), "h", 1, 4, nullptr));
    ASSERT_TRUE(w.begin(dir.path(), "sub/i", 1, 4, nullptr));
    w.abandonAll();
    EXPECT_EQ(w.openFiles(), 0);
    EXPECT_FALSE(QFile::exists(dir.filePath("h.kspart")));
    EXPECT_FALSE(QFile::exists(dir.filePath("sub/i.kspart")));
}

TEST(SyncWriter, AHandedOverFileIsDeletedOnlyWhileItsNameHoldsIt)
{
    QTemporaryDir dir;
    SyncWriter w;
    // Discarded with its descriptors still open.
    ASSERT_TRUE(w.begin(dir.path(), "a", 1, 4, nullptr));
    std::optional<SyncWriter::Detached> a = w.detach("a");
    ASSERT_TRUE(a);
    // Discarding closes both the file and its directory descriptor, and removes the partial file
    // as well.
    SyncWriter::discard(*a);
    EXPECT_EQ(a->fd, -1);
    EXPECT_EQ(a->dirFd, -1);
    EXPECT_FALSE(QFile::exists(dir.filePath("a.kspart")));

    // Flushed and closed, then deleted by its name...
    ASSERT_TRUE(w.begin(dir.path(), "b", 1, 4, nullptr));
    std::optional<SyncWriter::Detached> b = w.detach("b");
    ASSERT_TRUE(b);
    // No piece is written here. Stretching the file to its announced single byte is enough for the
    // flush to accept it as whole.
    ASSERT_EQ(::ftruncate(b->fd, 1), 0);
    EXPECT_TRUE(SyncWriter::flush(*b).ok);
    ASSERT_TRUE(QFile::exists(dir.filePath("b.kspart")));
    // ...but not once another file has taken the name.
    ASSERT_TRUE(QFile::rename(dir.filePath("b.kspart"), dir.filePath("moved")));
    QFile other(dir.filePath("b.kspart"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    SyncWriter::removePartial(dir.filePath("b.kspart"), *b);
    EXPECT_TRUE(QFile::exists(dir.filePath("b.kspart")));
    ASSERT_TRUE(QFile::remove(dir.filePath("b.kspart")));
    ASSERT_TRUE(QFile::rename(dir.filePath("moved"), dir.filePath("b.kspart")));
    // The name leads to the handed-over file again, so now it is deleted, although its descriptor
    // was already closed by the flush.
    SyncWriter::removePartial(dir.filePath("b.kspart"), *b);
    EXPECT_FALSE(QFile::exists(dir.filePath("b.kspart")));
}
