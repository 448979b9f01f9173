#include "files/piece_writer.h"
#include "files/transfer_paths.h"
#include "model/contact_book.h"
#include "model/peer_text.h"
#include "model/saved_state.h"
#include "net/wire_crypto.h"
#include "receive/receiver.h"
#include "receiver_test_support.h"
#include "scripted_sender.h"
#include "support/test_config.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <set>
#include <sys/mount.h>
#include <unistd.h>

using namespace testsupport;
using S = IncomingTransfer::State;

namespace {

constexpr qint64 MiB = 1 << 20;

// Small, empty, exactly one piece (of either piece size: 1 MiB for a sender
// on the local network, 4 MiB otherwise) and several pieces, nested.
std::vector<ScriptedSender::File> mixedFiles()
{
    return {
        { "readme.txt", bytesOf(1234, 1) },
        { "empty.txt", {} },
        { "one piece.bin", bytesOf(MiB, 2) },
        { "deep/er/multi.bin", bytesOf(9 * MiB + 12345, 3) },
        { "deep/also empty", {} },
        { "deep/small.dat", bytesOf(17, 4) },
        { "four.bin", bytesOf(4 * MiB, 5) },
    };
}

size_t piecesOf(const std::vector<ScriptedSender::File>& files, qint64 pieceSize)
{
    size_t n = 0;
    for (const auto& f : files)
        n += size_t((f.data.size() + pieceSize - 1) / pieceSize);
    return n;
}

std::map<QString, QByteArray> expectedDigests(const std::vector<ScriptedSender::File>& files)
{
    std::map<QString, QByteArray> out;
    for (const auto& f : files)
        out[f.path] = sha256(f.data);
    return out;
}

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        // The trash lives there: it must exist, or it ends up elsewhere.
        QDir().mkpath(home.filePath("data"));
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        makeReceiver();
    }
    void TearDown() override
    {
        receiver.reset();
        platform::Clock::useSystem();
        letDialsEnd();
    }

    void makeReceiver(std::vector<IncomingTransfer> restored = {})
    {
        receiver = std::make_unique<Receiver>(app);
        receiver->setTransfers(std::move(restored));
        receiver->start();
    }

    QUuid open(const ScriptedSender& sender)
    {
        const auto problem = QCoro::waitFor(receiver->open(sender.code()));
        EXPECT_FALSE(problem.has_value()) << problem.value_or("").toStdString();
        return sender.id();
    }

    const IncomingTransfer& t(const QUuid& id) { return *transferIn(*receiver, id); }

    // Every request the receiver has outstanding is one the sender holds back.
    template <typename G> bool allOutstandingHeld(const QUuid& id, G& gate)
    {
        return waitFor([&] {
            const IncomingSession* live = receiver->liveState(id);
            return live && !live->requested.empty() && live->requested.size() == gate.heldBack().size();
        });
    }

    // Pieces written so far, those of finished files included (the answered
    // ones need not be the first).
    size_t piecesBooked(const QUuid& id)
    {
        size_t pieces = 0;
        for (const auto& [file, indices] : t(id).partial)
            pieces += indices.size();
        for (const FileEntry& f : t(id).files) {
            if (t(id).filesDone.count(f.index) && t(id).pieceSize)
                pieces += size_t(PieceWriter::pieceCount(f.size, *t(id).pieceSize));
        }
        return pieces;
    }

    // No file has all its pieces written without being recorded as finished.
    bool noFileBeingFinished(const QUuid& id)
    {
        for (const auto& [file, indices] : t(id).partial) {
            for (const FileEntry& f : t(id).files) {
                if (f.index == file && t(id).pieceSize
                    && qint64(indices.size()) == PieceWriter::pieceCount(f.size, *t(id).pieceSize))
                    return false;
            }
        }
        return true;
    }

    // The sender's file list is in and the transfer waits for acceptance.
    bool manifestArrives(const QUuid& id, int timeoutMs = 60000)
    {
        return waitFor([&] { return t(id).state == S::needsAccept && !t(id).files.empty(); }, timeoutMs);
    }

    // The transfer's own folder once accepted.
    QString folderOf(const QUuid& id) { return t(id).folder.value_or(QString()); }

    // Everything below the transfer folder but the receipt.
    std::map<QString, QByteArray> received(const QUuid& id)
    {
        auto all = digests(folderOf(id));
        all.erase(QStringLiteral("Transfer Info.txt"));
        return all;
    }

    QTemporaryDir home;
    QTemporaryDir target;
    TestApp app;
    std::unique_ptr<Receiver> receiver;
};

} // namespace

