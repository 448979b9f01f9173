#include "e2e/kestrove_process.h"

#include <QSettings>
#include <gtest/gtest.h>

using e2e::KestroveProcess;

namespace {

// The application itself in a home folder of the test's own (no test home,
// so it is eligible to register at login), without windows.
std::unique_ptr<KestroveProcess> application(const QString& home)
{
    auto p = std::make_unique<KestroveProcess>(QString());
    p->set(QStringLiteral("KESTROVE_HEADLESS"), QStringLiteral("1"));
    p->set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
    p->set(QStringLiteral("HOME"), home);
    p->set(QStringLiteral("TMPDIR"), home);
    p->set(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    p->set(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    p->set(QStringLiteral("KESTROVE_PORT_MAPPING"), QStringLiteral("off"));
    return p;
}

// Everything under a folder, with contents, to see that nothing changed.
QMap<QString, QByteArray> snapshot(const QString& folder)
{
    return e2e::hashes(folder);
}

} // namespace

TEST(LoginItem, NothingIsRegisteredBeforeTheWelcomeQuestionIsAnswered)
{
    QTemporaryDir home;
    const QString autostart = home.path() + QStringLiteral("/config/autostart");
    const QString settings = home.path() + QStringLiteral("/config/Kestrove/Kestrove.conf");

    // First launch: the stored choice defaults to on, but nobody said so yet.
    {
        auto app = application(home.path());
        ASSERT_TRUE(app->start());
        // Launching has finished once it says so, or once an entry appears.
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                return app->err().contains(
                           QStringLiteral("login item: left alone until the welcome question is answered"))
                    || QFileInfo::exists(autostart + QStringLiteral("/kestrove.desktop"));
            },
            60000))
            << app->transcript().toStdString();
        app->stop();
    }
    EXPECT_FALSE(QFileInfo::exists(autostart));

    // An entry the person made by hand is left alone too.
    QDir().mkpath(autostart);
    QFile mine(autostart + QStringLiteral("/other.desktop"));
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("[Desktop Entry]\nName=Other\n");
    mine.close();
    const auto before = snapshot(autostart);
    {
        auto app = application(home.path());
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(app->waitForLine(QStringLiteral("login item: left alone"), 60000))
            << app->transcript().toStdString();
        app->stop();
    }
    EXPECT_EQ(snapshot(autostart), before);

    // Answered with login launch on: the next launch registers.
    {
        QSettings stored(settings, QSettings::NativeFormat);
        stored.setValue(QStringLiteral("kestrove.welcomedBackground"), true);
        stored.setValue(QStringLiteral("kestrove.openAtLogin"), true);
    }
    {
        auto app = application(home.path());
        ASSERT_TRUE(app->start());
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return QFileInfo::exists(autostart + QStringLiteral("/kestrove.desktop")); }, 60000))
            << app->transcript().toStdString();
        app->stop();
        EXPECT_FALSE(app->err().contains(QStringLiteral("login item: left alone")));
    }
    QFile entry(autostart + QStringLiteral("/kestrove.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(entry.readAll().contains("--login"));
}
