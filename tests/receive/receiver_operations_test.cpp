/*
 * Drives a real Receiver against a scripted sender whose answers each test can choose, and checks
 * the state, the note, the notices and the folder that result. Most tests open the sender's code,
 * wait for the file list and accept into a temporary folder; an answer without messages then holds
 * the transfer at a known point. What depends on the sender's messages is polled with waitFor or
 * reaches, while the direct effects of calls such as accept and stop are checked at once. Clock,
 * configuration and environment belong to the whole process, so the fixture sets up the last two
 * before the receiver starts and hands the clock back at the end.
 */
#include "net/peer_link.h"
#include "receive/receiver.h"
#include "receiver_test_support.h"
#include "scripted_sender.h"
#include "support/test_config.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace testsupport;
using S = IncomingTransfer::State;

namespace {

constexpr qint64 MiB = 1 << 20;

class ReceiverOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        // The trash lives there: it must exist, or it ends up elsewhere.
        QDir().mkpath(home.filePath("data"));
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        // The receiver is a member and exists before SetUp runs, so starting it waits until the
        // configuration and the trash point into the temporary home.
        receiver.start();
    }
    void TearDown() override
    {
        platform::Clock::useSystem();
        letDialsEnd();
    }

    QUuid open(const ScriptedSender& sender)
    {
        const auto problem = QCoro::waitFor(receiver.open(sender.code()));
        EXPECT_FALSE(problem.has_value()) << problem.value_or("").toStdString();
        return sender.id();
    }
    // Dereferenced unchecked: the id must belong to a transfer the receiver still has, so not
    // after deleteTransfer().
    const IncomingTransfer& t(const QUuid& id) { return *transferIn(receiver, id); }
    bool manifestArrives(const QUuid& id)
    {
        return waitFor([&] { return t(id).state == S::needsAccept && !t(id).files.empty(); });
    }
    // True once pieces have been asked for and not yet answered. This is a steady point only with
    // a sender that holds its answers back; with one that answers, the requests may be gone before
    // the next poll.
    bool receivingWithPieces(const QUuid& id)
    {
        return waitFor([&] {
            return t(id).state == S::receiving && receiver.liveState(id) && !receiver.liveState(id)->requested.empty();
        });
    }

    QTemporaryDir home;
    QTemporaryDir target;
    TestApp app;
    // Declared after app, which it refers to, so it is destroyed first.
    Receiver receiver { app };
};

// Sets or clears the immutable flag of a folder: nothing in it can be
// renamed or created, while files already open still take writes.
bool setImmutable(const QString& path, bool on)
{
    // The flags are read and set through a descriptor of the folder itself; read access is enough
    // to get one.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    // The present flags are read first, so that only the immutable bit changes and the folder's
    // other flags survive.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        // Fails on a file system without this flag, and also without the privilege Linux asks for
        // to change it. The caller gets false and the tests that need the lock are skipped.
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Holds a folder locked, for as long as it lives or until released.
struct FolderLock {
    // held is set from this->path because the parameter of the same name has already been moved
    // from. This relies on path being declared before held, as members are initialised in the
    // order of their declaration.
    explicit FolderLock(QString path)
        : path(std::move(path))
        , held(setImmutable(this->path, true))
    {
    }
    ~FolderLock() { release(); }
    // May be called more than once: after the first call held is false, and the destructor has
    // nothing left to do. Without a release the temporary folder could not be removed, since
    // nothing in an immutable folder can be deleted.
    void release()
    {
        if (held)
            setImmutable(path, false);
        held = false;
    }
    const QString path;
    bool held;
};

} // namespace

