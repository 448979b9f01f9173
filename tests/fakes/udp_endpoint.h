#pragma once

#include <QByteArray>
#include <QString>
#include <netinet/in.h>
#include <optional>

namespace fakes {

// A UDP socket bound to a loopback address, for the fake routers.
class UdpEndpoint {
public:
    // Binds host (a 127.x.x.x address) on a free port, or on `port` when given.
    explicit UdpEndpoint(const QString& host, quint16 port = 0);
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    quint16 port() const { return port_; }

    struct Datagram {
        QByteArray bytes;
        sockaddr_in from {};
    };
    // Waits up to timeoutMs for one datagram.
    std::optional<Datagram> receive(int timeoutMs);
    void sendTo(const QByteArray& bytes, const sockaddr_in& to);

private:
    int fd_ = -1;
    quint16 port_ = 0;
};

} // namespace fakes
