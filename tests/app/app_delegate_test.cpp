/*
 * Checks what a quit request does, where the help guide is found and when the quiet update check
 * is due. Each quit test gives the delegate a model, fills its receiver with transfers, and then
 * reads both the reply and the questions the recording face took down. The temporary home is
 * configured before a model is built, since saving on quit writes the state file there. The help
 * guide and update checks need no model: they call static functions with folders, addresses or
 * configurations.
 */
#include "app/app_delegate.h"
#include "app/app_model.h"
#include "app/help_guide.h"
#include "model/incoming_transfer.h"
#include "platform/clock.h"
#include "receive/receiver.h"
#include "support/recording_face.h"
#include "support/test_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

// GoogleTest finds this through the argument's type, so it has to stand in the global namespace
// beside QString, outside the anonymous one below.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using In = IncomingTransfer::State;

// Accepted is true whatever the state, so the cases differ in nothing but the state that decides
// about the question.
IncomingTransfer incoming(In state)
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.code = QStringLiteral("ks1:x");
    t.fromName = QStringLiteral("Bo");
    t.project = QStringLiteral("Proofs");
    t.state = state;
    t.accepted = true;
    t.totalBytes = 100;
    t.added = platform::Date { 1'700'000'000 };
    return t;
}

class QuitQuestion : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, so a fixed port in use elsewhere cannot disturb
        // the tests.
        testsupport::configure([this](platform::Config& c) {
            c.home = home.path();
            c.port = QStringLiteral("0");
        });
        delegate.setFace(&face);
    }
    QString stateFile() const { return QDir(home.path()).filePath(QStringLiteral("transfers.json")); }

    // Members are destroyed in reverse order, so the delegate goes before the face it points to,
    // and the home folder last.
    QTemporaryDir home;
    testsupport::RecordingFace face;
    AppDelegate delegate;
};

using Shown = testsupport::RecordingFace::Shown;
const QString informative = QStringLiteral("If you quit, the transfer pauses and picks up where it left off the next "
                                           "time Kestrove is open on both computers.");

} // namespace

TEST_F(QuitQuestion, NothingMovingSavesAndQuitsWithoutAsking)
{
    AppModel model;
    delegate.setModel(&model);
    EXPECT_EQ(delegate.shouldTerminate(), AppDelegate::Reply::terminateNow);
    EXPECT_TRUE(face.questions.empty());
    // The file appears though the model is empty: saving does not depend on having transfers.
    EXPECT_TRUE(QFile::exists(stateFile()));
}

TEST_F(QuitQuestion, TransfersThatDoNotReceiveNeverMakeItAsk)
{
    AppModel model;
    delegate.setModel(&model);
    // Connecting is in this list too: a transfer that has not begun to receive doesn't hold up a
    // quit.
    model.receiver()->setTransfers({ incoming(In::connecting), incoming(In::queued), incoming(In::waitingForSender),
        incoming(In::paused), incoming(In::needsAccept), incoming(In::done) });
    EXPECT_EQ(AppDelegate::busyMessage(model), std::nullopt);
    EXPECT_EQ(delegate.shouldTerminate(), AppDelegate::Reply::terminateNow);
    EXPECT_TRUE(face.questions.empty());
}

TEST_F(QuitQuestion, ReceivingAsksAndKeepRunningCancelsAfterSaving)
{
    AppModel model;
    delegate.setModel(&model);
    // One receiving transfer is enough; the paused one beside it changes nothing.
    model.receiver()->setTransfers({ incoming(In::paused), incoming(In::receiving) });
    EXPECT_EQ(delegate.shouldTerminate(), AppDelegate::Reply::cancel);
    const Shown asked { std::nullopt, QStringLiteral("Files are still arriving"), informative };
    EXPECT_EQ(face.questions, std::vector<Shown> { asked });
    // Saved before the question, whatever the answer.
    EXPECT_TRUE(QFile::exists(stateFile()));

    // The first answer is not remembered: the second quit asks again, which is why two equal
    // questions are expected below.
    face.answerQuit = true;
    EXPECT_EQ(delegate.shouldTerminate(), AppDelegate::Reply::terminateNow);
    EXPECT_EQ(face.questions, (std::vector<Shown> { asked, asked }));
    EXPECT_TRUE(face.alerts.empty());
}

