// The real sending and receiving engines in one process, over TCP on
// loopback, with real files: what a user sees end to end.
#include "model/outgoing_transfer.h"
#include "model/saved_state.h"
#include "net/network_info.h"
#include "net/wire_crypto.h"
#include "receive/receiver.h"
#include "receive/transfer_receipt.h"
#include "receiver_test_support.h"
#include "send/link_payload_builder.h"
#include "send/sender.h"
#include "support/fake_sender_app.h"
#include "support/loopback_router.h"
#include "support/test_config.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <time.h>

using namespace testsupport;
using S = IncomingTransfer::State;

namespace {

constexpr qint64 MiB = 1 << 20;

using SenderApp = testsupport::FakeSenderApp;

// Holds both engines for one test. publish() writes the files and gives the sender the transfer,
// open() turns that transfer into a code carrying the router's port and hands it to the receiver,
// and from then on the two talk over TCP. The transfer id is the same on both sides, so tests use
// it to look up the receiver's record.
class Loopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        // The trash lives there: it must exist, or it ends up elsewhere.
        QDir().mkpath(home.filePath("data"));
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        router = loopbackRouter({ &sender });
        ASSERT_TRUE(router->listening());
        sender.start();
        makeReceiver();
    }
    void TearDown() override
    {
        // Both go before the clock is handed back. The clock belongs to the whole process, and a
        // manual time left in place would carry over into the next test.
        router.reset();
        receiver.reset();
        platform::Clock::useSystem();
        letDialsEnd();
    }

    // The records go in before start(), so the engine starts with them in place. A restart resets
    // the old receiver before calling this, since the assignment alone would build the new one
    // while the old one still lives.
    void makeReceiver(std::vector<IncomingTransfer> restored = {})
    {
        receiver = std::make_unique<Receiver>(app);
        receiver->setTransfers(std::move(restored));
        receiver->start();
    }

    // Files on disk and the outgoing transfer that sends them.
    OutgoingTransfer publish(const std::vector<std::pair<QString, QByteArray>>& files)
    {
        OutgoingTransfer t;
        t.id = QUuid::createUuid();
        t.linkID = QStringLiteral("ABCDEFGHJKMN");
        t.secret = WireCrypto::newSecret();
        t.fromName = QStringLiteral("Ada Sender");
        t.company = QStringLiteral("Analytical Ltd");
        t.fromEmail = QStringLiteral("ada@example.com");
        t.project = QStringLiteral("Engines");
        t.details = QStringLiteral("Plans, as promised.\nTwo lines.");
        t.created = platform::Clock::now();
        qint64 index = 0;
        for (const auto& [name, bytes] : files) {
            const QString path = source.filePath(name);
            QDir().mkpath(QFileInfo(path).path());
            // Closed at the end of each round, which flushes the bytes before the sender is told
            // of the transfer.
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
            t.files.push_back(FileEntry { index++, name, bytes.size() });
            t.paths.append(path);
        }
        sender.add(t);
        return t;
    }

    QUuid open(const OutgoingTransfer& t)
    {
        LinkPayloadBuilder::Reach reach;
        reach.hosts = NetworkInfo::linkHosts(std::nullopt);
        reach.port = router->port();
        const QString code = LinkPayloadBuilder::build(t, reach, platform::Clock::now()).code();
        // No value means the code was taken; a value is the text of the problem.
        const auto problem = QCoro::waitFor(receiver->open(code));
        EXPECT_FALSE(problem.has_value()) << problem.value_or("").toStdString();
        return t.id;
    }

    // Looks the record up on every call, so it still works after a restart has replaced the
    // receiver. The id must be known to the receiver, because the result is dereferenced
    // unchecked.
    const IncomingTransfer& t(const QUuid& id) { return *transferIn(*receiver, id); }

    bool manifestArrives(const QUuid& id)
    {
        return waitFor([&] { return t(id).state == S::needsAccept && !t(id).files.empty(); });
    }

    // Usable once accept() has set the folder. The receipt is the receiver's own file and was not
    // sent, so it is taken out before comparing with sent().
    std::map<QString, QByteArray> received(const QUuid& id)
    {
        auto all = digests(*t(id).folder);
        all.erase(QStringLiteral("Transfer Info.txt"));
        return all;
    }

    static std::map<QString, QByteArray> sent(const std::vector<std::pair<QString, QByteArray>>& files)
    {
        std::map<QString, QByteArray> out;
        for (const auto& [name, bytes] : files)
            out[name] = sha256(bytes);
        return out;
    }

    QTemporaryDir home;
    QTemporaryDir source;
    QTemporaryDir target;
    SenderApp senderApp;
    Sender sender { senderApp };
    // Declared after the engine it routes to.
    std::unique_ptr<ConnectionRouter> router;
    TestApp app;
    std::unique_ptr<Receiver> receiver;
};

