#pragma once

// Plain blocking sockets for tests that play the other computer, well
// behaved or not, against the real link, listener and dialer on loopback.

#include <QByteArray>
#include <QByteArrayView>
#include <QtEndian>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace rawsock {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : fd_(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int release() { return std::exchange(fd_, -1); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A socket address for a numeric IPv4 or IPv6 address and a port.
inline socklen_t address(const std::string& host, quint16 port, sockaddr_storage& out)
{
    out = {};
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    return sizeof(sockaddr_in);
}

// Listens on host (numeric) and a free port, which is stored in `port`.
inline Fd listenOn(const std::string& host, quint16& port, int backlog = 16)
{
    sockaddr_storage addr;
    const socklen_t length = address(host, 0, addr);
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd.get(), backlog) != 0)
        return Fd();
    socklen_t got = sizeof addr;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &got);
    port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return fd;
}

inline bool readable(int fd, int timeoutMs)
{
    pollfd p { fd, POLLIN, 0 };
    return ::poll(&p, 1, timeoutMs) == 1;
}

inline Fd acceptOne(int listener, int timeoutMs = 5000)
{
    if (!readable(listener, timeoutMs))
        return Fd();
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

inline Fd connectTo(const std::string& host, quint16 port)
{
    sockaddr_storage addr;
    const socklen_t length = address(host, port, addr);
    Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0)
        return Fd();
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool sendAll(int fd, QByteArrayView bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

// Exactly n bytes, or none on end of stream, error or time-out.
inline std::optional<QByteArray> readExactly(int fd, qsizetype n, int timeoutMs = 5000)
{
    QByteArray out(n, Qt::Uninitialized);
    qsizetype have = 0;
    while (have < n) {
        if (!readable(fd, timeoutMs))
            return std::nullopt;
        const ssize_t got = ::recv(fd, out.data() + have, size_t(n - have), 0);
        if (got <= 0)
            return std::nullopt;
        have += got;
    }
    return out;
}

// One frame's body (the bytes after its 4-byte length).
inline std::optional<QByteArray> readFrame(int fd, int timeoutMs = 5000)
{
    const auto length = readExactly(fd, 4, timeoutMs);
    if (!length)
        return std::nullopt;
    return readExactly(fd, qFromBigEndian<quint32>(length->constData()), timeoutMs);
}

// True once the other side has closed (end of stream or reset).
inline bool closedByPeer(int fd, int timeoutMs = 5000)
{
    char byte;
    for (;;) {
        if (!readable(fd, timeoutMs))
            return false;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
        if (n > 0)
            return false; // unexpected data
    }
}

} // namespace rawsock
