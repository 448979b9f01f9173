/*
 * Accepts sockets, collects request heads in one epoll thread and hands complete ones to a pool of
 * workers. A socket enters through process_and_close_socket into incoming_, is admitted by the
 * gate into waiting_, moves to jobs_ once the blank line after its head is in, and comes back to
 * incoming_ after its answer. Workers let cpp-httplib parse through a ConnectionStream, which
 * first replays the bytes the gate has read. An eventfd wakes the gate when there is something new
 * in incoming_ or when the server stops. mutex_ is not recursive, so dispatch, giveBack and the
 * other functions that lock it must be called without it.
 */
#include "gated_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs each accepted socket's job at once on the accept thread: the job only
// hands the socket to the gate.
class InlineQueue final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { }
};

int millisecondsUntil(std::chrono::steady_clock::time_point t)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
    // A deadline already past gives 0, not a negative number, which poll and epoll_wait would take
    // as "wait for ever". The upper bound keeps the cast to int in range.
    return int(std::clamp<long long>(left.count(), 0, 60000));
}

bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p { fd, events, 0 };
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        // A signal only repeats the wait. An error or hang-up on the socket also counts as ready,
        // so the recv or send that follows is what reports it.
        if (n >= 0 || errno != EINTR)
            return n > 0;
    }
}

std::string numericHost(const sockaddr_storage& addr, socklen_t len, int* port)
{
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service, sizeof service,
            NI_NUMERICHOST | NI_NUMERICSERV)
        != 0)
        return {};
    // The port is written only on success; after a failed lookup the caller's variable keeps its
    // old value and the returned host is empty.
    if (port)
        *port = std::atoi(service);
    return host;
}

std::string peerAddress(int fd, int* port = nullptr)
{
    sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {};
    return numericHost(addr, len, port);
}

// A connection as cpp-httplib reads and writes it: first the bytes the gate
// already took off the socket, then the socket, within the request's deadline.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, std::string received, std::chrono::steady_clock::time_point readDeadline,
        std::chrono::milliseconds writeTimeout)
        : fd_(fd)
        , received_(std::move(received))
        , readDeadline_(readDeadline)
        , writeTimeoutMs_(int(writeTimeout.count()))
    {
    }

    bool is_readable() const override
    {
        return pos_ < received_.size() || waitFor(fd_, POLLIN, millisecondsUntil(readDeadline_));
    }
    bool is_writable() const override { return !failed_ && waitFor(fd_, POLLOUT, writeTimeoutMs_); }

    ssize_t read(char* ptr, size_t size) override
    {
        // With 100 bytes received and 60 already consumed, a read of 4096 returns the remaining 40
        // without touching the socket; a short read is normal for the caller. The next call goes
        // on to recv.
        if (pos_ < received_.size()) {
            const size_t n = std::min(size, received_.size() - pos_);
            std::memcpy(ptr, received_.data() + pos_, n);
            pos_ += n;
            return ssize_t(n);
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
            // Zero is passed on as the end of the stream and does not set failed_.
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return fail();
            // One deadline for the whole body, not one per read: a body
            // dripped a byte at a time must not hold a worker either.
            const int left = millisecondsUntil(readDeadline_);
            if (left <= 0 || !waitFor(fd_, POLLIN, left))
                return fail();
        }
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        size_t done = 0;
        while (done < size && !failed_) {
            // The socket may take part of the data: if 3000 of 8000 bytes go out, the next round
            // sends from offset 3000. Each wait for room gets the full write time-out again, so a
            // slow client that keeps reading is not cut off.
            const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A client that takes nothing for this long is gone or does
                // not read: give up on it rather than hold a worker.
                if (!waitFor(fd_, POLLOUT, writeTimeoutMs_))
                    return fail();
            } else {
                return fail();
            }
        }
        return failed_ ? -1 : ssize_t(done);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = peerAddress(fd_, &port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage addr {};
        socklen_t len = sizeof addr;
        ip.clear();
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            ip = numericHost(addr, len, &port);
    }
    socket_t socket() const override { return fd_; }

    bool failed() const { return failed_; }
    // What was received beyond the request just served (a pipelined next one).
    std::string rest() const { return received_.substr(pos_); }

