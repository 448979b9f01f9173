#include "app/app_model.h"
#include "platform/config.h"
#include "receive/receiver.h"
#include "selftest/send_test.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(SendTest, SkipListTakesPlainDecimalIntegersOnly)
{
    struct Case {
        const char* name;
        QString text;
        std::set<qint64> skip;
    };
    const Case cases[] = {
        { "empty", QString(), {} },
        { "two indices", QStringLiteral("0,2"), { 0, 2 } },
        { "a space makes a piece unreadable", QStringLiteral("0, 2"), { 0 } },
        { "empty pieces are dropped", QStringLiteral(",3,,5,"), { 3, 5 } },
        { "words and fractions are ignored", QStringLiteral("a,1.5,7,0x10"), { 7 } },
        { "repeats count once", QStringLiteral("4,4"), { 4 } },
        { "large index", QStringLiteral("123456789012"), { 123456789012 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SendTest::skipSet(c.text), c.skip);
    }
}

namespace {

IncomingTransfer incoming(const QString& project, IncomingTransfer::State state, bool listed)
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.code = QStringLiteral("ks1:x");
    t.fromName = QStringLiteral("Bo");
    t.project = project;
    t.state = state;
    if (listed)
        t.files.push_back(FileEntry { 0, QStringLiteral("a.txt"), 10 });
    t.added = platform::Date { 1'700'000'000 };
    return t;
}

const IncomingTransfer& byProject(const Receiver& receiver, const QString& project)
{
    for (const IncomingTransfer& t : receiver.transfers())
        if (t.project == project)
            return t;
    throw std::runtime_error("no such transfer");
}

} // namespace

// Runs in a child process in a test home of its own, with diagnostics on (they
// are read once per process); the parent checks the lines it writes. The
// child never waits: it only lets the events already posted run, so what it
// sees comes from the engine's change signal, not from the driver's tick.
TEST(SendTestChild, AcceptHalfAnswersChanges)
{
    if (qEnvironmentVariableIsEmpty("KESTROVE_SEND_TEST_CHILD"))
        GTEST_SKIP() << "runs only as the child of AcceptHalfAcceptsAndReportsOnTheChangeItself";
    using S = IncomingTransfer::State;
    AppModel model;
    Receiver& receiver = *model.receiver();
    QElapsedTimer sinceStart;
    sinceStart.start();
    SendTest::start(model, *platform::Config::current());
    QCoreApplication::processEvents();

    IncomingTransfer done = incoming(QStringLiteral("Finished"), S::done, true);
    done.accepted = true;
    done.folder = QStringLiteral("/nowhere/Finished");
    receiver.setTransfers({ incoming(QStringLiteral("Listed"), S::needsAccept, true),
        incoming(QStringLiteral("Unlisted"), S::needsAccept, false), done });
    QCoreApplication::processEvents();
    const bool beforeTheTick = sinceStart.elapsed() < 400;

    const IncomingTransfer& listed = byProject(receiver, QStringLiteral("Listed"));
    EXPECT_TRUE(listed.accepted);
    ASSERT_TRUE(listed.folder);
    EXPECT_EQ(QFileInfo(*listed.folder).absolutePath(), platform::Config::current()->acceptInto.value_or(QString()));
    EXPECT_TRUE(QFileInfo(*listed.folder).isDir());
    // Waiting for its list, as a person would (the tick, had this machine
    // stalled past it, takes it regardless).
    if (beforeTheTick) {
        EXPECT_FALSE(byProject(receiver, QStringLiteral("Unlisted")).accepted);
    }

    // The list arrives: accepted on that change.
    std::vector<IncomingTransfer> next = receiver.transfers();
    for (IncomingTransfer& t : next)
        if (t.project == QStringLiteral("Unlisted"))
            t.files.push_back(FileEntry { 0, QStringLiteral("b.txt"), 20 });
    receiver.setTransfers(next);
    QCoreApplication::processEvents();
    EXPECT_TRUE(byProject(receiver, QStringLiteral("Unlisted")).accepted);
}

TEST(SendTest, AcceptHalfAcceptsAndReportsOnTheChangeItself)
{
    QTemporaryDir home;
    const QString into = home.path() + QStringLiteral("/in");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTROVE_SEND_TEST_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
    env.insert(QStringLiteral("KESTROVE_HOME"), home.path());
    env.insert(QStringLiteral("KESTROVE_PORT"), QStringLiteral("0"));
    env.insert(QStringLiteral("KESTROVE_ACCEPT_INTO"), into);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--gtest_filter=SendTestChild.AcceptHalfAnswersChanges") });
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const QString err = QString::fromUtf8(child.readAllStandardError());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString() << err.toStdString();
    // Reported once, though the engine changed again after it was done.
    EXPECT_EQ(err.count(QStringLiteral("[kestrove] RECEIVED done: /nowhere/Finished\n")), 1) << err.toStdString();
}
