#include "peer_link.h"

#include "platform/on_main.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString badFrame = QStringLiteral("Bad frame");
const QString unknownTransfer = QStringLiteral("Unknown or cancelled transfer");
const QString couldNotDecrypt = QStringLiteral("Could not decrypt: the link may have been cancelled");

// A frame body still this far from complete is read straight into its own
// buffer; a shorter rest goes through the scratch buffer so that the frames
// behind it come in with the same read.
constexpr qsizetype directReadMinimum = 65'536;
// Bytes one readiness of the socket reads at most. The rest waits for the
// next turn of the queue: the descriptor is still readable, so it is reported
// again, and the other queues on the same pool thread get their turn first.
constexpr qsizetype readPerTurn = 4 << 20;

QString errorText(int error)
{
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

qint64 messageBytes(const WireMessage& message)
{
    return message.header.size() + message.payload.size();
}

QString newQueueLabel()
{
    return QStringLiteral("kestrove.link.") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper();
}

} // namespace

PeerLink::PeerLink(const QString& host, quint16 port, std::optional<WireCrypto> crypto)
    : queue_(newQueueLabel())
    , queueCrypto_(crypto)
    , connectHost_(host)
    , connectPort_(port)
    , remoteHost_(host)
    , lastReceived_(platform::Clock::monotonic())
    , crypto_(crypto)
{
    frames_.idHandler = [this](QByteArrayView id) { return admitFrame(id); };
}

PeerLink::PeerLink(int acceptedSocket, std::optional<QString> remote)
    : queue_(newQueueLabel())
    , fd_(acceptedSocket)
    , remoteHost_(std::move(remote))
    , lastReceived_(platform::Clock::monotonic())
{
    frames_.idHandler = [this](QByteArrayView id) { return admitFrame(id); };
}

PeerLink::~PeerLink()
{
    // Nothing else can reach the link now: its sources and blocks hold it weakly.
    tearDownSocket();
}

void PeerLink::start()
{
    queue_.post([self = shared_from_this()] {
        if (self->fd_ < 0) {
            self->socketConnect();
        } else {
            configure(self->fd_);
            self->socketReady();
        }
    });
}

void PeerLink::send(WireMessage message)
{
    queue_.post([weak = weak_from_this(), message = std::move(message)] {
        if (const auto self = weak.lock())
            self->queueFrame(message);
    });
}

void PeerLink::send(std::vector<WireMessage> messages)
{
    queue_.post([weak = weak_from_this(), messages = std::move(messages)] {
        if (const auto self = weak.lock()) {
            for (const WireMessage& message : messages)
                self->queueFrame(message);
        }
    });
}

void PeerLink::send(WireCrypto::Unsealed frame)
{
    send(std::move(frame), {});
}

void PeerLink::send(WireCrypto::Unsealed frame, std::function<void()> left)
{
    Notice notice = left ? std::make_shared<LeftNotice>(std::move(left)) : Notice();
    queue_.post([weak = weak_from_this(), frame = std::move(frame), notice = std::move(notice)]() mutable {
        if (const auto self = weak.lock())
            self->queueFrame(std::move(frame), std::move(notice));
    });
}

void PeerLink::useSendKey(WireCrypto key)
{
    queue_.post([weak = weak_from_this(), key = std::move(key)] {
        if (const auto self = weak.lock())
            self->sealKey_ = key;
    });
}

void PeerLink::useReceiveKey(WireCrypto key)
{
    Q_ASSERT(queue_.isCurrent());
    openKey_ = std::move(key);
}

