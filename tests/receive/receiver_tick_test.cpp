// The receiving engine's heartbeat against a scripted sender on loopback,
// with the clock stepped by the test and the heartbeat run by hand.
#include "receive/receiver.h"
#include "receiver_test_support.h"
#include "scripted_sender.h"
#include "support/test_config.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>

using namespace testsupport;
using S = IncomingTransfer::State;

namespace {

constexpr qint64 MiB = 1 << 20;

class ReceiverTick : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        platform::Clock::setManual(platform::Clock::now());
        // Not started: no timer runs the heartbeat, the test does.
    }
    void TearDown() override { platform::Clock::useSystem(); }

    QUuid open(const ScriptedSender& sender)
    {
        const auto problem = QCoro::waitFor(receiver.open(sender.code()));
        EXPECT_FALSE(problem.has_value()) << problem.value_or("").toStdString();
        // The dial, already under way, starts its addresses 150 ms apart on
        // the stepped clock (it may also have finished: loopback is quick).
        platform::Clock::advance(0.7);
        return sender.id();
    }

    const IncomingTransfer& t(const QUuid& id) { return *transferIn(receiver, id); }
    const IncomingSession* live(const QUuid& id) { return receiver.liveState(id); }

    // Accepted, receiving and every connection it wants is up.
    bool receivingOnAllLinks(const QUuid& id, const ScriptedSender& sender)
    {
        if (!waitFor([&] { return t(id).state == S::needsAccept && !t(id).files.empty(); }))
            return false;
        receiver.accept(id, target.path(), {});
        // The sender has taken every one of them, so that what it sends to
        // all of them reaches each.
        return waitFor([&] {
            const auto* l = live(id);
            return t(id).state == S::receiving && l && int(l->links.size()) == l->tuning.target && l->opening == 0
                && sender.bulkLinks() == l->tuning.target - 1;
        });
    }

    // Steps the clock, lets the sender say something on every connection
    // (a keep-alive, or `bytes` of traffic), waits until it is in and runs
    // one heartbeat.
    void stepAndTick(const QUuid& id, ScriptedSender& sender, double seconds, qsizetype bytes = 0)
    {
        platform::Clock::advance(seconds);
        sender.sendToAll(WireMessage(WireKind::ping, PingHeader {}, QByteArray(bytes, 'x')));
        const platform::Instant now = platform::Clock::monotonic();
        ASSERT_TRUE(waitFor([&] {
            const auto* l = live(id);
            if (!l)
                return false;
            for (const auto& link : l->links) {
                if (link->lastReceived() < now)
                    return false;
            }
            return true;
        }));
        receiver.tick();
    }

    static size_t count(const std::vector<ScriptedSender::Served>& served, ScriptedSender::Served piece)
    {
        return size_t(std::count(served.begin(), served.end(), piece));
    }

    // Destroyed last: the receiver's dials still under way end before the
    // test does.
    struct DialsEnd {
        ~DialsEnd()
        {
            platform::Clock::useSystem();
            letDialsEnd();
        }
    } dialsEnd;
    QTemporaryDir home;
    QTemporaryDir target;
    TestApp app;
    Receiver receiver { app };
};

} // namespace

TEST_F(ReceiverTick, ASilentConnectionIsCutAfter25SecondsAlsoBeforeAcceptance)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.txt", bytesOf(1000, 1) } });
    const QUuid id = open(sender);
    ASSERT_TRUE(waitFor([&] { return t(id).state == S::needsAccept && !t(id).files.empty(); }));
    ASSERT_EQ(live(id)->links.size(), 1u);
    const auto link = live(id)->links.front();
    platform::Clock::advance(25 - platform::Clock::monotonic().since(link->lastReceived()));
    receiver.tick();
    // A cut the tick asked for would have been carried out by now.
    ASSERT_TRUE(peersSettled(receiver, id, sender));
    EXPECT_FALSE(link->isClosed());
    platform::Clock::advance(1);
    receiver.tick();
    ASSERT_TRUE(waitFor([&] { return link->isClosed(); }));
    ASSERT_TRUE(waitFor([&] { return live(id)->links.empty(); }));
    EXPECT_EQ(t(id).state, S::needsAccept);
    ASSERT_TRUE(waitFor([&] { return sender.openLinks() == 0; }));
}

TEST_F(ReceiverTick, NothingFor60SecondsReconnectsButRealTrafficCounts)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.bin", bytesOf(20 * MiB, 1) } });
    sender.answer = [](qint64, qint64, qint64) { return std::vector<WireMessage> {}; };
    const QUuid id = open(sender);
    ASSERT_TRUE(receivingOnAllLinks(id, sender));
    ASSERT_FALSE(live(id)->requested.empty());

    // Keep-alives don't count as traffic; 20,000 bytes at 31 s do.
    for (int i = 0; i < 3; ++i)
        stepAndTick(id, sender, 10);
    stepAndTick(id, sender, 1, 20'000);
    for (int i = 0; i < 3; ++i)
        stepAndTick(id, sender, 9.5);
    EXPECT_EQ(t(id).state, S::receiving);
    stepAndTick(id, sender, 1.5); // 61.5 s without a piece, 30.5 s since the traffic
    EXPECT_EQ(t(id).state, S::receiving);
    for (int i = 0; i < 3; ++i)
        stepAndTick(id, sender, 9.5);
    const int hellos = sender.hellos();
    sender.holdHellos();
    stepAndTick(id, sender, 2); // 60.5 s since the traffic
    EXPECT_EQ(t(id).state, S::connecting);
    EXPECT_EQ(t(id).note, "Reconnecting to the sender…");

    // It dials afresh and carries on.
    sender.releaseHellos();
    platform::Clock::advance(0.7);
    ASSERT_TRUE(reaches(receiver, id, S::receiving));
    EXPECT_GT(sender.hellos(), hellos);
}

