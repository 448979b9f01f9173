/*
 * Dials real loopback sockets while a manual clock governs the dialer's start delays and
 * time-outs. That clock moves only when a test advances it, so a test can stop just short of a
 * limit, see that nothing happens, and then step over it. Peers run on threads of their own and
 * count what reaches them; other helpers give addresses that refuse or hang. Coroutine results are
 * picked up with waitFor, whose limits are in real time.
 */
#include "net/dialer.h"
#include "net/raw_socket.h"
#include "platform/clock.h"
#include "support/manual_clock.h"
#include "support/wait_for.h"
#include "support/wire_samples.h"

#include <QObject>
#include <QtEndian>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using rawsock::Fd;
using testsupport::ManualClock;
using testsupport::waitFor;
using namespace testsupport::wire;

namespace {

// The other computer: accepts on a loopback address and, on each connection,
// reads the first message and answers it with a manifest, or stays silent.
class PeerServer {
public:
    enum class Mode { reply, silent };

    // The thread starts last, once the listener is open and the port is known. The port does not
    // change after that, so it can be read without the lock.
    PeerServer(const std::string& host, WireCrypto crypto, Mode mode)
        : crypto_(std::move(crypto))
        , mode_(mode)
    {
        listener_ = rawsock::listenOn(host, port_);
        EXPECT_TRUE(listener_);
        thread_ = std::thread([this] { run(); });
    }
    // The loop looks at the flag at least every 20 ms, so the join is short. It must come before
    // the members go, because the thread uses them. Connections still open are closed when run
    // returns.
    ~PeerServer()
    {
        stop_ = true;
        thread_.join();
    }

    quint16 port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    int greeted() const { return greeted_.load(); }
    // Connections the dialling side closed.
    int ended() const { return ended_.load(); }
    // Returns a copy, since the server thread may add to the list as soon as the lock is released.
    std::vector<WireMessage> firstMessages()
    {
        std::lock_guard guard(lock_);
        return firstMessages_;
    }

private:
    struct Connection {
        Fd fd;
        // Bytes received so far: TCP may deliver a message in pieces, so one read need not hold
        // all of it.
        QByteArray in;
        bool greeted = false;
    };

    // One thread serves the listener and all connections through poll. Closed connections stay in
    // the list, so a connection's place never changes.
    void run()
    {
        std::vector<Connection> connections;
        while (!stop_) {
            // Rebuilt each round: the listener is entry 0 and connection i is entry i + 1. A
            // closed connection gets -1, which poll skips, so the numbering still fits.
            std::vector<pollfd> fds { { listener_.get(), POLLIN, 0 } };
            for (const auto& c : connections)
                fds.push_back({ c.fd ? c.fd.get() : -1, POLLIN, 0 });
            // The 20 ms limit lets the loop notice the stop flag when no traffic comes.
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                connections.emplace_back();
                connections.back().fd = Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                ++accepted_;
            }
            // Bounded by the polled entries, not by the connections: one accepted just above has
            // no entry yet and is read in the next round.
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                Connection& c = connections[i - 1];
                char buffer[4096];
                const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
                // Zero is an orderly close and a negative value an error; both count as ended.
                // Resetting the descriptor makes later rounds skip it, so a connection is counted
                // once.
                if (n <= 0) {
                    c.fd.reset();
                    ++ended_;
                    continue;
                }
                c.in.append(buffer, n);
                // A frame is a four-byte big-endian length followed by that many bytes. With a
                // length of 100, nothing happens until 104 bytes are in. The size is checked
                // first, so the length is never read from fewer than four bytes.
                if (!c.greeted && c.in.size() >= 4 && c.in.size() >= 4 + qFromBigEndian<quint32>(c.in.constData())) {
                    c.greeted = true;
                    {
                        std::lock_guard guard(lock_);
                        firstMessages_.push_back(
                            crypto_.open(QByteArrayView(c.in).sliced(4, qFromBigEndian<quint32>(c.in.constData()))));
                    }
                    // Counted after the message is stored, so a test that sees the count also
                    // finds the message. The reply comes later still, so a dialer that has won by
                    // it can rely on the same.
                    ++greeted_;
                    if (mode_ == Mode::reply)
                        rawsock::sendAll(c.fd.get(), crypto_.seal(manifest()));
                }
            }
        }
    }

    WireCrypto crypto_;
    Mode mode_;
    Fd listener_;
    quint16 port_ = 0;
    // The flag and the counters are atomic because the test's thread and the server's both use
    // them.
    std::atomic<bool> stop_ { false };
    std::atomic<int> accepted_ { 0 };
    std::atomic<int> greeted_ { 0 };
    std::atomic<int> ended_ { 0 };
    std::mutex lock_;
    std::vector<WireMessage> firstMessages_;
    std::thread thread_;
};