void PeerLink::setHandlers(MessageHandler newOnMessage, StateHandler newOnState)
{
    queue_.post([self = shared_from_this(), newOnMessage = std::move(newOnMessage),
                    newOnState = std::move(newOnState)]() mutable {
        self->onMessage = std::move(newOnMessage);
        self->onState = std::move(newOnState);
        self->onEarly = nullptr;
        std::vector<WireMessage> waiting;
        waiting.swap(self->early_);
        self->earlyBytes_ = 0;
        for (auto& message : waiting) {
            if (self->closed_.load())
                break;
            if (auto handler = self->onMessage) {
                self->handing_ = messageBytes(message);
                handler(std::move(message));
                self->handing_ = 0;
                self->framesHandled_.fetch_add(1, std::memory_order_acq_rel);
            }
        }
        if (self->closed_.load()) {
            if (auto handler = self->onState)
                handler(State::closed());
            return;
        }
        // The early list had room again; reading may go on.
        self->resumeReading();
    });
}

// One message of a link handed to the main thread; it stops counting there
// when the work that carries it has run or was dropped.
struct PeerLink::MainTurn {
    std::shared_ptr<Backlog> backlog;
    std::weak_ptr<PeerLink> link;
    qint64 bytes = 0;

    ~MainTurn()
    {
        const int messages = backlog->messages.fetch_sub(1) - 1;
        const qint64 left = backlog->bytes.fetch_sub(bytes) - bytes;
        // Half the bound before reading again, so a busy main thread is not
        // woken for every message.
        if (messages > maxWaitingMessages / 2 || left > maxWaitingBytes / 2)
            return;
        if (!backlog->stalled.load() || !backlog->stalled.exchange(false))
            return;
        if (const auto self = link.lock()) {
            self->queue_.post([weak = link] {
                if (const auto self = weak.lock())
                    self->resumeReading();
            });
        }
    }
};

void PeerLink::toMain(std::function<void()> f)
{
    Q_ASSERT(queue_.isCurrent());
    backlog_->messages.fetch_add(1);
    backlog_->bytes.fetch_add(handing_);
    auto turn = std::shared_ptr<MainTurn>(new MainTurn { backlog_, weak_from_this(), handing_ });
    onMain([f = std::move(f), turn = std::move(turn)] { f(); });
}

void PeerLink::cancel()
{
    queue_.post([self = shared_from_this()] { self->close(std::nullopt); });
}

void PeerLink::afterQueued(std::function<void()> call)
{
    queue_.post(std::move(call));
}

platform::Instant PeerLink::lastReceived() const
{
    std::lock_guard guard(stamp_);
    return lastReceived_;
}

qint64 PeerLink::bytesIn() const
{
    std::lock_guard guard(stamp_);
    return bytesIn_;
}

std::optional<WireCrypto> PeerLink::crypto() const
{
    std::lock_guard guard(stamp_);
    return crypto_;
}

void PeerLink::configure(int socket)
{
    // MSG_NOSIGNAL on every send stands in for a per-socket no-SIGPIPE option.
    const int one = 1;
    const int idle = 5;
    const int interval = 3;
    const int count = 3;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    const int flags = fcntl(socket, F_GETFL);
    if (flags >= 0)
        fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

void PeerLink::socketConnect()
{
    Q_ASSERT(queue_.isCurrent());
    if (!connectHost_) {
        close(QStringLiteral("No address"));
        return;
    }
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const QByteArray host = connectHost_->toUtf8();
    const QByteArray service = QByteArray::number(connectPort_);
    if (getaddrinfo(host.constData(), service.constData(), &hints, &results) != 0 || !results) {
        if (results)
            freeaddrinfo(results);
        close(QStringLiteral("Couldn’t find ") + *connectHost_);
        return;
    }
    const addrinfo* first = results;
    const int socket = ::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC, first->ai_protocol);
    if (socket < 0) {
        const int error = errno;
        freeaddrinfo(results);
        close(errorText(error));
        return;
    }
    configure(socket);
    fd_ = socket;
    const int result = ::connect(socket, first->ai_addr, first->ai_addrlen);
    const int error = errno;
    freeaddrinfo(results);
    if (result == 0) {
        socketReady();
    } else if (error == EINPROGRESS) {
        connectWait_ = queue_.makeSource(socket, platform::SerialQueue::Source::Kind::write, [weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self || !self->connectWait_ || self->fd_ < 0)
                return;
            int pending = 0;
            socklen_t length = sizeof pending;
            if (getsockopt(self->fd_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
                pending = errno;
            if (pending != 0)
                self->close(errorText(pending));
            else
                self->socketReady();
        });
        connectWait_->resume();
    } else {
        close(errorText(error));
    }
}

void PeerLink::socketReady()
{
    Q_ASSERT(queue_.isCurrent());
    if (closed_.load() || fd_ < 0)
        return;
    if (connectWait_) {
        connectWait_->cancel();
        connectWait_.reset();
    }
    using Kind = platform::SerialQueue::Source::Kind;
    readSource_ = queue_.makeSource(fd_, Kind::read, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->readAvailable();
    });
    readSource_->resume();
    writeSource_ = queue_.makeSource(fd_, Kind::write, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->writeAvailable();
    });
    writeSuspended_ = true;
    didBecomeReady_.store(true, std::memory_order_release);
    if (auto handler = onState)
        handler(State::ready());
    resumeWriting();
}

