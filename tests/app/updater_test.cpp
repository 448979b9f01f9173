/*
 * Drives the updater's static functions against a local fake host and a small installation made of
 * shell scripts in a temporary folder. Most tests go through a rig that publishes a feed and
 * perhaps an archive, starts a check, waits for it to end, and then reads what the recorded
 * application was told. The updater's setup is one object shared by the whole process, so a test
 * that fills it in must also reset it. The last test leaves the host out and runs the swap script
 * itself under /bin/sh, with a sleeping process in the role of the application.
 */
#include "app/updater.h"
#include "fakes/fake_update_host.h"
#include "platform/ed25519.h"
#include "platform/user_defaults.h"
#include "support/recording_face.h"
#include "support/tar_writer.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace Ed = platform::Ed25519;
using testsupport::TarWriter;
using testsupport::waitFor;

namespace {

void write(const QString& path, const QByteArray& content, bool executable = false)
{
    // Parent folders are made first, so a caller can name a deep path in an empty folder. A failed
    // ASSERT here ends only this helper: the calling test is marked as failed but carries on with
    // its next line.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

QByteArray read(const QString& path)
{
    // The result of open() isn't looked at: a missing file reads as an empty array, so a
    // comparison with expected content fails instead of stopping the test.
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Every file under `root` with its content.
QMap<QString, QByteArray> files(const QString& root)
{
    // Keys are paths relative to the root and the map is sorted, so two snapshots of the same tree
    // compare equal with ==. Hidden files count too. Empty folders and permissions don't show up
    // in a snapshot.
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(root).relativeFilePath(path), read(path));
    }
    return out;
}

QByteArray buildJson(const QString& build)
{
    // The build goes in as JSON text, not as a number, because the updater refuses a feed whose
    // build is a bare number. Nothing is escaped, so pass plain digits.
    return "{\"build\": \"" + build.toUtf8() + "\"}\n";
}

// A running copy installed in a temporary prefix, a static host for the feed
// and the archive, and the application's side recorded.
struct Rig {
    // Members are initialised in the order they are declared: the host needs the site folder's
    // path, that path needs the temporary folder, and the face refers into the app. Keep this
    // order when adding members. The temporary folder, declared first, is also destroyed last.
    QTemporaryDir dir;
    QString siteFolder = dir.filePath(QStringLiteral("site"));
    fakes::FakeUpdateHost host { siteFolder };
    QString prefix = dir.filePath(QStringLiteral("prefix"));
    QString installation = prefix + QStringLiteral("/lib/kestrove");
    Ed::KeyPair key = Ed::generate();
    testsupport::RecordingUpdaterApp app;
    testsupport::RecordingFace& face = app.recorded;

    explicit Rig(const QString& build = QStringLiteral("9"))
    {
        QDir().mkpath(siteFolder);
        // The home is moved into the temporary folder before the web base is stored, so that the
        // setting belongs to this test's home.
        testsupport::configure([this](platform::Config& c) { c.home = dir.filePath(QStringLiteral("home")); });
        platform::UserDefaults::setValue(QStringLiteral("kestrove.webBase"), host.webBase());
        write(installation + QStringLiteral("/bin/kestrove"), "#!/bin/sh\necho old\n", true);
        write(installation + QStringLiteral("/share/kestrove/build.json"), buildJson(build));
        // This is a reference to the process-wide setup, so the assignments below take effect at
        // once. Tests may change single fields afterwards, for example drop the key or point to
        // another executable.
        Updater::Setup& s = Updater::setup();
        s.executable = installation + QStringLiteral("/bin/kestrove");
        s.key = key.publicKey;
        s.temporaryFolder = dir.filePath(QStringLiteral("tmp"));
        QDir().mkpath(s.temporaryFolder);
    }
    // Without this the next test would start with a key and paths that belong to a deleted folder.
    ~Rig() { Updater::setup() = {}; }

