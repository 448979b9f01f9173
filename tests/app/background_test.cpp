/*
 * Checks stored background settings, the login entry, the listening status text and the choice to
 * retry after a network change. Tests on the fixture get a temporary home with XDG_CONFIG_HOME
 * inside it, both set before the test body runs. Some values are written straight into
 * platform::UserDefaults, past the setters, to store the wrong type. The summary and retry checks
 * need no fixture, since time and network names are passed in.
 */
#include "app/background_prefs.h"
#include "app/listening_summary.h"
#include "app/login_item.h"
#include "app/network_watch.h"
#include "platform/desktop.h"
#include "platform/user_defaults.h"
#include "support/test_config.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class BackgroundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::configure([this](platform::Config& c) { c.home = home.path(); });
        qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral("config")).toUtf8());
    }
    // The variable belongs to the whole process, so it is cleared before the temporary directory
    // goes; later tests would otherwise be led into a removed folder.
    void TearDown() override { qunsetenv("XDG_CONFIG_HOME"); }
    QTemporaryDir home;
};

} // namespace

TEST_F(BackgroundTest, StoredBoolsReadTheirDefaultWhenAbsentOrNotABool)
{
    EXPECT_TRUE(LoginItem::isOn());
    platform::UserDefaults::setValue(LoginItem::openAtLoginKey, QStringLiteral("maybe"));
    EXPECT_TRUE(LoginItem::isOn());
    platform::UserDefaults::setValue(LoginItem::openAtLoginKey, 7);
    EXPECT_TRUE(LoginItem::isOn());
    // The default is on, so storing false is what shows that a real bool wins over it.
    LoginItem::set(false);
    EXPECT_FALSE(LoginItem::isOn());
}

TEST_F(BackgroundTest, TrayIconIsOffInTheTestHomeWhateverIsStored)
{
    BackgroundPrefs::setMenuBarIcon(true);
    EXPECT_FALSE(BackgroundPrefs::menuBarIcon());
    // The fallback passed here is false, so true must come from the stored value: the choice is
    // kept although the icon stays off.
    EXPECT_TRUE(BackgroundPrefs::storedBool(BackgroundPrefs::menuBarIconKey, false));
}