TEST_F(ReceiverTest, OpeningACodeBringsTheFileListBeforeAcceptance)
{
    ScriptedSender sender(mixedFiles());
    // Held, so that the state before the sender answers can be seen.
    sender.holdHellos();
    const QUuid id = open(sender);
    EXPECT_EQ(t(id).state, S::connecting);
    EXPECT_EQ(app.selected, id);
    sender.releaseHellos();
    ASSERT_TRUE(waitFor([&] { return !t(id).files.empty(); }));
    EXPECT_EQ(t(id).state, S::needsAccept);
    EXPECT_EQ(t(id).files.size(), 7u);
    EXPECT_EQ(t(id).fromEmail, "sender@example.com");
    EXPECT_EQ(t(id).details, "Files for you.");
    EXPECT_TRUE(sender.payload().h.contains(t(id).lastHost.value_or("none")));
    ASSERT_EQ(app.notices.size(), 1u);
    EXPECT_EQ(app.notices[0].title, "Files from Sam Sender");
    EXPECT_TRUE(app.notices[0].body.startsWith("Test Project: 7 files, "));
    // The same code again selects the transfer and adds nothing.
    app.selected.reset();
    open(sender);
    EXPECT_EQ(receiver->transfers().size(), 1u);
    EXPECT_EQ(app.selected, id);
}

TEST_F(ReceiverTest, AFolderOfMixedFilesArrivesByteIdentical)
{
    const auto files = mixedFiles();
    ScriptedSender sender(files);
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), {});
    ASSERT_TRUE(folderOf(id).startsWith(target.path() + "/Test Project - Sam Sender - "));
    ASSERT_TRUE(reaches(*receiver, id, S::done));
    EXPECT_EQ(received(id), expectedDigests(files));
    EXPECT_TRUE(QFile::exists(QDir(folderOf(id)).filePath("Transfer Info.txt")));
    EXPECT_EQ(t(id).receivedBytes, t(id).wantedBytes());
    EXPECT_TRUE(t(id).partial.empty());
    const qint64 pieceSize = t(id).pieceSize.value_or(0);
    EXPECT_TRUE(pieceSize == MiB || pieceSize == 4 * MiB) << pieceSize;
    ASSERT_TRUE(waitFor([&] { return sender.doneCount() == 1; }));
    const auto progress = sender.lastProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->receivedBytes, progress->totalBytes);
    EXPECT_EQ(progress->filesDone, 7);
    // Every piece was asked for once.
    auto served = sender.served();
    std::sort(served.begin(), served.end());
    EXPECT_EQ(std::adjacent_find(served.begin(), served.end()), served.end());
    EXPECT_EQ(served.size(), piecesOf(files, pieceSize));
    EXPECT_EQ(app.notices.back().title, "Received: Test Project");
    EXPECT_EQ(app.notices.back().body, "7 files from Sam Sender, 14.7 MB.");
    EXPECT_EQ(app.notices.back().reveal, folderOf(id));
}

TEST_F(ReceiverTest, NotificationsShowTheSendersTextsAsTheyAre)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.txt", bytesOf(10, 1) } });
    sender.fromName = QStringLiteral("Ann %1 %2");
    sender.project = QStringLiteral("Q%1 %4");
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    ASSERT_EQ(app.notices.size(), 1u);
    EXPECT_EQ(app.notices[0].title, "Files from Ann %1 %2");
    EXPECT_EQ(app.notices[0].body, "Q%1 %4: 1 file, 10 bytes. Open Kestrove to accept.");
    receiver->accept(id, target.path(), {});
    ASSERT_TRUE(reaches(*receiver, id, S::done));
    EXPECT_EQ(app.notices.back().title, "Received: Q%1 %4");
    EXPECT_EQ(app.notices.back().body, "1 file from Ann %1 %2, 10 bytes.");
}