TEST_F(ReceiverOperations, CodesThatOpenNothing)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a", "a" } });
    LinkPayload shortSecret = sender.payload();
    // Fifteen bytes make 20 Base64 characters without padding, so the text decodes well and only
    // the length is wrong.
    shortSecret.s = QByteArray(15, 'k').toBase64();
    LinkPayload badSecret = sender.payload();
    badSecret.s = QStringLiteral("not base64!");
    const QString expired = QStringLiteral("Expired. This link or code is no longer valid: it was cancelled, replaced, "
                                           "or mistyped. Ask the sender for a new one.");
    struct Case {
        const char* name;
        QString text;
    };
    const Case cases[] = {
        { "nothing like a code", "hello there" },
        { "a secret of 15 bytes", shortSecret.code() },
        { "a secret that is not Base64", badSecret.code() },
        { "without its prefix", sender.code().mid(4) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever is wrong with the code, the user reads the same text.
        EXPECT_EQ(QCoro::waitFor(receiver.open(c.text)), expired);
    }
    // A code that was turned down leaves no record behind.
    EXPECT_TRUE(receiver.transfers().empty());
    // Spaces and line breaks around a long code are fine.
    EXPECT_FALSE(QCoro::waitFor(receiver.open("  \n" + sender.code() + "\n ")));
    ASSERT_EQ(receiver.transfers().size(), 1u);
    EXPECT_FALSE(receiver.transfers()[0].linkID);
    // Stored without the spaces and line breaks that came with it.
    EXPECT_EQ(receiver.transfers()[0].code, sender.code());
}

TEST_F(ReceiverOperations, FoldersAreNamedAfterProjectSenderAndMinuteAndNeverReused)
{
    // Local time, as the folder name shows it. The 30 seconds do not appear in the name.
    platform::Clock::setManual(platform::Date::fromQDateTime(QDateTime(QDate(2025, 3, 1), QTime(14, 5, 30))));
    ScriptedSender first(std::vector<ScriptedSender::File> { { "a", "a" } });
    ScriptedSender second(std::vector<ScriptedSender::File> { { "a", "a" } });
    const QUuid a = open(first);
    const QUuid b = open(second);
    ASSERT_TRUE(manifestArrives(a));
    ASSERT_TRUE(manifestArrives(b));
    // Both transfers have the same project, sender and minute, so they ask for the same folder
    // name.
    receiver.accept(a, target.path(), {});
    receiver.accept(b, target.path(), {});
    EXPECT_EQ(t(a).folder, target.filePath("Test Project - Sam Sender - 2025-03-01 14.05"));
    // The number goes before the last dot, as it would in a file name: "14.05" is split into "14"
    // and ".05", which gives "14 2.05".
    EXPECT_EQ(t(b).folder, target.filePath("Test Project - Sam Sender - 2025-03-01 14 2.05"));
    EXPECT_TRUE(t(a).accepted);
}

TEST_F(ReceiverOperations, AFolderThatCanNotBeMadeLeavesTheTransferUnaccepted)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a", "a" } });
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    // A folder can not be made below a plain file, whatever rights the user has, so the failure
    // does not depend on who runs the test.
    QFile plain(target.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    receiver.accept(id, target.filePath("plain/inside"), {});
    EXPECT_FALSE(t(id).accepted);
    EXPECT_FALSE(t(id).folder);
    // The note names only the last part of the chosen path, followed by the system's own error
    // text.
    EXPECT_EQ(t(id).note, "Couldn’t make a folder in inside: Not a directory");
    EXPECT_EQ(t(id).state, S::needsAccept);
}

