#pragma once

#include "net/frame_splitter.h"
#include "net/wire_crypto.h"
#include "net/wire_message.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// One TCP connection to another computer carrying the sealed frames of one
// transfer, sync share or receiving link, in either direction: dialled by
// this computer, or accepted by the listener and handed to the engine that
// owns the transfer. A closed link is never reused; its holder makes a new one.
//
// Always held by std::shared_ptr. Every step (connecting, reading, splitting
// frames, opening them, calling the handlers, sealing and writing) runs on the
// link's own SerialQueue, and so do keyLookup, onMessage, onState and onEarly:
// a holder that changes main-thread state hops there itself. The public
// operations may be called from any thread; each queues its work, so the work
// of successive calls happens in call order. The handler fields are set
// directly only before start(), afterwards through setHandlers() or from
// within a handler. lastReceived(), bytesIn() and crypto() are read from any
// thread under `stamp_`.
//
// The descriptor is touched only on the queue and is closed only in the cancel
// handler of the last source watching it, so no thread can be reading or
// writing through a number the system has already handed out again.
//
// What a peer can make the link hold is bounded. A frame's id is read and
// looked up before any of its body is taken, and until the link has opened a
// frame the body's buffer grows with the bytes that arrive, never with the
// announced length. Messages kept for a holder (the early list, and those a
// handler passed to the main thread through toMain()) are capped: at the cap
// the link stops reading its socket, holding at most one read's bytes, so the
// peer's sends wait in TCP until the holder has caught up.
class PeerLink : public std::enable_shared_from_this<PeerLink> {
public:
    struct State {
        enum class Kind { closed, ready };
        Kind kind = Kind::closed;
        // Why it closed; none for an orderly end (the peer closed, this side cancelled).
        std::optional<QString> reason;

        static State ready() { return State { Kind::ready, std::nullopt }; }
        static State closed(std::optional<QString> reason = std::nullopt) { return State { Kind::closed, reason }; }
        bool isReady() const { return kind == Kind::ready; }
        bool isClosed() const { return kind == Kind::closed; }
        friend bool operator==(const State&, const State&) = default;
    };

    using KeyLookup = std::function<std::optional<WireCrypto>(const QUuid& transferID)>;
    using MessageHandler = std::function<void(WireMessage)>;
    using StateHandler = std::function<void(const State&)>;

    // A link to dial: host is a numeric IPv4 or IPv6 address or a name.
    // Nothing touches the network until start().
    PeerLink(const QString& host, quint16 port, std::optional<WireCrypto> crypto);
    // A socket the listener accepted; the key is learned from the first frame.
    PeerLink(int acceptedSocket, std::optional<QString> remote);
    // A link released without cancel() closes its socket and reports nothing.
    ~PeerLink();

    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // Called once, with the transfer id of the first frame, on the link's
    // queue; returns that transfer's key or none. It must not wait for the
    // main thread.
    KeyLookup keyLookup;
    MessageHandler onMessage;
    StateHandler onState;
    // Called after a message was kept in the early list because no onMessage
    // was installed.
    std::function<void()> onEarly;

    // Connects a dialled link, or starts reading an accepted one. Called once.
    void start();
    // Seals and queues a message; dropped without a report when the link is
    // closed, has no key yet or the message cannot be sealed. Pieces wait
    // behind every other kind.
    void send(WireMessage message);
    // The same for several messages, in order, with one hand-over to the
    // link's thread.
    void send(std::vector<WireMessage> messages);
    // The same for a frame whose payload was written straight into it: it
    // is sealed in place on the link's queue, without another copy.
    void send(WireCrypto::Unsealed frame);
    // The same, and `left` is called once when the frame has left the link:
    // written whole to the socket, or dropped (closed link, no key, sealing
    // failed, link released). It runs on the link's queue or on the thread
    // that lets go of the link, so it must only take short locks.
    void send(WireCrypto::Unsealed frame, std::function<void()> left);
    // Installs the holder's handlers, then hands over the messages that
    // arrived before, in arrival order; on a closed link, reports `closed`
    // (no reason) to the new state handler instead.
    void setHandlers(MessageHandler onMessage, StateHandler onState);
    // The frames this side sends after this call are sealed with `key` (the
    // same transfer id): a holder that has agreed a key of the link's own
    // with the peer moves to it.
    void useSendKey(WireCrypto key);
    // Called on the link's queue, from within onMessage: the frames after
    // the one being handled are opened with `key`, and the old key opens
    // none of them.
    void useReceiveKey(WireCrypto key);
    // Closes the link with no reason.
    void cancel();
    // Runs `call` on the link's queue once everything asked of the link
    // before it (sends, cancels) has been done there.
    void afterQueued(std::function<void()> call);

    // Called from the message handler, on the link's queue: runs f on the
    // main thread, the message being handled counting as waiting there until
    // f has run (or was dropped). While too many of this link's messages
    // wait, the link reads nothing more; it reads again once the main thread
    // has worked them down to half.
    void toMain(std::function<void()> f);

