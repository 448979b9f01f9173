/*
 * Checks the path helpers that turn a sender's file names into places on the receiver's disk. The
 * first test covers refusal through `problem`; the next covers `finalPath`, which keeps even a
 * refused path under the folder. The rest cover how folder names are built, shortened and numbered
 * when a name is taken. The tests share no state, and only the last one touches the disk, inside
 * its own temporary folder.
 */
#include "files/transfer_paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(TransferPaths, SenderPathsThatCanNeverBeUsed)
{
    struct Case {
        const char* name;
        QString path;
        // True means `problem` must return nothing for the path.
        bool safe;
    };
    const QString longName(249, u'a'); // with ".kspart" one byte over a folder entry
    // 248 plus the seven bytes of ".kspart" is 255, the longest entry name common file systems
    // accept.
    const QString fitting(248, u'a');
    const Case cases[] = {
        { "plain file", "a.txt", true },
        { "nested", "docs/2025/report.pdf", true },
        { "dot parts and doubled slashes are harmless", "./a//b/./c.txt", true },
        { "non-ASCII", "Résumé/日本語.txt", true },
        { "dots inside a name", "a..b/..c", true },
        { "absolute", "/etc/passwd", false },
        { "parent at start", "../x", false },
        { "parent inside", "a/../../b.txt", false },
        { "parent at end", "a/..", false },
        { "line feed", "a\nb.txt", false },
        { "escape", QStringLiteral("a\x1b[31m.txt"), false },
        { "nul", QString("a") + QChar(0) + "b", false },
        { "delete char", QStringLiteral("a\x7f"), false },
        { "C1 control", QString("a") + QChar(0x85), false },
        { "lone surrogate", QString("a") + QChar(0xd800), false },
        // Shown as "invoice_exe.pdf" though it ends in ".exe".
        { "right-to-left override", QString("invoice_") + QChar(0x202e) + "fdp.exe", false },
        { "left-to-right embedding", QString("a") + QChar(0x202a) + "b", false },
        { "pop directional formatting", QString("a") + QChar(0x202c) + "b", false },
        { "right-to-left isolate", QString("a") + QChar(0x2067) + "b.txt", false },
        { "pop directional isolate", QString("a") + QChar(0x2069), false },
        { "letter marks stay allowed", QString("a") + QChar(0x200f) + "b", true },
        { "empty", "", false },
        { "only slashes and dots", "/./", false },
        { "only dots", "./.", false },
        { "name too long", longName, false },
        { "name just fits", fitting, true },
        { "path too long", QString("a/").repeated(2049) + "b", false },
    };
    for (const auto& c : cases) {
        // A failed EXPECT doesn't stop the loop, so the trace tells which row failed.
        SCOPED_TRACE(c.name);
        const auto problem = TransferPaths::problem(c.path);
        EXPECT_EQ(!problem.has_value(), c.safe) << (problem ? problem->toStdString() : "");
        if (problem) { // the phrase never carries the control characters themselves
            EXPECT_FALSE(problem->contains(u'\n') || problem->contains(QChar(0x1b)) || problem->contains(QChar(0))
                || problem->contains(QChar(0x202e)) || problem->contains(QChar(0x2067)));
        }
    }
}

TEST(TransferPaths, FinalPathStaysInsideTheFolder)
{
    // Parent parts are dropped, not resolved: resolving them would climb from /r/T/a to /r and
    // give /r/b.txt, outside the folder.
    EXPECT_EQ(TransferPaths::finalPath("/r/T", "a/../../b.txt"), "/r/T/a/b.txt");
    EXPECT_EQ(TransferPaths::finalPath("/r/T", "./x"), "/r/T/x");
    EXPECT_EQ(TransferPaths::finalPath("/r/T", "//a//b/"), "/r/T/a/b");
    EXPECT_EQ(TransferPaths::finalPath("/r/T/", "a"), "/r/T/a");
}

TEST(TransferPaths, FolderNamesFromProjectSenderAndTime)
{
    const QDateTime at(QDate(2025, 3, 1), QTime(14, 5));
    EXPECT_EQ(TransferPaths::folderName("Spring catalogue", "Field Office", at),
        "Spring catalogue - Field Office - 2025-03-01 14.05");
    // An empty part goes together with its " - " separator.
    EXPECT_EQ(TransferPaths::folderName("", "Field Office", at), "Field Office - 2025-03-01 14.05");
    // Slash and colon each become a hyphen, and a sender of only spaces counts as empty.
    EXPECT_EQ(TransferPaths::folderName("Q1/Q2: plan", "   ", at), "Q1-Q2- plan - 2025-03-01 14.05");
    // Tabs at the ends are trimmed, while the line feed inside the sender becomes a space.
    EXPECT_EQ(TransferPaths::folderName("\t../..\t", "a\nb", at), "..-.. - a b - 2025-03-01 14.05");
    // U+65E5 takes three bytes in UTF-8, so this sender alone is 1500 bytes; the limit has to be
    // measured in bytes, not characters.
    const QString name = TransferPaths::folderName(QString(500, u'p'), QString(500, QChar(0x65e5)), at);
    EXPECT_LE(name.toUtf8().size(), TransferPaths::maxNameBytes);
    EXPECT_FALSE(name.contains(u'/'));
}

TEST(TransferPaths, NumberedNamesGoBeforeTheLastPeriod)
{
    EXPECT_EQ(TransferPaths::numbered("Report.pdf", 2), "Report 2.pdf");
    EXPECT_EQ(TransferPaths::numbered("notes", 3), "notes 3");
    EXPECT_EQ(TransferPaths::numbered("Transfer Info.txt", 2), "Transfer Info 2.txt");
    // The last period counts even inside the time, so the number splits "14.05".
    EXPECT_EQ(TransferPaths::numbered("P - S - 2025-03-01 14.05", 2), "P - S - 2025-03-01 14 2.05");
    // A leading period starts no extension, so the number goes at the end.
    EXPECT_EQ(TransferPaths::numbered(".hidden", 2), ".hidden 2");
}

TEST(TransferPaths, UniqueSkipsEverythingThatExistsDanglingLinksIncluded)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.filePath("b.txt");
    // Numbering starts at 2 although `base` itself doesn't exist yet: `unique` doesn't offer the
    // name it was given.
    EXPECT_EQ(TransferPaths::unique(base), dir.filePath("b 2.txt"));
    QFile(base).open(QIODevice::WriteOnly);
    QFile(dir.filePath("b 2.txt")).open(QIODevice::WriteOnly);
    // The link's target is missing, so an existence check that follows links would call this name
    // free.
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(dir.filePath("b 3.txt")).constData()), 0);
    EXPECT_TRUE(TransferPaths::occupied(dir.filePath("b 3.txt")));
    EXPECT_EQ(TransferPaths::unique(base), dir.filePath("b 4.txt"));
    QDir(dir.path()).mkdir("folder.05");
    EXPECT_EQ(TransferPaths::unique(dir.filePath("folder.05")), dir.filePath("folder 2.05"));
}