void PeerLink::noteReceived(qint64 count)
{
    std::lock_guard guard(stamp_);
    lastReceived_ = platform::Clock::monotonic();
    bytesIn_ += count;
}

void PeerLink::noteBuffers()
{
    readBufferBytes_.store(
        readScratch_.capacity() + heldBytes_.capacity() + frames_.bufferBytes(), std::memory_order_relaxed);
}

void PeerLink::readAvailable()
{
    Q_ASSERT(queue_.isCurrent());
    // A read event already queued when reading was held back is ignored.
    if (closed_.load() || fd_ < 0 || readSuspended_)
        return;
    for (qsizetype budget = readPerTurn; budget > 0;) {
        // A large frame body whose id was admitted is read straight into its
        // own buffer; everything else comes through the read buffer and is
        // split from there.
        qsizetype room = 0;
        char* const direct = frames_.directSpace(directReadMinimum, &room);
        if (!direct && readScratch_.isNull()) {
            // Made on the first read, so an idle connection holds none.
            readScratch_ = QByteArray(readScratchSize, Qt::Uninitialized);
        }
        noteBuffers();
        char* into = direct ? direct : readScratch_.data();
        const qsizetype wanted = std::min(budget, direct ? room : readScratch_.size());
        const ssize_t n = ::recv(fd_, into, size_t(wanted), 0);
        if (n > 0) {
            noteReceived(n);
            if (direct) {
                frames_.filledDirect(n, [this](QByteArrayView body) {
                    noteBuffers(); // the body has left the splitter
                    handleFrame(body);
                    return !closed_.load();
                });
            } else {
                const qsizetype taken = split(readScratch_.constData(), n);
                if (taken < n && !closed_.load()) {
                    // Held back in the middle of this read: the rest waits.
                    heldBytes_ = QByteArray(readScratch_.constData() + taken, n - taken);
                }
            }
            noteBuffers();
            if (closed_.load())
                return;
            if (holdBackReading())
                return;
            // A read that filled what it asked for may have left more behind.
            if (n < wanted)
                return;
            budget -= n;
            continue;
        }
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
                return;
            close(errorText(error));
            return;
        }
        // The peer closed its side; what it sent before is already handled.
        close(std::nullopt);
        return;
    }
}

qsizetype PeerLink::split(const char* bytes, qsizetype count)
{
    Q_ASSERT(queue_.isCurrent());
    if (closed_.load() || holdingBack())
        return 0;
    // The splitter stops after a frame that filled the holder's share.
    frames_.takeWhole = hasOpenedFrame();
    qsizetype used = 0;
    const auto result = frames_.consume(
        bytes, count,
        [this](QByteArrayView body) {
            noteBuffers(); // the body has left the splitter
            handleFrame(body);
            frames_.takeWhole = hasOpenedFrame();
            return !closed_.load() && !holdingBack();
        },
        &used);
    if (result == FrameSplitter::Result::badLength)
        close(badFrame);
    return used;
}