// An address whose connections never come up: the listener's queue is full
// and it never accepts, so the kernel drops every further SYN.
struct BlackHole {
    // Both sockets are held as long as the hole is in use. Closing the listener would turn the
    // hanging connection into a refused one.
    Fd listener;
    Fd filler;
    quint16 port = 0;
    BlackHole()
    {
        // On Linux a queue length of 0 still has room for one waiting connection, which the filler
        // takes.
        listener = rawsock::listenOn("127.0.0.1", port, 0);
        filler = rawsock::connectTo("127.0.0.1", port);
    }
};

quint16 deadPort()
{
    quint16 port = 0;
    Fd probe = rawsock::listenOn("127.0.0.1", port);
    return port; // closed again on return: nothing listens there
}

// Starts a coroutine on the main thread; its result appears when it finishes.
template <typename T> class Launched {
public:
    explicit Launched(QCoro::Task<T> task)
    {
        // The lambda captures nothing: it is gone after this statement, while its coroutine may
        // still be suspended. The task and the pointer are parameters, so they live in the
        // coroutine's own frame. Sharing the pointer gives a late result somewhere to go even if
        // this object has been destroyed.
        [](QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<> {
            out->emplace(co_await std::move(task));
        }(std::move(task), value_);
    }
    bool finished() const { return value_->has_value(); }
    // The minute is an upper bound in real time; a result that comes sooner ends the wait.
    bool finishes(int timeoutMs = 60000) const
    {
        return waitFor([this] { return finished(); }, timeoutMs);
    }
    // Waits briefly to see that nothing happens.
    bool staysPending() const
    {
        return !waitFor([this] { return finished(); }, 150);
    }
    // Call only once finished, as the optional is empty before that. The value may itself be an
    // empty optional or a null link, which is how a failed dial shows.
    T& value() { return **value_; }

private:
    std::shared_ptr<std::optional<T>> value_ = std::make_shared<std::optional<T>>();
};

// Collects what a link delivers. The handler keeps its own shares of the lock and the list, so it
// stays valid if the link outlives this object or a copy of it.
struct MessagesOf {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<WireMessage>> messages = std::make_shared<std::vector<WireMessage>>();
    void takeOver(PeerLink& link)
    {
        link.setHandlers(
            [lock = lock, messages = messages](WireMessage m) {
                std::lock_guard guard(*lock);
                messages->push_back(std::move(m));
            },
            [](const PeerLink::State&) {});
    }
    std::vector<WireMessage> get()
    {
        std::lock_guard guard(*lock);
        return *messages;
    }
};

} // namespace

TEST(Dialer, EmptyCandidateListGivesNoneWithoutOpeningAnything)
{
    Launched result(Dialer::race({}, makeCrypto(), hello(), true));
    // Checked without waiting: the race must be over by the time the call returns.
    ASSERT_TRUE(result.finished());
    EXPECT_FALSE(result.value());
}

