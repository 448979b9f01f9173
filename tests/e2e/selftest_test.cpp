/*
 * Runs the real program as a child process in self-test mode, where it sends a file or folder to
 * itself, and judges it from outside by exit code, output and the files it leaves. A test writes
 * its sources to a temporary folder, sets the environment, starts the process and waits for its
 * exit before reading the output. The settings must come before start(), because a running process
 * does not see later changes to them. Copies are compared as maps of hashes, so a missing, extra
 * or altered file breaks equality.
 */
#include "e2e/kestrove_process.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

using e2e::KestroveProcess;

namespace {

// Small, empty and multi-piece files, some nested, one with a name that needs
// care in a path.
void makeSample(const QString& root)
{
    e2e::writeFile(root + "/Sample/small.txt", 17, 1);
    e2e::writeFile(root + "/Sample/empty.bin", 0, 2);
    // The length is 9437184 + 123 = 9437307 bytes. It is odd, so no even piece size divides it and
    // the last piece is a short one.
    e2e::writeFile(root + "/Sample/nested/deeper/multi-piece.dat", 9 * 1024 * 1024 + 123, 3);
    e2e::writeFile(root + "/Sample/nested/exactly one MiB.dat", 1024 * 1024, 4);
    e2e::writeFile(root + "/Sample/über ümlaut & more.txt", 4099, 5);
}

// Everything a run without a test home would write outside the test folders
// goes below `folder`.
void homeIn(KestroveProcess& kestrove, const QString& folder)
{
    kestrove.set(QStringLiteral("TMPDIR"), folder);
    kestrove.set(QStringLiteral("HOME"), folder);
    kestrove.set(QStringLiteral("XDG_DATA_HOME"), folder + QStringLiteral("/data"));
    kestrove.set(QStringLiteral("XDG_CONFIG_HOME"), folder + QStringLiteral("/config"));
}

} // namespace

TEST(SelfTest, SendsAFolderToItselfAndExitsZeroWithAnEqualCopy)
{
    QTemporaryDir root, home, out;
    makeSample(root.path());
    // Hashing starts at the root, not at Sample, so the keys keep the "Sample/" prefix and can
    // equal those of the received package.
    const auto sent = e2e::hashes(root.path());
    // Stops a failed setup here, since two empty maps would compare equal later. The 5 has to
    // match makeSample, the size loop and the expected output.
    ASSERT_EQ(sent.size(), 5);

    KestroveProcess kestrove(home.path());
    kestrove.set(QStringLiteral("KESTROVE_SELFTEST"), root.path() + QStringLiteral("/Sample"));
    kestrove.set(QStringLiteral("KESTROVE_SELFTEST_OUT"), out.path());
    ASSERT_TRUE(kestrove.start());
    const auto exit = kestrove.waitForExit();
    // An empty optional differs from one holding 0, so a run without an exit code fails here just
    // like one with a nonzero code.
    ASSERT_EQ(exit, std::optional<int>(0)) << kestrove.transcript().toStdString();

    // Summed from the files on disk: 17 + 0 + 9437307 + 1048576 + 4099 = 10489999 bytes.
    qint64 total = 0;
    for (const char* f : { "small.txt", "empty.bin", "nested/deeper/multi-piece.dat", "nested/exactly one MiB.dat",
             "über ümlaut & more.txt" })
        total += QFileInfo(root.path() + "/Sample/" + QString::fromUtf8(f)).size();
    EXPECT_TRUE(kestrove.out().startsWith(QStringLiteral("SELFTEST sending 5 files, %1 bytes\n").arg(total)))
        << kestrove.transcript().toStdString();

    // The multiline option lets ^ and $ match at line breaks; without it ^ would match just at the
    // start of the output, where the sending line stands. The state is captured as any word, so
    // another final state fails the comparison below and is shown there.
    const QRegularExpression done(
        QStringLiteral("^SELFTEST done in (\\d+\\.\\d) s, (.+/s); folder: (.+); sender state: (\\w+)$"),
        QRegularExpression::MultilineOption);
    const auto m = done.match(kestrove.out());
    ASSERT_TRUE(m.hasMatch()) << kestrove.transcript().toStdString();
    EXPECT_GE(m.captured(1).toDouble(), 3.0); // the 3 s grace is part of it
    EXPECT_EQ(m.captured(4), QStringLiteral("done"));
    const QString folder = m.captured(3);
    EXPECT_TRUE(folder.startsWith(out.path())) << folder.toStdString();

    EXPECT_EQ(e2e::received(folder), sent);
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/Transfer Info.txt")));
    // Diagnostics are on in self-test mode and go to standard error only.
    EXPECT_TRUE(kestrove.err().contains(QStringLiteral("[kestrove] "))) << kestrove.transcript().toStdString();
}