    QString site() const { return QString(host.webBase()).replace(QStringLiteral("/get/"), QStringLiteral("/")); }
    void feed(const QByteArray& body) { write(siteFolder + QStringLiteral("/version.json"), body); }
    void check(bool quiet)
    {
        // The check goes on after this call returns, so wait until it is over before looking at
        // the recorded side. A test that accepts an offer has to wait once more, for the alert or
        // the site that follows.
        Updater::check(app, quiet);
        ASSERT_TRUE(waitFor([] { return !Updater::checking(); }));
    }
    int requestsFor(const QString& name) const
    {
        // A recorded request reads like "/version.json Kestrove/9". The space after the name is
        // part of the match, so asking for "Kestrove.tar.gz" doesn't also count
        // "Kestrove.tar.gz.sig".
        int n = 0;
        for (const QString& r : host.requests())
            n += r.startsWith(u'/' + name + u' ');
        return n;
    }
    // Publishes an archive and, when a key is given, its signature.
    void publish(const TarWriter& tar, const std::optional<QByteArray>& signingKey)
    {
        const QString archive = siteFolder + QStringLiteral("/Kestrove.tar.gz");
        ASSERT_TRUE(tar.writeGz(archive));
        // Publishing twice may go from signed to unsigned, so an earlier signature must not stay
        // beside the new archive.
        QFile::remove(archive + QStringLiteral(".sig"));
        if (signingKey) {
            const auto signature = Ed::signFile(*signingKey, archive);
            ASSERT_TRUE(signature);
            // The fingerprint comes from the key that really signed, not from the rig's key. An
            // archive signed by a stranger therefore carries a well-formed signature that names
            // the stranger, and is refused for the key alone.
            const QByteArray pub = *Ed::publicKeyOf(*signingKey);
            write(archive + QStringLiteral(".sig"), Ed::Detached { Ed::fingerprint(pub), *signature }.toJson());
        }
    }
    // Offers build 10 and answers "Install and Restart".
    void install()
    {
        // The feed and the answer must both be in place before the check, because the offer is
        // answered while it runs. The count of one holds only on a rig that has made no offer yet.
        feed(buildJson(QStringLiteral("10")));
        face.answerOffer = AppFace::Offer::install;
        check(false);
        ASSERT_EQ(face.offers.size(), 1u);
    }
};

TarWriter goodTree(const QString& build = QStringLiteral("10"))
{
    // The smallest tree the tests treat as complete: an executable and its build file. Cases that
    // spoil an archive start from it and add one bad entry, so nothing else can be the cause of
    // the refusal.
    TarWriter tar;
    tar.folder("./lib/kestrove/");
    tar.file("./lib/kestrove/bin/kestrove", "#!/bin/sh\necho new\n", 0755);
    tar.file("./lib/kestrove/share/kestrove/build.json", buildJson(build));
    return tar;
}

} // namespace

TEST(Updater, FeedAndArchiveComeFromTheSiteOfTheWebBase)
{
    QTemporaryDir dir;
    testsupport::configure([&](platform::Config& c) { c.home = dir.path(); });
    platform::UserDefaults::setValue(QStringLiteral("kestrove.webBase"), QStringLiteral("https://host.example/get/"));
    EXPECT_EQ(Updater::site(), QStringLiteral("https://host.example/"));
    // An argument on the command line wins over the stored setting. The arguments last beyond this
    // test, which is why they are emptied at its end.
    platform::UserDefaults::setArguments(
        { QStringLiteral("kestrove"), QStringLiteral("-kestrove.webBase"), QStringLiteral("http://other/get/") });
    EXPECT_EQ(Updater::site(), QStringLiteral("http://other/"));
    platform::UserDefaults::setArguments({});
}

TEST(Updater, OffersANewerBuildAndOtherwiseSaysItIsUpToDate)
{
    Rig rig(QStringLiteral("9"));
    EXPECT_EQ(Updater::currentBuild(), QStringLiteral("9"));
    // 10 against 9 also shows that builds are compared as numbers: as text, "10" would sort before
    // "9" and no offer would come.
    rig.feed(buildJson(QStringLiteral("10")));
    rig.check(false);
    ASSERT_EQ(rig.face.offers.size(), 1u);
    EXPECT_EQ(rig.face.offers[0].message, QStringLiteral("A new version of Kestrove is available"));
    EXPECT_EQ(rig.face.offers[0].informative,
        QStringLiteral("Version 10 (you have 9). Install it now? Kestrove restarts; transfers pick up where they left "
                       "off."));
    EXPECT_TRUE(rig.face.alerts.empty());
    // Every fetch carries a fresh time so no cache answers, and says which build asks.
    ASSERT_FALSE(rig.host.requests().isEmpty());
    EXPECT_TRUE(rig.host.requests().last().endsWith(QStringLiteral(" Kestrove/9")));

    rig.feed(buildJson(QStringLiteral("9")));
    rig.check(false);
    ASSERT_EQ(rig.face.alerts.size(), 1u);
    EXPECT_EQ(rig.face.alerts[0].message, QStringLiteral("Kestrove is up to date"));
    EXPECT_EQ(rig.face.alerts[0].informative, QStringLiteral("You have the latest version (9)."));
    EXPECT_EQ(rig.face.alerts[0].kind, AppFace::Alert::news);
    // Two quiet checks, one with an equal build and one with an older one, must add nothing: the
    // counts stay at the one alert and one offer from the loud checks above.
    rig.check(true);
    rig.feed(buildJson(QStringLiteral("8")));
    rig.check(true);
    EXPECT_EQ(rig.face.alerts.size(), 1u);
    EXPECT_EQ(rig.face.offers.size(), 1u);
}