bool PeerLink::admitFrame(QByteArrayView idBytes)
{
    Q_ASSERT(queue_.isCurrent());
    const auto id = uuidFromData(idBytes);
    if (!id) {
        close(badFrame);
        return false;
    }
    if (!queueCrypto_) {
        std::optional<WireCrypto> found;
        if (keyLookup)
            found = keyLookup(*id);
        if (!found) {
            close(unknownTransfer);
            return false;
        }
        queueCrypto_ = found;
        std::lock_guard guard(stamp_);
        crypto_ = found;
    }
    if (*id != queueCrypto_->transferID()) {
        close(couldNotDecrypt);
        return false;
    }
    return true;
}

void PeerLink::handleFrame(QByteArrayView body)
{
    Q_ASSERT(queue_.isCurrent());
    WireMessage message;
    try {
        message = (openKey_ ? *openKey_ : *queueCrypto_).open(body);
    } catch (const KestroveError&) {
        close(couldNotDecrypt);
        return;
    }
    openedFrame_.store(true, std::memory_order_release);
    const qint64 size = messageBytes(message);
    // Handlers are called through copies: a handler may replace itself.
    if (auto handler = onMessage) {
        handing_ = size;
        handler(std::move(message));
        handing_ = 0;
        framesHandled_.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    early_.push_back(std::move(message));
    earlyBytes_ += size;
    if (auto handler = onEarly)
        handler();
}

bool PeerLink::holdingBack() const
{
    return qsizetype(early_.size()) >= maxWaitingMessages || earlyBytes_ >= maxWaitingBytes
        || backlog_->messages.load() >= maxWaitingMessages || backlog_->bytes.load() >= maxWaitingBytes;
}

bool PeerLink::holdBackReading()
{
    Q_ASSERT(queue_.isCurrent());
    if (heldBytes_.isEmpty() && !holdingBack())
        return false;
    if (!readSuspended_ && readSource_) {
        readSource_->suspend();
        readSuspended_ = true;
        heldBack_.store(true, std::memory_order_release);
    }
    // Whoever makes room next wakes the link. Room made before the flag went
    // up would wake nobody, so look once more.
    backlog_->stalled.store(true);
    if (!holdingBack() && backlog_->stalled.exchange(false)) {
        queue_.post([weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->resumeReading();
        });
    }
    return true;
}

void PeerLink::resumeReading()
{
    Q_ASSERT(queue_.isCurrent());
    if (closed_.load() || !readSuspended_)
        return;
    if (!heldBytes_.isEmpty()) {
        const qsizetype taken = split(heldBytes_.constData(), heldBytes_.size());
        if (taken == heldBytes_.size())
            heldBytes_ = QByteArray();
        else
            heldBytes_.remove(0, taken);
        noteBuffers();
        if (closed_.load())
            return;
    }
    if (holdBackReading())
        return;
    readSuspended_ = false;
    heldBack_.store(false, std::memory_order_release);
    readSource_->resume();
    // Whatever arrived meanwhile is read now rather than on the next event.
    readAvailable();
}

void PeerLink::queueFrame(const WireMessage& message)
{
    Q_ASSERT(queue_.isCurrent());
    if (closed_.load() || !queueCrypto_)
        return;
    QByteArray frame;
    try {
        frame = (sealKey_ ? *sealKey_ : *queueCrypto_).seal(message);
    } catch (const KestroveError&) {
        return;
    }
    queueSealed(message.kind, std::move(frame));
}

void PeerLink::queueFrame(WireCrypto::Unsealed frame, Notice left)
{
    Q_ASSERT(queue_.isCurrent());
    if (closed_.load() || !queueCrypto_)
        return;
    const WireKind kind = frame.kind();
    QByteArray sealed;
    try {
        sealed = (sealKey_ ? *sealKey_ : *queueCrypto_).seal(std::move(frame));
    } catch (const KestroveError&) {
        return;
    }
    queueSealed(kind, std::move(sealed), std::move(left));
}

void PeerLink::queueSealed(WireKind kind, QByteArray frame, Notice left)
{
    Q_ASSERT(queue_.isCurrent());
    framesQueued_.fetch_add(1, std::memory_order_acq_rel);
    if (kind == WireKind::piece)
        piecesOut_.push_back(OutFrame { std::move(frame), std::move(left) });
    else
        controlOut_.push_back(OutFrame { std::move(frame), std::move(left) });
    resumeWriting();
}

void PeerLink::writeAvailable()
{
    Q_ASSERT(queue_.isCurrent());
    if (closed_.load() || fd_ < 0)
        return;
    if (writeQueued() || closed_.load() || writeSuspended_)
        return;
    writeSource_->suspend();
    writeSuspended_ = true;
}

bool PeerLink::writeQueued()
{
    for (;;) {
        if (!outBuf_) {
            // Control frames overtake pieces that have not begun; a begun
            // frame is always finished first, so frames never interleave.
            std::deque<OutFrame>* from = !controlOut_.empty() ? &controlOut_
                : !piecesOut_.empty()                         ? &piecesOut_
                                                              : nullptr;
            if (!from)
                return false;
            outBuf_ = std::move(from->front());
            from->pop_front();
            outOffset_ = 0;
        }
        const QByteArray& out = outBuf_->bytes;
        const ssize_t n = ::send(fd_, out.constData() + outOffset_, size_t(out.size() - outOffset_), MSG_NOSIGNAL);
        if (n > 0) {
            outOffset_ += n;
            if (outOffset_ == out.size()) {
                outBuf_.reset();
                framesWritten_.fetch_add(1, std::memory_order_acq_rel);
            }
            continue;
        }
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return true;
            if (error == EINTR)
                continue;
            close(errorText(error));
            return false;
        }
        close(std::nullopt);
        return false;
    }
}