TEST_F(ReceiverOperations, PlacesInTheSendersLine)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a", "a" } });
    // Keeps the sender from starting by itself, so the transfer stays in line until the test sends
    // position 0.
    sender.autoStart = false;
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    // Before acceptance a place in line means nothing.
    sender.sendToAll(WireMessage(WireKind::queued, QueuedHeader { 2, std::nullopt }));
    // The message must change nothing, so there is no change to wait for; both ends have to settle
    // before the check means something.
    ASSERT_TRUE(peersSettled(receiver, id, sender));
    EXPECT_EQ(t(id).state, S::needsAccept);
    receiver.accept(id, target.path(), {});
    EXPECT_EQ(t(id).state, S::queued);
    EXPECT_EQ(t(id).note, "Asking the sender to start…");
    // The position counts the transfer itself: position 3 has 3 - 1 = 2 ahead of it, and position
    // 1 has none.
    const std::pair<qint64, QString> cases[] = {
        { 1, "You’re next. The sender is finishing another transfer first." },
        { 2, "1 transfer ahead of yours." },
        { 3, "2 transfers ahead of yours." },
    };
    for (const auto& [position, note] : cases) {
        sender.sendToAll(WireMessage(WireKind::queued, QueuedHeader { position, std::nullopt }));
        // clang 14 can't capture a structured binding in a lambda.
        const qint64 at = position;
        ASSERT_TRUE(waitFor([&] { return t(id).queuePosition == at; }));
        EXPECT_EQ(t(id).note, note);
    }
    sender.sendToAll(WireMessage(WireKind::error, ErrorHeader { "Couldn’t read a on the sender’s computer." }));
    ASSERT_TRUE(waitFor([&] { return t(id).note == "Couldn’t read a on the sender’s computer."; }));
    // An error replaces the note but does not cost the transfer its place in line.
    EXPECT_EQ(t(id).state, S::queued);
    // Position 0 means it is this transfer's turn: the pieces flow and the position is cleared.
    sender.sendToAll(WireMessage(WireKind::queued, QueuedHeader { 0, std::nullopt }));
    ASSERT_TRUE(reaches(receiver, id, S::done));
    EXPECT_FALSE(t(id).queuePosition);
    EXPECT_TRUE(t(id).started);
}

TEST_F(ReceiverOperations, TheSenderPausesAndDeletes)
{
    {
        ScriptedSender sender(std::vector<ScriptedSender::File> { { "a", bytesOf(3 * MiB, 1) } });
        // No answer to any request: the pieces stay outstanding and the transfer can not finish
        // before the stop arrives.
        sender.answer = [](qint64, qint64, qint64) { return std::vector<WireMessage> {}; };
        const QUuid id = open(sender);
        ASSERT_TRUE(manifestArrives(id));
        receiver.accept(id, target.path(), {});
        ASSERT_TRUE(receivingWithPieces(id));
        // This header carries no name, so the texts use the sender's name from the transfer, "Sam
        // Sender". The deletion below carries "Sam", and its texts use that instead.
        sender.sendToAll(WireMessage(WireKind::stopped, StoppedHeader { true, std::nullopt, true }));
        ASSERT_TRUE(waitFor([&] { return t(id).note == "Paused by Sam Sender."; }));
        EXPECT_EQ(t(id).state, S::waitingForSender);
        EXPECT_EQ(t(id).warn, true);
        EXPECT_EQ(app.notices.back().title, "Paused: Test Project");
        EXPECT_EQ(app.notices.back().body, "Sam Sender paused sending. It carries on when they resume.");
        // The warning stays while the engine waits for the sender.
        EXPECT_TRUE(receiver.liveState(id));
    }
    {
        ScriptedSender sender(std::vector<ScriptedSender::File> { { "a", bytesOf(3 * MiB, 1) } });
        sender.answer = [](qint64, qint64, qint64) { return std::vector<WireMessage> {}; };
        const QUuid id = open(sender);
        ASSERT_TRUE(manifestArrives(id));
        receiver.accept(id, target.path(), {});
        ASSERT_TRUE(receivingWithPieces(id));
        sender.sendToAll(WireMessage(WireKind::stopped, StoppedHeader { true, QStringLiteral("Sam"), false }));
        ASSERT_TRUE(reaches(receiver, id, S::stopped));
        EXPECT_EQ(t(id).note, "Deleted by Sam. The link no longer works.");
        // Unlike a pause, a deletion ends the session: there is nothing left to wait for.
        EXPECT_EQ(receiver.liveState(id), nullptr);
        EXPECT_EQ(app.notices.back().title, "Deleted: Test Project");
        EXPECT_EQ(app.notices.back().body, "Sam deleted this transfer.");
    }
}

