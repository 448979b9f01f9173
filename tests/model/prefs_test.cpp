/*
 * Checks where Prefs finds the install ID, the port and the receive folder, and what it does with
 * stored values it cannot use. With a test home configured the install ID lives in a file there;
 * without one it lives in the user defaults, which useUserDefaults points into the test's own
 * folder. The tests plant a value, ask Prefs, and often ask again to see that the answer was
 * stored.
 */
#include "env_guard.h"
#include "model/prefs.h"
#include "platform/user_defaults.h"
#include "support/test_config.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class PrefsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // Clearing the port keeps one set in the environment of the test run from overriding the
        // stored values.
        testsupport::configure([this](platform::Config& c) {
            c.home = root.filePath("home");
            c.port.reset();
        });
    }

    // Leaves the test home: the user defaults are then the native settings,
    // pointed into this test's folder.
    void useUserDefaults()
    {
        testsupport::configure([](platform::Config& c) { c.home.reset(); });
        // QSettings works out its default folder once per process, so the variable alone would
        // come too late after an earlier use; setPath moves it in any case.
        env.set("XDG_CONFIG_HOME", QFile::encodeName(root.filePath("config")));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root.filePath("config"));
    }

    QString installIDFile() const { return root.filePath("home/install-id"); }

    QTemporaryDir root;
    EnvGuard env;
};

// A file that cannot be opened reads like an empty one, so compare with non-empty bytes to prove
// that it exists.
QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST_F(PrefsTest, InstallIDInTheTestHomeIsMadeOnceAndKept)
{
    const QUuid first = Prefs::installID();
    EXPECT_FALSE(first.isNull());
    // The file holds the bare upper-case form, with no braces and no line end.
    EXPECT_EQ(contentOf(installIDFile()), first.toString(QUuid::WithoutBraces).toUpper().toUtf8());
    EXPECT_EQ(Prefs::installID(), first);
    EXPECT_FALSE(platform::UserDefaults::value(Prefs::installIDKey).isValid());
}

TEST_F(PrefsTest, InstallIDFileThatIsNotExactlyAUuidIsReplaced)
{
    const QUuid known("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");
    struct Case {
        const char* name;
        QByteArray content;
        bool kept;
    };
    // Letter case does not matter, but the length must be exact: QUuid itself would accept the
    // braces, so the reader has to be stricter than its parser.
    const Case cases[] = {
        { "upper case", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true },
        { "lower case", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true },
        { "line end after it", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n", false },
        { "braces", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", false },
        { "garbage", "hello", false },
        { "empty", "", false },
    };
    // The file is planted before Prefs has run, so its folder has to be made here.
    QDir().mkpath(root.filePath("home"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile f(installIDFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.content);
        f.close();
        const QUuid id = Prefs::installID();
        EXPECT_EQ(id == known, c.kept);
        if (!c.kept) {
            EXPECT_EQ(contentOf(installIDFile()), id.toString(QUuid::WithoutBraces).toUpper().toUtf8());
        }
        // A second call that gave another ID would mean the replacement was never stored.
        EXPECT_EQ(Prefs::installID(), id);
    }
}

TEST_F(PrefsTest, InstallIDOutsideTheTestHomeLivesInTheUserDefaults)
{
    useUserDefaults();
    platform::UserDefaults::remove(Prefs::installIDKey);
    const QUuid first = Prefs::installID();
    EXPECT_EQ(platform::UserDefaults::string(Prefs::installIDKey), first.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(Prefs::installID(), first);
    // Shows that the settings went to the test's folder and not to those of the user running the
    // test.
    EXPECT_TRUE(QFileInfo::exists(root.filePath("config/Kestrove/Kestrove.conf")));
    platform::UserDefaults::setValue(Prefs::installIDKey, QStringLiteral("not an id"));
    const QUuid replaced = Prefs::installID();
    EXPECT_NE(replaced, first);
    EXPECT_EQ(Prefs::installID(), replaced);
    // With no test home configured, the file there must not appear as a second copy.
    EXPECT_FALSE(QFileInfo::exists(installIDFile()));
}

TEST_F(PrefsTest, PortFromEnvironmentOrStoredValue)
{
    struct Case {
        const char* name;
        QVariant stored; // invalid: no stored value
        const char* envPort; // the configured port; null: unset
        quint16 port;
    };
    // A stored number below 1 gives the default 8460 and one above the range is cut to 65535. The
    // environment is stricter: only plain digits from 0 to 65535 count, so "65536" is not cut but
    // ignored, and the stored 9000 is used.
    const Case cases[] = {
        { "nothing stored", QVariant(), nullptr, 8460 },
        { "stored zero", 0, nullptr, 8460 },
        { "stored negative", -5, nullptr, 8460 },
        { "stored above range", 70000, nullptr, 65535 },
        { "stored one", 1, nullptr, 1 },
        { "stored in range", 9000, nullptr, 9000 },
        { "stored as text", QStringLiteral("9001"), nullptr, 9001 },
        { "stored garbage", QStringLiteral("x"), nullptr, 8460 },
        { "environment wins", 9000, "9100", 9100 },
        { "environment zero", 9000, "0", 0 },
        { "environment top of range", 9000, "65535", 65535 },
        { "environment too large", 9000, "65536", 9000 },
        { "environment negative", 9000, "-1", 9000 },
        { "environment not a number", 9000, "80a", 9000 },
        { "environment with space", 9000, " 80", 9000 },
        { "environment empty", 9000, "", 9000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set or removed for each case, so that no value carries over from the case before.
        if (c.stored.isValid())
            platform::UserDefaults::setValue(Prefs::portKey, c.stored);
        else
            platform::UserDefaults::remove(Prefs::portKey);
        testsupport::configure([&](platform::Config& config) {
            // A null pointer means unset, while "" is a port that is set but empty; the two must
            // stay distinct here.
            config.port = c.envPort ? std::optional(QString::fromLatin1(c.envPort)) : std::nullopt;
        });
        EXPECT_EQ(Prefs::port(), c.port);
    }
}

TEST_F(PrefsTest, ReceiveFolderIsStoredOrKestroveInDownloads)
{
    const QString downloads
        = QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)).filePath("Kestrove");
    // This is the real Downloads folder and may already hold a Kestrove folder, so the test
    // compares before and after: asking for the path must not create it.
    const bool existed = QFileInfo::exists(downloads);
    EXPECT_EQ(Prefs::receiveFolder(), downloads);
    EXPECT_EQ(QFileInfo::exists(downloads), existed);
    platform::UserDefaults::setValue(Prefs::receiveFolderKey, root.filePath("chosen"));
    EXPECT_EQ(Prefs::receiveFolder(), root.filePath("chosen"));
}
