/*
 * Drives PeerLink over real loopback sockets, with the test playing the other end through rawsock
 * calls. An AcceptedPair wraps an incoming connection, whose key the link finds through keyLookup
 * when the first frame arrives; a DialledPair connects out with the key it was given. The link
 * works on its own thread, so a Recorder gathers its reports under a lock and the tests wait on
 * that record. Handlers are installed before start(), or later through setHandlers() where a test
 * is about late adoption. The last tests measure how much a link buffers and when it stops
 * reading.
 */
#include "net/peer_link.h"
#include "net/raw_socket.h"
#include "net/wire_crypto.h"
#include "platform/clock.h"
#include "support/wait_for.h"

#include <QtEndian>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <numeric>
#include <thread>

using rawsock::Fd;
using testsupport::waitFor;
using State = PeerLink::State;

namespace {

// Each call makes a new transfer id, so two results differ even when the secret is the same. A
// test whose two ends must understand each other shares one object between them.
WireCrypto makeCrypto(const char* secret = "0123456789abcdef")
{
    return WireCrypto(QUuid::createUuid(), WireCrypto::key(QByteArray(secret)));
}

// The number goes into the header as JSON, {"n":7} for 7, so that messages of one kind can be told
// apart and their order checked.
WireMessage control(WireKind kind, int n)
{
    return WireMessage(kind, QByteArray("{\"n\":") + QByteArray::number(n) + "}", {});
}

WireMessage piece(int n, qsizetype size)
{
    // The payload repeats one letter chosen by the number, 'a' for 0 and 'd' for 3. The backlog
    // test gets the number back from the first payload byte.
    return WireMessage(
        WireKind::piece, QByteArray("{\"n\":") + QByteArray::number(n) + "}", QByteArray(size, char('a' + n)));
}

// What a link reported, gathered from its queue for the test thread. The
// handlers share the record, so a link that outlives the test's scope for a
// moment never writes into freed memory.
class Recorder {
public:
    void install(PeerLink& link)
    {
        // These members are set directly, which the tests do before start(). A link that is
        // already running gets its handlers through setHandlers() instead.
        link.onMessage = messageHandler();
        link.onState = stateHandler();
        link.onEarly = [d = d_] {
            std::lock_guard guard(d->lock);
            ++d->early;
        };
    }
    PeerLink::MessageHandler messageHandler()
    {
        return [d = d_](WireMessage m) {
            std::lock_guard guard(d->lock);
            d->messages.push_back(std::move(m));
        };
    }
    PeerLink::StateHandler stateHandler()
    {
        return [d = d_](const State& s) {
            std::lock_guard guard(d->lock);
            d->states.push_back(s);
        };
    }
    size_t messageCount() { return messagesSeen().size(); }
    std::vector<WireMessage> messagesSeen()
    {
        // The list is copied under the lock, so the caller can look through it while the link's
        // thread goes on adding to the original.
        std::lock_guard guard(d_->lock);
        return d_->messages;
    }
    std::vector<State> statesSeen()
    {
        std::lock_guard guard(d_->lock);
        return d_->states;
    }
    int earlyCount()
    {
        std::lock_guard guard(d_->lock);
        return d_->early;
    }
    bool closed()
    {
        // Looks at the last state alone, so a ready before it does not matter. The result is false
        // if no close is reported within the time waitFor() allows.
        return waitFor([&] {
            std::lock_guard guard(d_->lock);
            return !d_->states.empty() && d_->states.back().isClosed();
        });
    }
    // An absent reason stands for an ordinary end, through cancel() or because the peer left. The
    // failures tested below each give a text.
    bool closedWith(const std::optional<QString>& reason)
    {
        return waitFor([&] {
            std::lock_guard guard(d_->lock);
            return !d_->states.empty() && d_->states.back() == State::closed(reason);
        });
    }

private:
    struct Data {
        std::mutex lock;
        std::vector<WireMessage> messages;
        std::vector<State> states;
        int early = 0;
    };
    std::shared_ptr<Data> d_ = std::make_shared<Data>();
};

// A link on an accepted socket, with the raw client that plays the peer.
struct AcceptedPair {
    Fd client;
    std::shared_ptr<PeerLink> link;

    explicit AcceptedPair(const std::string& host = "127.0.0.1")
    {
        // Port 0 lets the system choose a free port, and listenOn() writes the chosen number back
        // for the connect that follows. Connecting before accepting works on one thread because
        // the system completes the connection in the listener's queue.
        quint16 port = 0;
        Fd listener = rawsock::listenOn(host, port);
        client = rawsock::connectTo(host, port);
        Fd accepted = rawsock::acceptOne(listener.get());
        EXPECT_TRUE(client && accepted);
        // The link takes over the bare descriptor, so the Fd has to let go of it; otherwise both
        // would close the same number. The link is not started here, which leaves the test time to
        // set keyLookup and handlers.
        link = std::make_shared<PeerLink>(accepted.release(), QString::fromStdString(host));
    }
};

// A dialled link that is up, with the raw socket that plays the peer.
struct DialledPair {
    WireCrypto crypto = makeCrypto();
    std::shared_ptr<PeerLink> link;
    Recorder seen;
    Fd peer;