TEST_F(ReceiverOperations, StopAndDeleteTellTheSender)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a", bytesOf(3 * MiB, 1) } });
    sender.answer = [](qint64, qint64, qint64) { return std::vector<WireMessage> {}; };
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    // Pausing waits for acceptance to mean anything.
    receiver.pause(id);
    EXPECT_EQ(t(id).state, S::needsAccept);
    receiver.accept(id, target.path(), {});
    ASSERT_TRUE(receivingWithPieces(id));
    receiver.stop(id);
    // The state and the note change inside the call; only the message to the sender takes time.
    EXPECT_EQ(t(id).state, S::stopped);
    EXPECT_EQ(t(id).note, "You stopped this transfer.");
    // Every connection says so.
    ASSERT_TRUE(waitFor([&] { return !sender.stops().empty(); }));
    for (const StoppedHeader& s : sender.stops()) {
        EXPECT_FALSE(s.paused);
        EXPECT_FALSE(s.bySender);
    }
    // The links close a moment later.
    ASSERT_TRUE(waitFor([&] { return sender.openLinks() == 0; }));

    // Opening the code again picks the stopped transfer up where it was.
    open(sender);
    // The same code leads to the same record, not to a second one. It is receiving again without
    // another accept(), as the acceptance and the folder were kept.
    EXPECT_EQ(receiver.transfers().size(), 1u);
    ASSERT_TRUE(receivingWithPieces(id));
    // Copied now, because the record is gone after the deletion.
    const QString folder = t(id).folder.value_or("");
    // The earlier stop() has already left entries in this list, so only growth shows that the
    // deletion was reported too.
    const size_t stopsBefore = sender.stops().size();
    receiver.deleteTransfer(id);
    EXPECT_TRUE(receiver.transfers().empty());
    EXPECT_FALSE(QFile::exists(folder)); // in the trash, partial files and all
    ASSERT_TRUE(waitFor([&] { return sender.stops().size() > stopsBefore; }));
    EXPECT_EQ(sender.stops().back().paused, false);
}

TEST_F(ReceiverOperations, DeletingAFinishedTransferKeepsItsFiles)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a", "aaa" } });
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver.accept(id, target.path(), {});
    ASSERT_TRUE(reaches(receiver, id, S::done));
    const QString folder = *t(id).folder;
    // Only the record goes. An unfinished transfer loses its folder in the same call, as the test
    // before this one shows.
    receiver.deleteTransfer(id);
    EXPECT_TRUE(receiver.transfers().empty());
    EXPECT_TRUE(QFile::exists(QDir(folder).filePath("a")));
}

TEST_F(ReceiverOperations, AFailedRenameIsAFailureNotAFinishedFile)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.bin", bytesOf(1000, 1) } });
    // Atomic because the sender's answers do not run on the test's thread.
    std::atomic<bool> hold { true };
    sender.answer = [&](qint64 file, qint64 index, qint64 pieceSize) -> std::vector<WireMessage> {
        if (hold)
            return {};
        return { sender.piece(file, index, pieceSize) };
    };
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver.accept(id, target.path(), {});
    ASSERT_TRUE(receivingWithPieces(id));
    const QString folder = *t(id).folder;
    // The partial file is open; now nothing in the folder may be renamed.
    FolderLock lock(folder);
    if (!lock.held)
        GTEST_SKIP() << "this file system has no immutable folders";
    // Sent by hand, since the request itself got no answer. The 1000 bytes fit into piece 0, so
    // this one message completes the file and sets off the rename.
    sender.sendToAll(sender.piece(0, 0, *t(id).pieceSize));
    ASSERT_TRUE(waitFor([&] { return t(id).note.value_or("").startsWith("Couldn’t finish a.bin: "); }));
    EXPECT_EQ(t(id).state, S::receiving);
    // The file has all its bytes but not its name, so it must not count as done.
    EXPECT_TRUE(t(id).filesDone.empty());
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath("a.bin")));

    // With the folder writable again, a resume finishes the file without fetching it again.
    lock.release();
    // From here a request would be answered, so a needless second fetch would succeed and show up
    // in served().
    hold = false;
    receiver.pause(id);
    receiver.resume(id);
    ASSERT_TRUE(reaches(receiver, id, S::done));
    // served() lists requests, also those that got no answer: the single entry is the one held
    // back above.
    EXPECT_EQ(sender.served().size(), 1u);
    QFile done(QDir(folder).filePath("a.bin"));
    ASSERT_TRUE(done.open(QIODevice::ReadOnly));
    EXPECT_EQ(done.readAll(), bytesOf(1000, 1));
}