TEST(SelfTest, SingleFileWithoutATestHomeKeepsItsStateInAPrivateFolderAndLandsInTheTemporaryFolder)
{
    QTemporaryDir root, tmp;
    e2e::writeFile(root.path() + "/one.bin", 300000, 9);

    // Braces are needed: with parentheses, KestroveProcess kestrove(QString()) would declare a
    // function. The null string means no test home, which is why homeIn has to redirect the
    // folders.
    KestroveProcess kestrove { QString() };
    kestrove.set(QStringLiteral("KESTROVE_SELFTEST"), root.path() + QStringLiteral("/one.bin"));
    // No KESTROVE_SELFTEST_OUT: the package lands in the temporary folder.
    homeIn(kestrove, tmp.path());
    ASSERT_TRUE(kestrove.start());
    ASSERT_EQ(kestrove.waitForExit(), std::optional<int>(0)) << kestrove.transcript().toStdString();
    EXPECT_TRUE(kestrove.out().startsWith(QStringLiteral("SELFTEST sending 1 files, 300000 bytes\n")));
    const auto folder
        = QRegularExpression(QStringLiteral("; folder: (.+); sender state: done\n")).match(kestrove.out());
    ASSERT_TRUE(folder.hasMatch()) << kestrove.transcript().toStdString();
    // Compares the direct parent, so a package landing deeper fails. The expected side is
    // canonical because the temporary folder may be reached through a symbolic link, which the
    // printed path must have resolved.
    EXPECT_EQ(QFileInfo(folder.captured(1)).path(), QDir(tmp.path()).canonicalPath());
    EXPECT_EQ(e2e::received(folder.captured(1)), e2e::hashes(root.path()));

    const QString state = tmp.path() + QStringLiteral("/kestrove-%1/kestrove-selftest.json").arg(::geteuid());
    ASSERT_TRUE(QFileInfo::exists(state)) << kestrove.transcript().toStdString();
    // Qt gives each class of user one hexadecimal digit, so the mask is 0x0077 and not octal 077.
    // A file of mode 0640 would leave 0x0040 and fail.
    EXPECT_EQ(QFileInfo(state).permissions() & 0x0077, 0); // group and others: nothing
    EXPECT_EQ(QFileInfo(QFileInfo(state).path()).permissions() & 0x0077, 0);

    // The start-up trace names every step up to the dial, in order, so a run
    // that stalls shows where.
    const QStringList steps { QStringLiteral(": main\n"), QStringLiteral(": application object made\n"),
        QStringLiteral(": saved state: loading ") + state + u'\n', QStringLiteral(": listener bound on port "),
        QStringLiteral(": engines started\n"), QStringLiteral(": first cloud pass done\n"),
        QStringLiteral(": model made\n"), QStringLiteral(": self-test starting\n"),
        QStringLiteral(": self-test: transfer added and saved\n"),
        QStringLiteral(": self-test: opening the code (the dial)\n") };
    // Holds the end of the last match, where the next search starts. If ": main\n", 7 characters
    // long, is found at 40, the next search begins at 47, so a step logged before its predecessor
    // does not count. Other lines may stand between steps.
    qsizetype at = 0;
    for (const QString& step : steps) {
        const qsizetype found = kestrove.err().indexOf(step, at);
        ASSERT_GE(found, 0) << step.toStdString() << "\n" << kestrove.transcript().toStdString();
        at = found + step.size();
    }
    // It neither asks the session's keychain nor the router for anything.
    EXPECT_FALSE(kestrove.err().contains(QStringLiteral(": keychain: "))) << kestrove.transcript().toStdString();
    EXPECT_FALSE(kestrove.err().contains(QStringLiteral(": port mapper started")))
        << kestrove.transcript().toStdString();
}

