/*
 * Checks how the arguments of a launch are sorted and how a second running copy passes its own to
 * the first. Parsing is given a list and a working directory and returns a login flag, things to
 * open, and files. The hand-over tests point the configured home at a fresh temporary directory
 * before using the socket, because the socket path lies under that home. A copy that finds nobody
 * to hand over to becomes the listener, and later arguments reach it as a signal.
 */
#include "support/test_config.h"
#include "support/wait_for.h"
#include "ui/launch_arguments.h"
#include "ui/single_instance.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the global namespace
// with QString. Failures then print readable text.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

TEST(LaunchArguments, AddressesCodesAndFilesAreToldApart)
{
    QTemporaryDir dir;
    // The temporary QFile closes at the end of the statement but leaves an empty a.pdf on disk.
    // Only names that exist count as files, which is why no-such-file.txt ends up in neither list.
    QFile(dir.filePath(QStringLiteral("a.pdf"))).open(QIODevice::WriteOnly);
    const LaunchArguments parsed = LaunchArguments::parse(
        { QStringLiteral("--login"), QStringLiteral("kestrove://get/ABCD-EFGH-JKMN"), QStringLiteral("a.pdf"),
            QStringLiteral("file://") + dir.filePath(QStringLiteral("a.pdf")), QStringLiteral("abcd efgh jkmn"),
            QStringLiteral("ks1:eyJ9"), QStringLiteral("no-such-file.txt"), QStringLiteral("--verbose"),
            QStringLiteral("  ") },
        dir.path());
    EXPECT_TRUE(parsed.login);
    // Codes stay as typed, spaces and lower case included. The unknown flag and the blank argument
    // are dropped.
    EXPECT_EQ(parsed.open,
        (QStringList { QStringLiteral("kestrove://get/ABCD-EFGH-JKMN"), QStringLiteral("abcd efgh jkmn"),
            QStringLiteral("ks1:eyJ9") }));
    // The bare name is resolved against the directory passed in and the file address is turned
    // into a path. Both give the same file, and the duplicate is kept.
    EXPECT_EQ(
        parsed.files, (QStringList { dir.filePath(QStringLiteral("a.pdf")), dir.filePath(QStringLiteral("a.pdf")) }));
    EXPECT_FALSE(LaunchArguments::parse({}, dir.path()).login);

    // A setting given on the command line is no address to open, also when
    // its value looks like one.
    const LaunchArguments withSetting
        = LaunchArguments::parse({ QStringLiteral("-kestrove.webBase"), QStringLiteral("kestrove://get/ABCD-EFGH-JKMN"),
                                     QStringLiteral("ks1:eyJ9") },
            dir.path());
    EXPECT_EQ(withSetting.open, (QStringList { QStringLiteral("ks1:eyJ9") }));
}

TEST(SingleInstance, ALaterCopyHandsItsArgumentsToTheFirstAndATestHomeKeepsItsOwn)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    SingleInstance first;
    // False means no other copy took the arguments, so this one carries on and listens.
    EXPECT_FALSE(first.handOver({}));
    EXPECT_TRUE(first.listening());
    EXPECT_TRUE(SingleInstance::socketPath().startsWith(home.path()));
    QSignalSpy spy(&first, &SingleInstance::received);

    // The hand-over blocks on the socket; the first copy answers from a thread
    // of its own in a real launch, here from the same loop once it returns.
    SingleInstance second;
    EXPECT_TRUE(second.handOver({ QStringLiteral("kestrove://get/ABCD-EFGH-JKMN") }));
    EXPECT_FALSE(second.listening());
    ASSERT_TRUE(testsupport::waitFor([&] { return spy.count() == 1; }));
    EXPECT_EQ(spy[0][0].toStringList(), QStringList { QStringLiteral("kestrove://get/ABCD-EFGH-JKMN") });
    // The sender's working directory travels along, so relative names can be resolved where they
    // were typed.
    EXPECT_EQ(spy[0][1].toString(), QDir::currentPath());

    // Another test home is another user as far as the lock goes.
    QTemporaryDir other;
    testsupport::configure([&](platform::Config& c) { c.home = other.path(); });
    SingleInstance elsewhere;
    // The first copy is still listening under the old home, so false here shows that the two homes
    // do not meet.
    EXPECT_FALSE(elsewhere.handOver({}));
}

TEST(SingleInstance, ASocketLeftByACrashedCopyIsTakenOver)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    // A plain file at the socket path blocks the name while nobody answers on it.
    QFile stale(SingleInstance::socketPath());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance first;
    EXPECT_FALSE(first.handOver({}));
    EXPECT_TRUE(first.listening());
}
