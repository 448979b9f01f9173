// The whole road of an update with the real executable: the build's own
// installation tree, packed and signed, served by a local host, installed over
// a copy in a temporary prefix; the new copy starts and reports its build.
#include "app/updater.h"
#include "fakes/fake_update_host.h"
#include "platform/ed25519.h"
#include "platform/user_defaults.h"
#include "support/recording_face.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

namespace Ed = platform::Ed25519;
using testsupport::waitFor;

namespace {

bool run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, arguments);
    return p.waitForFinished(300000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool setBuild(const QString& installation, const QString& build)
{
    QFile f(installation + QStringLiteral("/share/kestrove/build.json"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write("{\"build\": \"" + build.toUtf8() + "\"}\n") > 0;
}

// Processes of ours whose executable is `path`.
QList<pid_t> processesRunning(const QString& path)
{
    QList<pid_t> out;
    const QString target = QFileInfo(path).canonicalFilePath();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t pid = entry.toInt(&ok);
        if (!ok)
            continue;
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        if (!exe.isEmpty() && exe == target)
            out << pid;
    }
    return out;
}

} // namespace

TEST(UpdaterInstall, AGoodArchiveReplacesTheInstallationAndTheNewCopyStarts)
{
    QTemporaryDir dir;
    const QString cmake = QStringLiteral(KESTROVE_CMAKE_COMMAND);
    const QString buildDir = QStringLiteral(KESTROVE_BUILD_DIR);

    // Build 10: this build's own installation tree, packed and signed
    // (stripped: the sanitizer build's debug information only slows packing).
    const QString stage = dir.filePath(QStringLiteral("stage"));
    ASSERT_TRUE(run(cmake,
        { QStringLiteral("--install"), buildDir, QStringLiteral("--prefix"), stage, QStringLiteral("--component"),
            QStringLiteral("bundle"), QStringLiteral("--strip") }));
    ASSERT_TRUE(setBuild(stage + QStringLiteral("/lib/kestrove"), QStringLiteral("10")));
    const QString siteFolder = dir.filePath(QStringLiteral("site"));
    QDir().mkpath(siteFolder);
    const QString archive = siteFolder + QStringLiteral("/Kestrove.tar.gz");
    ASSERT_TRUE(run(QStringLiteral("tar"),
        { QStringLiteral("-czf"), archive, QStringLiteral("-C"), stage, QStringLiteral("lib") }));
    const Ed::KeyPair key = Ed::generate();
    const auto signature = Ed::signFile(key.privateKey, archive);
    ASSERT_TRUE(signature);
    {
        QFile sig(archive + QStringLiteral(".sig"));
        ASSERT_TRUE(sig.open(QIODevice::WriteOnly));
        sig.write(Ed::Detached { Ed::fingerprint(key.publicKey), *signature }.toJson());
        QFile feed(siteFolder + QStringLiteral("/version.json"));
        ASSERT_TRUE(feed.open(QIODevice::WriteOnly));
        feed.write("{\"build\": \"10\"}");
    }
    fakes::FakeUpdateHost host(siteFolder);

    // Build 9 installed in a prefix whose name a shell would misread.
    const QString prefix = dir.filePath(QStringLiteral("my \"apps\" $(touch pwned) it's"));
    const QString installation = prefix + QStringLiteral("/lib/kestrove");
    ASSERT_TRUE(run(cmake,
        { QStringLiteral("--install"), buildDir, QStringLiteral("--prefix"), prefix, QStringLiteral("--component"),
            QStringLiteral("bundle"), QStringLiteral("--strip") }));
    ASSERT_TRUE(setBuild(installation, QStringLiteral("9")));

    // The relaunched copy runs headless in a test home of its own, reaches no
    // real service, and makes its quiet check against the local host. The
    // updater's swap script starts it with this process's environment, so
    // that is where its settings go; this process only shares the home.
    const QString home = dir.filePath(QStringLiteral("home"));
    testsupport::configure([&](platform::Config& c) { c.home = home; });
    qputenv("KESTROVE_HOME", home.toLocal8Bit());
    qputenv("KESTROVE_HEADLESS", "1");
    qputenv("KESTROVE_UPDATE_TEST", "1");
    qputenv("KESTROVE_PORT", "0"); // a port the system picks
    for (const char* name : { "KESTROVE_DATABASE_URL", "KESTROVE_IDENTITY_URL", "KESTROVE_TOKEN_URL" })
        qputenv(name, "http://127.0.0.1:9/");
    platform::UserDefaults::setValue(QStringLiteral("kestrove.webBase"), host.webBase());

    QProcess running; // stands in for this application until it quits
    running.start(QStringLiteral("/bin/sleep"), { QStringLiteral("600") });
    ASSERT_TRUE(running.waitForStarted());
    Updater::Setup& setup = Updater::setup();
    setup.executable = installation + QStringLiteral("/bin/kestrove");
    setup.pid = running.processId();
    setup.key = key.publicKey;
    setup.temporaryFolder = dir.filePath(QStringLiteral("tmp"));
    QDir().mkpath(setup.temporaryFolder);
    ASSERT_EQ(Updater::currentBuild(), QStringLiteral("9"));

    testsupport::RecordingUpdaterApp app;
    app.recorded.answerOffer = AppFace::Offer::install;
    app.onQuit = [&] { running.kill(); };
    Updater::check(app, false);
    ASSERT_TRUE(waitFor([&] { return app.quits > 0 || !app.recorded.alerts.empty(); }, 300000));
    ASSERT_EQ(app.recorded.alerts, std::vector<testsupport::RecordingFace::Shown> {});
    // Saved before the swap was started.
    EXPECT_EQ(app.saves, 1);
    running.waitForFinished();

    // The new copy asks the host for the feed, naming its build.
    const bool reported
        = waitFor([&] { return host.requests().contains(QStringLiteral("/version.json Kestrove/10")); }, 180000);
    const QList<pid_t> relaunched = processesRunning(installation + QStringLiteral("/bin/kestrove"));
    for (pid_t pid : relaunched)
        ::kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return processesRunning(installation + QStringLiteral("/bin/kestrove")).isEmpty(); }));
    EXPECT_TRUE(reported) << host.requests().join(u'\n').toStdString();
    EXPECT_EQ(relaunched.size(), 1);

    EXPECT_EQ(Updater::buildOf(installation + QStringLiteral("/bin/kestrove")), QStringLiteral("10"));
    EXPECT_FALSE(QFileInfo::exists(installation + QStringLiteral(".old")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("pwned"))));
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(QStringLiteral("pwned"))));
    Updater::setup() = {};
}