TEST_F(BackgroundTest, SyncPauseIsStoredAcrossRuns)
{
    EXPECT_EQ(BackgroundPrefs::syncPausedUntil(), std::nullopt);
    // The half second checks that storing keeps fractions.
    const platform::Date until { 1'800'000'000.5 };
    BackgroundPrefs::setSyncPausedUntil(until);
    EXPECT_EQ(BackgroundPrefs::syncPausedUntil(), until);
    BackgroundPrefs::setSyncPausedUntil(std::nullopt);
    EXPECT_EQ(BackgroundPrefs::syncPausedUntil(), std::nullopt);
    platform::UserDefaults::setValue(BackgroundPrefs::syncPausedUntilKey, QStringLiteral("tomorrow"));
    EXPECT_EQ(BackgroundPrefs::syncPausedUntil(), std::nullopt);

    BackgroundPrefs::setSyncPausedIDs({ QStringLiteral("A"), QStringLiteral("B") });
    EXPECT_EQ(BackgroundPrefs::syncPausedIDs(), QStringList({ "A", "B" }));
}

TEST_F(BackgroundTest, TestRunnersNeverTouchTheAutostartEntry)
{
    EXPECT_FALSE(LoginItem::eligible());
    LoginItem::set(true);
    EXPECT_FALSE(platform::Autostart::isRegistered());
    // With the test home gone, the second refusal has to rest on something else.
    testsupport::configure([](platform::Config& c) { c.home.reset(); });
    EXPECT_FALSE(LoginItem::eligible()); // a test runner is not the application
}

TEST_F(BackgroundTest, RegistrationFollowsTheChoice)
{
    // apply() is called directly, without asking eligible(), so this test does write entries,
    // inside the temporary config folder.
    const QString exe = QStringLiteral("/opt/kestrove/kestrove");
    EXPECT_EQ(LoginItem::apply(true, exe), std::nullopt);
    EXPECT_TRUE(platform::Autostart::isRegistered());
    EXPECT_EQ(LoginItem::apply(true, exe), std::nullopt); // already on: left alone
    EXPECT_TRUE(platform::Autostart::isRegisteredFor(exe));
    // The application moved: its entry is written again for the new place.
    const QString moved = QStringLiteral("/home/ann/Apps/Kestrove 2/kestrove");
    EXPECT_FALSE(platform::Autostart::isRegisteredFor(moved));
    EXPECT_EQ(LoginItem::apply(true, moved), std::nullopt);
    EXPECT_TRUE(platform::Autostart::isRegisteredFor(moved));
    EXPECT_FALSE(platform::Autostart::isRegisteredFor(exe));
    EXPECT_EQ(LoginItem::apply(false, moved), std::nullopt);
    EXPECT_FALSE(platform::Autostart::isRegistered());
    EXPECT_EQ(LoginItem::apply(true, exe), std::nullopt);
    EXPECT_EQ(LoginItem::apply(false, exe), std::nullopt);
    EXPECT_FALSE(platform::Autostart::isRegistered());
    EXPECT_EQ(LoginItem::apply(false, exe), std::nullopt);

    // A folder that cannot be written: the reason is answered, nothing else.
    QFile blocker(QDir(home.path()).filePath(QStringLiteral("blocked")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // A plain file cannot contain folders, so writing fails even for a user whom permissions would
    // not stop.
    qputenv("XDG_CONFIG_HOME", blocker.fileName().toUtf8());
    EXPECT_NE(LoginItem::apply(true, exe), std::nullopt);
}

TEST(ListeningSummary, SaysWhatTheApplicationListensFor)
{
    // Starting at nine in the morning, a pause of 3600 seconds ends at 10:00 the same day, so the
    // time alone is expected.
    const platform::Date now = platform::Date::fromQDateTime(QDateTime(QDate(2026, 5, 4), QTime(9, 0)));
    struct Case {
        const char* name;
        ListeningSummary summary;
        QString expected;
    };
    // Signed out wins over a pause, a running pause wins over the counts, and a pause that ended a
    // second ago is ignored. Counts of zero are left out: 1, 2, 0 names one folder and two links,
    // with no third part.
    const Case cases[] = {
        { "signed out, even while paused", { false, now.adding(3600), 1, 1, 1 },
            QStringLiteral("Receiving links and codes") },
        { "nothing", { true, std::nullopt, 0, 0, 0 }, QStringLiteral("Listening") },
        { "counts", { true, std::nullopt, 1, 2, 0 }, QStringLiteral("Listening · 1 sync folder · 2 receiving links") },
        { "all", { true, std::nullopt, 2, 1, 3 },
            QStringLiteral("Listening · 2 sync folders · 1 receiving link · 3 waiting for the sender") },
        { "pause over", { true, now.adding(-1), 1, 0, 0 }, QStringLiteral("Listening · 1 sync folder") },
        { "paused today", { true, now.adding(3600), 1, 0, 0 },
            QStringLiteral("Sync paused until ") + QLocale().toString(QTime(10, 0), QLocale::ShortFormat) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.summary.text(now), c.expected);
    }
    // Another day shows the date too.
    const QString later = ListeningSummary::pauseTime(now.adding(2 * 86400), now);
    EXPECT_TRUE(later.contains(QLocale().toString(QDate(2026, 5, 6), QLocale::ShortFormat))) << later.toStdString();
}

TEST(NetworkWatch, OnlyARealChangeToAnyNetworkRetries)
{
    // Without an earlier state this is the first report, not a change.
    EXPECT_FALSE(NetworkWatch::shouldRetry(std::nullopt, QStringLiteral("eth0")));
    EXPECT_FALSE(NetworkWatch::shouldRetry(QStringLiteral("eth0"), QStringLiteral("eth0")));
    EXPECT_FALSE(NetworkWatch::shouldRetry(QStringLiteral("eth0"), QStringLiteral("offline")));
    EXPECT_TRUE(NetworkWatch::shouldRetry(QStringLiteral("offline"), QStringLiteral("wlan0")));
    // eth0 is still there, but a network was added: being online before does not rule out a retry.
    EXPECT_TRUE(NetworkWatch::shouldRetry(QStringLiteral("eth0"), QStringLiteral("eth0,wlan0")));
    EXPECT_FALSE(NetworkWatch::describe().isEmpty());
}