TEST_F(ReceiverTest, TheSendersTextsAreCutToASaneLengthBeforeTheyAreKept)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.txt", bytesOf(10, 1) } });
    const QString huge(MiB, u'x');
    sender.editManifest = [&](ManifestHeader m) {
        m.fromName = huge;
        m.company = huge;
        m.project = huge;
        m.details = huge + huge;
        m.fromEmail = QString(300, u'a') + QStringLiteral("@example.com");
        return m;
    };
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    EXPECT_EQ(t(id).fromName.size(), PeerText::nameLength);
    EXPECT_TRUE(t(id).fromName.endsWith(QChar(0x2026)));
    EXPECT_EQ(t(id).company.value_or("").size(), PeerText::nameLength);
    EXPECT_EQ(t(id).project.size(), PeerText::nameLength);
    EXPECT_EQ(t(id).details.value_or("").size(), PeerText::detailsLength);
    EXPECT_EQ(t(id).fromEmail, std::nullopt);
    EXPECT_TRUE(app.contacts().all().empty());
    ASSERT_EQ(app.notices.size(), 1u);
    EXPECT_LE(app.notices[0].title.size(), PeerText::nameLength + 20);
    EXPECT_LE(app.notices[0].body.size(), PeerText::nameLength + 60);
}

TEST_F(ReceiverTest, ErrorTextsReplaceOneAnotherAndAreCut)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.txt", bytesOf(10, 1) } });
    // Pieces are held back: the transfer stays receiving throughout.
    sender.answer = [](qint64, qint64, qint64) { return std::vector<WireMessage> {}; };
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), {});
    ASSERT_TRUE(reaches(*receiver, id, S::receiving));
    // Every connection it wants is up and taken by the sender, so that the
    // texts below reach only links the test holds the main thread for.
    ASSERT_TRUE(waitFor([&] {
        const IncomingSession* l = receiver->liveState(id);
        return l && int(l->links.size()) == l->tuning.target && l->opening == 0
            && sender.bulkLinks() == l->tuning.target - 1 && sender.openLinks() == l->tuning.target;
    }));
    qsizetype longest = 0;
    QObject::connect(receiver.get(), &Receiver::changed, [&] {
        if (const IncomingTransfer* x = transferIn(*receiver, id))
            longest = std::max(longest, x->note.value_or("").size());
    });

    int notes = 0;
    QObject::connect(receiver.get(), &Receiver::changed, [&, last = std::optional<QString>()]() mutable {
        const IncomingTransfer* x = transferIn(*receiver, id);
        const QString text = x ? x->note.value_or("") : QString();
        // Notes from the texts sent below: a number and "e"s, or "z"s.
        if (x && x->note != last && (text.startsWith(u'z') || (!text.isEmpty() && text[0].isDigit()))) {
            last = x->note;
            ++notes;
        }
    });

    // The texts arrive while the main thread is busy (here: held by the
    // test, without running its event loop), as they would while it lags
    // behind a sender that sends nothing else. The clock stands still: held
    // for long on a loaded machine, the receiver would otherwise find no
    // progress for a minute and reconnect before it read the last text.
    platform::Clock::setManual(platform::Clock::now());
    const IncomingSession* live = receiver->liveState(id);
    ASSERT_TRUE(live);
    const std::vector<Receiver::LinkPtr> links = live->links;
    qint64 before = 0;
    for (const auto& l : links)
        before += l->bytesIn();
    const QString filler(64 * 1024, u'e');
    const WireCrypto anyKey(QUuid::createUuid(), SymmetricKey {});
    qint64 expected = 0;
    std::vector<WireMessage> texts;
    for (int i = 0; i < 300; ++i)
        texts.push_back(WireMessage(WireKind::error, ErrorHeader { QString::number(i) + filler }));
    texts.push_back(WireMessage(WireKind::error, ErrorHeader { QString(MiB, u'z') }));
    for (const auto& m : texts) {
        sender.sendToAll(m);
        expected += anyKey.seal(m).size() * qint64(links.size());
    }
    QElapsedTimer held;
    held.start();
    qint64 in = 0;
    while (held.elapsed() < 120000) {
        in = 0;
        for (const auto& l : links)
            in += l->bytesIn();
        if (in - before >= expected)
            break;
        QThread::msleep(5);
    }
    ASSERT_GE(in - before, expected);
    ASSERT_TRUE(waitFor([&] { return t(id).note.value_or("").startsWith("zzz"); }, 60000))
        << t(id).note.value_or("").left(40).toStdString();
    // A text or two per connection reached the main thread (the last frame
    // may still have been opening as the test let go): none piled up.
    EXPECT_LE(notes, 2 * int(links.size()));
    EXPECT_EQ(longest, PeerText::messageLength);
    EXPECT_EQ(t(id).state, S::receiving);
}

