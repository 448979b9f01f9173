#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

class QNetworkRequest;

// UPnP Internet Gateway Device control for the port mapper: SSDP discovery,
// the device description, AddPortMapping and GetExternalIPAddress, and IPv6
// firewall pinholes. Every call blocks its thread (a QThreadPool worker, never
// the main thread) for a bounded time and keeps no state between calls.
namespace Upnp {

struct Options {
    QString ssdpHost = QStringLiteral("239.255.255.250");
    quint16 ssdpPort = 1900;
    double searchTimeout = 2.5; // seconds per search target
    int requestTimeoutMs = 4000; // an HTTP exchange that goes quiet this long fails
    int waitMs = 6000; // the longest any one HTTP exchange may take
    // This computer's addresses; tests put fixed lists here.
    std::function<QStringList()> localIPv4Addresses;
    std::function<QStringList()> globalIPv6Addresses;
    // The IPv6 router ("address" or "address%interface"): pinholes are asked
    // of it over IPv6.
    std::function<std::optional<QString>()> ipv6Gateway;
};

// A WAN connection service of the gateway: where to send its actions, and its type.
struct Control {
    QUrl url;
    QString serviceType;
};

// An HTTP answer: the body and the status code.
struct Response {
    QByteArray body;
    int status = 0;
};

// What the IPv6 step learned: this computer's global IPv6 addresses, and true
// when the router lets peers reach them, none when it gave no such assurance.
struct IPv6Opening {
    QStringList addresses;
    std::optional<bool> open;
};

extern const char* const searchTargets[2];
extern const char* const wanServiceTypes[3];
extern const char* const ipv6FirewallServiceType;

QByteArray searchRequest(const QString& target);

// The description address of the gateway: the LOCATION of the first answer that
// comes from `gateway` and names `gateway` as its host. None without a gateway.
std::optional<QUrl> ssdpDiscover(const std::optional<QString>& gateway, const Options& options);

// The first known WAN connection service in the description at `location`.
std::optional<Control> controlURL(const QUrl& location, const Options& options);

// One blocking HTTP exchange, never through a proxy and never following a
// redirect. None when no HTTP answer came within the options' bounds.
std::optional<Response> syncRequest(
    const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body, const Options& options);

// One blocking HTTP/1.0 exchange over IPv6 from the local address `source` to
// `host` (numeric, "%interface" allowed) and `port`, within the options'
// bounds. None when the socket cannot be bound to `source` (not an address of
// this computer), on silence, or when the answer is not HTTP.
std::optional<Response> requestFrom(const QString& source, const QString& host, quint16 port, const QByteArray& verb,
    const QByteArray& target, const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body,
    const Options& options);

// Reads a whole HTTP answer as the router sent it before closing: a status
// line, headers, and the body (cut to Content-Length when that is given; an
// answer shorter than it announced is refused).
std::optional<Response> parseResponse(const QByteArray& bytes);

// One SOAP action; the answer body when the status is 2xx.
std::optional<QString> soap(const QUrl& control, const QString& serviceType, const QString& action,
    const QString& arguments, const Options& options);

// The trimmed text between the first `start` and the first `end` after it.
std::optional<QString> between(const QString& text, const QString& start, const QString& end);

// Forwards TCP `port` to this computer and returns the router's external IPv4 address.
std::optional<QString> map(quint16 port, const std::optional<QString>& gateway, const Options& options);

// Deletes the TCP forwarding of external `port` that map() made. True when the
// router confirmed it.
bool unmap(quint16 port, const std::optional<QString>& gateway, const Options& options);

// Opens `port` for this computer's global IPv6 addresses through the router's
// IPv6 firewall service. Each pinhole is asked over IPv6 from the address it
// opens: a router lets a control point open pinholes only for itself. Never
// reports false.
IPv6Opening openIPv6(quint16 port, const std::optional<QString>& gateway, const Options& options);

} // namespace Upnp
