#pragma once

#include "platform/serial_queue.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

// The one listening TCP socket through which other computers reach this one:
// every local IPv4 and IPv6 address at once on one port. Each accepted socket
// is handed, with the peer's numeric address, to onAccept, which owns it from
// then on (the application core wraps it in a PeerLink).
//
// Accepting and every onAccept call run on the queue given at creation, one at
// a time, in accept order. stop() may be called from any thread; the listening
// socket is closed by the source's cancel handler on that queue, after any
// accept work in progress, so no accept can run on a reused descriptor.
// When the process is out of descriptors, or within 64 of its limit (read at
// open), connections are accepted and closed at once rather than left
// pending, and the listener goes on afterwards.
class SocketListener {
public:
    using AcceptHandler = std::function<void(int socket, std::optional<QString> remote)>;

    // A running listener, or none when the socket cannot be made, bound or put
    // into listening state (no reason: the owner reports the port as busy).
    // Port 0 listens on a port the system picks; port() tells which.
    static std::unique_ptr<SocketListener> open(quint16 port, platform::SerialQueue& queue, AcceptHandler onAccept);

    // Stops listening, as stop() does.
    ~SocketListener();

    SocketListener(const SocketListener&) = delete;
    SocketListener& operator=(const SocketListener&) = delete;

    // Connections already accepted are not affected. The owner stops the old
    // listener before it opens a new one on the same port.
    void stop();

    quint16 port() const { return port_; }

private:
    SocketListener(std::shared_ptr<platform::SerialQueue::Source> source, quint16 port);

    std::shared_ptr<platform::SerialQueue::Source> source_;
    quint16 port_ = 0;
};