TEST(Updater, LaterKeepsQuietChecksSilentAboutThatBuildOnly)
{
    Rig rig(QStringLiteral("9"));
    rig.feed(buildJson(QStringLiteral("12")));
    rig.check(true);
    ASSERT_EQ(rig.face.offers.size(), 1u); // answered "Later"
    // Putting an offer off is remembered as the build's number in the user defaults, which is what
    // later quiet checks go by.
    EXPECT_EQ(platform::UserDefaults::string(QStringLiteral("kestrove.skippedBuild")), QStringLiteral("12"));

    rig.check(true);
    EXPECT_EQ(rig.face.offers.size(), 1u);
    // A loud check was asked for by the user, so it offers build 12 again although it was put off.
    rig.check(false);
    EXPECT_EQ(rig.face.offers.size(), 2u);
    EXPECT_TRUE(rig.face.offers[1].informative.startsWith(QStringLiteral("Version 12 ")));

    // Only the build that was put off is kept quiet. Build 13 isn't 12, so even a quiet check
    // offers it.
    rig.feed(buildJson(QStringLiteral("13")));
    rig.check(true);
    ASSERT_EQ(rig.face.offers.size(), 3u);
    EXPECT_TRUE(rig.face.offers[2].informative.startsWith(QStringLiteral("Version 13 ")));
    EXPECT_TRUE(rig.face.alerts.empty());
}

// Without windows nobody can be asked: the build is neither installed nor
// put off, so the next check offers it again.
TEST(Updater, AnOfferNobodyCouldAnswerPutsNothingOff)
{
    Rig rig(QStringLiteral("9"));
    rig.face.answerOffer = AppFace::Offer::notAsked;
    rig.feed(buildJson(QStringLiteral("12")));
    rig.check(true);
    ASSERT_EQ(rig.face.offers.size(), 1u);
    // The setting must be absent, not just empty: storing 12 here would silence the second quiet
    // check below.
    EXPECT_EQ(platform::UserDefaults::string(QStringLiteral("kestrove.skippedBuild")), std::nullopt);
    rig.check(true);
    EXPECT_EQ(rig.face.offers.size(), 2u);
    EXPECT_EQ(rig.requestsFor(QStringLiteral("Kestrove.tar.gz")), 0);
    EXPECT_EQ(rig.app.quits, 0);
    EXPECT_TRUE(rig.face.alerts.empty());
}

TEST(Updater, AFeedThatCannotBeReadGivesTheFailureAlertOnlyToALoudCheck)
{
    struct Case {
        const char* name;
        std::optional<QByteArray> feed; // none: no feed on the host (404)
    };
    // A missing feed and an empty one are separate cases: nullopt leaves no file on the host,
    // while an empty array publishes a file of zero bytes. The bare number 10 would be newer than
    // the rig's 9, yet it gives a failure and no offer.
    const std::vector<Case> cases {
        { "404", std::nullopt },
        { "no build", QByteArray("{\"version\": \"10\"}") },
        { "build not text", QByteArray("{\"build\": 10}") },
        { "not JSON", QByteArray("<html>moved</html>") },
        { "empty", QByteArray() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.feed)
            rig.feed(*c.feed);
        // Quiet goes first, while the alert list is still empty. The single alert after the loud
        // check can then only come from that one.
        rig.check(true);
        EXPECT_TRUE(rig.face.alerts.empty());
        rig.check(false);
        ASSERT_EQ(rig.face.alerts.size(), 1u);
        EXPECT_EQ(rig.face.alerts[0].message, QStringLiteral("Couldn’t check for updates"));
        EXPECT_EQ(rig.face.alerts[0].kind, AppFace::Alert::failure);
        EXPECT_EQ(rig.face.alerts[0].informative,
            QStringLiteral("Is this computer online? You can also download the latest version from %1.")
                .arg(rig.site()));
        EXPECT_TRUE(rig.face.offers.empty());
    }
}

TEST(Updater, ASecondCheckWhileOneRunsDoesNothing)
{
    Rig rig;
    rig.feed(buildJson(QStringLiteral("9")));
    // Nothing waits between the two calls, so the first check is still under way when the second
    // is made. One feed request and one alert at the end show that the second was dropped, not
    // queued.
    Updater::check(rig.app, false);
    EXPECT_TRUE(Updater::checking());
    Updater::check(rig.app, false);
    ASSERT_TRUE(waitFor([] { return !Updater::checking(); }));
    EXPECT_EQ(rig.requestsFor(QStringLiteral("version.json")), 1);
    EXPECT_EQ(rig.face.alerts.size(), 1u);
}