TEST_F(ReceiverTest, UntickedFilesAreLeftOutEverywhere)
{
    const auto files = mixedFiles();
    ScriptedSender sender(files);
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), { 3 });
    ASSERT_TRUE(reaches(*receiver, id, S::done));
    auto expected = expectedDigests(files);
    expected.erase("deep/er/multi.bin");
    EXPECT_EQ(received(id), expected);
    for (const auto& s : sender.served())
        EXPECT_NE(s.file, 3);
    ASSERT_TRUE(waitFor([&] { return sender.lastProgress() && sender.doneCount() == 1; }));
    EXPECT_EQ(sender.lastProgress()->filesTotal, 6);
    EXPECT_EQ(app.notices.back().body.left(20), "6 files from Sam Sen");
}

namespace {

// Answers the first `budget` requests and holds back the rest, as a sender
// whose pieces are still on their way would.
struct Gate {
    std::mutex lock;
    qint64 budget = std::numeric_limits<qint64>::max();
    std::vector<ScriptedSender::Served> held;

    void install(ScriptedSender& sender)
    {
        sender.answer = [this, &sender](qint64 file, qint64 index, qint64 pieceSize) -> std::vector<WireMessage> {
            std::lock_guard guard(lock);
            if (budget-- > 0)
                return { sender.piece(file, index, pieceSize) };
            held.push_back({ file, index });
            return {};
        };
    }
    void open()
    {
        std::lock_guard guard(lock);
        budget = std::numeric_limits<qint64>::max();
    }
    std::vector<ScriptedSender::Served> heldBack()
    {
        std::lock_guard guard(lock);
        return held;
    }
};

// Pieces served more than once must all have been in flight (held back) when
// the transfer was interrupted.
void expectNoRefetchBeyond(const ScriptedSender& sender, const std::vector<ScriptedSender::Served>& inFlight)
{
    const auto served = sender.served();
    const auto on = sender.servedOn();
    std::map<ScriptedSender::Served, std::vector<int>> links;
    for (size_t i = 0; i < std::min(served.size(), on.size()); ++i)
        links[served[i]].push_back(on[i]);
    for (const auto& [piece, numbers] : links) {
        if (numbers.size() > 1) {
            SCOPED_TRACE("piece " + std::to_string(piece.index) + " of file " + std::to_string(piece.file)
                + " asked for on connections " + ::testing::PrintToString(numbers));
            EXPECT_NE(std::find(inFlight.begin(), inFlight.end(), piece), inFlight.end());
            EXPECT_EQ(numbers.size(), 2u);
        }
    }
}

std::vector<ScriptedSender::File> bigFile()
{
    return { { "film.mov", bytesOf(40 * MiB + 77, 9) }, { "notes.txt", bytesOf(100, 10) } };
}

} // namespace

TEST_F(ReceiverTest, PauseAndResumeFetchOnlyWhatIsMissing)
{
    const auto files = bigFile();
    Gate gate;
    ScriptedSender sender(files);
    gate.budget = 5;
    gate.install(sender);
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), {});
    ASSERT_TRUE(waitFor([&] { return piecesBooked(id) == 5; }));
    ASSERT_TRUE(allOutstandingHeld(id, gate));
    const auto inFlight = gate.heldBack();

    receiver->pause(id);
    EXPECT_EQ(t(id).state, S::paused);
    EXPECT_EQ(t(id).note, "Paused. Resume picks up where it left off.");
    EXPECT_EQ(receiver->liveState(id), nullptr);
    ASSERT_TRUE(waitFor([&] { return !sender.stops().empty(); }));
    EXPECT_EQ(sender.stops()[0].paused, true);
    EXPECT_EQ(sender.stops()[0].name, "Dana");
    EXPECT_EQ(piecesBooked(id), 5u);
    // The partial file keeps what was written.
    const QString partial = QDir(folderOf(id)).filePath("film.mov.kspart");
    EXPECT_TRUE(QFile::exists(partial));

    gate.open();
    receiver->resume(id);
    ASSERT_TRUE(reaches(*receiver, id, S::done));
    EXPECT_EQ(received(id), expectedDigests(files));
    expectNoRefetchBeyond(sender, inFlight);
    EXPECT_GE(sender.hellos(), 2); // the race says hello on every address
}