TEST(SelfTest, AStoredPortHeldByAnotherProgramDoesNotStopIt)
{
    QTemporaryDir root, tmp;
    e2e::writeFile(root.path() + "/one.bin", 100000, 3);
    // The running application, say, holds the default port. When something
    // else holds it already, it is just as busy.
    QTcpServer holder;
    // The holder is a local declared before the process, so it keeps the port for the whole run
    // and is destroyed after the process object.
    holder.listen(QHostAddress::Any, 8460);

    KestroveProcess kestrove { QString() };
    kestrove.unset(QStringLiteral("KESTROVE_PORT"));
    kestrove.set(QStringLiteral("KESTROVE_SELFTEST"), root.path() + QStringLiteral("/one.bin"));
    homeIn(kestrove, tmp.path());
    ASSERT_TRUE(kestrove.start());
    ASSERT_EQ(kestrove.waitForExit(), std::optional<int>(0)) << kestrove.transcript().toStdString();
    EXPECT_TRUE(kestrove.out().contains(QStringLiteral("; sender state: done\n")))
        << kestrove.transcript().toStdString();
    EXPECT_FALSE(kestrove.err().contains(QStringLiteral("listener bound on port 8460\n")));
}

TEST(SelfTest, AComputerWithOnlyLoopbackStillReachesItself)
{
    // Offline, a computer publishes no address of its own but loopback; its
    // install id tells the receiving side that the sender is this computer.
    QTemporaryDir root, home, out;
    e2e::writeFile(root.path() + "/one.bin", 5000, 7);
    KestroveProcess kestrove(home.path());
    kestrove.set(QStringLiteral("KESTROVE_TEST_HOSTS"), QStringLiteral("127.0.0.1"));
    kestrove.set(QStringLiteral("KESTROVE_SELFTEST"), root.path() + QStringLiteral("/one.bin"));
    kestrove.set(QStringLiteral("KESTROVE_SELFTEST_OUT"), out.path());
    ASSERT_TRUE(kestrove.start());
    ASSERT_EQ(kestrove.waitForExit(), std::optional<int>(0)) << kestrove.transcript().toStdString();
    EXPECT_TRUE(kestrove.out().contains(QStringLiteral("sender state: done"))) << kestrove.transcript().toStdString();
}

TEST(SelfTest, InTheTestHomeTheDriversRunBesideIt)
{
    QTemporaryDir root, home, out;
    e2e::writeFile(root.path() + "/self.bin", 70000, 31);
    // The sizes differ so that the output tells the files apart: the self-test must announce 70000
    // bytes, not 5000. Nothing in this test opens the code for this second file, and the run must
    // still exit with zero.
    e2e::writeFile(root.path() + "/other.bin", 5000, 32);
    const QString codeFile = root.path() + QStringLiteral("/code.txt");

    KestroveProcess kestrove(home.path());
    kestrove.set(QStringLiteral("KESTROVE_SELFTEST"), root.path() + QStringLiteral("/self.bin"));
    kestrove.set(QStringLiteral("KESTROVE_SELFTEST_OUT"), out.path());
    kestrove.set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/other.bin"));
    kestrove.set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
    ASSERT_TRUE(kestrove.start());
    ASSERT_EQ(kestrove.waitForExit(), std::optional<int>(0)) << kestrove.transcript().toStdString();
    EXPECT_TRUE(kestrove.out().startsWith(QStringLiteral("SELFTEST sending 1 files, 70000 bytes\n")));
    EXPECT_TRUE(kestrove.err().contains(QStringLiteral("[kestrove] send test: code written\n")));
    QFile code(codeFile);
    ASSERT_TRUE(code.open(QIODevice::ReadOnly));
    const QByteArray text = code.readAll();
    EXPECT_TRUE(text.startsWith("ks1:")) << text.toStdString();
    EXPECT_FALSE(text.endsWith('\n'));
}
