// A restart right after a finished file took its final name, before the
// record saying so reached the disk.
#include "files/piece_writer.h"
#include "files/transfer_paths.h"
#include "model/saved_state.h"
#include "receive/receiver.h"
#include "receiver_test_support.h"
#include "scripted_sender.h"
#include "support/test_config.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace testsupport;
using S = IncomingTransfer::State;

namespace {

constexpr qint64 MiB = 1 << 20;

// The central model's saves, as the state file would hold them.
class SavingApp : public TestApp {
public:
    void save() override
    {
        TestApp::save();
        if (!receiver)
            return;
        SavedState state;
        state.incoming = receiver->transfers();
        const auto reloaded = SavedState::fromJson(state.toJson());
        ASSERT_TRUE(reloaded);
        // The first save holding a picked name comes before the file takes it.
        for (const IncomingTransfer& t : reloaded->incoming) {
            for (const auto& [index, name] : t.finalNames) {
                if (!seen.insert({ index, name }).second)
                    continue;
                for (const FileEntry& f : t.files) {
                    if (f.index != index)
                        continue;
                    const QString partial = Receiver::finalURL(t, f) + TransferPaths::partialSuffix;
                    const QString target = QFileInfo(partial).dir().filePath(name);
                    EXPECT_TRUE(QFile::exists(partial)) << name.toStdString();
                    EXPECT_FALSE(TransferPaths::occupied(target)) << name.toStdString();
                }
            }
        }
        states.push_back(reloaded->incoming);
    }

    Receiver* receiver = nullptr;
    std::vector<std::vector<IncomingTransfer>> states;
    std::set<std::pair<qint64, QString>> seen;
};

// One transfer of a.bin and big.bin from a scripted sender into a folder of
// its own, with a receiver that can be ended and started again.
class Transfer {
public:
    Transfer() { EXPECT_TRUE(target.isValid()); }
    ~Transfer()
    {
        receiver.reset();
        planted = true; // lets a held answer go, whatever happened
    }

    void makeReceiver(std::vector<IncomingTransfer> restored = {})
    {
        app.receiver = nullptr;
        receiver = std::make_unique<Receiver>(app);
        app.receiver = receiver.get();
        receiver->setTransfers(std::move(restored));
        receiver->start();
    }

    const IncomingTransfer& t() { return *transferIn(*receiver, id); }
    QString inFolder(const QString& name) { return QDir(folder).filePath(name); }

    // Pieces of file `file` the sender was asked for.
    size_t servedOf(qint64 file)
    {
        const auto served = sender.served();
        return size_t(std::count_if(
            served.begin(), served.end(), [&](const ScriptedSender::Served& s) { return s.file == file; }));
    }

    // Receives until a.bin has taken its final name while big.bin is held
    // back, then ends the receiver without a word. Before a.bin's first piece
    // is answered, the user puts a file of the same name and size into the
    // folder, so a.bin lands as "a 2.bin". Answers the state file as it was
    // at the end: the save made right before the rename.
    std::vector<IncomingTransfer> crashAfterTheRename()
    {
        sender.answer = [this](qint64 file, qint64 index, qint64 pieceSize) -> std::vector<WireMessage> {
            if (file == 1 && !released)
                return {};
            for (int i = 0; i < 20000 && !planted; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return { sender.piece(file, index, pieceSize) };
        };
        makeReceiver();
        const auto problem = QCoro::waitFor(receiver->open(sender.code()));
        EXPECT_FALSE(problem) << problem.value_or("").toStdString();
        id = sender.id();
        EXPECT_TRUE(waitFor([&] { return t().state == S::needsAccept && !t().files.empty(); }));
        receiver->accept(id, target.path(), {});
        folder = t().folder.value_or(QString());
        {
            QFile mine(inFolder("a.bin"));
            EXPECT_TRUE(mine.open(QIODevice::WriteOnly));
            mine.write(usersBytes);
        }
        planted = true;
        EXPECT_TRUE(waitFor([&] { return QFile::exists(inFolder("a 2.bin")); }));
        EXPECT_FALSE(QFile::exists(inFolder("a.bin.kspart")));
        receiver.reset();

        // The last save that still has a.bin waiting for its name.
        for (auto it = app.states.rbegin(); it != app.states.rend(); ++it) {
            if (!it->empty() && it->front().finalNames.count(0)) {
                EXPECT_EQ(it->front().finalNames.at(0), "a 2.bin");
                EXPECT_FALSE(it->front().filesDone.count(0));
                return *it;
            }
        }
        ADD_FAILURE() << "no save named a.bin's final name before it was taken";
        return {};
    }

    // Starts a fresh receiver over the saved state and lets it finish.
    bool restart(std::vector<IncomingTransfer> saved)
    {
        released = true;
        // Held, so that the state before the sender answers can be seen.
        sender.holdHellos();
        makeReceiver(std::move(saved));
        EXPECT_EQ(t().state, S::waitingForSender);
        sender.releaseHellos();
        return reaches(*receiver, id, S::done);
    }

    std::map<QString, QByteArray> received()
    {
        auto all = digests(folder);
        all.erase(QStringLiteral("Transfer Info.txt"));
        return all;
    }

    const QByteArray sentA = bytesOf(9 * MiB + 5, 1);
    const QByteArray sentBig = bytesOf(6 * MiB + 3, 2);
    const QByteArray usersBytes = bytesOf(9 * MiB + 5, 99);
    QTemporaryDir target;
    ScriptedSender sender { std::vector<ScriptedSender::File> { { "a.bin", sentA }, { "big.bin", sentBig } } };
    SavingApp app;
    std::unique_ptr<Receiver> receiver;
    std::atomic<bool> planted = false;
    std::atomic<bool> released = false;
    QUuid id;
    QString folder;
};

class ReceiverRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
    }
    void TearDown() override { letDialsEnd(); }

