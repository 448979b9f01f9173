/*
 * Opens real listeners on a serial queue and connects plain loopback sockets to them, checking
 * which connections are handed over, under what remote address and in what order. The listener's
 * handler puts accepted sockets into an Accepted, and the test thread polls its count through
 * waitFor before it looks at them. The port helpers pair the two ends of a connection. Later tests
 * cover a taken port, stopping, and a full descriptor table.
 */
#include "net/raw_socket.h"
#include "net/socket_listener.h"
#include "platform/serial_queue.h"
#include "support/wait_for.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using rawsock::Fd;
using testsupport::waitFor;

namespace {

// What the listener handed over, in order; owns the accepted sockets.
struct Accepted {
    // Guards connections, which the handler fills while the test thread polls count().
    std::mutex lock;
    std::vector<std::pair<Fd, std::optional<QString>>> connections;

    // The returned function holds a bare pointer to this object, so the Accepted must outlive the
    // listener. The tests declare it first, so it is destroyed after the listener. Wrapping the
    // socket in an Fd makes this object the one that closes it.
    SocketListener::AcceptHandler handler()
    {
        return [this](int socket, std::optional<QString> remote) {
            std::lock_guard guard(lock);
            connections.emplace_back(Fd(socket), std::move(remote));
        };
    }
    // The mutex is not recursive: calling this while holding lock would deadlock, so tests take
    // the lock only after their last wait.
    size_t count()
    {
        std::lock_guard guard(lock);
        return connections.size();
    }
};

quint16 localPort(int fd)
{
    // sockaddr_storage has room for either family; the family filled in by the kernel decides
    // where the port is read.
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// For an accepted socket this is the client's own port: a client whose localPort is 40000 shows up
// here as 40000.
quint16 remotePort(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

} // namespace

TEST(SocketListener, ReportsIPv4PeersWithoutTheMappedPrefixAndIPv6PeersAsThemselves)
{
    platform::SerialQueue queue("kestrove.listener");
    Accepted accepted;
    // Port 0 asks for a free port, and port() then tells which one to connect to.
    auto listener = SocketListener::open(0, queue, accepted.handler());
    ASSERT_TRUE(listener);
    ASSERT_NE(listener->port(), 0);

    Fd v4 = rawsock::connectTo("127.0.0.1", listener->port());
    Fd v6 = rawsock::connectTo("::1", listener->port());
    ASSERT_TRUE(v4 && v6);
    ASSERT_TRUE(waitFor([&] { return accepted.count() == 2; }));
    std::lock_guard guard(accepted.lock);
    std::vector<std::optional<QString>> remotes;
    for (const auto& c : accepted.connections)
        remotes.push_back(c.second);
    // Sorting makes the check independent of handover order; '1' sorts before ':', so the IPv4
    // address comes first.
    std::sort(remotes.begin(), remotes.end());
    EXPECT_EQ(remotes, (std::vector<std::optional<QString>> { QString("127.0.0.1"), QString("::1") }));

    // The accepted sockets are real connections.
    for (auto& c : accepted.connections) {
        ASSERT_TRUE(rawsock::sendAll(c.first.get(), "hi"));
        // The stored connections are not sorted, so the matching client is picked by its remote
        // address.
        Fd& client = c.second == QString("::1") ? v6 : v4;
        EXPECT_EQ(rawsock::readExactly(client.get(), 2), QByteArray("hi"));
    }
}

TEST(SocketListener, AcceptsConnectionsThatArriveTogetherInOrder)
{
    platform::SerialQueue queue("kestrove.listener");
    Accepted accepted;
    auto listener = SocketListener::open(0, queue, accepted.handler());
    ASSERT_TRUE(listener);

    // Hold the queue so that every connection is pending when it next looks.
    std::atomic<bool> release { false };
    // The kernel completes the connects below while this job occupies the queue. Nothing before
    // release is set may leave the test early, or the job would spin on a variable that is gone.
    queue.post([&] {
        while (!release.load())
            std::this_thread::yield();
    });
    std::vector<Fd> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(rawsock::connectTo("127.0.0.1", listener->port()));
    release = true;
    ASSERT_TRUE(waitFor([&] { return accepted.count() == clients.size(); }));

    // All clients share one address, so the port alone tells them apart. They connected one after
    // another, which makes their index the expected order.
    std::lock_guard guard(accepted.lock);
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_EQ(remotePort(accepted.connections[i].first.get()), localPort(clients[i].get())) << "connection " << i;
}

TEST(SocketListener, RefusesAPortAlreadyInUse)
{
    quint16 port = 0;
    // The holder has to stay open until the check below, as it is what occupies the port.
    Fd holder = rawsock::listenOn("::", port);
    ASSERT_TRUE(holder);
    platform::SerialQueue queue("kestrove.listener");
    Accepted accepted;
    EXPECT_FALSE(SocketListener::open(port, queue, accepted.handler()));
}

TEST(SocketListener, StopClosesTheSocketOnItsQueueAndTheSamePortCanBeOpenedAgain)
{
    platform::SerialQueue queue("kestrove.listener");
    Accepted accepted;
    auto listener = SocketListener::open(0, queue, accepted.handler());
    ASSERT_TRUE(listener);
    const quint16 port = listener->port();
    Fd earlier = rawsock::connectTo("127.0.0.1", port);
    // Waiting here makes sure the connection has left the backlog before the listener stops.
    ASSERT_TRUE(waitFor([&] { return accepted.count() == 1; }));

    listener->stop();
    queue.sync([] {}); // the cancel handler has run
    EXPECT_FALSE(rawsock::connectTo("127.0.0.1", port)) << "still listening after stop";

    // The earlier connection still uses this port, and opening must succeed regardless. The same
    // Accepted goes on counting, so the next connection is its second.
    auto reopened = SocketListener::open(port, queue, accepted.handler());
    ASSERT_TRUE(reopened);
    Fd later = rawsock::connectTo("::1", port);
    ASSERT_TRUE(later);
    ASSERT_TRUE(waitFor([&] { return accepted.count() == 2; }));

    // The connection accepted before the stop still works.
    std::lock_guard guard(accepted.lock);
    ASSERT_TRUE(rawsock::sendAll(earlier.get(), "ok"));
    EXPECT_EQ(rawsock::readExactly(accepted.connections[0].first.get(), 2), QByteArray("ok"));
}

TEST(SocketListener, ReleasingTheListenerStopsIt)
{
    platform::SerialQueue queue("kestrove.listener");
    Accepted accepted;
    auto listener = SocketListener::open(0, queue, accepted.handler());
    ASSERT_TRUE(listener);
    const quint16 port = listener->port();
    listener.reset();
    // The empty job waits for work the release has already put on the queue, so the connect below
    // cannot race with it.
    queue.sync([] {});
    EXPECT_FALSE(rawsock::connectTo("127.0.0.1", port));
    EXPECT_EQ(accepted.count(), 0u);
}

namespace {

// Connects a socket made beforehand (the table may be full now) and tells
// whether the listener closed it at once: a failure message, or none.
std::optional<std::string> closedAtOnce(int socket, quint16 port)
{
    // Filled in by hand because connectTo would need a new descriptor.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return "connect failed";
    pollfd wait { socket, POLLIN, 0 };
    // End of stream and reset both wake poll; only a connection left open and silent runs into the
    // 30 seconds.
    if (::poll(&wait, 1, 30000) != 1)
        return "left waiting";
    char byte = 0;
    // 0 is an orderly close and -1 a reset; both count as closed.
    if (::recv(socket, &byte, 1, 0) > 0)
        return "was sent something";
    return std::nullopt;
}

} // namespace

// Out of descriptors, or nearly, a newcomer is closed at once instead of
// spinning the listener's queue or waiting in the backlog; with descriptors
// back, the next one is taken as usual.
TEST(SocketListener, OutOfDescriptorsNewcomersAreClosedAndTheListenerGoesOn)
{
    // A low soft limit keeps the filling small; the hard one is untouched.
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // A soft limit of 1024 stays as it is, while 1048576 becomes 4096.
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    platform::SerialQueue queue("kestrove.listener");
    Accepted accepted;
    auto listener = SocketListener::open(0, queue, accepted.handler());
    ASSERT_TRUE(listener);

    // Both clients are made now, since socket() would fail once the table is full.
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int nearly = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> fillers;
    for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(f);
    // The result is only stored: a failed assertion here would return with the table full and the
    // limit still lowered.
    const auto whenFull = closedAtOnce(full, listener->port());
    // Some free, but fewer than the headroom strangers may not take.
    for (int i = 0; i < 16 && !fillers.empty(); ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    const auto whenNearly = closedAtOnce(nearly, listener->port());

    for (int f : fillers)
        ::close(f);
    // The descriptors and the limit must be back before connectTo below, which needs a new socket.
    setrlimit(RLIMIT_NOFILE, &old);
    ::close(full);
    ::close(nearly);
    EXPECT_EQ(whenFull, std::nullopt);
    EXPECT_EQ(whenNearly, std::nullopt);
    // Neither refused client may have reached the handler.
    EXPECT_EQ(accepted.count(), 0u);

    Fd later = rawsock::connectTo("127.0.0.1", listener->port());
    ASSERT_TRUE(later);
    EXPECT_TRUE(waitFor([&] { return accepted.count() == 1; }));
}
