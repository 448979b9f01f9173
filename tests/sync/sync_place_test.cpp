// Putting a fetched file in place: when the local file is kept as a conflict
// copy, how the fetched file replaces it, and what happens when a step fails.
#include "sync/sync_place.h"
#include "sync/sync_scan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

using Kind = SyncPlace::Placement::Kind;

// A whole second, so offsets such as 0.9 or 1.0 added in the cases are the entire difference from
// a planned time.
const double t0 = 1'700'000'000;
const QDateTime at(QDate(2026, 12, 17), QTime(9, 5));
const QByteArray localBytes = "local version";
const QByteArray remoteBytes = "the other side's version, longer";
// The .25 fraction can be held exactly in a double and isn't a whole second, so a placement that
// dropped the fraction would miss the time check in ConflictMatrix by a quarter second.
const FileState remoteState { remoteBytes.size(), t0 + 100.25 };

// Creates missing parent folders, writes the bytes, then sets the modification time. The time is
// set after close() because flushing the data would set it to now again. A failed ASSERT here
// leaves this helper but not the calling test, which goes on with whatever is on disk.
void writeFile(const QString& path, const QByteArray& bytes, double mtime)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    struct timeval times[2];
    for (auto& t : times) {
        t.tv_sec = time_t(mtime);
        // Adding 0.5 before the cast rounds to the nearest microsecond, where a bare cast would
        // cut down: t0 + 0.9 gives 900000.
        t.tv_usec = suseconds_t((mtime - double(t.tv_sec)) * 1e6 + 0.5);
    }
    ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
}

// A file that can't be opened reads as "<missing>", so a lost file can't pass for an empty one in
// a comparison.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A rename keeps the inode number while a newly created file gets its own, which is how the tests
// tell a rename from a copy. lstat looks at a symbolic link itself instead of its target. The
// result is 0 when nothing has that name.
ino_t inodeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// The names in a folder, sorted.
QStringList namesIn(const QString& folder)
{
    // Hidden entries are included so that a leftover starting with a dot would also show up in the
    // exact comparisons.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// The name expected for a copy of notes.txt made with the device name "ada-laptop" and the time in
// `at`; 9:05 is written as 09.05. Numbers start at 2.
QString copyName(int n)
{
    return QStringLiteral("notes (conflict from ada-laptop 2026-12-17 09.05) %1.txt").arg(n);
}

} // namespace