// Sizes on and around whole MiB, from nothing to 9 MiB + 4321 = 9441505 bytes, with empty files
// both at the top and in a subfolder. The filled files have different seeds, so contents that
// ended up under the wrong name would change the digests.
std::vector<std::pair<QString, QByteArray>> mixedFiles()
{
    return {
        { "readme.txt", bytesOf(1234, 1) },
        { "empty.txt", {} },
        { "one piece.bin", bytesOf(MiB, 2) },
        { "four.bin", bytesOf(4 * MiB, 3) },
        { "plans/engine/multi.bin", bytesOf(9 * MiB + 4321, 4) },
        { "plans/also empty", {} },
        { "plans/tiny.dat", bytesOf(1, 5) },
    };
}

// Big enough to interrupt: with 8 MiB received, about 88 MiB are still to come.
std::vector<std::pair<QString, QByteArray>> bigFiles()
{
    return { { "film.mov", bytesOf(96 * MiB + 3, 7) }, { "notes.txt", bytesOf(300, 8) } };
}

} // namespace

TEST_F(Loopback, AFolderArrivesByteIdenticalWithItsReceipt)
{
    // Fixed time, zone and language for the receipt.
    platform::Clock::setManual(platform::Date::fromSecondsSince1970(1740837900)); // 2025-03-01 14:05 UTC
    qputenv("TZ", "UTC");
    ::tzset();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    const auto files = mixedFiles();
    const OutgoingTransfer out = publish(files);
    const QUuid id = open(out);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), {});
    // accept() sets the folder before it returns, so no wait is needed here.
    EXPECT_EQ(*t(id).folder, target.filePath("Engines - Ada Sender - 2025-03-01 14.05"));
    ASSERT_TRUE(reaches(*receiver, id, S::done, 60000));
    EXPECT_EQ(received(id), sent(files));

    QFile receipt(QDir(*t(id).folder).filePath("Transfer Info.txt"));
    ASSERT_TRUE(receipt.open(QIODevice::ReadOnly));
    QFile golden(QStringLiteral(KESTROVE_TESTS_DIR "/receive/golden/loopback_transfer_info.txt"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    // The computer's name differs from machine to machine, so the golden text holds a placeholder
    // for it.
    const QString expected
        = QString::fromUtf8(golden.readAll()).replace(QStringLiteral("{computer}"), TransferReceipt::computerName());
    EXPECT_EQ(QString::fromUtf8(receipt.readAll()).toStdString(), expected.toStdString());

    // The sender hears that it is done.
    ASSERT_TRUE(waitFor([&] {
        const auto& list = sender.transfers();
        return !list.empty() && list[0].state == OutgoingTransfer::State::done;
    }));
    EXPECT_EQ(sender.transfers()[0].receiverName, "Dana");
}

TEST_F(Loopback, PauseAndResumeFinishByteIdentical)
{
    const auto files = bigFiles();
    const OutgoingTransfer out = publish(files);
    const QUuid id = open(out);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), {});
    ASSERT_TRUE(waitFor([&] { return t(id).receivedBytes >= 8 * MiB; }, 60000));
    receiver->pause(id);
    // A copy, taken before resume() lets the record change again: the pieces of unfinished files
    // must outlast the pause.
    const auto kept = t(id).partial;
    EXPECT_FALSE(kept.empty());
    receiver->resume(id);
    ASSERT_TRUE(reaches(*receiver, id, S::done, 120000));
    EXPECT_EQ(received(id), sent(files));
}

TEST_F(Loopback, ACutLinkAndARestartFinishByteIdentical)
{
    // From here time moves only by advance(), so whatever the engine times is in the test's hands.
    platform::Clock::setManual(platform::Clock::now());
    const auto files = bigFiles();
    const OutgoingTransfer out = publish(files);
    const QUuid id = open(out);
    ASSERT_TRUE(manifestArrives(id));
    receiver->accept(id, target.path(), {});

    // The network drops every link of the transfer, also those the
    // heartbeat opens to replace the first ones lost, until it waits.
    ASSERT_TRUE(waitFor([&] { return t(id).receivedBytes >= 8 * MiB; }, 60000));
    ASSERT_TRUE(waitFor([&] {
        if (const IncomingSession* live = receiver->liveState(id)) {
            for (const auto& link : live->links)
                link->cancel();
        }
        return t(id).state == S::waitingForSender;
    }));
    // The manual clock stands still while the receiver waits for the sender, so the test has to
    // move it on before a new connection can be expected.
    platform::Clock::advance(6);
    ASSERT_TRUE(reaches(*receiver, id, S::receiving));

    // Then the receiving computer stops without a word and starts again
    // from what its tick saved.
    const qint64 before = t(id).receivedBytes;
    ASSERT_TRUE(waitFor([&] { return t(id).receivedBytes >= before + 8 * MiB; }, 60000));
    platform::Clock::advance(4);
    receiver->tick();
    SavedState state;
    // Through JSON and back, so the new receiver gets only what the saved form can hold.
    state.incoming = receiver->transfers();
    const auto reloaded = SavedState::fromJson(state.toJson());
    ASSERT_TRUE(reloaded);
    receiver.reset();
    makeReceiver(reloaded->incoming);
    // Neither open() nor accept() is called again: the record alone has to bring back the link,
    // the acceptance and the folder.
    ASSERT_TRUE(reaches(*receiver, id, S::done, 120000));
    EXPECT_EQ(received(id), sent(files));
}