TEST_F(ReceiverTest, ALinkCutMidTransferReconnectsAndResumes)
{
    platform::Clock::setManual(platform::Clock::now());
    const auto files = bigFile();
    Gate gate;
    ScriptedSender sender(files);
    gate.budget = 3;
    gate.install(sender);
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), {});
    ASSERT_TRUE(waitFor([&] { return piecesBooked(id) == 3; }));
    ASSERT_TRUE(allOutstandingHeld(id, gate));
    const auto inFlight = gate.heldBack();
    // Every connection it wants is up: one still opening would outlive the drop.
    ASSERT_TRUE(waitFor([&] {
        const auto* l = receiver->liveState(id);
        return l && int(l->links.size()) == l->tuning.target && l->opening == 0
            && sender.bulkLinks() == l->tuning.target - 1;
    }));

    gate.open();
    sender.dropLinks();
    ASSERT_TRUE(reaches(*receiver, id, S::waitingForSender));
    // The first wait lasts 5 s; nothing is dialled before.
    platform::Clock::advance(4);
    QCoreApplication::processEvents();
    EXPECT_EQ(sender.hellos(), 1);
    platform::Clock::advance(1.5);
    ASSERT_TRUE(reaches(*receiver, id, S::done));
    EXPECT_EQ(received(id), expectedDigests(files));
    expectNoRefetchBeyond(sender, inFlight);
}

TEST_F(ReceiverTest, ARestartFromTheSavedStateResumes)
{
    platform::Clock::setManual(platform::Clock::now());
    const auto files = bigFile();
    Gate gate;
    ScriptedSender sender(files);
    gate.budget = 6;
    gate.install(sender);
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), {});
    ASSERT_TRUE(waitFor([&] { return piecesBooked(id) == 6; }));
    ASSERT_TRUE(allOutstandingHeld(id, gate));
    // (A file whose last piece is in is renamed on a worker; the end comes
    // after that.)
    ASSERT_TRUE(waitFor([&] { return noFileBeingFinished(id); }));
    const auto inFlight = gate.heldBack();

    // The tick saves what changed; then the process ends without a word.
    platform::Clock::advance(4);
    const int saves = app.saves;
    receiver->tick();
    EXPECT_EQ(app.saves, saves + 1);
    SavedState state;
    state.incoming = receiver->transfers();
    const auto reloaded = SavedState::fromJson(state.toJson());
    ASSERT_TRUE(reloaded);
    receiver.reset();

    gate.open();
    // Held, so that the state before the sender answers can be seen.
    sender.holdHellos();
    makeReceiver(reloaded->incoming);
    EXPECT_EQ(t(id).state, S::waitingForSender);
    sender.releaseHellos();
    ASSERT_TRUE(reaches(*receiver, id, S::done));
    EXPECT_EQ(received(id), expectedDigests(files));
    expectNoRefetchBeyond(sender, inFlight);
}

TEST_F(ReceiverTest, RestartedStatesThatStayPut)
{
    // Nothing here is reachable; only the states after start() matter.
    struct Case {
        S saved;
        bool accepted;
        S after;
    };
    const Case cases[] = {
        { S::receiving, true, S::waitingForSender },
        { S::queued, true, S::waitingForSender },
        { S::connecting, false, S::waitingForSender },
        { S::done, true, S::done },
        { S::stopped, true, S::stopped },
        { S::failed, false, S::failed },
        { S::paused, true, S::paused },
        { S::needsAccept, false, S::needsAccept },
    };
    std::vector<IncomingTransfer> saved;
    for (const auto& c : cases) {
        IncomingTransfer r;
        r.id = QUuid::createUuid();
        r.code = QStringLiteral("not a code");
        r.state = c.saved;
        r.accepted = c.accepted;
        saved.push_back(r);
    }
    receiver.reset();
    makeReceiver(saved);
    for (size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(IncomingTransfer::rawValue(cases[i].saved).toStdString());
        EXPECT_EQ(t(saved[i].id).state, cases[i].after);
    }
}