void PeerLink::resumeWriting()
{
    Q_ASSERT(queue_.isCurrent());
    if (!writeSource_ || !writeSuspended_ || closed_.load())
        return;
    if (!outBuf_ && controlOut_.empty() && piecesOut_.empty())
        return;
    // Written at once: the socket nearly always has room, and asking epoll
    // first would wake another thread for every frame. Only a full socket
    // waits to be told it has room.
    if (!writeQueued() || closed_.load())
        return;
    writeSuspended_ = false;
    writeSource_->resume();
}

void PeerLink::close(std::optional<QString> reason)
{
    Q_ASSERT(queue_.isCurrent());
    if (closed_.load())
        return;
    closed_.store(true, std::memory_order_release);
    controlOut_.clear();
    piecesOut_.clear();
    outBuf_.reset();
    // Nothing read is kept: a later setHandlers() hands out no early message
    // of a closed link either.
    frames_.reset();
    heldBytes_ = QByteArray();
    readScratch_ = QByteArray();
    early_.clear();
    early_.shrink_to_fit();
    earlyBytes_ = 0;
    noteBuffers();
    heldBack_.store(false, std::memory_order_release);
    tearDownSocket();
    if (auto handler = onState)
        handler(State::closed(std::move(reason)));
}

void PeerLink::tearDownSocket()
{
    const int fd = fd_;
    fd_ = -1;
    if (fd < 0)
        return;
    const auto closeSocket = [fd] { ::close(fd); };
    // Every other source on the socket is cancelled before the one whose
    // cancel handler closes it; cancel handlers run in the order of cancelling.
    if (writeSource_) {
        writeSource_->cancel();
        writeSource_.reset();
    }
    if (readSource_) {
        if (connectWait_) {
            connectWait_->cancel();
            connectWait_.reset();
        }
        readSource_->setCancelHandler(closeSocket);
        readSource_->cancel();
        readSource_.reset();
    } else if (connectWait_) {
        connectWait_->setCancelHandler(closeSocket);
        connectWait_->cancel();
        connectWait_.reset();
    } else {
        closeSocket();
    }
}