TEST(Dialer, SingleCandidateIsDialledAtOnceAndItsReplyWaitsForTheCaller)
{
    ManualClock clock; // frozen: no start delay could pass
    const WireCrypto crypto = makeCrypto();
    PeerServer peer("::1", crypto, PeerServer::Mode::reply);
    Launched result(Dialer::race({ { "::1", peer.port(), 5 } }, crypto, hello(), true));
    ASSERT_TRUE(result.finishes());
    ASSERT_TRUE(result.value());
    const Dialer::Result& won = *result.value();
    EXPECT_EQ(won.host, "::1");
    EXPECT_EQ(won.port, peer.port());
    EXPECT_EQ(peer.firstMessages(), std::vector<WireMessage> { hello() });

    MessagesOf seen;
    // The manifest that won the race arrived before these handlers were set. It must have been
    // held back for them, and must come exactly once.
    seen.takeOver(*won.link);
    ASSERT_TRUE(waitFor([&] { return seen.get().size() == 1; }));
    EXPECT_EQ(seen.get(), std::vector<WireMessage> { manifest() });
    won.link->cancel();
    EXPECT_TRUE(waitFor([&] { return peer.ended() == 1; }));
}

TEST(Dialer, RaceOfADeadAndALiveAddressGivesTheLiveOne)
{
    struct Case {
        const char* name;
        bool blackHole;
    };
    for (const Case& c : { Case { "refused", false }, Case { "black hole", true } }) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        const WireCrypto crypto = makeCrypto();
        BlackHole hole;
        PeerServer live("::1", crypto, PeerServer::Mode::reply);
        const quint16 dead = c.blackHole ? hole.port : deadPort();
        Launched result(Dialer::race({ { "127.0.0.1", dead, 2 }, { "::1", live.port(), 2 } }, crypto, hello(), true));
        EXPECT_TRUE(result.staysPending()); // the live one starts 150 ms later
        EXPECT_EQ(live.accepted(), 0);
        // Just past the 150 ms after which the second candidate starts.
        platform::Clock::advance(0.16);
        ASSERT_TRUE(result.finishes());
        ASSERT_TRUE(result.value());
        EXPECT_EQ(result.value()->host, "::1");
        EXPECT_EQ(result.value()->port, live.port());
        // The dead attempt was given up when the live one won; its time-outs
        // change nothing for the winner.
        platform::Clock::advance(10);
        // Once the dead attempt has handed its failure back, no dial task is left.
        EXPECT_TRUE(waitFor([] { return Dialer::pendingTasks() == 0; }));
        // The clock has moved more than 10 s, past the 2 s for connecting and the 6 s more for a
        // reply, so a time-out left running would have closed the winner by now.
        EXPECT_FALSE(result.value()->link->isClosed());
        EXPECT_EQ(live.ended(), 0);
        result.value()->link->cancel();
        EXPECT_TRUE(waitFor([&] { return live.ended() == 1; }));
    }
}

TEST(Dialer, CandidatesStartOnTheStaggerAndNoneIsGivenUntilTheLastFails)
{
    ManualClock clock;
    const WireCrypto crypto = makeCrypto();
    std::vector<std::unique_ptr<PeerServer>> peers;
    std::vector<Dialer::Candidate> candidates;
    for (int i = 0; i < 6; ++i) {
        peers.push_back(std::make_unique<PeerServer>("127.0.0.1", crypto, PeerServer::Mode::silent));
        candidates.push_back({ "127.0.0.1", peers.back()->port(), 1 });
    }
    const auto accepted = [&] {
        std::vector<int> counts;
        for (const auto& p : peers)
            counts.push_back(p->accepted());
        return counts;
    };
    // Waits for the expected counts and then looks again, since a candidate started too early
    // might connect only a moment later. On failure it reports the counts it saw.
    const auto reaches = [&](std::vector<int> expected) {
        if (!waitFor([&] { return accepted() == expected; }))
            return ::testing::AssertionFailure() << ::testing::PrintToString(accepted());
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // and no more
        if (accepted() != expected)
            return ::testing::AssertionFailure() << "then " << ::testing::PrintToString(accepted());
        return ::testing::AssertionSuccess();
    };

    Launched result(Dialer::race(candidates, crypto, hello(), true));
    EXPECT_TRUE(reaches({ 1, 0, 0, 0, 0, 0 }));
    platform::Clock::advance(0.16); // starts at 0, 150, 300, 450, 600 and 600 ms
    EXPECT_TRUE(reaches({ 1, 1, 0, 0, 0, 0 }));
    platform::Clock::advance(0.16);
    EXPECT_TRUE(reaches({ 1, 1, 1, 0, 0, 0 }));
    platform::Clock::advance(0.16);
    EXPECT_TRUE(reaches({ 1, 1, 1, 1, 0, 0 }));
    platform::Clock::advance(0.16);
    // The four steps add up to 0.64 s. The delay stops growing at 600 ms, so the fifth and sixth
    // start together; at a steady 150 ms the sixth would wait until 750 ms.
    EXPECT_TRUE(reaches({ 1, 1, 1, 1, 1, 1 }));

    // Silent peers: each attempt fails 6 s after its time-out. The last two
    // started at 600 ms and end at 7.6 s; the first ones end earlier.
    platform::Clock::advance(7.55 - 0.64);
    // The clock stands at 7.55 s. With 1 s to connect and 6 s more for a reply, the first attempt
    // ended at 7 s and the fourth, started at 450 ms, at 7.45 s. The last two run until 7.6 s, so
    // the race has no answer yet.
    EXPECT_TRUE(waitFor([&] { return peers[0]->ended() == 1 && peers[3]->ended() == 1; }));
    EXPECT_TRUE(result.staysPending());
    // Now 7.65 s, past the end of the last two.
    platform::Clock::advance(0.1);
    ASSERT_TRUE(result.finishes());
    EXPECT_FALSE(result.value());
    for (const auto& p : peers)
        EXPECT_TRUE(waitFor([&] { return p->ended() == 1; })); // every failed link was cancelled
}