// Whether the local file is kept as a copy, for every kind of side and every
// way the local file can have changed since the job was planned.
TEST(SyncPlace, ConflictMatrix)
{
    // Size 13 and time t0: exactly what writeFile leaves for localBytes at t0, so a case that uses
    // both has an unchanged file.
    const FileState planned { localBytes.size(), t0 };
    // One row: the job's inputs, the local file as it really is when place() runs, and whether a
    // copy is expected. An empty localBefore means there was no file at planning, an empty disk
    // means there is none now, and diskTime is then ignored.
    struct Case {
        const char* name;
        bool readOnlyGuest;
        bool conflictFirst;
        std::optional<FileState> localBefore; // as planned
        std::optional<QByteArray> disk; // the local file now
        double diskTime;
        bool copy;
    };
    const std::nullopt_t none = std::nullopt;
    // The rows follow one rule. A copy needs a local file on disk, and then either conflictFirst
    // or, unless this side is a read-only guest, a file that differs from localBefore. With equal
    // sizes, 0.9 s apart still counts as the same version and 1.0 s apart, in either direction,
    // doesn't. A read-only guest's own edits are overwritten without a copy, but conflictFirst is
    // still obeyed.
    const std::vector<Case> cases = {
        { "unchanged since planning", false, false, planned, localBytes, t0, false },
        { "0.9 s off is the same version", false, false, planned, localBytes, t0 + 0.9, false },
        { "exactly 1 s off is a change", false, false, planned, localBytes, t0 + 1.0, true },
        { "1 s earlier is a change too", false, false, planned, localBytes, t0 - 1.0, true },
        { "edited since planning", false, false, planned, QByteArray("edited here"), t0 + 30, true },
        { "deleted since planning: nothing to keep", false, false, planned, none, 0, false },
        { "created since planning", false, false, none, localBytes, t0, true },
        { "absent then and now", false, false, none, none, 0, false },
        { "both changed, the other side newer", false, true, planned, localBytes, t0, true },
        { "both changed, then deleted here", false, true, planned, none, 0, false },
        { "read-only guest: edited since planning", true, false, planned, QByteArray("edited here"), t0 + 30, false },
        { "read-only guest: created since planning", true, false, none, localBytes, t0, false },
        { "read-only guest: 1 s off", true, false, planned, localBytes, t0 + 1.0, false },
        { "read-only guest: unchanged", true, false, planned, localBytes, t0, false },
        { "read-only guest told of a conflict", true, true, planned, localBytes, t0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, so a copy left by one can't push the next row's copy from
        // number 2 to 3.
        QTemporaryDir dir;
        const QString folder = dir.filePath("d");
        const QString full = folder + "/notes.txt";
        const QString part = full + ".kspart";
        QDir().mkpath(folder);
        if (c.disk)
            writeFile(full, *c.disk, c.diskTime);
        // The partial file starts with a time far from remoteState's, so the mtime check below
        // passes only if place() sets the time.
        writeFile(part, remoteBytes, t0 - 5000);
        // Read before place(), since the partial name is gone afterwards.
        const ino_t fetched = inodeOf(part);

        const SyncPlan::Job job { "d/notes.txt", remoteState, c.conflictFirst, c.localBefore };
        // The third argument is true where a partial file has been written beside the target, and
        // false in the tests that place zero-byte files without one.
        const SyncPlace::Placement p = SyncPlace::place(dir.path(), job, true, c.readOnlyGuest, "ada-laptop", at);

        EXPECT_EQ(p.kind, Kind::placed) << p.problem.toStdString();
        EXPECT_TRUE(p.problem.isEmpty()) << p.problem.toStdString();
        EXPECT_EQ(readFile(full), remoteBytes);
        // The partial file itself took the name: one rename, no copying.
        EXPECT_EQ(inodeOf(full), fetched);
        // The lines below dereference the state, so the test has to stop here if it is empty.
        ASSERT_TRUE(p.state);
        EXPECT_EQ(p.state->size, remoteState.size);
        EXPECT_NEAR(p.state->mtime, remoteState.mtime, 1e-6);
        // The returned state must equal what a scan of the file reports, or a later scan could
        // take the placed file for a local change.
        EXPECT_EQ(SyncScan::state(full), p.state);
        QStringList expected { "notes.txt" };
        if (c.copy) {
            ASSERT_EQ(p.copy, copyName(2));
            EXPECT_EQ(readFile(folder + "/" + copyName(2)), *c.disk);
            // Prepended because the list is sorted and the space in "notes (" comes before the dot
            // in "notes.txt".
            expected.prepend(copyName(2));
        } else {
            EXPECT_EQ(p.copy, std::nullopt);
        }
        // Nothing else: no partial file, no copy that wasn't wanted.
        EXPECT_EQ(namesIn(folder), expected);
    }
}

// Numbers 2 and 4 are taken, so the copy must get 3: the search takes the first gap and not one
// past the highest number. The local file matches its planned state, so the copy comes from
// conflictFirst alone.
TEST(SyncPlace, AConflictCopyTakesTheFirstFreeNumberAndNeverReplacesAFile)
{
    QTemporaryDir dir;
    writeFile(dir.filePath("notes.txt"), localBytes, t0);
    writeFile(dir.filePath(copyName(2)), "an earlier copy", t0);
    writeFile(dir.filePath(copyName(4)), "another copy", t0);
    writeFile(dir.filePath("notes.txt.kspart"), remoteBytes, t0);
    const SyncPlan::Job job { "notes.txt", remoteState, true, FileState { localBytes.size(), t0 } };
    const SyncPlace::Placement p = SyncPlace::place(dir.path(), job, true, false, "ada-laptop", at);
    ASSERT_EQ(p.kind, Kind::placed) << p.problem.toStdString();
    EXPECT_EQ(p.copy, copyName(3));
    EXPECT_EQ(readFile(dir.filePath(copyName(2))), "an earlier copy");
    EXPECT_EQ(readFile(dir.filePath(copyName(3))), localBytes);
    EXPECT_EQ(readFile(dir.filePath(copyName(4))), "another copy");
    EXPECT_EQ(readFile(dir.filePath("notes.txt")), remoteBytes);

    // Without an extension the number goes at the end.
    writeFile(dir.filePath("Makefile"), "local", t0);
    // Seven bytes, matching the size in the job below; a partial file of another size would make
    // the placement fail.
    writeFile(dir.filePath("Makefile.kspart"), "remote!", t0);
    const SyncPlace::Placement m
        = SyncPlace::place(dir.path(), { "Makefile", { 7, t0 + 50 }, true, std::nullopt }, true, false, "x", at);
    ASSERT_EQ(m.kind, Kind::placed) << m.problem.toStdString();
    EXPECT_EQ(m.copy, "Makefile (conflict from x 2026-12-17 09.05) 2");
    EXPECT_EQ(readFile(dir.filePath(*m.copy)), "local");
}

// The copy's name alone: the number goes before the file's own extension,
// never into the time, whose dot is no extension.
TEST(SyncPlace, ACopyNameTakesTheFirstFreeNumberBeforeTheFilesOwnExtension)
{
    const QString stamp = " (conflict from x 2026-12-17 09.05)";
    // Here `taken` holds the names the callback reports as existing, and `copy` is the name that
    // must come out.
    struct Case {
        const char* name;
        QString leaf;
        QStringList taken;
        QString copy;
    };
    // The name is split at its last dot, unless that dot is the first character. So "a.tar.gz"
    // becomes "a.tar", the stamp, " 2" and ".gz", while ".profile" stays whole and has the number
    // at its very end.
    const std::vector<Case> cases = {
        { "nothing taken", "notes.txt", {}, "notes" + stamp + " 2.txt" },
        { "the plain name is never taken itself", "notes.txt", { "notes" + stamp + ".txt" },
            "notes" + stamp + " 2.txt" },
        { "the first gap", "notes.txt", { "notes" + stamp + " 2.txt", "notes" + stamp + " 3.txt" },
            "notes" + stamp + " 4.txt" },
        { "the last extension only", "a.tar.gz", {}, "a.tar" + stamp + " 2.gz" },
        { "no extension", "Makefile", {}, "Makefile" + stamp + " 2" },
        { "a leading dot is no extension", ".profile", {}, ".profile" + stamp + " 2" },
        { "a trailing dot is an empty extension", "notes.", { "notes" + stamp + " 2." }, "notes" + stamp + " 3." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList asked;
        // Existence is asked through the callback, so no files are needed here, and `asked`
        // records the names in the order they are tried.
        const QString copy = SyncPlace::copyName(c.leaf, "x", at, [&](const QString& name) {
            asked.append(name);
            return c.taken.contains(name);
        });
        EXPECT_EQ(copy, c.copy);
        // Each name is looked at once, up to the free one.
        ASSERT_FALSE(asked.isEmpty());
        EXPECT_EQ(asked.last(), c.copy);
        // removeDuplicates() returns how many entries it dropped, so 0 means no name was asked
        // about twice.
        EXPECT_EQ(asked.removeDuplicates(), 0);
    }

    // Every number taken: the plain name, which the rename then refuses to
    // put over a file.
    int looked = 0;
    EXPECT_EQ(SyncPlace::copyName("notes.txt", "x", at,
                  [&](const QString&) {
                      ++looked;
                      return true;
                  }),
        "notes" + stamp + ".txt");
    // Counting up from 2, 9998 looks end at number 9999, which bounds the search.
    EXPECT_EQ(looked, 9998);
}

// A zero-byte job needs no partial file: with the third argument false, place() makes the empty
// file itself. The local file matches its planned state, so it is replaced without a copy.
TEST(SyncPlace, AnEmptyFileReplacesTheLocalOneWithTheOtherSidesTime)
{
    QTemporaryDir dir;
    writeFile(dir.filePath("sub/empty.txt"), localBytes, t0);
    // If the old file were truncated in place it would keep this inode, and the check below would
    // fail.
    const ino_t before = inodeOf(dir.filePath("sub/empty.txt"));
    const SyncPlan::Job job { "sub/empty.txt", { 0, t0 + 7.5 }, false, FileState { localBytes.size(), t0 } };
    const SyncPlace::Placement p = SyncPlace::place(dir.path(), job, false, false, "x", at);
    ASSERT_EQ(p.kind, Kind::placed) << p.problem.toStdString();
    EXPECT_EQ(p.copy, std::nullopt);
    EXPECT_EQ(QFileInfo(dir.filePath("sub/empty.txt")).size(), 0);
    EXPECT_NE(inodeOf(dir.filePath("sub/empty.txt")), before) << "a new file, renamed over the old one";
    ASSERT_TRUE(p.state);
    EXPECT_NEAR(p.state->mtime, t0 + 7.5, 1e-6);
    EXPECT_EQ(namesIn(dir.filePath("sub")), QStringList { "empty.txt" });

    // Into folders that don't exist yet.
    const SyncPlace::Placement q
        = SyncPlace::place(dir.path(), { "a/b/new", { 0, t0 }, false, std::nullopt }, false, false, "x", at);
    ASSERT_EQ(q.kind, Kind::placed) << q.problem.toStdString();
    // t0 has no fraction, so the states can be compared exactly, without a tolerance.
    EXPECT_EQ(SyncScan::state(dir.filePath("a/b/new")), (FileState { 0, t0 }));

    // A time whose fraction rounds up to the next second gets that second.
    const SyncPlace::Placement r
        = SyncPlace::place(dir.path(), { "early", { 0, 0.9999999996 }, false, std::nullopt }, false, false, "x", at);
    // Rounded to nanoseconds, 0.9999999996 s is 1,000,000,000, one more than the nanosecond field
    // of a timespec may hold. It has to carry into the seconds; a lost carry would leave a time
    // near 0, far outside the tolerance below.
    ASSERT_EQ(r.kind, Kind::placed) << r.problem.toStdString();
    ASSERT_TRUE(r.state);
    EXPECT_NEAR(r.state->mtime, 1.0, 1e-6);
}

// In these cases place() must answer keptLocal: what holds the name is left untouched, a problem
// is reported, and the partial file is deleted because it won't be used.
TEST(SyncPlace, WhatStandsInTheWayOrCanNotBeCopiedStaysAndTheFetchedFileIsGivenUp)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    // A folder where the file should go, with a file of its own.
    writeFile(root + "/taken/inside.txt", "keep me", t0);
    writeFile(root + "/taken.kspart", remoteBytes, t0);
    // A local edit whose copy's name would be longer than a name may be.
    const QString longLeaf = QString(236, u'n') + ".txt";
    // The time is 30 s past the planned one, so a copy is wanted first. The leaf has 240
    // characters and fits the usual limit of 255 bytes, but the conflict stamp and number add 46,
    // making 286.
    writeFile(root + "/" + longLeaf, localBytes, t0 + 30);
    // With ".kspart" the name has 247 characters, still short enough to be created, so it is the
    // copy's name alone that fails.
    writeFile(root + "/" + longLeaf + ".kspart", remoteBytes, t0);
    // A symbolic link in the way is left as it is too.
    ASSERT_TRUE(QFile::link(root + "/taken/inside.txt", root + "/link"));
    writeFile(root + "/link.kspart", remoteBytes, t0);

    struct Case {
        const char* name;
        QString path;
        std::optional<FileState> localBefore;
    };
    const std::vector<Case> cases = {
        { "a folder", "taken", std::nullopt },
        { "a copy name too long", longLeaf, FileState { localBytes.size(), t0 } },
        { "a symbolic link", "link", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one root but use different names, so their order doesn't matter.
        const SyncPlace::Placement p
            = SyncPlace::place(root, { c.path, remoteState, false, c.localBefore }, true, false, "ada-laptop", at);
        EXPECT_EQ(p.kind, Kind::keptLocal);
        EXPECT_FALSE(p.problem.isEmpty());
        EXPECT_EQ(p.copy, std::nullopt);
        EXPECT_FALSE(QFileInfo::exists(root + "/" + c.path + ".kspart"));
    }
    // This file is also the link's target, so the check shows as well that nothing was written
    // through the link.
    EXPECT_EQ(readFile(root + "/taken/inside.txt"), "keep me");
    EXPECT_EQ(readFile(root + "/" + longLeaf), localBytes);
    EXPECT_TRUE(QFileInfo(root + "/link").isSymLink());
    EXPECT_EQ(namesIn(root), (QStringList { "link", longLeaf, "taken" }));
}

// Uses the last argument of place(), a callback run just before a rename with the old and new
// names, to look at the folder at that moment.
TEST(SyncPlace, TheOldFileHoldsItsNameUntilTheOneRenameThatReplacesIt)
{
    QTemporaryDir dir;
    const QString full = dir.filePath("notes.txt");
    writeFile(full, localBytes, t0);
    writeFile(full + ".kspart", remoteBytes, t0);
    const ino_t fetched = inodeOf(full + ".kspart");
    std::vector<std::pair<QString, QString>> renames;
    QByteArray atTheRename;
    const SyncPlace::Placement p
        = SyncPlace::place(dir.path(), { "notes.txt", remoteState, false, FileState { 13, t0 } }, true, false, "x", at,
            [&](const QString& from, const QString& to) {
                renames.emplace_back(from, to);
                // Reading the target inside the callback shows whether the old file was removed or
                // moved away too early.
                atTheRename = readFile(full);
            });
    ASSERT_EQ(p.kind, Kind::placed) << p.problem.toStdString();
    // Exactly one entry: the old file isn't first renamed aside, so there is no moment when the
    // name is missing.
    EXPECT_EQ(renames, (std::vector<std::pair<QString, QString>> { { "notes.txt.kspart", "notes.txt" } }));
    EXPECT_EQ(atTheRename, localBytes) << "the old file was gone before the new one took its name";
    EXPECT_EQ(inodeOf(full), fetched);
    EXPECT_EQ(readFile(full), remoteBytes);
}

TEST(SyncPlace, AFailedRenameIsReportedAndLosesNothing)
{
    // `conflict` selects whether a copy is made before the failing rename, and `meanwhile` plays
    // another program changing the folder at the worst moment.
    struct Case {
        const char* name;
        bool conflict;
        // What happens in the folder just before the rename onto the name.
        std::function<void(const QString& folder)> meanwhile;
        Kind kind;
    };
    const std::vector<Case> cases = {
        // The local file is replaced by a folder after it was looked at: the
        // rename can't put a file over it.
        { "a folder took the name", false,
            [](const QString& folder) {
                // The old file must go first, since a folder can't be created under a name that a
                // file holds. The second case needs no such step: making the copy has already
                // freed the name.
                QFile::remove(folder + "/notes.txt");
                writeFile(folder + "/notes.txt/inside.txt", "folder's own", t0);
            },
            Kind::failed },
        { "a folder took the name after the copy was made", true,
            [](const QString& folder) { writeFile(folder + "/notes.txt/inside.txt", "folder's own", t0); },
            Kind::failed },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString folder = dir.path();
        // 30 s off the planned time makes place() keep a copy first; exactly t0 makes it go
        // straight to the final rename.
        writeFile(folder + "/notes.txt", localBytes, c.conflict ? t0 + 30 : t0);
        writeFile(folder + "/notes.txt.kspart", remoteBytes, t0);
        const SyncPlan::Job job { "notes.txt", remoteState, false, FileState { localBytes.size(), t0 } };
        const SyncPlace::Placement p
            = SyncPlace::place(folder, job, true, false, "ada-laptop", at, [&](const QString&, const QString& to) {
                  // With a conflict the callback runs twice, first for the copy and then for the
                  // fetched file. The folder may appear only before the second.
                  if (to == "notes.txt")
                      c.meanwhile(folder);
              });
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_FALSE(p.problem.isEmpty());
        // A folder now holds the name, so there is no file state to report.
        EXPECT_EQ(p.state, std::nullopt);
        EXPECT_EQ(readFile(folder + "/notes.txt/inside.txt"), "folder's own");
        EXPECT_FALSE(QFileInfo::exists(folder + "/notes.txt.kspart"));
        if (c.conflict) {
            // The copy is still reported although the placement failed: the folder blocks the way
            // back, and the local bytes now exist under the copy's name alone.
            ASSERT_EQ(p.copy, copyName(2));
            EXPECT_EQ(readFile(folder + "/" + copyName(2)), localBytes);
        }
    }
}

// The name for the copy is found free and then taken before the rename, so the rename itself must
// refuse to replace a file. The local file then keeps its name and the fetched one is given up.
TEST(SyncPlace, TheLocalFileStaysWhenItsCopyCanNotBeMade)
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    writeFile(folder + "/notes.txt", "edited here", t0 + 30);
    writeFile(folder + "/notes.txt.kspart", remoteBytes, t0);
    const SyncPlan::Job job { "notes.txt", remoteState, false, FileState { localBytes.size(), t0 } };
    // Another program takes the copy's name between the look and the rename.
    std::vector<QString> targets;
    const SyncPlace::Placement p
        = SyncPlace::place(folder, job, true, false, "ada-laptop", at, [&](const QString&, const QString& to) {
              targets.push_back(to);
              if (to != "notes.txt")
                  writeFile(folder + "/" + to, "someone else's", t0);
          });
    // One target only: after the refusal place() neither tries number 3 nor goes on to the rename
    // onto notes.txt.
    EXPECT_EQ(targets, std::vector<QString> { copyName(2) });
    EXPECT_EQ(p.kind, Kind::keptLocal);
    EXPECT_FALSE(p.problem.isEmpty());
    EXPECT_EQ(p.copy, std::nullopt);
    EXPECT_EQ(readFile(folder + "/notes.txt"), "edited here");
    EXPECT_EQ(readFile(folder + "/" + copyName(2)), "someone else's");
    EXPECT_EQ(namesIn(folder), (QStringList { copyName(2), "notes.txt" }));
}

TEST(SyncPlace, AFetchedFileOfTheWrongSizeOrAPathOutsideIsNotPutInPlace)
{
    QTemporaryDir dir, outside;
    const QString folder = dir.path();
    writeFile(folder + "/notes.txt", localBytes, t0);
    // Five bytes where the job promises 32, as after a fetch that was cut short.
    writeFile(folder + "/notes.txt.kspart", "short", t0);
    ASSERT_TRUE(QFile::link(outside.path(), folder + "/out"));
    const SyncPlan::Job job { "notes.txt", remoteState, false, FileState { localBytes.size(), t0 } };
    const SyncPlace::Placement p = SyncPlace::place(folder, job, true, false, "x", at);
    EXPECT_EQ(p.kind, Kind::failed);
    EXPECT_FALSE(p.problem.isEmpty());
    EXPECT_EQ(readFile(folder + "/notes.txt"), localBytes);
    EXPECT_FALSE(QFileInfo::exists(folder + "/notes.txt.kspart"));

    // A partial file missing altogether.
    EXPECT_EQ(SyncPlace::place(folder, job, true, false, "x", at).kind, Kind::failed);
    EXPECT_EQ(readFile(folder + "/notes.txt"), localBytes);

    // With a conflict copy made first: the local file goes back under its name.
    writeFile(folder + "/notes.txt.kspart", "short", t0);
    // The same short file, now with conflictFirst set, so the failure must also leave no copy
    // behind.
    const SyncPlan::Job conflicted { "notes.txt", remoteState, true, FileState { localBytes.size(), t0 } };
    const SyncPlace::Placement c = SyncPlace::place(folder, conflicted, true, false, "ada-laptop", at);
    EXPECT_EQ(c.kind, Kind::failed);
    EXPECT_EQ(c.copy, std::nullopt);
    EXPECT_EQ(readFile(folder + "/notes.txt"), localBytes);
    // Unlike after a rename blocked by a folder, the local file is back under its name, so the
    // failed placement reports that file's state.
    EXPECT_EQ(c.state, (FileState { localBytes.size(), t0 }));
    EXPECT_EQ(namesIn(folder), (QStringList { "notes.txt", "out" }));

    // Through a symbolic link, or a path the scan would never list: nothing happens.
    for (const QString& path : { QStringLiteral("out/f"), QStringLiteral("../f"), QStringLiteral(".hidden") }) {
        SCOPED_TRACE(path.toStdString());
        // Zero-byte jobs need no partial file, so a missing one can't be the cause of the failure;
        // the path itself has to be refused.
        const SyncPlace::Placement q
            = SyncPlace::place(folder, { path, { 0, t0 }, false, std::nullopt }, false, false, "x", at);
        EXPECT_EQ(q.kind, Kind::failed);
    }
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("../f")));
}
