/*
 * Wraps one IPv4 datagram socket that talks to loopback addresses only: the constructor refuses
 * any other address to bind and sendTo() drops any other destination. receive() polls first, so a
 * caller's loop can wake up regularly and look at its stop flag.
 */
#include "udp_endpoint.h"

#include <arpa/inet.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace fakes {

UdpEndpoint::UdpEndpoint(const QString& host, quint16 port)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd_ < 0 || inet_pton(AF_INET, host.toLatin1().constData(), &a.sin_addr) != 1
        || (ntohl(a.sin_addr.s_addr) >> 24) != 127 // fakes live on loopback only
        || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("fake UDP endpoint could not bind");
    // With port 0 the system picks a free port; only the bound socket can tell which.
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
}

UdpEndpoint::~UdpEndpoint()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<UdpEndpoint::Datagram> UdpEndpoint::receive(int timeoutMs)
{
    pollfd p { fd_, POLLIN, 0 };
    if (::poll(&p, 1, timeoutMs) <= 0)
        return std::nullopt;
    char buffer[4096];
    Datagram d;
    socklen_t length = sizeof d.from;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&d.from), &length);
    if (n < 0)
        return std::nullopt;
    // An empty datagram gives empty bytes, not nullopt; one above 4096 bytes is cut to that.
    d.bytes = QByteArray(buffer, qsizetype(n));
    return d;
}

void UdpEndpoint::sendTo(const QByteArray& bytes, const sockaddr_in& to)
{
    // Replies go back to loopback senders only.
    if ((ntohl(to.sin_addr.s_addr) >> 24) != 127)
        return;
    ::sendto(fd_, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

} // namespace fakes