TEST_F(ReceiverTest, AFileListThatCouldLeaveTheFolderIsRefused)
{
    struct Case {
        const char* name;
        std::function<void(ManifestHeader&)> edit;
    };
    const Case cases[] = {
        { "parent", [](ManifestHeader& m) { m.files[0].path = "../escape.txt"; } },
        { "parent inside", [](ManifestHeader& m) { m.files[0].path = "a/../../escape.txt"; } },
        { "absolute", [](ManifestHeader& m) { m.files[0].path = "/tmp/escape.txt"; } },
        { "control character", [](ManifestHeader& m) { m.files[0].path = "a\rb.txt"; } },
        { "direction override",
            [](ManifestHeader& m) { m.files[0].path = QString("photo_") + QChar(0x202e) + "gpj.exe"; } },
        { "too long", [](ManifestHeader& m) { m.files[0].path = QString(300, u'x'); } },
        { "listed twice", [](ManifestHeader& m) { m.files[1].path = m.files[0].path; } },
        { "twice after cleaning",
            [](ManifestHeader& m) {
                m.files[0].path = "d/x";
                m.files[1].path = "d//./x";
            } },
        { "file and folder",
            [](ManifestHeader& m) {
                m.files[0].path = "d";
                m.files[1].path = "d/x";
            } },
        { "partial clash",
            [](ManifestHeader& m) {
                m.files[0].path = "x";
                m.files[1].path = "x.kspart";
            } },
        { "numbered out of order", [](ManifestHeader& m) { m.files[1].index = 7; } },
        { "negative size", [](ManifestHeader& m) { m.files[1].size = -5; } },
        { "sizes past 64 bits",
            [](ManifestHeader& m) {
                m.files[0].size = std::numeric_limits<qint64>::max() / 2 + 1;
                m.files[1].size = std::numeric_limits<qint64>::max() / 2 + 1;
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.txt", "aaaa" }, { "b.txt", "bbbb" } });
        sender.editManifest = [&](ManifestHeader m) {
            c.edit(m);
            return m;
        };
        const QUuid id = open(sender);
        ASSERT_TRUE(reaches(*receiver, id, S::failed));
        EXPECT_TRUE(t(id).note.value_or("").startsWith("Couldn’t take the sender’s list of files: "))
            << t(id).note.value_or("").toStdString();
        EXPECT_TRUE(t(id).files.empty());
        EXPECT_EQ(t(id).warn, true);
        // Accepting it anyway receives nothing and finishes nothing.
        receiver->accept(id, target.path(), {});
        EXPECT_NE(t(id).state, S::done);
    }
    EXPECT_FALSE(QFile::exists(QDir(target.path()).filePath("../escape.txt")));
    EXPECT_FALSE(QFile::exists("/tmp/escape.txt"));
}

TEST_F(ReceiverTest, PiecesThatWereNotAskedForOrHaveTheWrongLengthAreDropped)
{
    // A still clock: on a loaded machine the wait for a full window can pass
    // the requests' time-out, and a piece asked for again is not what this
    // test is about.
    platform::Clock::setManual(platform::Clock::now());
    std::atomic<int> answered { 0 };
    ScriptedSender sender(std::vector<ScriptedSender::File> {
        { "data.bin", bytesOf(80 * MiB + 10, 5) }, { "left out.bin", bytesOf(5000, 6) } });
    sender.answer = [&](qint64 file, qint64 index, qint64 pieceSize) -> std::vector<WireMessage> {
        ++answered;
        const QByteArray junk = bytesOf(pieceSize, 99);
        return {
            WireMessage(WireKind::piece, PieceHeader { file, index }, junk.left(100)), // short
            WireMessage(WireKind::piece, PieceHeader { file, index }, junk + "x"), // long
            WireMessage(WireKind::piece, PieceHeader { file, index + 30 }, junk), // past the end
            WireMessage(WireKind::piece, PieceHeader { file + 3, index }, junk), // no such file
            WireMessage(WireKind::piece, PieceHeader { file, -1 }, junk), // negative
            WireMessage(WireKind::piece, PieceHeader { file, std::numeric_limits<qint64>::max() }, junk),
            WireMessage(WireKind::piece, PieceHeader { 1, 0 }, junk.left(5000)), // right length, never asked
        };
    };
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), { 1 });
    ASSERT_TRUE(reaches(*receiver, id, S::receiving));
    // Every connection is up and the window is full.
    const auto settled = [&] {
        const IncomingSession* live = receiver->liveState(id);
        return live && int(live->links.size()) == live->tuning.target && live->opening == 0
            && answered == int(live->requested.size());
    };
    ASSERT_TRUE(waitFor(settled, 60000));
    // Everything sent so far has arrived and been judged.
    ASSERT_TRUE(peersSettled(*receiver, id, sender));
    EXPECT_EQ(t(id).receivedBytes, 0);
    EXPECT_TRUE(t(id).partial.empty());
    EXPECT_EQ(t(id).filesDone, std::set<qint64> { 1 }); // only the one left out
    EXPECT_EQ(t(id).state, S::receiving);
    QFile partial(QDir(folderOf(id)).filePath("data.bin.kspart"));
    ASSERT_TRUE(partial.open(QIODevice::ReadOnly));
    EXPECT_EQ(partial.size(), 0);
    // One window, asked for once each: nothing was taken for a piece.
    const auto served = sender.served();
    EXPECT_EQ(served.size(), receiver->liveState(id)->requested.size());
    EXPECT_EQ(std::set<ScriptedSender::Served>(served.begin(), served.end()).size(), served.size());
}