TEST_F(QuitQuestion, QuittingToInstallAnUpdateOrWithoutWindowsNeverAsks)
{
    AppModel model;
    // The transfer is receiving, so this model would make a delegate with windows ask. Each
    // terminateNow below therefore comes from the missing face or the install, not from an idle
    // model.
    model.receiver()->setTransfers({ incoming(In::receiving) });
    // Without windows: the headless face answers, and nothing is asked.
    AppDelegate headless;
    headless.setModel(&model);
    EXPECT_EQ(headless.shouldTerminate(), AppDelegate::Reply::terminateNow);
    // The windows gone again.
    delegate.setModel(&model);
    delegate.setFace(nullptr);
    EXPECT_EQ(delegate.shouldTerminate(), AppDelegate::Reply::terminateNow);
    // With the face back, a question would be recorded again, which gives the final check for no
    // questions its meaning.
    delegate.setFace(&face);
    // Quitting to install an update ends the application's loop, and a quit
    // asked for after it never asks either. A quit that never comes is ended
    // by the watchdog with 42.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(42); });
    // The zero timer fires once exec() is running. Called before that, ending the loop would have
    // no effect and exec() would go on until the watchdog.
    QTimer::singleShot(0, &delegate, [&] {
        watchdog.start(60000);
        delegate.quitToInstall();
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(delegate.shouldTerminate(), AppDelegate::Reply::terminateNow);
    EXPECT_TRUE(face.questions.empty());
}

// Without windows nothing is shown, asked or offered: an offer goes
// unanswered, so no build is put off with "Later".
TEST(HeadlessFace, ShowsAndAsksNothing)
{
    HeadlessFace face;
    EXPECT_TRUE(face.askToQuit(QStringLiteral("Files are still arriving"), informative));
    EXPECT_EQ(face.offerUpdate(QStringLiteral("A new version of Kestrove is available"), QString()),
        AppFace::Offer::notAsked);
}

TEST(HelpGuide, TheGuideBesideTheExecutableComesFirst)
{
    QTemporaryDir dir;
    EXPECT_EQ(HelpGuide::localCopy(dir.path()), std::nullopt);
    QDir(dir.path()).mkpath(QStringLiteral("bin"));
    QDir(dir.path()).mkpath(QStringLiteral("share/kestrove"));
    const QString installed = dir.filePath(QStringLiteral("share/kestrove/Kestrove Help.pdf"));
    // The temporary QFile creates an empty file and closes it at the end of the statement; the
    // search needs no contents.
    QFile(installed).open(QIODevice::WriteOnly);
    // The folder passed in is bin, so this copy is found by going up to its sibling
    // share/kestrove. Canonical paths are compared because the temporary folder may itself lie
    // behind a symbolic link.
    EXPECT_EQ(HelpGuide::localCopy(dir.filePath(QStringLiteral("bin"))), QFileInfo(installed).canonicalFilePath());
    const QString beside = dir.filePath(QStringLiteral("bin/Kestrove Help.pdf"));
    QFile(beside).open(QIODevice::WriteOnly);
    EXPECT_EQ(HelpGuide::localCopy(dir.filePath(QStringLiteral("bin"))), QFileInfo(beside).canonicalFilePath());
}

TEST(HelpGuide, WebCopyLivesAtTheRootOfTheWebHostOverHttps)
{
    struct Case {
        QString base;
        std::optional<QUrl> url;
    };
    const Case cases[] = {
        { QStringLiteral("https://kestrove.app/get/"), QUrl(QStringLiteral("https://kestrove.app/Kestrove-Help.pdf")) },
        { QStringLiteral("http://127.0.0.1:8080/x/get/"),
            QUrl(QStringLiteral("https://127.0.0.1:8080/Kestrove-Help.pdf")) },
        { QString(), std::nullopt },
        { QStringLiteral("get/"), std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base.toStdString());
        EXPECT_EQ(HelpGuide::webCopy(c.base), c.url);
    }
}

TEST(AppDelegate, TheQuietUpdateCheckIsLeftOutOfSelfTestsAndTestHomesUnlessAsked)
{
    // A self-test is never due, even with updateTest set. A test home is due only with updateTest,
    // and a plain run is due without it.
    struct Case {
        const char* name;
        bool selftest, home, updateTest;
        bool due;
    };
    const std::vector<Case> cases {
        { "plain run", false, false, false, true },
        { "self-test", true, false, false, false },
        { "self-test asking for updates", true, true, true, false },
        { "test home", false, true, false, false },
        { "test home asking for updates", false, true, true, true },
    };
    QTemporaryDir home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto given = [](bool on, const QString& value) { return on ? std::optional(value) : std::nullopt; };
        // All three fields are written in every round, so no case inherits a value from the one
        // before.
        testsupport::configure([&](platform::Config& config) {
            config.selfTest = given(c.selftest, QStringLiteral("1"));
            config.home = given(c.home, home.path());
            config.updateTest = given(c.updateTest, QStringLiteral("1"));
        });
        EXPECT_EQ(AppDelegate::quietUpdateCheckDue(), c.due);
    }
}
