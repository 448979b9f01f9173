/*
 * Runs platform::Keychain against two stores. The KeychainStore tests point the configured home at
 * a temporary directory and look at the JSON file the secrets land in. The KeychainSecretService
 * test starts this binary again as a child on a private session bus, where the same calls reach a
 * keyring daemon. Three helpers turn the coroutine calls into blocking ones, so that each test
 * reads from top to bottom.
 */
#include "platform/keychain.h"
#include "support/test_config.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>

using platform::Keychain::storeFile;

namespace {

// The calls waited for: the test store answers before they return, the
// Secret Service through the event loop.
std::optional<QByteArray> read(const QString& service)
{
    return QCoro::waitFor(platform::Keychain::read(service));
}

bool write(const QString& service, const QString& label, const QByteArray& secret)
{
    return QCoro::waitFor(platform::Keychain::write(service, label, secret));
}

bool remove(const QString& service)
{
    return QCoro::waitFor(platform::Keychain::remove(service));
}

// Each test gets its own fixture object and so its own empty home, which QTemporaryDir deletes
// afterwards.
class KeychainStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        testsupport::configure([this](platform::Config& c) { c.home = home.path(); });
    }
    QTemporaryDir home;
};

} // namespace

TEST_F(KeychainStore, KeepsSecretsInAnOwnerOnlyFileInsideTheTestHome)
{
    EXPECT_EQ(storeFile(), home.filePath(QStringLiteral("keychain.json")));
    // Nothing has been written yet: reading an absent entry gives nullopt, and removing one still
    // counts as success.
    EXPECT_EQ(read(QStringLiteral("com.kestrove.account")), std::nullopt);
    EXPECT_TRUE(remove(QStringLiteral("com.kestrove.account")));

    ASSERT_TRUE(write(QStringLiteral("com.kestrove.account"), QStringLiteral("Kestrove account"), "first"));
    // The explicit length keeps the leading zero byte, which would otherwise end the string. With
    // 0xff, which is not valid UTF-8, it shows that arbitrary bytes survive the JSON file.
    ASSERT_TRUE(write(QStringLiteral("com.kestrove.drive"), QStringLiteral("Drive"), QByteArray("\0\xff", 2)));
    // A second write under the same service replaces the secret and leaves the drive entry written
    // in between alone.
    ASSERT_TRUE(write(QStringLiteral("com.kestrove.account"), QStringLiteral("Kestrove account"), "second"));
    EXPECT_EQ(read(QStringLiteral("com.kestrove.account")), QByteArray("second"));
    EXPECT_EQ(read(QStringLiteral("com.kestrove.drive")), QByteArray("\0\xff", 2));

    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(storeFile()).constData(), &info), 0);
    // The mask drops the file type bits; 0600 lets the owner read and write and gives group and
    // others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_TRUE(remove(QStringLiteral("com.kestrove.account")));
    EXPECT_EQ(read(QStringLiteral("com.kestrove.account")), std::nullopt);
    EXPECT_EQ(read(QStringLiteral("com.kestrove.drive")), QByteArray("\0\xff", 2));
}

TEST_F(KeychainStore, AnUnreadableStoreIsKeptAsideNotOverwritten)
{
    QFile broken(storeFile());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{not json");
    broken.close();

    // A file that cannot be parsed reads as an empty store, and the write below then starts a new
    // one.
    EXPECT_EQ(read(QStringLiteral("com.kestrove.account")), std::nullopt);
    ASSERT_TRUE(write(QStringLiteral("com.kestrove.account"), QStringLiteral("Kestrove account"), "token"));
    EXPECT_EQ(read(QStringLiteral("com.kestrove.account")), QByteArray("token"));
    const QStringList aside
        = QDir(home.path()).entryList({ QStringLiteral("keychain.json.unreadable-*") }, QDir::Files);
    // Exactly one match: the read, write and read above set the broken file aside once between
    // them.
    ASSERT_EQ(aside.size(), 1);
    QFile kept(home.filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{not json"));
}

// The real path: a private session bus with an unlocked keyring daemon, in a
// child process of this test binary.
TEST(KeychainSecretService, StoresReadsAndRemovesThroughTheSecretService)
{
    if (qEnvironmentVariableIsSet("KESTROVE_KEYCHAIN_CHILD")) {
        // An empty path shows that the file store is not in use; otherwise the checks below could
        // pass without the Secret Service.
        ASSERT_TRUE(storeFile().isEmpty());
        const QString service = QStringLiteral("com.kestrove.test.%1").arg(QCoreApplication::applicationPid());
        ASSERT_TRUE(write(service, QStringLiteral("Kestrove test"), "secret-1"));
        // The answer comes through the event loop: the call returns before
        // it, and runs nothing else of the thread's meanwhile.
        bool ran = false;
        // A zero timer fires on the next pass of the event loop, so ran stays false until
        // waitFor() runs that loop.
        QTimer::singleShot(0, [&] { ran = true; });
        auto reading = platform::Keychain::read(service);
        EXPECT_FALSE(reading.isReady());
        EXPECT_FALSE(ran);
        EXPECT_EQ(QCoro::waitFor(reading), QByteArray("secret-1"));
        EXPECT_TRUE(ran);
        ASSERT_TRUE(write(service, QStringLiteral("Kestrove test"), "secret-2"));
        EXPECT_EQ(read(service), QByteArray("secret-2"));
        EXPECT_TRUE(remove(service));
        EXPECT_EQ(read(service), std::nullopt);
        // Ends the child's part here, or it would start a child of its own.
        return;
    }
    const QString runSession = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (runSession.isEmpty() || daemon.isEmpty())
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";

    QTemporaryDir dataHome;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KESTROVE_HOME"));
    // Without this the child could reach the caller's own session bus; dbus-run-session sets a new
    // address.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("KESTROVE_KEYCHAIN_CHILD"), QStringLiteral("1"));
    // The keyring files go to a throw-away folder, never the user's.
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dataHome.path());
    env.insert(QStringLiteral("HOME"), dataHome.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The daemon takes the unlock password from standard input. The test binary starts only if the
    // daemon did, and exec makes its exit code the shell's. $1 and $2 are the two paths passed
    // after the second sh, which fills $0.
    const QString script
        = QStringLiteral("printf test | \"$1\" --unlock --components=secrets >/dev/null 2>&1 && exec \"$2\" "
                         "--gtest_filter=KeychainSecretService.*");
    child.start(runSession,
        { QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), daemon,
            QCoreApplication::applicationFilePath() });
    ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    // A failed expectation in the child gives a non-zero exit code, which is how it reaches this
    // process.
    EXPECT_EQ(child.exitCode(), 0);
}
