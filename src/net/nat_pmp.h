#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// NAT-PMP (RFC 6886) for the port mapper, plus the two router tools the UPnP
// side shares: the default IPv4 gateway and one UDP request with one reply.
// Every call blocks its thread (a child of QThreadPool, never the main thread)
// and keeps no state between calls.
namespace NatPmp {

struct Options {
    quint16 port = 5351; // the gateway's NAT-PMP port
    double timeout = 1.5; // seconds to wait for each reply
};

// A forwarding the router made: its external address and the external port it chose.
struct Mapping {
    QString ip;
    quint16 port = 0;
    friend bool operator==(const Mapping&, const Mapping&) = default;
};

// The default IPv4 gateway from /proc/net/route, as a dotted quad.
std::optional<QString> defaultGateway();
// The same from the text of a route table in /proc/net/route form: among the
// default routes that are up and go through a gateway, the one of lowest metric.
std::optional<QString> defaultGateway(const QByteArray& routeTable);

// The default IPv6 router from /proc/net/ipv6_route: its address, with
// "%interface" when it is link-local (as routers announce themselves).
std::optional<QString> defaultIPv6Gateway();
// The same from the text of a table in /proc/net/ipv6_route form: among the
// default routes that are up and go through a router, the one of lowest metric.
std::optional<QString> defaultIPv6Gateway(const QByteArray& routeTable);

// Sends one datagram to host:port and waits up to `timeout` seconds for a reply
// whose source address is `acceptFrom`; datagrams from anyone else are ignored
// while the wait goes on. None on silence or any socket failure.
std::optional<QByteArray> udp(
    const QByteArray& request, const QString& host, quint16 port, double timeout, const QString& acceptFrom);

// Asks the gateway to forward TCP `port` for 7200 s and reads its external
// address. None when the gateway refuses, answers wrongly or stays silent.
std::optional<Mapping> map(const QString& gateway, quint16 port, const Options& options = {});

// Withdraws the forwarding of `port`; nothing is sent without a gateway.
void unmap(const std::optional<QString>& gateway, quint16 port, const Options& options = {});

// The datagrams, exposed for the fake gateway's checks.
QByteArray mapRequest(quint16 internalPort, quint16 externalPort, quint32 lifetime);
QByteArray addressRequest();

} // namespace NatPmp