    platform::Instant lastReceived() const;
    qint64 bytesIn() const;
    // Frames over the link's life: queued to go out, written whole to the
    // socket, and handed to the message handler (counted once it returned).
    // Comparing them across the two ends of a connection tells when each has
    // taken in everything the other said.
    qint64 framesQueued() const { return framesQueued_.load(std::memory_order_acquire); }
    qint64 framesWritten() const { return framesWritten_.load(std::memory_order_acquire); }
    qint64 framesHandled() const { return framesHandled_.load(std::memory_order_acquire); }
    // The link's key: given at creation when dialled, learned from the first
    // frame when accepted.
    std::optional<WireCrypto> crypto() const;
    bool didBecomeReady() const { return didBecomeReady_.load(std::memory_order_acquire); }
    bool isClosed() const { return closed_.load(std::memory_order_acquire); }
    // The dialled host, or the numeric address of an accepted peer.
    const std::optional<QString>& remoteHost() const { return remoteHost_; }
    const QString& queueLabel() const { return queue_.label(); }
    // True once a frame has opened under the link's key: the peer has shown
    // that it holds a key this computer knows.
    bool hasOpenedFrame() const { return openedFrame_.load(std::memory_order_acquire); }

    // For tests and diagnostics, from any thread: the bytes the link holds
    // for reading (its read buffer, bytes read but held back, the frame body
    // being filled), its messages waiting on the main thread, and whether it
    // has stopped reading until its holder catches up.
    qsizetype readBufferBytes() const { return readBufferBytes_.load(std::memory_order_relaxed); }
    int waitingOnMain() const { return backlog_->messages.load(std::memory_order_relaxed); }
    bool readingHeldBack() const { return heldBack_.load(std::memory_order_acquire); }

    // Socket options of every link socket: no delay, keep-alive probes after
    // 5 s idle, every 3 s, 3 of them; non-blocking.
    static void configure(int socket);

    // What one read asks for when no frame body is being filled.
    static constexpr qsizetype readScratchSize = 262'144;
    // Messages (and their bytes) that may wait for the holder, in the early
    // list or on the main thread, before the link stops reading.
    static constexpr int maxWaitingMessages = 64;
    static constexpr qint64 maxWaitingBytes = 16 << 20;
    // The first step of a body buffer that grows with what arrives.
    static constexpr qsizetype firstBodyStep = FrameSplitter::firstStep;

private:
    void socketConnect();
    void socketReady();
    void readAvailable();
    qsizetype split(const char* bytes, qsizetype count);
    bool admitFrame(QByteArrayView id);
    bool holdingBack() const;
    bool holdBackReading();
    void resumeReading();
    void noteBuffers();
    void writeAvailable();
    // Writes queued frames until none are left or the socket is full;
    // true when it is full with frames left.
    bool writeQueued();
    void resumeWriting();
    void queueFrame(const WireMessage& message);
    // Calls its function when the last copy goes.
    struct LeftNotice {
        explicit LeftNotice(std::function<void()> f)
            : call(std::move(f))
        {
        }
        LeftNotice(const LeftNotice&) = delete;
        LeftNotice& operator=(const LeftNotice&) = delete;
        std::function<void()> call;
        ~LeftNotice()
        {
            if (call)
                call();
        }
    };
    using Notice = std::shared_ptr<LeftNotice>;
    struct OutFrame {
        QByteArray bytes;
        Notice left;
    };

    // Messages of the link handed to the main thread and not yet handled;
    // shared with the work posted there.
    struct Backlog {
        std::atomic<int> messages { 0 };
        std::atomic<qint64> bytes { 0 };
        // Set by the link while it reads nothing because of this backlog.
        std::atomic<bool> stalled { false };
    };
    struct MainTurn;

    void queueFrame(WireCrypto::Unsealed frame, Notice left);
    void queueSealed(WireKind kind, QByteArray frame, Notice left = {});
    void handleFrame(QByteArrayView body);
    void close(std::optional<QString> reason);
    void tearDownSocket();
    void noteReceived(qint64 count);

    // Declared first so it is destroyed last: the cancel handlers that close
    // the socket still run on it while the link goes away.
    platform::SerialQueue queue_;

    // Owned by the queue.
    std::optional<WireCrypto> queueCrypto_;
    // Keys of the link's own once the holder agreed them with the peer.
    std::optional<WireCrypto> sealKey_;
    std::optional<WireCrypto> openKey_;
    std::vector<WireMessage> early_;
    int fd_ = -1;
    const std::optional<QString> connectHost_;
    const quint16 connectPort_ = 0;
    std::shared_ptr<platform::SerialQueue::Source> readSource_;
    std::shared_ptr<platform::SerialQueue::Source> writeSource_;
    bool writeSuspended_ = true;
    std::shared_ptr<platform::SerialQueue::Source> connectWait_;
    FrameSplitter frames_;
    // Bytes read but not yet split while reading is held back.
    QByteArray heldBytes_;
    bool readSuspended_ = false;
    qint64 earlyBytes_ = 0;
    // Size of the message being handed to onMessage, for toMain().
    qint64 handing_ = 0;
    std::deque<OutFrame> controlOut_;
    std::deque<OutFrame> piecesOut_;
    std::optional<OutFrame> outBuf_;
    qsizetype outOffset_ = 0;
    QByteArray readScratch_;

    std::atomic<bool> didBecomeReady_ { false };
    std::atomic<bool> closed_ { false };
    std::atomic<bool> openedFrame_ { false };
    std::atomic<bool> heldBack_ { false };
    std::atomic<qsizetype> readBufferBytes_ { 0 };
    std::atomic<qint64> framesQueued_ { 0 };
    std::atomic<qint64> framesWritten_ { 0 };
    std::atomic<qint64> framesHandled_ { 0 };
    const std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();
    const std::optional<QString> remoteHost_;

    mutable std::mutex stamp_;
    platform::Instant lastReceived_;
    qint64 bytesIn_ = 0;
    std::optional<WireCrypto> crypto_; // a copy of queueCrypto_ for other threads
};