    QTemporaryDir home;
};

} // namespace

TEST_F(ReceiverRestart, AFileRenamedJustBeforeTheEndCountsAsReceived)
{
    Transfer run;
    auto saved = run.crashAfterTheRename();
    ASSERT_FALSE(saved.empty());
    const size_t piecesOfA = run.servedOf(0);
    ASSERT_GT(piecesOfA, 0u);

    ASSERT_TRUE(run.restart(saved));
    // Not one piece of a.bin again, no third copy, the user's file untouched.
    EXPECT_EQ(run.servedOf(0), piecesOfA);
    const std::map<QString, QByteArray> expected {
        { "a.bin", sha256(run.usersBytes) },
        { "a 2.bin", sha256(run.sentA) },
        { "big.bin", sha256(run.sentBig) },
    };
    EXPECT_EQ(run.received(), expected);
    EXPECT_EQ(run.t().filesDone, (std::set<qint64> { 0, 1 }));
    EXPECT_TRUE(run.t().finalNames.empty());
}

TEST_F(ReceiverRestart, OnlyTheRecordedFileOfTheRightSizeIsTakenForIt)
{
    // Each case changes the saved state or the folder after the crash. a.bin
    // is then fetched again whole and lands beside the others; nothing there
    // is replaced or changed.
    struct Case {
        const char* name;
        std::function<void(IncomingTransfer&)> editRecord;
        bool grow; // the renamed file gains a byte after the crash
    };
    const Case cases[] = {
        { "the recorded file has another size", nullptr, true },
        { "a record without the name (an older version saved it)", [](IncomingTransfer& r) { r.finalNames.clear(); },
            false },
        { "an older record saved before a.bin's last piece",
            [](IncomingTransfer& r) {
                r.finalNames.clear();
                auto& pieces = r.partial[0];
                ASSERT_GE(pieces.size(), 2u);
                const qint64 last = *pieces.rbegin();
                r.receivedBytes -= PieceWriter::pieceLength(r.files[0].size, *r.pieceSize, last);
                pieces.erase(last);
            },
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer run;
        auto saved = run.crashAfterTheRename();
        ASSERT_FALSE(saved.empty());
        const size_t piecesOfA = run.servedOf(0);
        if (c.editRecord)
            c.editRecord(saved.front());
        QByteArray ours = run.sentA;
        if (c.grow) {
            QFile f(run.inFolder("a 2.bin"));
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write("x");
            ours += "x";
        }

        ASSERT_TRUE(run.restart(saved));
        EXPECT_EQ(run.servedOf(0), 2 * piecesOfA);
        const std::map<QString, QByteArray> expected {
            { "a.bin", sha256(run.usersBytes) },
            { "a 2.bin", sha256(ours) },
            { "a 3.bin", sha256(run.sentA) },
            { "big.bin", sha256(run.sentBig) },
        };
        EXPECT_EQ(run.received(), expected);
        letDialsEnd();
    }
}
