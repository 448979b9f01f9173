/*
 * Relays TCP connections to a target port on loopback and lets a test meter the bytes that come
 * back from the target; the other direction is not metered. One thread runs a poll loop that
 * accepts, reads and writes for all connections and alone handles their sockets. The public calls
 * only change the allowance, under a lock, or set flags and counters, then write to a pipe that
 * wakes the loop to look at them. The destructor stops and joins that thread before closing the
 * listener and the pipe.
 */
#include "support/paced_relay.h"

#include <QByteArray>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {

// The most that one read takes, and the size of the loop's shared buffer.
constexpr qint64 chunk = 64 * 1024;
// Bytes held per direction before the relay stops reading that side.
constexpr qint64 holdLimit = 1 << 20;

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is still blocking here, so the outcome is known on return; it becomes
    // non-blocking only for the poll loop.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// One accepted connection (`near`, the receiver's end) and the connection
// made for it to the sender (`far`).
struct Pair {
    int near = -1;
    int far = -1;
    QByteArray toFar;
    QByteArray toNear;
    // The sender closed its end; what it sent before is still delivered.
    bool farDone = false;
    // Only marked while the loop walks the pairs; closing and erasing come after the walk.
    bool dead = false;
};

// Writes what it can of `buffer`; false when the socket failed.
bool flush(int fd, QByteArray& buffer)
{
    while (!buffer.isEmpty()) {
        const ssize_t n = ::send(fd, buffer.constData(), size_t(buffer.size()), MSG_NOSIGNAL);
        if (n > 0) {
            buffer.remove(0, n);
            continue;
        }
        // A full socket is no failure: the rest stays in the buffer until poll reports room.
        // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that
        // would end the test process.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

} // namespace

PacedRelay::PacedRelay(quint16 target)
    : target_(target)
{
    // Non-blocking at both ends: wake() cannot stall on a full pipe, and the loop can drain it
    // until nothing is left.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    // Turning IPV6_V6ONLY off lets the one IPv6 listener take IPv4 connections as well.
    const int zero = 0;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t length = sizeof a;
    // The port in the address is 0, so the system picks one and getsockname() reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        return;
    }
    listener_ = fd;
    port_ = ntohs(a.sin6_port);
    thread_ = std::thread([this] { run(); });
}

PacedRelay::~PacedRelay()
{
    // The flag is set before the wake-up so the loop sees it when poll returns. The descriptors
    // may be closed only after the join, as the thread uses them until then.
    stop_ = true;
    wake();
    if (thread_.joinable())
        thread_.join();
    closeFd(listener_);
    closeFd(wake_[0]);
    closeFd(wake_[1]);
}

void PacedRelay::allow(qint64 bytes)
{
    {
        std::lock_guard guard(lock_);
        allowance_ += bytes;
    }
    wake();
}

void PacedRelay::open()
{
    {
        std::lock_guard guard(lock_);
        unlimited_ = true;
    }
    wake();
}

void PacedRelay::cut()
{
    refusing_ = true;
    // A count rather than a flag: the loop compares it with its own tally, so a cut followed at
    // once by mend() still drops the connections open at that time.
    ++cuts_;
    wake();
}

void PacedRelay::mend()
{
    refusing_ = false;
    wake();
}

qint64 PacedRelay::allowance() const
{
    std::lock_guard guard(lock_);
    return unlimited_ ? std::numeric_limits<qint64>::max() : allowance_;
}

qint64 PacedRelay::take(qint64 want)
{
    std::lock_guard guard(lock_);
    if (unlimited_)
        return want;
    // With an allowance of 100, a wish for 65536 gets 100 and leaves 0; the next one gets 0.
    const qint64 got = std::min(want, allowance_);
    allowance_ -= got;
    return got;
}

void PacedRelay::wake()
{
    if (wake_[1] >= 0) {
        const char c = 0;
        // A failed write on a full pipe does no harm, since the bytes in it already wake the loop.
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
    }
}