TEST(Updater, RefusedArchivesLeaveTheInstalledCopyAsItWas)
{
    const QString notSigned = QStringLiteral("The new version isn’t signed like this one, so it wasn’t installed.");
    struct Case {
        const char* name;
        // Runs on a fresh rig before the offer is made. It may publish an archive, alter it, or
        // change the shared setup.
        std::function<void(Rig&)> arrange;
        QString message;
    };
    const std::vector<Case> cases {
        { "signed with another key", [](Rig& r) { r.publish(goodTree(), Ed::generate().privateKey); }, notSigned },
        { "without a signature", [](Rig& r) { r.publish(goodTree(), std::nullopt); }, notSigned },
        { "a running copy without a key",
            [](Rig& r) {
                // The archive is signed correctly here; what is missing is the key to compare
                // with. No key means refusal, with the same message as for a stranger's signature.
                r.publish(goodTree(), r.key.privateKey);
                Updater::setup().key.reset();
            },
            notSigned },
        { "tampered after signing",
            [](Rig& r) {
                r.publish(goodTree(), r.key.privateKey);
                const QString archive = r.siteFolder + QStringLiteral("/Kestrove.tar.gz");
                QByteArray bytes = read(archive);
                // Flipping one bit always changes the byte and keeps the length. The signature
                // file still names the right key, so this gets past the comparison of keys and
                // fails on the content, hence the different message.
                bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
                write(archive, bytes);
            },
            QStringLiteral("Signature check failed.") },
        { "signed, with a \"..\" entry",
            [](Rig& r) {
                TarWriter tar = goodTree();
                // Two of the four ".." steps lead from lib/kestrove back to the unpacking folder,
                // and the other two lead above it. A valid signature doesn't excuse such an entry.
                tar.file("lib/kestrove/../../../../escaped.txt", "x");
                r.publish(tar, r.key.privateKey);
            },
            QStringLiteral("Unpacking failed.") },
        { "signed, with a link out",
            [](Rig& r) {
                TarWriter tar = goodTree();
                // Counted from the link's folder, lib/kestrove/share, three of the five steps
                // reach the unpacking folder and two go beyond it.
                tar.symlink("lib/kestrove/share/home", "../../../../..");
                r.publish(tar, r.key.privateKey);
            },
            QStringLiteral("Unpacking failed.") },
        { "signed, without the executable",
            [](Rig& r) {
                // Starts from an empty archive instead of the good tree, so the build file is
                // there but the executable isn't.
                TarWriter tar;
                tar.file("lib/kestrove/share/kestrove/build.json", buildJson(QStringLiteral("10")));
                r.publish(tar, r.key.privateKey);
            },
            QStringLiteral("The download didn’t contain Kestrove.") },
        { "no archive on the host", [](Rig&) {}, QStringLiteral("The download didn’t come through.") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        // Taken before the offer is accepted and compared after the alert: a refused update may
        // not add, remove or change a file anywhere under the prefix, not only in the installation
        // itself.
        const auto before = files(rig.prefix);
        rig.install();
        ASSERT_TRUE(waitFor([&] { return !rig.face.alerts.empty(); }));
        EXPECT_EQ(rig.face.alerts[0].message, QStringLiteral("Couldn’t install the update"));
        EXPECT_EQ(rig.face.alerts[0].kind, AppFace::Alert::failure);
        EXPECT_EQ(rig.face.alerts[0].informative,
            QStringLiteral("%1 You can download it from %2.").arg(c.message, rig.site()));
        EXPECT_EQ(rig.app.quits, 0);
        EXPECT_EQ(files(rig.prefix), before);
        // The ".." entry climbs two levels, so where it would land depends on how deep the
        // unpacking folder lies. Both likely places are looked at.
        EXPECT_FALSE(QFileInfo::exists(rig.dir.filePath(QStringLiteral("escaped.txt"))));
        EXPECT_FALSE(QFileInfo::exists(rig.dir.filePath(QStringLiteral("tmp/escaped.txt"))));
    }
}

TEST(Updater, ACopyThatIsNotAnInstallationOpensTheSiteInstead)
{
    Rig rig;
    // A good archive is on the host, so the missing download below comes from the updater's choice
    // and not from a lack of anything to fetch.
    rig.publish(goodTree(), rig.key.privateKey);
    // Run from a build folder: no installation around the executable.
    const QString loose = rig.dir.filePath(QStringLiteral("build/src/kestrove"));
    write(loose, "#!/bin/sh\n", true);
    Updater::setup().executable = loose;
    // With no build file around the executable the build counts as "0", so build 10 is newer and
    // is still offered.
    EXPECT_EQ(Updater::currentBuild(), QStringLiteral("0"));
    rig.install();
    ASSERT_TRUE(waitFor([&] { return !rig.face.sites.isEmpty(); }));
    EXPECT_EQ(rig.face.sites[0], QUrl(rig.site()));
    EXPECT_EQ(rig.requestsFor(QStringLiteral("Kestrove.tar.gz")), 0);
    EXPECT_TRUE(rig.face.alerts.empty());
}

// The swap script takes every path as an argument: quotes, spaces, "$(…)"
// and backticks in them stay part of the path.
TEST(Updater, SwapScriptKeepsHostilePathsAsPaths)
{
    QTemporaryDir dir;
    const QString odd = QStringLiteral("it's \"odd\" $(touch pwned) `touch pwned2` ; rm -rf x &");
    const QString parent = dir.filePath(odd);
    const QString installation = parent + QStringLiteral("/lib/kestrove");
    const QString fresh = dir.filePath(QStringLiteral("work $(touch pwned3)/lib/kestrove"));
    const QString argsOut = dir.filePath(QStringLiteral("relaunched.txt"));
    write(installation + QStringLiteral("/bin/kestrove"), "old", true);
    // A leftover backup from an earlier update must not block the swap, and it has to be gone
    // afterwards as well.
    write(installation + QStringLiteral(".old/leftover"), "from an earlier update");
    // The new copy writes its arguments one to a line into a side file and then renames it. Once
    // the final name exists the content is complete, so the wait below can't read half of it.
    write(fresh + QStringLiteral("/bin/kestrove"),
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$SWAP_TEST_OUT.part\" && mv \"$SWAP_TEST_OUT.part\" \"$SWAP_TEST_OUT\"\n",
        true);
    const QString webBase = QStringLiteral("http://127.0.0.1:1/get/$(touch pwned4)'\"");

    QProcess running; // stands in for the application that quits
    running.start(QStringLiteral("/bin/sleep"), { QStringLiteral("600") });
    ASSERT_TRUE(running.waitForStarted());
    // Must be set before the script's arguments are made, and only after the process has started,
    // since there is no process id before that.
    Updater::setup().pid = running.processId();
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    platform::UserDefaults::setValue(QStringLiteral("kestrove.webBase"), webBase);

    QProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SWAP_TEST_OUT"), argsOut);
    script.setProcessEnvironment(env);
    // A command that slipped out of a path would create its file in the script's working folder,
    // so that is a folder the test can inspect.
    script.setWorkingDirectory(dir.path());
    // With "sh -c", the words after the script's text become its positional parameters. The paths
    // thus never pass through the shell's parser as code.
    QStringList arguments { QStringLiteral("-c"), Updater::swapScript() };
    arguments += Updater::swapArguments(installation, fresh, true);
    script.start(QStringLiteral("/bin/sh"), arguments);
    ASSERT_TRUE(script.waitForStarted());
    // Nothing moves while the application runs.
    EXPECT_TRUE(QFileInfo::exists(fresh));
    running.kill();
    // Waiting also collects the ended child. Until then it would keep its process id and could
    // still look alive to a script that watches that id.
    running.waitForFinished();
    ASSERT_TRUE(script.waitForFinished(60000));
    // The relaunched copy may still be writing when the script has ended, so its output gets a
    // wait of its own.
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(argsOut); }));

    // The web base arrives as one argument, byte for byte, with its quotes and "$(…)" unexpanded.
    EXPECT_EQ(read(argsOut), QStringLiteral("-kestrove.webBase\n%1\n").arg(webBase).toUtf8());
    // The old executable held just "old", so the first line of a shell script proves that the new
    // one is in place.
    EXPECT_TRUE(read(installation + QStringLiteral("/bin/kestrove")).startsWith("#!/bin/sh"));
    EXPECT_FALSE(QFileInfo::exists(fresh));
    EXPECT_FALSE(QFileInfo::exists(installation + QStringLiteral(".old")));
    for (const QString& name :
        { QStringLiteral("pwned"), QStringLiteral("pwned2"), QStringLiteral("pwned3"), QStringLiteral("pwned4") }) {
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(name))) << name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(name))) << name.toStdString();
    }
    // There is no rig in this test, so the shared setup is reset by hand.
    Updater::setup() = {};
}