private:
    ssize_t fail()
    {
        // The flag stays set: later writes return -1 at once, and serveOne closes the connection
        // instead of handing it back to the gate.
        failed_ = true;
        return -1;
    }

    int fd_;
    std::string received_;
    size_t pos_ = 0;
    std::chrono::steady_clock::time_point readDeadline_;
    int writeTimeoutMs_;
    bool failed_ = false;
};

bool headComplete(const std::string& buffer, size_t searchFrom)
{
    return buffer.find("\r\n\r\n", searchFrom) != std::string::npos;
}

} // namespace

GatedServer::GatedServer(Limits limits)
    : limits_(limits)
{
    // cpp-httplib takes ownership of the queue and deletes it when its accept loop ends.
    new_task_queue = [] { return new InlineQueue; };
    // Only for the Keep-Alive header of answers: the gate closes idle
    // connections after the request time-out.
    set_keep_alive_timeout(std::max<time_t>(1, time_t(limits.requestTimeout.count() / 1000)));
    // SO_REUSEADDR only: the default also sets SO_REUSEPORT, which lets a
    // second server bind the same port without a word and take half of its
    // connections.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

GatedServer::~GatedServer()
{
    // Both descriptors stay -1 when serve was never called. By the time serve has returned, the
    // gate and the workers that use them are joined.
    if (epoll_ >= 0)
        ::close(epoll_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

std::string GatedServer::addressKey(const std::string& ip)
{
    static const std::string mapped = "::ffff:";
    // An IPv4 client on a dual-stack socket appears as ::ffff:a.b.c.d; cutting the prefix gives it
    // the same key as a client that came over plain IPv4.
    if (ip.rfind(mapped, 0) == 0 && ip.find('.') != std::string::npos)
        return ip.substr(mapped.size());
    in6_addr v6 {};
    // Plain IPv4 addresses, the empty string and anything else that is not IPv6 end here and serve
    // as their own key.
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1)
        return ip;
    // Clearing the last 8 of the 16 bytes leaves the network half, so hosts that differ only in
    // the lower half share one key.
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

bool GatedServer::serve()
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A descriptor that did open is left for the destructor to close.
    if (epoll_ < 0 || wakeFd_ < 0)
        return false;
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);

    // The gate and workers must run before accepting begins, as the accept loop only queues
    // sockets and does nothing else for them.
    gate_ = std::thread([this] { gateLoop(); });
    for (size_t i = 0; i < std::max<size_t>(1, limits_.workers); ++i)
        workers_.emplace_back([this] { workerLoop(); });

    const bool ok = listen_after_bind();

    {
        // The flag is set under the lock so that a worker cannot test it, find it false and then
        // miss the notification before it starts to wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    // The gate sleeps in epoll_wait, not on the condition variable, so it needs its own wake-up.
    wake();
    gate_.join();
    for (auto& w : workers_)
        w.join();
    workers_.clear();
    return ok;
}

// Despite the name, the socket stays open here: ownership passes to the gate through incoming_.
// Once stopping_ is set the gate may have emptied that list for the last time, so a late socket is
// closed on the spot.
bool GatedServer::process_and_close_socket(socket_t sock)
{
    Connection c;
    c.fd = sock;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(sock);
            return false;
        }
        incoming_.push_back(std::move(c));
    }
    wake();
    return true;
}

