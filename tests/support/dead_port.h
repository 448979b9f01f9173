#pragma once

#include <QtGlobal>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// A port nobody listens on: one that binds now, then is let go. It is taken
// below the system's range for picked ports (32768 and up on Linux), so no
// listener asking for port 0 in a test running beside this one can be given
// it meanwhile; the start differs per process and per call. On every address
// unless asked for loopback only.
inline quint16 deadPort(bool loopbackOnly = false)
{
    constexpr int first = 20000, count = 12000;
    static std::atomic<int> calls { 0 };
    const int start = int((unsigned(::getpid()) * 7919u + unsigned(calls++) * 131u) % unsigned(count));
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
        const quint16 port = quint16(first + (start + i) % count);
        a.sin_port = htons(port);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (bound)
            return port;
    }
    return 0;
}

} // namespace testsupport