TEST_F(ReceiverTest, AHugeFileListDoesNotOverwhelmTheReceiver)
{
    // A still clock: on a loaded machine building the list can take the
    // scripted sender longer than the heartbeat lets a connection stay silent.
    platform::Clock::setManual(platform::Clock::now());
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "x", "x" } });
    sender.editManifest = [](ManifestHeader m) {
        m.files.clear();
        for (qint64 i = 0; i < 100'000; ++i)
            m.files.push_back({ i, QStringLiteral("f/%1.bin").arg(i), 1 });
        m.files.push_back({ 100'000, QStringLiteral("enormous.bin"), qint64(1) << 61 });
        return m;
    };
    sender.answer = [](qint64, qint64, qint64) { return std::vector<WireMessage> {}; };
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id, 240000));
    EXPECT_EQ(t(id).fileCount, 100'001);
    EXPECT_EQ(t(id).totalBytes, 100'000 + (qint64(1) << 61));
    receiver->accept(id, target.path(), {});
    ASSERT_TRUE(reaches(*receiver, id, S::receiving, 240000));
    ASSERT_TRUE(waitFor([&] { return sender.served().size() >= 8; }));
    EXPECT_EQ(t(id).state, S::receiving);
    EXPECT_EQ(t(id).receivedBytes, 0);
}

TEST_F(ReceiverTest, SymbolicLinksAlreadyInTheFolderAreNeverFollowed)
{
    QTemporaryDir outside;
    ScriptedSender sender(
        std::vector<ScriptedSender::File> { { "sub/x.bin", bytesOf(5000, 1) }, { "y.bin", bytesOf(10, 2) } });
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), {});
    // Something plants links in the new folder before the first piece lands.
    const QString folder = folderOf(id);
    ASSERT_EQ(::symlink(QFile::encodeName(outside.path()).constData(),
                  QFile::encodeName(QDir(folder).filePath("sub")).constData()),
        0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside.filePath("y.bin")).constData(),
                  QFile::encodeName(QDir(folder).filePath("y.bin.kspart")).constData()),
        0);
    ASSERT_TRUE(waitFor([&] { return t(id).note.value_or("").startsWith("Couldn’t write "); }));
    ASSERT_TRUE(peersSettled(*receiver, id, sender));
    EXPECT_NE(t(id).state, S::done);
    EXPECT_TRUE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).isEmpty());
}