TEST(Dialer, TheFirstSuccessEndsEveryOtherAttemptAtOnce)
{
    ManualClock clock;
    const WireCrypto crypto = makeCrypto();
    PeerServer silent("127.0.0.1", crypto, PeerServer::Mode::silent);
    BlackHole hole;
    PeerServer live("::1", crypto, PeerServer::Mode::reply);
    PeerServer late("127.0.0.1", crypto, PeerServer::Mode::reply);
    // Started at 0, 150, 300 and 450 ms.
    Launched result(Dialer::race({ { "127.0.0.1", silent.port(), 3 }, { "127.0.0.1", hole.port, 3 },
                                     { "::1", live.port(), 3 }, { "127.0.0.1", late.port(), 3 } },
        crypto, hello(), true));
    // Waits for the greeting before moving the clock, so this attempt is certainly connected and
    // waiting for a reply when the winner comes.
    ASSERT_TRUE(waitFor([&] { return silent.greeted() == 1; }));
    platform::Clock::advance(0.16);
    EXPECT_TRUE(result.staysPending());
    // The clock reaches 0.32 s: the third candidate has started at 300 ms, the fourth is not due
    // until 450 ms.
    platform::Clock::advance(0.16);
    ASSERT_TRUE(result.finishes());
    ASSERT_TRUE(result.value());
    EXPECT_EQ(result.value()->host, "::1");

    // With the clock standing still, so no time-out helps: the connected but
    // silent attempt is cancelled, the one still connecting is given up and
    // the candidate whose turn had not come is never dialled.
    EXPECT_TRUE(waitFor([&] { return silent.ended() == 1; }));
    EXPECT_TRUE(waitFor([] { return Dialer::pendingTasks() == 0; }));
    // To 0.52 s, past the 450 ms at which the late candidate would have been dialled had the race
    // gone on.
    platform::Clock::advance(0.2);
    // A dial made by then would be queued at the late peer ahead of this
    // probe, which it accepts in order: once the probe is answered, every
    // earlier connection has been counted.
    Fd probe = rawsock::connectTo("127.0.0.1", late.port());
    ASSERT_TRUE(probe);
    ASSERT_TRUE(rawsock::sendAll(probe.get(), crypto.seal(hello())));
    ASSERT_TRUE(rawsock::readFrame(probe.get(), 60000));
    // The one connection is the probe itself.
    EXPECT_EQ(late.accepted(), 1);
    EXPECT_FALSE(result.value()->link->isClosed());
    EXPECT_EQ(live.ended(), 0);
    result.value()->link->cancel();
    EXPECT_TRUE(waitFor([&] { return live.ended() == 1; }));
}