TEST_F(ReceiverOperations, AFileThatCouldNotBeFinishedIsTriedAgainWithoutFetchingIt)
{
    // b.bin is held back to the end, so the transfer stays in receiving while a.bin is tried again
    // and again.
    ScriptedSender sender(
        std::vector<ScriptedSender::File> { { "a.bin", bytesOf(1000, 1) }, { "b.bin", bytesOf(1000, 2) } });
    sender.answer = [](qint64, qint64, qint64) { return std::vector<WireMessage> {}; };
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver.accept(id, target.path(), {});
    ASSERT_TRUE(receivingWithPieces(id));
    platform::Clock::setManual(platform::Clock::now());
    const QString folder = *t(id).folder;
    FolderLock lock(folder);
    if (!lock.held)
        GTEST_SKIP() << "this file system has no immutable folders";
    const qint64 pieceSize = *t(id).pieceSize;
    sender.sendToAll(sender.piece(0, 0, pieceSize));
    const auto live = [&] { return receiver.liveState(id); };
    const auto failedAgain = [&] { return waitFor([&] { return live() && !live()->unfinished().empty(); }); };
    ASSERT_TRUE(failedAgain());
    EXPECT_TRUE(t(id).note.value_or("").startsWith("Couldn’t finish a.bin: "));
    // Compared after each round: a lost connection to the sender that ended the session would give
    // another pointer, and the retries would no longer be those of one session.
    const IncomingSession* first = live();

    // Moves the clock 10 s at most at a time, each step with traffic on
    // every connection and a heartbeat, so that neither silence nor the
    // piece of b.bin that never comes cuts them.
    const auto pass = [&](double seconds) {
        while (seconds > 0) {
            // A pass of 59.5 s takes five steps of 10 s and one of 9.5 s.
            const double step = std::min(10.0, seconds);
            seconds -= step;
            platform::Clock::advance(step);
            // A connection the last heartbeat began opening is in place at
            // both ends first: one still on its way would miss the ping and
            // never show traffic.
            ASSERT_TRUE(waitFor([&] { return live()->opening == 0; }));
            ASSERT_TRUE(peersSettled(receiver, id, sender));
            sender.sendToAll(WireMessage(WireKind::ping, PingHeader {}, QByteArray(20'000, 'x')));
            // The manual clock has not moved since advance(), so a link reaches this instant only
            // if something arrived on it after the step.
            const platform::Instant now = platform::Clock::monotonic();
            ASSERT_TRUE(waitFor([&] {
                return std::all_of(live()->links.begin(), live()->links.end(),
                    [&](const Receiver::LinkPtr& link) { return link->lastReceived() >= now; });
            }));
            // Last in the step, when every link has fresh traffic: this heartbeat is what tries
            // the file again once its time has come.
            receiver.tick();
        }
    };

    // While the folder stays locked, each round waits twice as long as the last, up to a minute.
    for (const double wait : { 2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0 }) {
        // Doubling would give 64 after 32, but the wait stops growing at 60. It counts from the
        // failed attempt, and the clock has stood still since then.
        ASSERT_NEAR(live()->finishRetryAt().since(platform::Clock::monotonic()), wait, 1e-3);
        // Stops half a second early; the next pass goes half a second beyond. With a wait of 2 s
        // the heartbeat at 1.5 s must leave the file alone, and the one at 2.5 s must try it.
        pass(wait - 0.5);
        EXPECT_EQ(live()->unfinished().size(), 1u); // not tried yet
        pass(1);
        ASSERT_TRUE(failedAgain());
        ASSERT_EQ(live(), first);
        EXPECT_EQ(t(id).state, S::receiving);
        EXPECT_TRUE(t(id).filesDone.empty());
    }

    // Unlocked, the next round finishes it from the pieces on disk, and the note goes.
    lock.release();
    // The last failure set a wait of 60 s, so this pass just reaches it.
    pass(60);
    ASSERT_TRUE(waitFor([&] { return t(id).filesDone.size() == 1; }));
    EXPECT_FALSE(t(id).note.has_value());
    EXPECT_EQ(t(id).state, S::receiving);
    sender.sendToAll(sender.piece(1, 0, pieceSize));
    ASSERT_TRUE(reaches(receiver, id, S::done));
    const auto served = sender.served();
    // File 0, piece 0 was asked for once in all, however often the rename failed.
    EXPECT_EQ(std::count(served.begin(), served.end(), ScriptedSender::Served { 0, 0 }), 1);
    for (const auto& [name, seed] : { std::pair { "a.bin", 1 }, std::pair { "b.bin", 2 } }) {
        QFile done(QDir(folder).filePath(name));
        ASSERT_TRUE(done.open(QIODevice::ReadOnly));
        EXPECT_EQ(done.readAll(), bytesOf(1000, seed)) << name;
    }
}

TEST_F(ReceiverOperations, RetryTiming)
{
    // Without a configured delay the built-in schedule applies.
    configure([](platform::Config& c) { c.retrySeconds.reset(); });
    struct Case {
        int attempts;
        double waited;
        double delay;
    };
    // In the first two minutes the delay is 3 s plus 2 s for each attempt, at most 10 s: 3
    // attempts give 9, and 4 would give 11 but stay at 10. From 120 s of waiting it is 60 s and
    // from 1800 s it is 300 s, whatever the number of attempts. The rows with 119 and 1799 hold
    // the last values before each change.
    const Case cases[] = {
        { 0, 0, 3 },
        { 1, 10, 5 },
        { 2, 119, 7 },
        { 3, 0, 9 },
        { 4, 0, 10 },
        { 9, 0, 10 },
        { 0, 120, 60 },
        { 7, 1799, 60 },
        { 1, 1800, 300 },
        { 1, 1e6, 300 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Dialer::retryDelay(c.attempts, c.waited), c.delay) << c.attempts << " after " << c.waited;
    configure([](platform::Config& c) { c.retrySeconds = QStringLiteral("1.5"); });
    // A configured delay replaces the schedule altogether: 5000 s of waiting would otherwise give
    // 300.
    EXPECT_EQ(Dialer::retryDelay(4, 5000), 1.5);
    // The whole text must be a number. "1.5s" is not read as 1.5 but ignored, and one attempt
    // gives the usual 5 s.
    for (const char* ignored : { "", "soon", "1.5s" }) {
        configure([&](platform::Config& c) { c.retrySeconds = QString::fromLatin1(ignored); });
        EXPECT_EQ(Dialer::retryDelay(1, 0), 5) << '"' << ignored << '"';
    }
    EXPECT_EQ(Receiver::waitingNote(Receiver::CallbackOutcome::senderNotSignedIn, ""),
        "Can’t reach The sender’s computer. Kestrove keeps trying; it starts as soon as their computer can be "
        "reached.");
    EXPECT_TRUE(
        Receiver::waitingNote(Receiver::CallbackOutcome::asked, "Sam").startsWith("Can’t reach Sam’s computer "));
}
