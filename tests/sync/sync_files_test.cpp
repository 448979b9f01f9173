// The file lists of shared folders, the paths the other side may name, the
// planning order, the other side's numbers and the pieces served.
#include "net/sync_headers.h"
#include "platform/folder_watcher.h"
#include "support/wait_for.h"
#include "sync/sync_place.h"
#include "sync/sync_scan.h"
#include "sync/sync_serve.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Makes the missing parent folders too, so a test can name a nested path at once. A failed ASSERT
// here marks the test as failed but returns only from this helper; the calling test goes on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

void setTime(const QString& path, double seconds)
{
    struct timeval times[2];
    for (auto& t : times) {
        t.tv_sec = time_t(seconds);
        t.tv_usec = suseconds_t((seconds - double(t.tv_sec)) * 1e6);
    }
    ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
}

} // namespace

// An application bundle is walked like any other folder, and a folder without files leaves no
// trace in the list. Links are left out whether they lead to a file or to a folder, so nothing is
// listed twice under a second name.
TEST(SyncScan, ListsRegularFilesAndSkipsHiddenPartialAndLinkedItems)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    writeFile(root + "/plain.txt", "plain");
    writeFile(root + "/.hidden", "h");
    writeFile(root + "/.git/config", "c");
    writeFile(root + "/Tool.app/Contents/MacOS/tool", "bundle");
    writeFile(root + "/movie.mov.kspart", "partial");
    ASSERT_TRUE(QFile::link(root + "/plain.txt", root + "/link.txt"));
    ASSERT_TRUE(QFile::link(root + "/Tool.app", root + "/linked folder"));
    QDir().mkpath(root + "/empty folder");
    setTime(root + "/plain.txt", 1'700'000'000.25);

    const auto listed = SyncScan::scan(root);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->keys(), (QStringList { "Tool.app/Contents/MacOS/tool", "plain.txt" }));
    EXPECT_EQ(listed->value("plain.txt").size, 5);
    // A double near 1.7e9 can't hold every microsecond exactly and setTime drops the rest, so the
    // time is compared with a small tolerance.
    EXPECT_NEAR(listed->value("plain.txt").mtime, 1'700'000'000.25, 1e-5);
    EXPECT_EQ(listed->value("Tool.app/Contents/MacOS/tool").size, 6);
}

// No value means the root could not be listed: it is missing, or is a file. An empty list means a
// folder that was read and holds nothing, and a caller must be able to tell the two apart.
TEST(SyncScan, AFolderThatCanNotBeReadGivesNoListRatherThanAnEmptyOne)
{
    QTemporaryDir dir;
    EXPECT_FALSE(SyncScan::scan(dir.filePath("gone")));
    writeFile(dir.filePath("a file"), "x");
    EXPECT_FALSE(SyncScan::scan(dir.filePath("a file")));
    // The slash at the end of the root must not shift the relative paths: the key stays "a file",
    // without a leading slash.
    const auto empty = SyncScan::scan(dir.path() + "/");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->keys(), QStringList { "a file" });
    QDir().mkpath(dir.filePath("really empty"));
    const auto none = SyncScan::scan(dir.filePath("really empty"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isEmpty());
}