TEST(Dialer, AllCandidatesFailingGivesNoneOnlyWhenTheLastReports)
{
    ManualClock clock;
    Launched result(
        Dialer::race({ { "127.0.0.1", deadPort(), 2 }, { "::1", deadPort(), 2 } }, makeCrypto(), hello(), true));
    EXPECT_TRUE(result.staysPending()); // the first failed at once; the second has not started
    // Starts the second candidate, whose refusal is the last report the race waits for.
    platform::Clock::advance(0.16);
    ASSERT_TRUE(result.finishes());
    EXPECT_FALSE(result.value());
}

TEST(Dialer, WithoutWaitingForAReplyAConnectionIsEnough)
{
    ManualClock clock;
    const WireCrypto crypto = makeCrypto();
    quint16 port = 0;
    Fd listener = rawsock::listenOn("127.0.0.1", port);
    // The false means that no reply is waited for, so the attempt may succeed before anyone
    // accepts the connection.
    Launched result(Dialer::attempt("127.0.0.1", port, crypto, hello(), false, 5));
    ASSERT_TRUE(result.finishes()); // the kernel completed the handshake; nobody has answered
    ASSERT_TRUE(result.value());

    Fd peer = rawsock::acceptOne(listener.get());
    const auto first = rawsock::readFrame(peer.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(crypto.open(*first), hello());
    ASSERT_TRUE(rawsock::sendAll(peer.get(), crypto.seal(manifest())));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the reply waits in the link
    MessagesOf seen;
    // Not waiting for the reply must not lose it: it came before the handlers were set and is
    // still delivered.
    seen.takeOver(*result.value());
    ASSERT_TRUE(waitFor([&] { return seen.get().size() == 1; }));
    EXPECT_EQ(seen.get(), std::vector<WireMessage> { manifest() });
    result.value()->cancel();
}

TEST(Dialer, SilentPeerFailsSixSecondsAfterTheTimeoutAndItsLinkIsCancelled)
{
    ManualClock clock;
    const WireCrypto crypto = makeCrypto();
    PeerServer peer("127.0.0.1", crypto, PeerServer::Mode::silent);
    Launched result(Dialer::attempt("127.0.0.1", peer.port(), crypto, hello(), true, 2));
    // The clock must not move before the connection is up, or the check at 2 s could fail the
    // attempt for the wrong reason.
    ASSERT_TRUE(waitFor([&] { return peer.greeted() == 1; }));
    platform::Clock::advance(2); // connected in time: the first check passes
    EXPECT_TRUE(result.staysPending());
    // 2 + 5.9 makes 7.9 s, just short of the limit at 2 + 6 = 8 s. The next step goes to 8.1 s.
    platform::Clock::advance(5.9);
    EXPECT_TRUE(result.staysPending());
    platform::Clock::advance(0.2);
    ASSERT_TRUE(result.finishes());
    EXPECT_FALSE(result.value());
    EXPECT_TRUE(waitFor([&] { return peer.ended() == 1; }));
}

TEST(Dialer, ConnectionNotUpAtTheTimeoutFailsThen)
{
    ManualClock clock;
    BlackHole hole;
    // No reply is asked for, so only the 2 s limit on connecting can end this attempt. The clock
    // stops at 1.9 s, where it must still be pending, and then at 2.1 s.
    Launched result(Dialer::attempt("127.0.0.1", hole.port, makeCrypto(), hello(), false, 2));
    EXPECT_TRUE(result.staysPending());
    platform::Clock::advance(1.9);
    EXPECT_TRUE(result.staysPending());
    platform::Clock::advance(0.2);
    ASSERT_TRUE(result.finishes());
    EXPECT_FALSE(result.value());
}

TEST(Dialer, AnExtraLinkIsDialledFromTheEventLoopToTheAddressTheOwnerHoldsThen)
{
    ManualClock clock;
    const WireCrypto crypto = makeCrypto();
    quint16 before = 0;
    Fd old = rawsock::listenOn("127.0.0.1", before);
    quint16 now = 0;
    Fd current = rawsock::listenOn("127.0.0.1", now);
    QObject owner;
    // The callback below reads this by reference when it runs, so a change made after the call
    // still counts.
    quint16 port = before;
    std::vector<std::string> events;
    std::shared_ptr<PeerLink> kept;
    Dialer::extra(
        &owner,
        [&] {
            events.push_back("where");
            return Dialer::Candidate { "127.0.0.1", port, 5 };
        },
        crypto, hello(),
        [&](const std::shared_ptr<PeerLink>& link) {
            events.push_back("take");
            kept = link;
            return true;
        },
        [&] { events.push_back("ended"); });
    // The caller carries on first, and may move the peer meanwhile.
    EXPECT_TRUE(events.empty());
    port = now;
    ASSERT_TRUE(waitFor([&] { return events.size() == 3; }));
    // The owner hears that the dialling has ended before it is handed the link, so whatever it
    // tracks about the attempt is settled by then.
    EXPECT_EQ(events, (std::vector<std::string> { "where", "ended", "take" }));
    ASSERT_TRUE(kept);
    // The connection arrives at the second listener, which shows that the address was asked for
    // late and not when the dial was requested.
    Fd peer = rawsock::acceptOne(current.get());
    ASSERT_TRUE(peer);
    const auto first = rawsock::readFrame(peer.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(crypto.open(*first), hello());
    EXPECT_FALSE(kept->isClosed());
    kept->cancel();
    EXPECT_TRUE(rawsock::closedByPeer(peer.get()));
}

TEST(Dialer, AnExtraLinkTheOwnerDoesNotKeepOrOutlivesIsCancelled)
{
    // When the owner is destroyed: not at all, before the event loop gets to the dial, or inside
    // the callback that asks for the address.
    enum class Gone { never, beforeTheTurn, whileDialling };
    struct Case {
        const char* name;
        Gone gone;
        // What the take callback returns. It has no effect where the owner is gone, as that
        // callback is then not called.
        bool keep;
        bool deadAddress;
        std::vector<std::string> events;
        bool linkEnds; // an accepted connection that is closed again
    };
    const Case cases[] = {
        { "turned down", Gone::never, false, false, { "where", "ended", "take" }, true },
        { "owner gone while dialling", Gone::whileDialling, true, false, { "where", "ended" }, true },
        { "owner gone before its turn", Gone::beforeTheTurn, true, false, {}, false },
        { "attempt failed", Gone::never, true, true, { "where", "ended", "take none" }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        const WireCrypto crypto = makeCrypto();
        quint16 port = 0;
        Fd listener = rawsock::listenOn("127.0.0.1", port);
        if (c.deadAddress)
            port = deadPort();
        auto owner = std::make_unique<QObject>();
        std::vector<std::string> events;
        Dialer::extra(
            owner.get(),
            [&] {
                events.push_back("where");
                // The owner goes in the middle of its own callback, but the address is still
                // returned and dialled. The end is reported all the same; only the link is not
                // handed over, and it must be cancelled.
                if (c.gone == Gone::whileDialling)
                    owner.reset();
                return Dialer::Candidate { "127.0.0.1", port, 5 };
            },
            crypto, hello(),
            [&](const std::shared_ptr<PeerLink>& link) {
                events.push_back(link ? "take" : "take none");
                return c.keep;
            },
            [&] { events.push_back("ended"); });
        // The dial was requested but has not had its turn, so none of the callbacks may run.
        if (c.gone == Gone::beforeTheTurn)
            owner.reset();
        // Waits on the task count because the events cannot tell when all is over: in one case
        // there are none.
        ASSERT_TRUE(waitFor([] { return Dialer::pendingTasks() == 0; }));
        EXPECT_EQ(events, c.events);
        if (!c.linkEnds)
            continue;
        // The kernel completed this connection and queued it, so it can be accepted even though
        // the link was cancelled already. The first message is still there to read, followed by
        // the close.
        Fd peer = rawsock::acceptOne(listener.get());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(rawsock::readFrame(peer.get()));
        EXPECT_TRUE(rawsock::closedByPeer(peer.get()));
    }
}
