#include "socket_listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Descriptors kept from accepted connections (a quarter of a small limit).
constexpr rlim_t headroom = 64;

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

    // Out of descriptors, a pending connection can be neither taken nor
    // left (the socket stays readable and the queue would spin): one held in
    // reserve is let go to accept it and close it at once.
    auto spare = std::make_shared<int>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Strangers may not take the last descriptors: threads, files and the
    // links this computer dials need them. The system hands out the lowest
    // free number, so a number this high means that many are open.
    rlimit limit {};
    const rlim_t ceiling = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? limit.rlim_cur - std::min<rlim_t>(limit.rlim_cur / 4, headroom)
        : std::numeric_limits<rlim_t>::max();
    auto accept = [fd, spare, ceiling, onAccept = std::move(onAccept)] {
        for (;;) {
            sockaddr_storage peer {};
            socklen_t peerLength = sizeof peer;
            const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
            if (accepted >= 0 && rlim_t(accepted) >= ceiling) {
                ::close(accepted);
                continue;
            }
            if (accepted >= 0) {
                onAccept(accepted, numericAddress(reinterpret_cast<const sockaddr*>(&peer), peerLength));
                continue;
            }
            if ((errno != EMFILE && errno != ENFILE) || *spare < 0)
                return; // normally EAGAIN: the source fires again for the next one
            ::close(*spare);
            const int refused = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (refused >= 0)
                ::close(refused);
            *spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (refused < 0)
                return;
        }
    };
    auto source = queue.makeSource(fd, platform::SerialQueue::Source::Kind::read, std::move(accept));
    source->setCancelHandler([fd, spare] {
        ::close(fd);
        if (*spare >= 0)
            ::close(*spare);
        *spare = -1;
    });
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