TEST_F(ReceiverTick, ARequestThatTimesOutIsAskedAgainOnAnotherConnection)
{
    const std::vector<ScriptedSender::File> files { { "a.bin", bytesOf(8 * MiB + 5, 1) } };
    ScriptedSender sender(files);
    // The first request for the second piece is never answered.
    std::atomic<bool> held { false };
    sender.answer = [&](qint64 file, qint64 index, qint64 pieceSize) -> std::vector<WireMessage> {
        if (index == 1 && !held.exchange(true))
            return {};
        return { sender.piece(file, index, pieceSize) };
    };
    const QUuid id = open(sender);
    ASSERT_TRUE(receivingOnAllLinks(id, sender));
    const qint64 size = *t(id).pieceSize;
    ASSERT_TRUE(waitFor([&] { return t(id).receivedBytes == 8 * MiB + 5 - size; }));
    receiver.tick(); // first sight of each connection's byte count

    // Few pieces left: the short time-out applies.
    platform::Clock::advance(20);
    receiver.tick();
    EXPECT_EQ(count(sender.served(), { 0, 1 }), 1u);
    platform::Clock::advance(0.5);
    receiver.tick();
    ASSERT_TRUE(reaches(receiver, id, S::done));
    const auto served = sender.served();
    const auto on = sender.servedOn();
    std::vector<int> links;
    for (size_t i = 0; i < served.size(); ++i) {
        if (served[i] == ScriptedSender::Served { 0, 1 })
            links.push_back(on[i]);
    }
    ASSERT_EQ(links.size(), 2u);
    EXPECT_NE(links[0], links[1]);
    QFile f(QDir(*t(id).folder).filePath("a.bin"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(sha256(f.readAll()), sha256(files[0].data));
}

TEST_F(ReceiverTick, AConnectionStillDeliveringKeepsItsRequestUntil180Seconds)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.bin", bytesOf(8 * MiB + 5, 1) } });
    std::atomic<bool> held { false };
    sender.answer = [&](qint64 file, qint64 index, qint64 pieceSize) -> std::vector<WireMessage> {
        if (index == 1 && !held.exchange(true))
            return {};
        return { sender.piece(file, index, pieceSize) };
    };
    const QUuid id = open(sender);
    ASSERT_TRUE(receivingOnAllLinks(id, sender));
    ASSERT_TRUE(waitFor([&] { return t(id).receivedBytes == 8 * MiB + 5 - *t(id).pieceSize; }));
    receiver.tick();

    // Every connection shows traffic every 10 s.
    stepAndTick(id, sender, 5, 20'000);
    for (int i = 0; i < 17; ++i)
        stepAndTick(id, sender, 10, 20'000);
    stepAndTick(id, sender, 4, 20'000); // 179 s
    EXPECT_EQ(count(sender.served(), { 0, 1 }), 1u);
    EXPECT_EQ(t(id).state, S::receiving);
    stepAndTick(id, sender, 2, 20'000); // 181 s
    ASSERT_TRUE(reaches(receiver, id, S::done));
    EXPECT_EQ(count(sender.served(), { 0, 1 }), 2u);
}

TEST_F(ReceiverTick, TheDropSwitchCutsAnExtraConnectionAndTheTopUpReplacesIt)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.bin", bytesOf(20 * MiB, 1) } });
    sender.answer = [](qint64, qint64, qint64) { return std::vector<WireMessage> {}; };
    const QUuid id = open(sender);
    ASSERT_TRUE(receivingOnAllLinks(id, sender));
    const int wanted = live(id)->tuning.target;
    const auto main = live(id)->main;

    const auto drop = [&] {
        {
            ScopedConfig dropping([](platform::Config& c) { c.testDrop = QStringLiteral("1"); });
            receiver.tick();
        }
        return waitFor([&] { return int(live(id)->links.size()) == wanted - 1; });
    };
    ASSERT_TRUE(drop());
    EXPECT_EQ(live(id)->main, main);
    receiver.tick();
    EXPECT_EQ(live(id)->lastTopUp, platform::Clock::monotonic());
    ASSERT_TRUE(waitFor([&] { return int(live(id)->links.size()) == wanted && live(id)->opening == 0; }));

    // Top-ups are at least 4 s apart.
    ASSERT_TRUE(drop());
    platform::Clock::advance(4);
    receiver.tick();
    EXPECT_EQ(int(live(id)->links.size()), wanted - 1);
    platform::Clock::advance(0.1);
    receiver.tick();
    ASSERT_TRUE(waitFor([&] { return int(live(id)->links.size()) == wanted && live(id)->opening == 0; }));
    EXPECT_EQ(live(id)->main, main);
    EXPECT_EQ(t(id).state, S::receiving);
}
