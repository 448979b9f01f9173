#include "app/app_delegate.h"
#include "app/app_model.h"
#include "app/help_guide.h"
#include "model/incoming_transfer.h"
#include "platform/clock.h"
#include "receive/receiver.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using In = IncomingTransfer::State;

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
        qputenv("KESTROVE_HOME", home.path().toUtf8());
        qputenv("KESTROVE_PORT", "0");
        AppDelegate::askToQuit = [this](const QString& message, const QString& informative) {
            asked.push_back(message);
            this->informative = informative;
            return answerQuit;
        };
    }
    void TearDown() override
    {
        AppDelegate::askToQuit = nullptr;
        AppDelegate::skipQuitWarning = false;
        AppDelegate::model = nullptr;
        qunsetenv("KESTROVE_HOME");
        qunsetenv("KESTROVE_PORT");
    }
    QString stateFile() const { return QDir(home.path()).filePath(QStringLiteral("transfers.json")); }

    QTemporaryDir home;
    std::vector<QString> asked;
    QString informative;
    bool answerQuit = false;
};

} // namespace

TEST_F(QuitQuestion, NothingMovingSavesAndQuitsWithoutAsking)
{
    AppModel model;
    AppDelegate::model = &model;
    EXPECT_EQ(AppDelegate::shouldTerminate(), AppDelegate::Reply::terminateNow);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(QFile::exists(stateFile()));
}

TEST_F(QuitQuestion, TransfersThatDoNotReceiveNeverMakeItAsk)
{
    AppModel model;
    AppDelegate::model = &model;
    model.receiver()->setTransfers({ incoming(In::connecting), incoming(In::queued), incoming(In::waitingForSender),
        incoming(In::paused), incoming(In::needsAccept), incoming(In::done) });
    EXPECT_EQ(AppDelegate::busyMessage(model), std::nullopt);
    EXPECT_EQ(AppDelegate::shouldTerminate(), AppDelegate::Reply::terminateNow);
    EXPECT_TRUE(asked.empty());
}

TEST_F(QuitQuestion, ReceivingAsksAndKeepRunningCancelsAfterSaving)
{
    AppModel model;
    AppDelegate::model = &model;
    model.receiver()->setTransfers({ incoming(In::paused), incoming(In::receiving) });
    EXPECT_EQ(AppDelegate::shouldTerminate(), AppDelegate::Reply::cancel);
    EXPECT_EQ(asked, std::vector<QString> { QStringLiteral("Files are still arriving") });
    EXPECT_EQ(informative,
        QStringLiteral("If you quit, the transfer pauses and picks up where it left off the next time Kestrove is open "
                       "on both computers."));
    // Saved before the question, whatever the answer.
    EXPECT_TRUE(QFile::exists(stateFile()));

    answerQuit = true;
    EXPECT_EQ(AppDelegate::shouldTerminate(), AppDelegate::Reply::terminateNow);
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(QuitQuestion, QuittingToInstallAnUpdateOrWithoutWindowsNeverAsks)
{
    AppModel model;
    AppDelegate::model = &model;
    model.receiver()->setTransfers({ incoming(In::receiving) });
    AppDelegate::skipQuitWarning = true;
    EXPECT_EQ(AppDelegate::shouldTerminate(), AppDelegate::Reply::terminateNow);
    AppDelegate::skipQuitWarning = false;
    AppDelegate::askToQuit = nullptr;
    EXPECT_EQ(AppDelegate::shouldTerminate(), AppDelegate::Reply::terminateNow);
    EXPECT_TRUE(asked.empty());
}

TEST(HelpGuide, TheGuideBesideTheExecutableComesFirst)
{
    QTemporaryDir dir;
    EXPECT_EQ(HelpGuide::localCopy(dir.path()), std::nullopt);
    QDir(dir.path()).mkpath(QStringLiteral("bin"));
    QDir(dir.path()).mkpath(QStringLiteral("share/kestrove"));
    const QString installed = dir.filePath(QStringLiteral("share/kestrove/Kestrove Help.pdf"));
    QFile(installed).open(QIODevice::WriteOnly);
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
        const auto set = [](const char* name, bool on, const QByteArray& value) {
            if (on)
                qputenv(name, value);
            else
                qunsetenv(name);
        };
        set("KESTROVE_SELFTEST", c.selftest, "1");
        set("KESTROVE_HOME", c.home, home.path().toLocal8Bit());
        set("KESTROVE_UPDATE_TEST", c.updateTest, "1");
        EXPECT_EQ(AppDelegate::quietUpdateCheckDue(), c.due);
    }
    qunsetenv("KESTROVE_SELFTEST");
    qunsetenv("KESTROVE_UPDATE_TEST");
}