void PacedRelay::run()
{
    std::list<Pair> pairs;
    std::vector<pollfd> fds;
    std::vector<char> buffer(static_cast<size_t>(chunk));
    int cutsDone = 0;
    while (!stop_) {
        if (const int cuts = cuts_; cuts != cutsDone) {
            cutsDone = cuts;
            for (Pair& p : pairs) {
                closeFd(p.near);
                closeFd(p.far);
            }
            pairs.clear();
        }
        const bool mayPass = allowance() > 0;
        fds.clear();
        fds.push_back({ wake_[0], POLLIN, 0 });
        fds.push_back({ listener_, POLLIN, 0 });
        for (const Pair& p : pairs) {
            short near = 0;
            if (p.toFar.size() < holdLimit)
                near |= POLLIN;
            // Room to write is asked for only when there is data: an idle socket is nearly always
            // writable, and poll would return at once each time.
            if (!p.toNear.isEmpty())
                near |= POLLOUT;
            short far = 0;
            // A full buffer stops the reading, so TCP slows the sender down. After its end of
            // stream the socket would stay readable, hence the check of farDone.
            if (!p.farDone && mayPass && p.toNear.size() < holdLimit)
                far |= POLLIN;
            if (!p.toFar.isEmpty())
                far |= POLLOUT;
            fds.push_back({ p.near, near, 0 });
            // A sender's end with nothing to do is left out entirely: its
            // hang-up waits until there is an allowance to read up to it.
            fds.push_back({ far != 0 ? p.far : -1, far, 0 });
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) { }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                // Counts connections that are then refused or whose target cannot be reached, too.
                ++accepted_;
                if (refusing_) {
                    ::close(fd);
                    continue;
                }
                const int far = connectTo(target_);
                if (far < 0) {
                    ::close(fd);
                    continue;
                }
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                Pair p;
                p.near = fd;
                p.far = far;
                pairs.push_back(std::move(p));
            }
        }
        // Entries 0 and 1 are the pipe and the listener; pair k, from 0, has 2 + 2k and 3 + 2k, so
        // the third pair uses 6 and 7. New pairs join at the end of the list, which keeps the
        // earlier ones matched to their entries.
        size_t i = 2;
        for (Pair& p : pairs) {
            if (i + 1 >= fds.size())
                break; // accepted during this round
            const short near = fds[i].revents;
            const short far = fds[i + 1].revents;
            i += 2;
            if (near & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(p.near, buffer.data(), buffer.size(), 0);
                if (n > 0)
                    p.toFar.append(buffer.data(), n);
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    p.dead = true; // the receiver let go: so does the sender's end
            }
            if (!p.dead && (far & (POLLIN | POLLHUP | POLLERR))) {
                // With 1000000 bytes held, 48576 fit below the limit, so that is asked for instead
                // of a full chunk; the allowance may cut it further.
                const qint64 want = take(std::min<qint64>(chunk, holdLimit - p.toNear.size()));
                if (want > 0) {
                    const ssize_t n = ::recv(p.far, buffer.data(), size_t(want), 0);
                    if (n > 0) {
                        p.toNear.append(buffer.data(), n);
                        // Counted when read from the sender, which can be before the receiver's
                        // socket has taken them.
                        passed_ += n;
                    }
                    // Allowance taken but not used goes back: 48576 taken and 10000 read returns
                    // 38576, and a failed read returns it all.
                    if (n < want)
                        allow(want - std::max<ssize_t>(n, 0));
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                        p.farDone = true;
                }
            }
            if (!p.dead && !flush(p.near, p.toNear))
                p.dead = true;
            // A failed write to the sender ends only that side; bytes already held for the
            // receiver are still delivered before the pair is dropped.
            if (!p.dead && !p.farDone && !flush(p.far, p.toFar))
                p.farDone = true;
            if (p.farDone && p.toNear.isEmpty())
                p.dead = true;
        }
        // Erasing waits until here because the walk above relies on pairs and poll entries staying
        // in step.
        for (auto it = pairs.begin(); it != pairs.end();) {
            if (it->dead) {
                closeFd(it->near);
                closeFd(it->far);
                it = pairs.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Reached on a stop or a poll error; bytes still held are dropped with their pairs.
    for (Pair& p : pairs) {
        closeFd(p.near);
        closeFd(p.far);
    }
}

} // namespace testsupport