TEST(SyncScan, ListingTheFoldersTheWatcherSawChangeGivesWhatAWholeScanGives)
{
    // Each change made after a whole scan and a watcher were in place; the
    // watcher's folders listed again and merged into that scan must equal a
    // scan of the whole folder made afterwards.
    struct Case {
        const char* name;
        // `outside` is a second temporary folder that is neither watched nor scanned, for moves
        // that cross the edge of the shared one.
        std::function<void(const QString& root, const QString& outside)> change;
    };
    // The cases below hold this lambda by reference, so it has to be declared before them and live
    // as long as they do.
    const auto move
        = [](const QString& from, const QString& to) { ASSERT_TRUE(QDir().rename(from, to)) << from.toStdString(); };
    const std::vector<Case> cases {
        { "new file", [](const QString& r, const QString&) { writeFile(r + "/a/new.txt", "new"); } },
        { "new file in the folder itself", [](const QString& r, const QString&) { writeFile(r + "/top2", "t"); } },
        { "edited file", [](const QString& r, const QString&) { writeFile(r + "/a/b/y", "longer than before"); } },
        { "deleted file", [](const QString& r, const QString&) { ASSERT_TRUE(QFile::remove(r + "/c/z")); } },
        { "file moved to another folder", [&](const QString& r, const QString&) { move(r + "/a/x", r + "/c/x"); } },
        { "new folder with files",
            [](const QString& r, const QString&) {
                writeFile(r + "/d/f1", "1");
                writeFile(r + "/d/e/f2", "2");
            } },
        { "removed folder",
            [](const QString& r, const QString&) { ASSERT_TRUE(QDir(r + "/a/b").removeRecursively()); } },
        { "renamed folder", [&](const QString& r, const QString&) { move(r + "/a", r + "/a2"); } },
        { "folder moved in from outside",
            [&](const QString& r, const QString& o) {
                // The file is made before the move, so the watcher sees only the folder arriving.
                // The files below it have to be found by listing its whole tree.
                writeFile(o + "/m/n/f", "moved in");
                move(o + "/m", r + "/m");
            } },
        { "folder moved out", [&](const QString& r, const QString& o) { move(r + "/a/b", o + "/b"); } },
        { "folder replaced by another of the same name",
            [&](const QString& r, const QString& o) {
                // Afterwards a/b exists as before but holds only `other`; the merge has to drop
                // a/b/y and a/b/deeper/w although their folder's name is still there.
                move(r + "/a/b", o + "/old");
                writeFile(o + "/new/other", "other");
                move(o + "/new", r + "/a/b");
            } },
        { "hidden folder renamed to a visible name",
            [&](const QString& r, const QString&) { move(r + "/.h", r + "/visible"); } },
        { "folder replaced by a link to another",
            [&](const QString& r, const QString&) {
                // The scan skips links, so c/z must go from the merged list and none of a's files
                // may turn up under c/.
                ASSERT_TRUE(QDir(r + "/c").removeRecursively());
                ASSERT_TRUE(QFile::link(r + "/a", r + "/c"));
            } },
        { "the folder's own permissions changed",
            [](const QString& r, const QString&) { ASSERT_EQ(::chmod(QFile::encodeName(r).constData(), 0755), 0); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QTemporaryDir outside;
        const QString root = dir.path();
        writeFile(root + "/top", "top");
        writeFile(root + "/a/x", "x");
        writeFile(root + "/a/b/y", "y");
        writeFile(root + "/a/b/deeper/w", "w");
        writeFile(root + "/c/z", "z");
        writeFile(root + "/.h/hidden", "h");
        // The folder for the mark is there before the watcher starts, so writing the mark is a
        // plain change inside a known folder and reports "zz" itself.
        QDir().mkpath(root + "/zz");
        // The callback does nothing because the test polls takeChanges() itself. The watcher is
        // made before the first scan, so no change can fall unseen between the two.
        auto watcher = platform::FolderWatcher::make(
            root, [] {}, 0.01);
        ASSERT_TRUE(watcher);
        const SyncScan::Listing before = SyncScan::list(root);
        ASSERT_TRUE(before.readable);
        c.change(root, outside.path());
        // Events of one watcher come in order: once the mark made after the
        // change is seen, every event of the change has been read.
        writeFile(root + "/zz/mark", "mark");
        // The change and the mark may arrive in different rounds of polling, so each round is
        // added to the earlier ones instead of replacing them.
        platform::FolderWatcher::Changes seen;
        ASSERT_TRUE(testsupport::waitFor([&] {
            const auto more = watcher->takeChanges();
            seen.folders.unite(more.folders);
            seen.trees.unite(more.trees);
            seen.all = seen.all || more.all;
            return seen.folders.contains("zz");
        }));
        // Listed only after the mark was seen, so zz/mark is in here, and zz is among the folders
        // the partial listing covers.
        const SyncScan::Listing after = SyncScan::list(root);
        ASSERT_TRUE(after.readable);
        if (seen.all) {
            // Nothing known but that anything may have changed: the whole
            // folder is listed.
            EXPECT_STREQ(c.name, "the folder's own permissions changed");
            continue;
        }
        const SyncScan::Listing part = SyncScan::list(root,
            SyncScan::Scope { QStringList(seen.folders.begin(), seen.folders.end()),
                QStringList(seen.trees.begin(), seen.trees.end()) });
        ASSERT_TRUE(part.readable);
        // A deleted file is merely absent from the part's files. The scope tells an absence inside
        // the area listed again from a path that was not looked at.
        ASSERT_TRUE(part.scope);
        // The paths are compared alone first, so a failure names the ones that differ; the next
        // line compares sizes and times as well.
        EXPECT_EQ(SyncScan::merged(before.files, part).keys(), after.files.keys());
        EXPECT_EQ(SyncScan::merged(before.files, part), after.files);
        // Only what changed was listed again, not the untouched folders.
        EXPECT_LT(part.files.size(), after.files.size()) << part.files.keys().join(' ').toStdString();
    }
}

TEST(SyncScan, MergingAListingThatFoundNothingNewKeepsTheSameList)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    writeFile(root + "/a/x", "x");
    writeFile(root + "/a/b/y", "y");
    const SyncScan::Listing whole = SyncScan::list(root);
    // The first list holds folders, the second trees; "" is the root itself. Here a/x comes from
    // the folder a and a/b/y from the tree a/b, while the root has no files of its own to add.
    const SyncScan::Listing part = SyncScan::list(root, SyncScan::Scope { { "a", "" }, { "a/b" } });
    ASSERT_TRUE(part.readable);
    EXPECT_EQ(part.files.keys(), (QStringList { "a/b/y", "a/x" }));
    EXPECT_EQ(SyncScan::merged(whole.files, part), whole.files);
    // Trees inside trees are listed once, with the tree around them.
    writeFile(root + "/a b/z", "z");
    // The tree a already covers both the folder a/b and the tree a/b. "a b" only shares its first
    // letter and must stay. A space sorts before a slash, so "a b" falls between "a" and "a/b",
    // and comparing only direct neighbours would miss that a/b lies inside a.
    const SyncScan::Listing trees = SyncScan::list(root, SyncScan::Scope { { "a/b" }, { "a/b", "a b", "a" } });
    ASSERT_TRUE(trees.scope);
    EXPECT_EQ(trees.scope->trees, (QStringList { "a", "a b" }));
    EXPECT_TRUE(trees.scope->folders.isEmpty());
    // `whole` was taken before "a b/z" was written, so the merge has to bring that file in to
    // match a fresh scan.
    EXPECT_EQ(SyncScan::merged(whole.files, trees), SyncScan::list(root).files);
    // A folder that can't be read makes the part unreadable, as it does the whole.
    QDir().mkpath(root + "/locked/in");
    // Without any permission on `locked`, an ordinary user can't reach `in` below it. The mode is
    // put back at the end so that the temporary folder can be cleared away.
    ASSERT_EQ(::chmod(QFile::encodeName(root + "/locked").constData(), 0), 0);
    if (::access(QFile::encodeName(root + "/locked/in").constData(), F_OK) != 0) { // not as root
        EXPECT_FALSE(SyncScan::list(root, SyncScan::Scope { {}, { "locked/in" } }).readable);
    }
    ::chmod(QFile::encodeName(root + "/locked").constData(), 0755);
}

// The link leads to a regular file and still has no state: the link itself is examined, not its
// target.
TEST(SyncScan, StateIsForRegularFilesOnly)
{
    QTemporaryDir dir;
    writeFile(dir.filePath("f"), "12345");
    ASSERT_TRUE(QFile::link(dir.filePath("f"), dir.filePath("l")));
    EXPECT_EQ(SyncScan::state(dir.filePath("f"))->size, 5);
    EXPECT_FALSE(SyncScan::state(dir.path()));
    EXPECT_FALSE(SyncScan::state(dir.filePath("l")));
    EXPECT_FALSE(SyncScan::state(dir.filePath("missing")));
}

TEST(SyncScan, ResolveTakesOnlyPathsTheScanCouldHaveListed)
{
    struct Case {
        QString relative;
        std::optional<QString> resolved;
    };
    const std::vector<Case> cases = {
        { "a.txt", "/r/a.txt" },
        { "d/e/f.txt", "/r/d/e/f.txt" },
        { "d//e/f.txt/", "/r/d/e/f.txt" },
        { "", std::nullopt },
        { "/", std::nullopt },
        { "/etc/passwd", std::nullopt },
        { "../x", std::nullopt },
        { "a/../../x", std::nullopt },
        { "a/..", std::nullopt },
        { "./a", std::nullopt },
        { "a/./b", std::nullopt },
        { ".hidden", std::nullopt },
        { "d/.git/config", std::nullopt },
        { "movie.mov.kspart", std::nullopt },
        { "line\nbreak", std::nullopt },
        { "rtl\u202Etxt.exe", std::nullopt },
        { QString(300, u'x'), std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative.toStdString());
        EXPECT_EQ(SyncScan::resolve("/r", c.relative), c.resolved);
    }
}

TEST(SyncScan, SameVersionMeansEqualSizeAndLessThanOneSecondApart)
{
    EXPECT_TRUE(SyncScan::same({ 10, 100.0 }, { 10, 100.99 }));
    // The limit is strict: 0.99 s apart is the same version, exactly 1 s is not.
    EXPECT_FALSE(SyncScan::same({ 10, 100.0 }, { 10, 101.0 }));
    EXPECT_FALSE(SyncScan::same({ 10, 100.0 }, { 11, 100.0 }));
    // A comparison with NaN is false, so a time that is not a number doesn't match even itself.
    EXPECT_FALSE(SyncScan::same({ 10, std::nan("") }, { 10, std::nan("") }));
}

TEST(SyncScan, PathsSortByTheScalarValuesOfTheirComposedForms)
{
    const QString decomposedE = QStringLiteral("e\u0301.txt"); // é as e + combining accent
    const QString composedZ = QStringLiteral("\u017E.txt"); // ž
    const QString astral = QString::fromUcs4(U"\U0001F600.txt");
    const QString privateUse = QStringLiteral("\uE000.txt");
    // Composing serves only the comparison: the decomposed name comes back spelled as it was
    // given. Capitals come before small letters, and the space (U+0020) puts "a b" before "a/b"
    // (U+002F).
    const QStringList sorted
        = SyncScan::sortedPaths({ astral, "b", composedZ, privateUse, decomposedE, "B", "a/b", "a b", "Z" });
    // é composes to U+00E9, before ž (U+017E); a private-use character
    // (U+E000) comes before one beyond the basic plane even though UTF-16
    // order would put the surrogates first.
    EXPECT_EQ(sorted, (QStringList { "B", "Z", "a b", "a/b", "b", decomposedE, composedZ, privateUse, astral }));
}

TEST(SyncScan, AListWithImpossibleNumbersIsRefusedWholeAndForbiddenNamesAreLeftOut)
{
    // The numbers here are all acceptable, zero size and zero time included; only names cause
    // entries to be dropped. "d//c" is dropped, not tidied, although resolve() accepts doubled
    // slashes.
    QMap<QString, FileState> fine { { "a", { 1, 2 } }, { "d/b", { 0, 0 } }, { ".hidden", { 1, 1 } },
        { "x.kspart", { 1, 1 } }, { "../escape", { 1, 1 } }, { "d//c", { 1, 1 } } };
    const auto kept = SyncScan::checkedList(fine);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->keys(), (QStringList { "a", "d/b" }));

    // One bad number in an otherwise fine list gives no list at all. 1e300 is finite, so testing
    // for NaN and infinity alone would let it through.
    for (const FileState bad : { FileState { -1, 0 }, FileState { SyncScan::maxFileSize + 1, 0 },
             FileState { 1, std::nan("") }, FileState { 1, 1e300 }, FileState { 1, -1e300 } }) {
        QMap<QString, FileState> list = fine;
        list.insert("bad", bad);
        EXPECT_FALSE(SyncScan::checkedList(list)) << bad.size << " " << bad.mtime;
    }
}