void GatedServer::wake()
{
    // The eventfd adds up its writes, so several calls before the gate runs cost it one wake-up.
    // The write cannot block, since the descriptor is non-blocking.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void GatedServer::closeWith(int fd, const char* response)
{
    // Best effort: the client learns why, if its socket takes a few bytes now.
    if (response) [[maybe_unused]]
        const ssize_t n = ::send(fd, response, std::strlen(response), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Each round admits new arrivals, waits for input, reads what is ready and then expires late
// connections. Leaving the loop closes whatever the gate still holds; connections already in jobs_
// are closed by the workers.
void GatedServer::gateLoop()
{
    std::vector<epoll_event> events(64);
    for (;;) {
        std::vector<Connection> arrived;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            // The list is swapped out and the lock released before admitting, because admit can
            // reach dispatch, which locks mutex_ itself.
            arrived.swap(incoming_);
        }
        for (Connection& c : arrived)
            admit(std::move(c));

        // Sleep until the earliest deadline, but no longer than a second. With deadlines 300 ms
        // and 4 s away the wait is about 300 ms.
        auto next = Clock::now() + std::chrono::seconds(1);
        for (const auto& [fd, c] : waiting_)
            next = std::min(next, c.deadline);
        const int n = ::epoll_wait(epoll_, events.data(), int(events.size()), millisecondsUntil(next));
        for (int i = 0; i < n; ++i) {
            const int fd = events[size_t(i)].data.fd;
            if (fd == wakeFd_) {
                // Reading resets the counter. Epoll is level-triggered here, so an unread eventfd
                // would end every following wait at once.
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &count, sizeof count);
                continue;
            }
            // An event may belong to a connection already removed in this batch, hence the lookup.
            // A reused descriptor number cannot be confused with it, because connections are
            // admitted only before the wait.
            auto it = waiting_.find(fd);
            if (it != waiting_.end())
                readable(it->second);
        }

        const auto now = Clock::now();
        // Collected first and closed afterwards, since takeFromGate erases from the map being
        // walked.
        std::vector<int> late;
        for (const auto& [fd, c] : waiting_)
            if (c.deadline <= now)
                late.push_back(fd);
        for (int fd : late) {
            // A client in the middle of a head learns why; an idle one is
            // just let go.
            const bool started = !takeFromGate(fd).buffer.empty();
            closeWith(fd,
                started ? "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n" : nullptr);
        }
    }
    std::vector<int> open;
    for (const auto& [fd, c] : waiting_)
        open.push_back(fd);
    {
        // Arrivals not yet admitted are closed too. stopping_ is already set, so nothing is added
        // to incoming_ after this.
        std::lock_guard lock(mutex_);
        for (const Connection& c : incoming_)
            open.push_back(c.fd);
        incoming_.clear();
    }
    for (int fd : open) {
        takeFromGate(fd);
        closeWith(fd, nullptr);
    }
}

void GatedServer::admit(Connection c)
{
    // An empty address marks a fresh socket. One handed back by a worker keeps its address and
    // brings the new deadline set in serveOne.
    if (c.address.empty()) {
        // A new connection: no worker has seen it yet.
        const int flags = ::fcntl(c.fd, F_GETFL);
        ::fcntl(c.fd, F_SETFL, flags | O_NONBLOCK);
        c.address = addressKey(peerAddress(c.fd));
        c.deadline = Clock::now() + limits_.requestTimeout;
    }
    // A pipelined request may already be complete in the buffer. It has to go out now, as epoll
    // reports only bytes still in the socket and might stay silent.
    if (headComplete(c.buffer, 0))
        return dispatch(std::move(c));
    if (waiting_.size() >= limits_.maxWaiting || waitingPerAddress_[c.address] >= limits_.maxWaitingPerAddress)
        return closeWith(c.fd, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    epoll_event ev {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c.fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0)
        return closeWith(c.fd, nullptr);
    // Counted only after epoll has accepted the descriptor, so that each increment is matched by
    // the decrement in takeFromGate.
    ++waitingPerAddress_[c.address];
    const int fd = c.fd;
    // The entry must be in waiting_ before readable runs, because readable removes finished
    // connections through that map.
    waiting_.emplace(fd, std::move(c));
    // A client may have sent its whole head before we watched the socket.
    readable(waiting_.at(fd));
}

// Reads until the socket is empty, the head is complete or the connection is closed. In the last
// two cases the entry c refers to is erased, so neither this function nor its caller may use c
// afterwards.
void GatedServer::readable(Connection& c)
{
    char chunk[4096];
    for (;;) {
        const size_t before = c.buffer.size();
        // One byte beyond the limit is allowed in, which is how an oversized head is noticed. With
        // maxHead at 32768 and 32000 bytes buffered, room is 769. It cannot reach 0, since a
        // buffer above the limit has been closed or dispatched.
        const size_t room = limits_.maxHead + 1 - before;
        const ssize_t n = ::recv(c.fd, chunk, std::min(sizeof chunk, room), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Copied because takeFromGate destroys the entry behind c.
        const int fd = c.fd;
        // The peer closed its side or the socket failed before a whole head was in.
        if (n <= 0) {
            takeFromGate(fd);
            return closeWith(fd, nullptr);
        }
        c.buffer.append(chunk, size_t(n));
        // The four-byte end mark can straddle two reads, so the search backs up three bytes: if
        // 100 bytes were buffered it starts at 97. Older bytes need no second look.
        if (headComplete(c.buffer, before >= 3 ? before - 3 : 0))
            return dispatch(takeFromGate(fd));
        if (c.buffer.size() > limits_.maxHead) {
            takeFromGate(fd);
            return closeWith(
                fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        }
    }
}

// Takes a connection out of epoll, the per-address count and waiting_ together, and leaves the
// descriptor open for the new owner. An unknown descriptor gives an empty Connection with fd -1.
GatedServer::Connection GatedServer::takeFromGate(int fd)
{
    auto it = waiting_.find(fd);
    if (it == waiting_.end())
        return {};
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    // Counts that fall to zero are erased, so the map does not keep an entry for each address once
    // served.
    auto count = waitingPerAddress_.find(it->second.address);
    if (count != waitingPerAddress_.end() && --count->second == 0)
        waitingPerAddress_.erase(count);
    Connection c = std::move(it->second);
    waiting_.erase(it);
    return c;
}

void GatedServer::dispatch(Connection c)
{
    {
        std::lock_guard lock(mutex_);
        // The connection is moved only inside this branch; on refusal c is still whole and is
        // answered and closed below, outside the lock.
        if (!stopping_ && jobs_.size() < limits_.maxQueued) {
            jobs_.push_back(std::move(c));
            work_.notify_one();
            return;
        }
    }
    closeWith(c.fd, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

void GatedServer::workerLoop()
{
    for (;;) {
        Connection c;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Empty after the wait means stopping with nothing left to do. While jobs remain, a
            // stopping worker keeps taking them and closes each without serving it.
            if (jobs_.empty())
                return;
            c = std::move(jobs_.front());
            jobs_.pop_front();
            if (stopping_) {
                lock.unlock();
                closeWith(c.fd, nullptr);
                continue;
            }
        }
        serveOne(std::move(c));
    }
}

void GatedServer::serveOne(Connection c)
{
    // The body deadline starts now, when a worker takes the request, so time spent queued in jobs_
    // does not count against the client.
    ConnectionStream stream(c.fd, std::move(c.buffer), Clock::now() + limits_.requestTimeout, limits_.writeTimeout);
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
    }
    bool closed = false;
    // Passing stopping as the close flag makes cpp-httplib announce the end of the connection in
    // its answer. It sets closed when the exchange itself calls for closing.
    const bool ok = process_request(stream, stopping, closed, {});
    if (!ok || closed || stopping || stream.failed())
        return closeWith(c.fd, nullptr);
    // Bytes of a pipelined next request must travel back with the connection; they are no longer
    // in the socket.
    c.buffer = stream.rest();
    c.deadline = Clock::now() + limits_.requestTimeout;
    giveBack(std::move(c));
}

void GatedServer::giveBack(Connection c)
{
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            incoming_.push_back(std::move(c));
            // Marks the connection as handed over, because moving the struct leaves the old fd
            // number behind and the check below would close a socket the gate now owns.
            c.fd = -1;
        }
    }
    if (c.fd >= 0)
        return closeWith(c.fd, nullptr);
    wake();
}