    DialledPair()
    {
        // The listener closes when the constructor ends, while the accepted connection lives on in
        // peer. Waiting until the link is ready means that a test can rely on an open connection
        // from its first line.
        quint16 port = 0;
        Fd listener = rawsock::listenOn("127.0.0.1", port);
        link = std::make_shared<PeerLink>("127.0.0.1", port, crypto);
        seen.install(*link);
        link->start();
        peer = rawsock::acceptOne(listener.get());
        EXPECT_TRUE(peer);
        EXPECT_TRUE(waitFor([&] { return link->didBecomeReady(); }));
    }
};

std::vector<WireMessage> readMessages(int fd, const WireCrypto& crypto, int count)
{
    std::vector<WireMessage> out;
    for (int i = 0; i < count; ++i) {
        // A connection that ends early gives a shorter list instead of a failure here, so callers
        // compare the whole list or its size.
        const auto body = rawsock::readFrame(fd);
        if (!body)
            break;
        out.push_back(crypto.open(*body));
    }
    return out;
}

} // namespace

TEST(PeerLink, DialledLinkWritesWhatWasSentBeforeStartFirstAndReadsReplies)
{
    for (const std::string host : { "127.0.0.1", "::1" }) {
        SCOPED_TRACE(host);
        quint16 port = 0;
        Fd listener = rawsock::listenOn(host, port);
        ASSERT_TRUE(listener);
        const WireCrypto crypto = makeCrypto();
        auto link = std::make_shared<PeerLink>(QString::fromStdString(host), port, crypto);
        Recorder seen;
        seen.install(*link);
        // Sent before start(), this message has no connection yet and waits in the link's queue.
        // It must still reach the peer ahead of the ping that is sent after start().
        link->send(control(WireKind::hello, 1));
        link->start();
        link->send(control(WireKind::ping, 2));

        Fd peer = rawsock::acceptOne(listener.get());
        ASSERT_TRUE(peer);
        const auto got = readMessages(peer.get(), crypto, 2);
        EXPECT_EQ(got, (std::vector<WireMessage> { control(WireKind::hello, 1), control(WireKind::ping, 2) }));
        ASSERT_TRUE(waitFor([&] { return !seen.statesSeen().empty(); }));
        EXPECT_EQ(seen.statesSeen().front(), State::ready());
        EXPECT_TRUE(link->didBecomeReady());
        EXPECT_EQ(link->remoteHost(), QString::fromStdString(host));
        EXPECT_TRUE(link->queueLabel().startsWith("kestrove.link."));
        // The prefix is 14 characters long, so 8 more follow it.
        EXPECT_EQ(link->queueLabel().size(), 22);

        const QByteArray reply = crypto.seal(piece(3, 100'000));
        ASSERT_TRUE(rawsock::sendAll(peer.get(), reply));
        ASSERT_TRUE(waitFor([&] { return seen.messageCount() == 1; }));
        EXPECT_EQ(seen.messagesSeen(), (std::vector<WireMessage> { piece(3, 100'000) }));
        // The count covers the whole frame as it travelled, with its length and sealing, and is
        // therefore larger than the payload of 100,000 bytes.
        EXPECT_EQ(link->bytesIn(), reply.size());
        EXPECT_EQ(seen.earlyCount(), 0);
        link->cancel();
        EXPECT_TRUE(seen.closedWith(std::nullopt));
    }
}

TEST(PeerLink, ControlMessagesGoAheadOfPiecesNotYetBegun)
{
    // Queued before the connection exists, so no frame has begun yet.
    quint16 port = 0;
    Fd listener = rawsock::listenOn("127.0.0.1", port);
    const WireCrypto crypto = makeCrypto();
    auto link = std::make_shared<PeerLink>("127.0.0.1", port, crypto);
    Recorder seen;
    seen.install(*link);
    link->send(piece(0, 10));
    link->send(piece(1, 10));
    // A syncPiece carries a payload but ranks with the control messages: it passes the two pieces
    // queued before it and keeps its place ahead of the later progress message.
    link->send(WireMessage(WireKind::syncPiece, "{}", QByteArray(10, 's')));
    link->send(control(WireKind::progress, 2));
    link->start();
    Fd peer = rawsock::acceptOne(listener.get());
    const auto got = readMessages(peer.get(), crypto, 4);
    EXPECT_EQ(got,
        (std::vector<WireMessage> { WireMessage(WireKind::syncPiece, "{}", QByteArray(10, 's')),
            control(WireKind::progress, 2), piece(0, 10), piece(1, 10) }));
    link->cancel();
    EXPECT_TRUE(seen.closedWith(std::nullopt));
}

TEST(PeerLink, FramesFilledBeforeSealingTravelLikeMessages)
{
    quint16 port = 0;
    Fd listener = rawsock::listenOn("127.0.0.1", port);
    const WireCrypto crypto = makeCrypto();
    auto link = std::make_shared<PeerLink>("127.0.0.1", port, crypto);
    Recorder seen;
    seen.install(*link);
    // Builds a frame whose payload is written straight into its final place, leaving the sealing
    // to the link. unsealed() is told the payload's size beforehand, so the copy fits exactly.
    const auto filled = [](const WireMessage& m) {
        WireCrypto::Unsealed frame = WireCrypto::unsealed(m.kind, m.header, m.payload.size());
        std::copy(m.payload.begin(), m.payload.end(), frame.payload());
        return frame;
    };
    // A filled piece still waits behind control messages, a filled control
    // message does not.
    link->send(filled(piece(0, 300'000)));
    link->send(piece(1, 10));
    link->send(filled(control(WireKind::queued, 2)));
    link->start();
    Fd peer = rawsock::acceptOne(listener.get());
    EXPECT_EQ(readMessages(peer.get(), crypto, 3),
        (std::vector<WireMessage> { control(WireKind::queued, 2), piece(0, 300'000), piece(1, 10) }));

    // Once closed, filled frames are dropped like messages.
    link->cancel();
    EXPECT_TRUE(seen.closed());
    link->send(filled(piece(2, 10)));
    EXPECT_TRUE(rawsock::closedByPeer(peer.get()));
}

TEST(PeerLink, AFrameSentWithANoticeIsReportedOnceWhenItLeaves)
{
    const auto filled = [](int n, qsizetype size) {
        const WireMessage m = piece(n, size);
        WireCrypto::Unsealed frame = WireCrypto::unsealed(m.kind, m.header, m.payload.size());
        std::copy(m.payload.begin(), m.payload.end(), frame.payload());
        return frame;
    };
    // Twelve pieces of 4 MiB make 48 MiB, which is meant to exceed what the socket buffers take
    // while nobody reads.
    constexpr int pieces = 12;
    constexpr qsizetype pieceSize = 4 << 20;
    // A frame can leave the queue in three ways: written to the peer, dropped by cancel(), or
    // dropped with the link itself. Each way has to give one notice for each frame, so that a
    // sender that counts its outstanding frames gets back to zero.
    enum class End { peerReads, cancelled, released };
    for (const End end : { End::peerReads, End::cancelled, End::released }) {
        SCOPED_TRACE(int(end));
        DialledPair pair;
        // The names refer to the pair's own members, so link.reset() further down gives up the
        // pair's reference and not that of a copy.
        auto& [crypto, link, seen, peer] = pair;

        // The counter is shared with the notices, which may still run on the link's thread after
        // this round is over.
        auto left = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < pieces; ++i)
            link->send(filled(i, pieceSize), [left] { ++*left; });
        // While the peer reads nothing, the frames beyond what the socket
        // buffers hold cannot have left.
        EXPECT_LT(left->load(), pieces);

        switch (end) {
        case End::peerReads:
            EXPECT_EQ(readMessages(peer.get(), crypto, pieces).size(), size_t(pieces));
            EXPECT_TRUE(waitFor([&] { return *left == pieces; }));
            link->cancel();
            break;
        case End::cancelled:
            link->cancel();
            EXPECT_TRUE(waitFor([&] { return *left == pieces; }));
            break;
        case End::released:
            link.reset();
            EXPECT_TRUE(waitFor([&] { return *left == pieces; }));
            break;
        }
        // On a closed link the notice comes at once.
        if (link) {
            EXPECT_TRUE(seen.closed());
            link->send(filled(0, 10), [left] { ++*left; });
            EXPECT_TRUE(waitFor([&] { return *left == pieces + 1; }));
        }
        // Counting again at the end catches a notice given twice: 12 pieces give exactly 12, or 13
        // with the frame sent after the close.
        EXPECT_EQ(left->load(), link ? pieces + 1 : pieces);
    }
}

TEST(PeerLink, ControlMessageOvertakesABacklogOfPiecesWithoutSplittingAFrame)
{
    DialledPair pair;
    auto& [crypto, link, seen, peer] = pair;

    // The peer reads nothing yet, so most pieces wait in the link's queue.
    constexpr int pieces = 10;
    constexpr qsizetype pieceSize = 4 << 20;
    for (int i = 0; i < pieces; ++i)
        link->send(piece(i, pieceSize));
    link->send(control(WireKind::stopped, 99));
    // Everything is sealed and queued before the peer starts to read; a
    // peer that drains the socket while the link still seals would see the
    // pieces leave in the order they were given.
    std::atomic<bool> queued { false };
    // The function runs once the link has dealt with everything asked of it before, so a set flag
    // means that all eleven messages are in the queue.
    link->afterQueued([&] { queued = true; });
    ASSERT_TRUE(waitFor([&] { return queued.load(); }));

    const auto got = readMessages(peer.get(), crypto, pieces + 1);
    ASSERT_EQ(got.size(), size_t(pieces + 1));
    std::vector<int> order;
    // The pieces are listed by number and the control message as 99, which no piece uses, so its
    // position can be looked up.
    for (const auto& m : got)
        order.push_back(m.kind == WireKind::piece ? int(m.payload.front() - 'a') : 99);
    const auto at = std::find(order.begin(), order.end(), 99) - order.begin();
    SCOPED_TRACE(::testing::PrintToString(order));
    // The exact place is not fixed, because frames already begun or handed to the socket go first.
    // With ten pieces the position must be 7 or less, so at least three pieces are overtaken.
    EXPECT_LT(at, pieces - 2); // well ahead of the backlog
    // With the control message taken out, the pieces must read 0 to 9: overtaking may not disturb
    // their order among themselves.
    order.erase(order.begin() + at);
    for (int i = 0; i < pieces; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    for (const auto& m : got) {
        if (m.kind == WireKind::piece) {
            // A payload made of one repeated letter shows any foreign bytes that were written into
            // the middle of a frame.
            EXPECT_EQ(m.payload, QByteArray(pieceSize, m.payload.front()));
        }
    }
    link->cancel();
    EXPECT_TRUE(seen.closed());
}

TEST(PeerLink, ReadsFramesDribbledByteByByteAndPackedTogether)
{
    AcceptedPair pair;
    const WireCrypto crypto = makeCrypto();
    // Counts how often the link asks for a key. Six frames must cost a single lookup, since the
    // key found for the first one serves the rest of the connection.
    std::atomic<int> lookups { 0 };
    pair.link->keyLookup = [&](const QUuid& id) -> std::optional<WireCrypto> {
        ++lookups;
        return id == crypto.transferID() ? std::optional(crypto) : std::nullopt;
    };
    Recorder seen;
    seen.install(*pair.link);
    pair.link->start();

    const std::vector<WireMessage> sent { control(WireKind::hello, 0), control(WireKind::ping, 1), piece(2, 3 << 20),
        control(WireKind::ping, 3), piece(4, 70'000), control(WireKind::done, 5) };
    QByteArray total;
    // One byte at a time, each its own segment.
    const QByteArray first = crypto.seal(sent[0]);
    for (char byte : first) {
        ASSERT_TRUE(rawsock::sendAll(pair.client.get(), QByteArrayView(&byte, 1)));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    total += first;
    ASSERT_TRUE(waitFor([&] { return seen.messageCount() == 1; }));
    // Everything else in one write: small frames packed together, a large
    // one read into its own buffer, the next small one right behind it.
    QByteArray packed;
    for (size_t i = 1; i < sent.size(); ++i)
        packed += crypto.seal(sent[i]);
    total += packed;
    ASSERT_TRUE(rawsock::sendAll(pair.client.get(), packed));
    ASSERT_TRUE(waitFor([&] { return seen.messageCount() == sent.size(); }));
    EXPECT_EQ(seen.messagesSeen(), sent);
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_EQ(pair.link->crypto(), crypto);
    EXPECT_EQ(pair.link->bytesIn(), total.size());

    // The peer leaves right after its last frame: the frame is handled first.
    ASSERT_TRUE(rawsock::sendAll(pair.client.get(), crypto.seal(control(WireKind::stopped, 6))));
    pair.client.reset();
    EXPECT_TRUE(seen.closedWith(std::nullopt));
    EXPECT_EQ(seen.messagesSeen().back(), control(WireKind::stopped, 6));
    EXPECT_EQ(seen.statesSeen().size(), 2u); // ready, then closed once
}

TEST(PeerLink, FrameLengthOutOfBoundsClosesAsSoonAsTheLengthArrives)
{
    struct Case {
        quint32 length;
        bool accepted;
    };
    // The cases sit on both edges: 44 is one too few and 45 the least allowed, while 33,554,432 is
    // 32 MiB and already one too many. The all-ones length must be refused as well, and not be
    // taken for a negative number.
    const Case cases[] = { { 44, false }, { 45, true }, { 33'554'431, true }, { 33'554'432, false }, { 0, false },
        { 0xFFFFFFFFu, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        AcceptedPair pair;
        const WireCrypto crypto = makeCrypto();
        pair.link->keyLookup = [&](const QUuid&) { return std::optional(crypto); };
        Recorder seen;
        seen.install(*pair.link);
        pair.link->start();
        char bytes[4];
        qToBigEndian(c.length, bytes);
        // Only the length: no body follows.
        ASSERT_TRUE(rawsock::sendAll(pair.client.get(), QByteArrayView(bytes, 4)));
        if (c.accepted) {
            // The link waits for the announced body.
            EXPECT_FALSE(rawsock::closedByPeer(pair.client.get(), 100));
            // At most the ready state may have been reported by now; a second state would have to
            // be a close.
            EXPECT_TRUE(seen.statesSeen().size() <= 1);
            EXPECT_FALSE(pair.link->isClosed());
        } else {
            EXPECT_TRUE(seen.closedWith(QString("Bad frame")));
            EXPECT_TRUE(rawsock::closedByPeer(pair.client.get()));
        }
        pair.link->cancel();
        EXPECT_TRUE(seen.closed());
    }
}

TEST(PeerLink, FramesWithTheWrongKeyOrIdCloseWithTheirReasons)
{
    const WireCrypto a = makeCrypto("aaaaaaaaaaaaaaaa");
    const WireCrypto b = makeCrypto("bbbbbbbbbbbbbbbb");
    QByteArray tampered = a.seal(control(WireKind::ping, 1));
    // A single flipped bit in the last byte must be enough to have the frame refused.
    tampered[tampered.size() - 1] = char(tampered[tampered.size() - 1] ^ 1);

    struct Case {
        const char* name;
        std::optional<WireCrypto> lookupGives;
        std::vector<QByteArray> frames;
        int messagesBeforeClose;
        QString reason;
    };
    // In the second case both frames are sealed correctly, but the first one ties the link to its
    // transfer, so a frame of another transfer no longer opens. In the last case the lookup
    // answers with a key whose id differs from the one in the frame.
    const Case cases[] = {
        { "unknown id", std::nullopt, { a.seal(control(WireKind::hello, 1)) }, 0, "Unknown or cancelled transfer" },
        { "second transfer on the link", a, { a.seal(control(WireKind::hello, 1)), b.seal(control(WireKind::ping, 2)) },
            1, "Could not decrypt: the link may have been cancelled" },
        { "altered tag", a, { a.seal(control(WireKind::hello, 1)), tampered }, 1,
            "Could not decrypt: the link may have been cancelled" },
        { "lookup gives another transfer's key", b, { a.seal(control(WireKind::hello, 1)) }, 0,
            "Could not decrypt: the link may have been cancelled" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcceptedPair pair;
        pair.link->keyLookup = [&](const QUuid&) { return c.lookupGives; };
        Recorder seen;
        seen.install(*pair.link);
        pair.link->start();
        for (const auto& frame : c.frames)
            ASSERT_TRUE(rawsock::sendAll(pair.client.get(), frame));
        EXPECT_TRUE(seen.closedWith(c.reason));
        // A good frame ahead of the bad one still reaches the handler, so the count is 1 in the
        // cases that begin with a valid hello and 0 where the first frame already fails.
        EXPECT_EQ(int(seen.messageCount()), c.messagesBeforeClose);
        EXPECT_TRUE(rawsock::closedByPeer(pair.client.get()));
    }
}

TEST(PeerLink, AcceptedLinkKeepsEarlyMessagesUntilItsOwnerInstallsHandlers)
{
    AcceptedPair pair;
    const WireCrypto crypto = makeCrypto();
    pair.link->keyLookup = [&](const QUuid&) { return std::optional(crypto); };
    std::atomic<int> early { 0 };
    // With no message handler installed the link keeps what arrives and calls onEarly once for
    // each message. The owner can use that as the signal to adopt the link.
    pair.link->onEarly = [&] { ++early; };
    pair.link->start();

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(rawsock::sendAll(pair.client.get(), crypto.seal(control(WireKind::ping, i))));
    ASSERT_TRUE(waitFor([&] { return early.load() == 3; }));
    ASSERT_EQ(pair.link->crypto(), crypto);

    Recorder seen;
    // The kept messages go to the new handler first, in the order they came. Ping 3 is sent after
    // these three have been delivered, so it takes the direct way.
    pair.link->setHandlers(seen.messageHandler(), seen.stateHandler());
    ASSERT_TRUE(waitFor([&] { return seen.messageCount() == 3; }));
    ASSERT_TRUE(rawsock::sendAll(pair.client.get(), crypto.seal(control(WireKind::ping, 3))));
    ASSERT_TRUE(waitFor([&] { return seen.messageCount() == 4; }));
    EXPECT_EQ(seen.messagesSeen(),
        (std::vector<WireMessage> { control(WireKind::ping, 0), control(WireKind::ping, 1), control(WireKind::ping, 2),
            control(WireKind::ping, 3) }));
    // Still three: once handlers are in place a new message no longer counts as early.
    EXPECT_EQ(early.load(), 3);
    EXPECT_TRUE(seen.statesSeen().empty()); // its ready went to nobody

    // The link answers with the learned key.
    pair.link->send(control(WireKind::manifest, 7));
    EXPECT_EQ(
        readMessages(pair.client.get(), crypto, 1), (std::vector<WireMessage> { control(WireKind::manifest, 7) }));
    pair.link->cancel();
    EXPECT_TRUE(seen.closedWith(std::nullopt));
}

TEST(PeerLink, HandlersInstalledAfterCloseGetOneClosedAndNoMessages)
{
    AcceptedPair pair;
    const WireCrypto crypto = makeCrypto();
    pair.link->keyLookup = [&](const QUuid&) { return std::optional(crypto); };
    std::atomic<int> early { 0 };
    pair.link->onEarly = [&] { ++early; };
    pair.link->start();
    ASSERT_TRUE(rawsock::sendAll(pair.client.get(), crypto.seal(control(WireKind::ping, 0))));
    ASSERT_TRUE(waitFor([&] { return early.load() == 1; }));
    // The peer leaves while its ping is still kept for an owner. The close discards that message,
    // which is why no message is expected below.
    pair.client.reset();
    ASSERT_TRUE(waitFor([&] { return pair.link->isClosed(); }));

    Recorder seen;
    pair.link->setHandlers(seen.messageHandler(), seen.stateHandler());
    EXPECT_TRUE(seen.closedWith(std::nullopt));
    pair.link->cancel();
    // Each setHandlers() on a closed link reports closed to the handlers it installs. The same
    // recorder is installed twice and so ends up with two reports, while cancel() on the closed
    // link adds none.
    pair.link->setHandlers(seen.messageHandler(), seen.stateHandler());
    ASSERT_TRUE(waitFor([&] { return seen.statesSeen().size() == 2; }));
    EXPECT_EQ(seen.messageCount(), 0u);
    EXPECT_EQ(seen.statesSeen(), (std::vector<State> { State::closed(), State::closed() }));
}

TEST(PeerLink, CancelTwiceReportsOnceAndLaterSendsWriteNothing)
{
    DialledPair pair;
    auto& [crypto, link, seen, peer] = pair;
    link->cancel();
    link->cancel();
    link->send(control(WireKind::ping, 1));
    EXPECT_TRUE(rawsock::closedByPeer(peer.get())); // no bytes came before the end
    ASSERT_TRUE(seen.closedWith(std::nullopt));
    // Everything asked of the link has been done: no report can follow.
    std::atomic<bool> done { false };
    link->afterQueued([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    // The ready state comes from the connection that DialledPair waited for, and two cancels add
    // one close between them.
    EXPECT_EQ(seen.statesSeen(), (std::vector<State> { State::ready(), State::closed() }));
}

TEST(PeerLink, DialFailuresCloseWithTheirReasons)
{
    // A port that was free a moment ago: nothing listens there.
    quint16 deadPort = 0;
    {
        // The probe is closed at the end of this block, which frees the port whose number stays in
        // deadPort.
        Fd probe = rawsock::listenOn("127.0.0.1", deadPort);
    }
    struct Case {
        QString host;
        quint16 port;
        QString reason;
    };
    // Names under .invalid are reserved and do not resolve, so the first case fails at the lookup,
    // before any connection is tried.
    const Case cases[] = {
        { "no-such-host.invalid", 8460, QString::fromUtf8("Couldn’t find no-such-host.invalid") },
        { "127.0.0.1", deadPort, "Connection refused" },
        { "::1", deadPort, "Connection refused" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        auto link = std::make_shared<PeerLink>(c.host, c.port, makeCrypto());
        Recorder seen;
        seen.install(*link);
        link->start();
        EXPECT_TRUE(seen.closedWith(c.reason));
        EXPECT_FALSE(link->didBecomeReady());
    }
}

TEST(PeerLink, DialledLinkWithoutKeyDropsSendsAndRefusesFrames)
{
    quint16 port = 0;
    Fd listener = rawsock::listenOn("127.0.0.1", port);
    auto link = std::make_shared<PeerLink>("127.0.0.1", port, std::nullopt);
    Recorder seen;
    seen.install(*link);
    // Without a key nothing can be sealed, so this message is dropped and does not wait for a key.
    // The peer must therefore see no bytes even after the connection is up.
    link->send(control(WireKind::hello, 1));
    link->start();
    Fd peer = rawsock::acceptOne(listener.get());
    ASSERT_TRUE(waitFor([&] { return link->didBecomeReady(); }));
    EXPECT_FALSE(rawsock::readable(peer.get(), 50));
    // No keyLookup is set either, so the link has no way to find a key for this frame and closes
    // as it does for an unknown transfer.
    ASSERT_TRUE(rawsock::sendAll(peer.get(), makeCrypto().seal(control(WireKind::ping, 1))));
    EXPECT_TRUE(seen.closedWith(QString("Unknown or cancelled transfer")));
}

TEST(PeerLink, ReleasedLinkClosesItsSocketAndReportsNothing)
{
    AcceptedPair pair;
    const WireCrypto crypto = makeCrypto();
    pair.link->keyLookup = [&](const QUuid&) { return std::optional(crypto); };
    Recorder seen;
    seen.install(*pair.link);
    pair.link->start();
    ASSERT_TRUE(rawsock::sendAll(pair.client.get(), crypto.seal(control(WireKind::ping, 0))));
    ASSERT_TRUE(waitFor([&] { return seen.messageCount() == 1; }));
    // This was the last reference, as the recorder's handlers hold their own record and not the
    // link. Unlike cancel(), letting go of the link reports no close.
    pair.link.reset();
    EXPECT_TRUE(rawsock::closedByPeer(pair.client.get()));
    // Gives a stray report time to show up before the states are compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.statesSeen(), (std::vector<State> { State::ready() }));
}

TEST(PeerLink, StampsArrivalsOnTheInjectedClock)
{
    // The clock is set before the link is made, so the link's first stamp comes from it too.
    // Manual time stands still between calls, which is why the stamp can be compared exactly with
    // the one read after start().
    platform::Clock::setManual(platform::Date::fromSecondsSince1970(5000));
    AcceptedPair pair;
    const WireCrypto crypto = makeCrypto();
    pair.link->keyLookup = [&](const QUuid&) { return std::optional(crypto); };
    Recorder seen;
    seen.install(*pair.link);
    pair.link->start();
    const platform::Instant start = platform::Clock::monotonic();
    EXPECT_EQ(pair.link->lastReceived(), start);
    platform::Clock::advance(42);
    ASSERT_TRUE(rawsock::sendAll(pair.client.get(), crypto.seal(control(WireKind::ping, 0))));
    ASSERT_TRUE(waitFor([&] { return seen.messageCount() == 1; }));
    EXPECT_EQ(pair.link->lastReceived().since(start), 42);
    // The clock is shared by the whole process, so later tests would run on stopped time without
    // this.
    platform::Clock::useSystem();
    pair.link->cancel();
    EXPECT_TRUE(seen.closed());
}

TEST(PeerLink, ManyLinksClosingAtOnceNeverTouchAnotherLinksSocket)
{
    // Links are opened and torn down on many threads at once while their
    // peers keep talking; a socket closed early would let its number be
    // reused and a stray read or write would corrupt a neighbour's stream.
    const WireCrypto crypto = makeCrypto();
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        // Six links in each of 40 rounds make 240. They share one crypto, so a frame that strayed
        // to a neighbour would open there, and the pair's index in its header would give it away.
        std::vector<AcceptedPair> pairs(6);
        std::vector<std::unique_ptr<Recorder>> seen;
        for (auto& pair : pairs) {
            pair.link->keyLookup = [&](const QUuid&) { return std::optional(crypto); };
            seen.push_back(std::make_unique<Recorder>());
            seen.back()->install(*pair.link);
            pair.link->start();
        }
        for (size_t i = 0; i < pairs.size(); ++i)
            ASSERT_TRUE(rawsock::sendAll(pairs[i].client.get(), crypto.seal(control(WireKind::ping, int(i)))));
        for (size_t i = 0; i < pairs.size(); ++i) {
            // An accepted link knows its key once the first frame is open.
            ASSERT_TRUE(waitFor([&] { return seen[i]->messageCount() == 1; }));
            EXPECT_EQ(seen[i]->messagesSeen().front(), control(WireKind::ping, int(i)));
            pairs[i].link->send(control(WireKind::ping, int(i)));
        }
        // The even links are cancelled while the odd ones still have their answers on the way. The
        // odd ones must deliver those intact and are then closed the other way, by being released.
        for (size_t i = 0; i < pairs.size(); i += 2)
            pairs[i].link->cancel();
        for (size_t i = 0; i < pairs.size(); i += 2)
            EXPECT_TRUE(seen[i]->closed());
        for (size_t i = 1; i < pairs.size(); i += 2) {
            EXPECT_EQ(readMessages(pairs[i].client.get(), crypto, 1),
                (std::vector<WireMessage> { control(WireKind::ping, int(i)) }));
            pairs[i].link.reset();
        }
    }
}

namespace {

// Waits for pred without running the event loop, so work posted to the main
// thread stays unhandled meanwhile.
bool waitHoldingMain(const std::function<bool()>& pred, int timeoutMs = 20000)
{
    // The steady clock is independent of platform::Clock, so the limit holds even while a test has
    // set that one by hand.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        // One last look after the deadline, since the condition may have come true during the
        // final sleep.
        if (std::chrono::steady_clock::now() > until)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

QByteArray lengthAndId(quint32 length, const QUuid& id)
{
    // Makes the first 20 bytes of a frame: the length in four bytes, highest first, and the 16
    // bytes of the id, with which the body begins.
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian(length, out.data());
    return out + id.toRfc4122();
}

} // namespace

TEST(PeerLink, AFramesIdIsJudgedBeforeAnyOfItsBodyIsTaken)
{
    // Only the length (the largest allowed) and the id are sent: the link
    // must decide without waiting for the body.
    const WireCrypto a = makeCrypto("aaaaaaaaaaaaaaaa");
    const WireCrypto b = makeCrypto("bbbbbbbbbbbbbbbb");
    struct Case {
        const char* name;
        std::optional<WireCrypto> lookupGives;
        std::vector<QByteArray> before;
        QUuid announced;
        QString reason;
    };
    const Case cases[] = {
        { "unknown id", std::nullopt, {}, QUuid::createUuid(), "Unknown or cancelled transfer" },
        { "lookup gives another transfer's key", b, {}, a.transferID(),
            "Could not decrypt: the link may have been cancelled" },
        { "another transfer after the first frame", a, { a.seal(control(WireKind::hello, 1)) }, b.transferID(),
            "Could not decrypt: the link may have been cancelled" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcceptedPair pair;
        std::atomic<int> lookups { 0 };
        // The count must stay at one in every case. In the third one the second id is judged
        // against the key already learned, without asking again.
        pair.link->keyLookup = [&](const QUuid&) {
            ++lookups;
            return c.lookupGives;
        };
        Recorder seen;
        seen.install(*pair.link);
        pair.link->start();
        for (const auto& frame : c.before)
            ASSERT_TRUE(rawsock::sendAll(pair.client.get(), frame));
        ASSERT_TRUE(rawsock::sendAll(pair.client.get(), lengthAndId(WireCrypto::maxFrameBody, c.announced)));
        EXPECT_TRUE(seen.closedWith(c.reason));
        // Only the complete frames sent beforehand count as messages; the announced one leaves no
        // trace.
        EXPECT_EQ(seen.messageCount(), c.before.size());
        EXPECT_EQ(lookups.load(), 1);
        EXPECT_TRUE(rawsock::closedByPeer(pair.client.get()));
        EXPECT_EQ(pair.link->readBufferBytes(), 0); // nothing kept once closed
    }
}

TEST(PeerLink, AStrangersFrameBufferGrowsWithWhatArrivesAndAProvenPeersIsTakenWhole)
{
    AcceptedPair pair;
    const WireCrypto crypto = makeCrypto();
    pair.link->keyLookup = [&](const QUuid& id) -> std::optional<WireCrypto> {
        return id == crypto.transferID() ? std::optional(crypto) : std::nullopt;
    };
    Recorder seen;
    seen.install(*pair.link);
    pair.link->start();

    // A first frame announcing 16 MiB, of which 1 MiB has come: its id is
    // known, but nothing has opened under the key yet.
    constexpr qsizetype big = 16 << 20;
    constexpr qsizetype part = 1 << 20;
    const WireMessage first = piece(0, big);
    const QByteArray frame = crypto.seal(first);
    ASSERT_TRUE(rawsock::sendAll(pair.client.get(), frame.first(part)));
    ASSERT_TRUE(waitFor([&] { return pair.link->readBufferBytes() >= part; }));
    // With 1 MiB received the buffer may hold up to 2 MiB plus the scratch space. That leaves room
    // for growth in steps but none for the announced 16 MiB.
    EXPECT_LE(pair.link->readBufferBytes(), 2 * part + PeerLink::readScratchSize);
    EXPECT_FALSE(pair.link->hasOpenedFrame());
    ASSERT_TRUE(rawsock::sendAll(pair.client.get(), frame.sliced(part)));
    ASSERT_TRUE(waitFor([&] { return seen.messageCount() == 1; }));
    EXPECT_TRUE(seen.messagesSeen().front() == first);
    EXPECT_TRUE(pair.link->hasOpenedFrame());
    // The large buffer has to be given back once its frame is delivered, leaving no more than the
    // scratch space.
    EXPECT_LE(pair.link->readBufferBytes(), PeerLink::readScratchSize);

    // Once the peer has shown the key, a large body is taken in one buffer.
    const WireMessage second = piece(1, big);
    const QByteArray next = crypto.seal(second);
    ASSERT_TRUE(rawsock::sendAll(pair.client.get(), next.first(part)));
    // Again just 1 MiB has been sent, yet now the buffer must reach the full 16 MiB, because the
    // first frame opened under the key.
    ASSERT_TRUE(waitFor([&] { return pair.link->readBufferBytes() >= big; }));
    ASSERT_TRUE(rawsock::sendAll(pair.client.get(), next.sliced(part)));
    ASSERT_TRUE(waitFor([&] { return seen.messageCount() == 2; }));
    EXPECT_TRUE(seen.messagesSeen().back() == second);

    pair.link->cancel();
    EXPECT_TRUE(seen.closed());
    EXPECT_EQ(pair.link->readBufferBytes(), 0);
}

TEST(PeerLink, AFloodingPeerWaitsWhileItsMessagesAreUnhandledThenEverythingArrivesInOrder)
{
    // The peer sends far more than the socket buffers hold, while the main
    // thread (this test) handles nothing. The link must stop reading at its
    // bound, in the early list before adoption or on the main thread after.
    constexpr int count = 20'000;
    constexpr qsizetype payload = 1000;
    const WireCrypto crypto = makeCrypto();
    // The 20,000 frames are sealed once and used for both holders. Their payloads alone come to 20
    // MB.
    QByteArray frames;
    for (int i = 0; i < count; ++i)
        frames += crypto.seal(
            WireMessage(WireKind::ping, QByteArray("{\"n\":") + QByteArray::number(i) + "}", QByteArray(payload, 'p')));
    enum class Holder { mainThread, earlyList };
    for (const Holder holder : { Holder::mainThread, Holder::earlyList }) {
        SCOPED_TRACE(holder == Holder::mainThread ? "main thread" : "early list");
        AcceptedPair pair;
        pair.link->keyLookup = [&](const QUuid&) { return std::optional(crypto); };

        struct Seen {
            std::vector<int> order; // main thread only
            int mostWaiting = 0;
            // Written by the message handler and read by the test thread, hence atomic, while the
            // two members above are left to the main thread.
            std::atomic<qsizetype> mostBuffered { 0 };
        };
        auto seen = std::make_shared<Seen>();
        // The link stores the handler, so a shared pointer inside it would make the link keep
        // itself alive. The weak one also lets late work find the link gone.
        std::weak_ptr<PeerLink> weak = pair.link;
        const PeerLink::MessageHandler handler = [seen, weak](WireMessage m) {
            const auto link = weak.lock();
            if (!link)
                return;
            const qsizetype buffered = link->readBufferBytes();
            if (buffered > seen->mostBuffered)
                seen->mostBuffered = buffered;
            // Cuts the number out of the header: for {"n":123}, mid(5) leaves 123} and chopped(1)
            // leaves 123. Work given to toMain() is what waitingOnMain() counts, so each message
            // weighs on the link until the main thread has run this.
            link->toMain([seen, weak, n = m.header.mid(5).chopped(1).toInt()] {
                if (const auto l = weak.lock())
                    seen->mostWaiting = std::max(seen->mostWaiting, l->waitingOnMain());
                seen->order.push_back(n);
            });
        };
        std::atomic<int> early { 0 };
        if (holder == Holder::mainThread)
            pair.link->onMessage = handler;
        else
            pair.link->onEarly = [&] { ++early; };
        pair.link->start();

        std::atomic<bool> sent { false };
        // Sending needs a thread of its own, because it blocks as soon as the socket buffers are
        // full and the link has stopped reading.
        std::thread flood([&] { sent = rawsock::sendAll(pair.client.get(), frames); });
        // Should the test stop early, the sender is cut off and waited for.
        struct Joiner {
            std::thread& thread;
            int fd;
            ~Joiner()
            {
                // After the regular join below there is nothing left to do here. On an early exit
                // the shutdown wakes a blocked send, and the join has to come before the thread
                // object is destroyed, since destroying a running std::thread ends the program.
                if (thread.joinable()) {
                    ::shutdown(fd, SHUT_RDWR);
                    thread.join();
                }
            }
        } joiner { flood, pair.client.get() };

        // waitFor() would run the event loop and work off the messages that are meant to pile up,
        // so this wait has to leave the main thread's work alone.
        ASSERT_TRUE(waitHoldingMain([&] { return pair.link->readingHeldBack(); }, 60000));
        // At most one read held back beside the read buffer.
        const qsizetype readAhead = 2 * PeerLink::readScratchSize + PeerLink::firstBodyStep;
        EXPECT_LE(pair.link->readBufferBytes(), readAhead);
        if (holder == Holder::mainThread) {
            // The count must equal the bound exactly: the link neither stops before it nor lets
            // one more message through.
            EXPECT_EQ(pair.link->waitingOnMain(), PeerLink::maxWaitingMessages);
        } else {
            EXPECT_EQ(early.load(), PeerLink::maxWaitingMessages);
            // Adoption moves the kept messages to the handler, which passes them to the main
            // thread. The same bound then applies there, as mostWaiting checks below.
            pair.link->setHandlers(handler, [](const State&) {});
        }

        // The main thread catches up: the link reads again, as often as it
        // must, until the peer has sent everything.
        ASSERT_TRUE(waitFor([&] { return int(seen->order.size()) == count; }, 60000));
        flood.join();
        EXPECT_TRUE(sent.load());
        // The numbers 0 to 19,999 must arrive without a gap, a repeat or a swap, however often
        // reading was stopped and resumed.
        std::vector<int> expected(count);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_TRUE(seen->order == expected);
        EXPECT_LE(seen->mostWaiting, PeerLink::maxWaitingMessages);
        EXPECT_LE(seen->mostBuffered.load(), readAhead);
        EXPECT_TRUE(waitFor([&] { return pair.link->waitingOnMain() == 0 && !pair.link->readingHeldBack(); }));
        // Early notices end with adoption: the messages kept until then were counted once each,
        // and those read later go straight to the handler.
        EXPECT_EQ(early.load(), holder == Holder::earlyList ? PeerLink::maxWaitingMessages : 0);

        pair.link->cancel();
        ASSERT_TRUE(waitFor([&] { return pair.link->isClosed(); }));
        // The link reads as closed as its close begins; the buffers go a
        // moment later on the link's own thread.
        EXPECT_TRUE(waitFor([&] { return pair.link->readBufferBytes() == 0; }));
    }
}
