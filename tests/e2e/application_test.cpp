#include "e2e/kestrove_process.h"

#include <QTcpSocket>
#include <gtest/gtest.h>

using e2e::KestroveProcess;

// Without windows the application still listens, and a terminate request from
// the session ends it cleanly with its state saved.
TEST(Application, HeadlessInstanceListensAndSavesWhenTerminated)
{
    QTemporaryDir home;
    KestroveProcess kestrove(home.path());
    kestrove.set(QStringLiteral("KESTROVE_HEADLESS"), QStringLiteral("1"));
    ASSERT_TRUE(kestrove.start());
    const std::optional<quint16> port = kestrove.port();
    ASSERT_TRUE(port) << kestrove.transcript().toStdString();
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, *port);
            return probe.waitForConnected(200);
        },
        20000))
        << kestrove.transcript().toStdString();
    const QString state = home.path() + QStringLiteral("/transfers.json");
    EXPECT_FALSE(QFileInfo::exists(state)); // nothing changed yet, nothing written

    kestrove.stop();
    EXPECT_EQ(kestrove.waitForExit(10000), std::optional<int>(0)) << kestrove.transcript().toStdString();
    EXPECT_TRUE(QFileInfo::exists(state));
}

// With windows, before the first-run question is answered: the welcome sheet
// refuses to be closed, yet the session's terminate request still ends the
// process cleanly with its state saved.
TEST(Application, TerminateEndsTheWindowedApplicationWhileTheWelcomeSheetIsUp)
{
    // No test home: the welcome sheet is asked only outside one.
    QTemporaryDir home;
    KestroveProcess kestrove { QString() };
    kestrove.unset(QStringLiteral("KESTROVE_HEADLESS"));
    kestrove.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
    kestrove.set(QStringLiteral("HOME"), home.path());
    kestrove.set(QStringLiteral("TMPDIR"), home.path());
    kestrove.set(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    kestrove.set(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    kestrove.set(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    kestrove.set(QStringLiteral("KESTROVE_PORT_MAPPING"), QStringLiteral("off"));
    ASSERT_TRUE(kestrove.start());
    ASSERT_TRUE(kestrove.waitForLine(QStringLiteral("welcome: asking"), 60000)) << kestrove.transcript().toStdString();
    const QString state = home.path() + QStringLiteral("/data/Kestrove/transfers.json");
    EXPECT_FALSE(QFileInfo::exists(state));

    kestrove.stop();
    EXPECT_EQ(kestrove.waitForExit(10000), std::optional<int>(0)) << kestrove.transcript().toStdString();
    EXPECT_TRUE(QFileInfo::exists(state)) << kestrove.transcript().toStdString();
}
