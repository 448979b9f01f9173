#include "socket_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::optional<QString> numericAddress(const sockaddr* address, socklen_t length)
{
    char text[1025] = {};
    if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return std::nullopt;
    QString host = QString::fromLatin1(text);
    // An IPv4 peer reaching the dual-stack socket shows as ::ffff:a.b.c.d.
    if (host.startsWith(QLatin1String("::ffff:")))
        host.remove(0, 7);
    return host;
}

} // namespace

std::unique_ptr<SocketListener> SocketListener::open(quint16 port, platform::SerialQueue& queue, AcceptHandler onAccept)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return nullptr;
    const int one = 1;
    const int zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);

    auto source = queue.makeSource(fd, platform::SerialQueue::Source::Kind::read, [fd, onAccept = std::move(onAccept)] {
        for (;;) {
            sockaddr_storage peer {};
            socklen_t peerLength = sizeof peer;
            const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
            if (accepted < 0)
                return; // normally EAGAIN: the source fires again for the next one
            onAccept(accepted, numericAddress(reinterpret_cast<const sockaddr*>(&peer), peerLength));
        }
    });
    source->setCancelHandler([fd] { ::close(fd); });
    source->resume();
    return std::unique_ptr<SocketListener>(new SocketListener(std::move(source), ntohs(address.sin6_port)));
}

SocketListener::SocketListener(std::shared_ptr<platform::SerialQueue::Source> source, quint16 port)
    : source_(std::move(source))
    , port_(port)
{
}

SocketListener::~SocketListener()
{
    stop();
}

void SocketListener::stop()
{
    source_->cancel();
}