TEST_F(ReceiverTest, AFullDiskStopsTheTransferKeepsItsBytesAndItResumesWithRoom)
{
    QTemporaryDir mountPoint;
    const QByteArray where = QFile::encodeName(mountPoint.path());
    if (::mount("tmpfs", where.constData(), "tmpfs", 0, "size=6m") != 0)
        GTEST_SKIP() << "can't mount a small tmpfs here (" << strerror(errno) << "); the disk-full case is not run";
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount { where };

    const std::vector<ScriptedSender::File> files { { "big.bin", bytesOf(10 * MiB + 5, 7) } };
    ScriptedSender sender(files);
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, mountPoint.path(), {});
    ASSERT_TRUE(waitFor([&] { return t(id).note == "Couldn’t write to the disk. Is it full?"; }));
    // It holds its requests instead of fetching pieces it can't keep.
    const qint64 kept = t(id).receivedBytes;
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 10 * MiB);
    const size_t asked = sender.served().size();
    for (int i = 0; i < 3; ++i) {
        receiver->tick();
        // Whatever the tick asked for has been answered and taken in.
        ASSERT_TRUE(peersSettled(*receiver, id, sender));
        ASSERT_TRUE(peersSettled(*receiver, id, sender));
    }
    EXPECT_EQ(t(id).state, S::receiving);
    EXPECT_EQ(t(id).receivedBytes, kept);
    EXPECT_LE(sender.served().size(), asked + 8);

    ASSERT_EQ(::mount("tmpfs", where.constData(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << strerror(errno);
    receiver->tick();
    ASSERT_TRUE(reaches(*receiver, id, S::done));
    EXPECT_EQ(received(id), expectedDigests(files));
    EXPECT_FALSE(t(id).note);
}

// A file that can't be written where it belongs (a file stands where its
// folder should be) leaves the transfer paused with the reason, the sender
// hears it is paused, and once the way is clear, resuming finishes it.
TEST_F(ReceiverTest, AFileThatCantBeWrittenPausesTheTransferUntilTheUserResumes)
{
    struct Case {
        const char* name;
        std::vector<ScriptedSender::File> files;
        QString note;
    };
    const Case cases[] = {
        { "partial file", { { "sub/data.bin", bytesOf(2 * MiB + 77, 1) }, { "other.bin", bytesOf(3000, 2) } },
            "Couldn’t write data.bin here. Check the folder and free space." },
        { "empty file", { { "sub/empty.txt", {} }, { "other.bin", bytesOf(3000, 3) } },
            "Couldn’t write empty.txt here. Check the folder and free space." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSender sender(c.files);
        const QUuid id = open(sender);
        ASSERT_TRUE(manifestArrives(id));
        receiver->accept(id, target.path(), {});
        // In the way before the first piece is asked for.
        const QString blocker = QDir(folderOf(id)).filePath("sub");
        {
            QFile f(blocker);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(reaches(*receiver, id, S::paused));
        EXPECT_EQ(t(id).note, c.note);
        EXPECT_EQ(t(id).warn, true);
        EXPECT_EQ(receiver->liveState(id), nullptr);
        ASSERT_TRUE(waitFor([&] { return !sender.stops().empty(); }));
        EXPECT_EQ(sender.stops()[0].paused, true);
        EXPECT_FALSE(sender.stops()[0].bySender);

        ASSERT_TRUE(QFile::remove(blocker));
        receiver->resume(id);
        ASSERT_TRUE(reaches(*receiver, id, S::done));
        EXPECT_EQ(received(id), expectedDigests(c.files));
        EXPECT_FALSE(t(id).note);
    }
}

// A sender that comes back with another list of files than it first sent
// (after a reconnection) fails the transfer: the pieces written so far belong
// to the first list and would be taken for parts of other files.
TEST_F(ReceiverTest, AFileListThatChangesOnReconnectionFailsTheTransfer)
{
    platform::Clock::setManual(platform::Clock::now());
    const auto files = bigFile();
    Gate gate;
    ScriptedSender sender(files);
    gate.budget = 2;
    gate.install(sender);
    std::atomic<bool> changeList { false };
    sender.editManifest = [&](ManifestHeader m) {
        if (changeList)
            m.files[1].size += 1;
        return m;
    };
    const QUuid id = open(sender);
    ASSERT_TRUE(manifestArrives(id));
    const std::vector<FileEntry> first = t(id).files;
    receiver->accept(id, target.path(), {});
    ASSERT_TRUE(waitFor([&] { return piecesBooked(id) == 2; }));
    // Every connection it wants is up: one still opening would outlive the drop.
    ASSERT_TRUE(waitFor([&] {
        const auto* l = receiver->liveState(id);
        return l && int(l->links.size()) == l->tuning.target && l->opening == 0
            && sender.bulkLinks() == l->tuning.target - 1;
    }));

    changeList = true;
    sender.dropLinks();
    ASSERT_TRUE(reaches(*receiver, id, S::waitingForSender));
    platform::Clock::advance(5.5);
    ASSERT_TRUE(reaches(*receiver, id, S::failed));
    EXPECT_EQ(t(id).note, "Couldn’t take the sender’s list of files: the list changed after it was first sent.");
    EXPECT_EQ(t(id).warn, true);
    EXPECT_EQ(t(id).files, first);
    EXPECT_EQ(piecesBooked(id), 2u);
    EXPECT_EQ(receiver->liveState(id), nullptr);
}