TEST(SyncScan, ConflictCopyNamesCarryTheComputerAndTime)
{
    // Hour and minute are padded to two digits and joined by a dot, so 9:05 becomes 09.05. The
    // note goes before the last suffix only, which splits a.tar.gz into "a.tar" and ".gz"; a name
    // without a dot gets it at the end.
    const QDateTime at(QDate(2026, 12, 17), QTime(9, 5));
    EXPECT_EQ(SyncPlace::conflictName("notes.txt", "ada-laptop", at),
        "notes (conflict from ada-laptop 2026-12-17 09.05).txt");
    EXPECT_EQ(SyncPlace::conflictName("Makefile", "x", at), "Makefile (conflict from x 2026-12-17 09.05)");
    EXPECT_EQ(SyncPlace::conflictName("a.tar.gz", "x", at), "a.tar (conflict from x 2026-12-17 09.05).gz");
    // The name depends on the machine running the test, so only its being there can be checked.
    EXPECT_FALSE(SyncPlace::computerName().isEmpty());
}

TEST(SyncServe, PiecesAreServedOnlyFromTheFileInThePlannedState)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    QByteArray content(5'000'000, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 4096);
    writeFile(root + "/d/big.bin", content);
    setTime(root + "/d/big.bin", 1'700'000'000.0);
    writeFile(root + "/outside/secret", "secret");
    ASSERT_TRUE(QFile::link(root + "/outside", root + "/linked"));
    const FileState state { 5'000'000, 1'700'000'000.0 };
    // Pieces of 4 MiB split the file in two: piece 0 is full and piece 1 holds the remaining
    // 5,000,000 - 4,194,304 = 805,696 bytes.
    const qint64 far = 4'194'304;

    struct Case {
        const char* name;
        // In order: path, planned state, piece index and piece size. A piece starts at index times
        // size.
        SyncGetHeader request;
        std::optional<QByteArray> answer;
    };
    // Index 5 with pieces of 1,000,000 starts exactly at the file's end and is refused, not
    // answered with an empty piece. Index 2^62 times 2^22 is 2^84, which wraps to 0 in 64 bits, so
    // the index must be checked before multiplying or the request would pass for the first piece.
    const std::vector<Case> cases = {
        { "first piece", { "d/big.bin", state, 0, far }, content.left(far) },
        { "short last piece", { "d/big.bin", state, 1, far }, content.mid(far) },
        { "time 0.5 s off", { "d/big.bin", { 5'000'000, 1'700'000'000.5 }, 1, far }, content.mid(far) },
        { "time 1 s off", { "d/big.bin", { 5'000'000, 1'700'000'001.0 }, 1, far }, std::nullopt },
        { "size changed, piece inside both", { "d/big.bin", { 4'999'999, 1'700'000'000.0 }, 0, 1000 }, std::nullopt },
        { "offset at the end", { "d/big.bin", state, 5, 1'000'000 }, std::nullopt },
        { "negative index", { "d/big.bin", state, -1, far }, std::nullopt },
        { "no piece size", { "d/big.bin", state, 0, 0 }, std::nullopt },
        { "piece too large to hold", { "d/big.bin", state, 0, qint64(1) << 40 }, std::nullopt },
        { "index overflowing an offset", { "d/big.bin", state, qint64(1) << 62, far }, std::nullopt },
        { "dot-dot", { "../big.bin", state, 0, far }, std::nullopt },
        { "dot", { "./d/big.bin", state, 0, far }, std::nullopt },
        { "absolute", { root + "/d/big.bin", state, 0, far }, std::nullopt },
        { "through a symbolic link", { "linked/secret", { 6, 0 }, 0, far }, std::nullopt },
        { "a folder", { "d", { 0, 0 }, 0, far }, std::nullopt },
        { "missing", { "d/none", state, 0, far }, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = SyncServe::readPiece(c.request, root);
        // Once both are known to agree on having a value, the two can be dereferenced below.
        ASSERT_EQ(got.has_value(), c.answer.has_value());
        if (got) {
            // Compared inside EXPECT_TRUE so that a failure prints only the size, not megabytes of
            // content.
            EXPECT_TRUE(*got == *c.answer) << got->size() << " bytes";
        }
    }
}
