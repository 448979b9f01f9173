/*
 * Asks the local router over UPnP to let peers in, by a TCP port mapping for IPv4 and by firewall
 * pinholes for IPv6. Mapping, unmapping and opening each start afresh: a search finds the
 * gateway's description, the description gives a control address, and SOAP calls go to it. These
 * calls run through Qt, except the pinhole requests, which use a raw socket because their source
 * address has to be chosen. Nothing is remembered between calls, the exchanges block the calling
 * thread, and failure comes back as an empty or false result without a reason.
 */
#include "upnp.h"

#include "nat_pmp.h"
#include "network_info.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Upnp {

const char* const searchTargets[2] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
};

// In order of preference: controlURL() returns the first type it finds, so a description offering
// both WANPPPConnection:1 and WANIPConnection:1 yields the latter, wherever each stands in the
// text.
const char* const wanServiceTypes[3] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

const char* const ipv6FirewallServiceType = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

namespace {

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    // decode() does its work only when its result is converted to a QString. Naming the type here
    // matters: with auto, hasError() would be asked before any byte had been decoded.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString trimSpacesAndTabs(const QString& s)
{
    qsizetype from = 0, to = s.size();
    while (from < to && (s.at(from) == u' ' || s.at(from) == u'\t'))
        ++from;
    while (to > from && (s.at(to - 1) == u' ' || s.at(to - 1) == u'\t'))
        --to;
    return s.mid(from, to - from);
}

// The HTTP status is not looked at. An error page simply lacks the service type that controlOf()
// searches for, and so gives no control address.
std::optional<QString> description(const QUrl& location, const Options& options)
{
    const auto answer = syncRequest(QNetworkRequest(location), "GET", {}, options);
    if (!answer)
        return std::nullopt;
    return decodeUtf8(answer->body);
}

// The control address of `serviceType` in a description, resolved against its location.
std::optional<QUrl> controlOf(const QString& description, const QUrl& location, const QString& serviceType)
{
    const QString marker = QStringLiteral("<serviceType>") + serviceType + QStringLiteral("</serviceType>");
    const qsizetype at = description.indexOf(marker);
    if (at < 0)
        return std::nullopt;
    // The search starts behind the matching serviceType, so the controlURL of a service listed
    // earlier is not picked up. It relies on controlURL following serviceType within a service.
    const auto path
        = between(description.mid(at + marker.size()), QStringLiteral("<controlURL>"), QStringLiteral("</controlURL>"));
    if (!path || path->isEmpty())
        return std::nullopt;
    const QUrl reference(*path);
    if (!reference.isValid())
        return std::nullopt;
    // Routers may give a bare path or a full URL. A path such as /ctl/wan takes scheme, host and
    // port from the description's location; a full URL stands as it is.
    const QUrl url = location.resolved(reference);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

// The arguments go in as ready-made XML without escaping, so callers must pass complete elements.
// The action and service type have to be the same ones given to soapHeaders(), since both name the
// call.
QByteArray soapBody(const QString& serviceType, const QString& action, const QString& arguments)
{
    return (QStringLiteral("<?xml version=\"1.0\"?><s:Envelope "
                           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:")
        + action + QStringLiteral(" xmlns:u=\"") + serviceType + QStringLiteral("\">") + arguments
        + QStringLiteral("</u:") + action + QStringLiteral("></s:Body></s:Envelope>"))
        .toUtf8();
}

QList<QPair<QByteArray, QByteArray>> soapHeaders(const QString& serviceType, const QString& action)
{
    return { { "Content-Type", "text/xml; charset=\"utf-8\"" },
        { "SOAPAction", "\"" + serviceType.toUtf8() + "#" + action.toUtf8() + "\"" } };
}

// The most of an answer read from a router: descriptions and SOAP answers are
// a few KiB.
constexpr qsizetype maxAnswerBytes = 256 * 1024;

// Closes the socket on every way out of requestFrom(). The -1 of a failed socket() is left alone.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Turns a numeric address with an optional zone into a socket address. The zone may be an index or
// an interface name: "%2" gives scope 2, "%eth0" is looked up. Scope 0 means that no such
// interface was found, and refuses the address.
std::optional<sockaddr_in6> ipv6Address(const QString& text, quint16 port)
{
    const qsizetype percent = text.indexOf(u'%');
    const QString address = percent < 0 ? text : text.left(percent);
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.toLatin1().constData(), &a.sin6_addr) != 1)
        return std::nullopt;
    if (percent >= 0) {
        const QByteArray zone = text.mid(percent + 1).toLatin1();
        bool numeric = false;
        const uint index = zone.toUInt(&numeric);
        a.sin6_scope_id = numeric ? index : if_nametoindex(zone.constData());
        if (a.sin6_scope_id == 0)
            return std::nullopt;
    }
    return a;
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool waitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Worked out anew on each pass, so a signal that interrupts poll() cannot lengthen the
        // wait. Less than a full millisecond left rounds down to 0 and counts as timed out.
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                  .count();
        if (left <= 0)
            return false;
        pollfd p { fd, events, 0 };
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        // Also true when poll() reports only an error or a hang-up; the caller's next socket call
        // then brings out the failure.
        return ready > 0;
    }
}

} // namespace

QByteArray searchRequest(const QString& target)
{
    return QByteArray("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ")
        + target.toUtf8() + "\r\n\r\n";
}

std::optional<QUrl> ssdpDiscover(const std::optional<QString>& gateway, const Options& options)
{
    // The search goes to everyone, so only the gateway's own answer counts:
    // another host on the LAN must not steer us to a description it serves.
    if (!gateway)
        return std::nullopt;
    const QHostAddress gatewayAddress(*gateway);
    // One search after the other: the second target is tried only if the first brought no usable
    // location, so a silent router can cost the search timeout twice.
    for (const char* target : searchTargets) {
        const auto reply = NatPmp::udp(searchRequest(QString::fromLatin1(target)), options.ssdpHost, options.ssdpPort,
            options.searchTimeout, *gateway);
        if (!reply)
            continue;
        const auto text = decodeUtf8(*reply);
        if (!text)
            continue;
        for (const QString& line : text->split(QStringLiteral("\r\n"))) {
            // Header names are matched without regard to case, but the value is cut from the
            // untouched line, as paths may be case-sensitive. "location:" is 9 characters, hence
            // mid(9) below.
            if (!line.toLower().startsWith(QLatin1String("location:")))
                continue;
            const QUrl url(trimSpacesAndTabs(line.mid(9)), QUrl::StrictMode);
            if (!url.isValid() || url.scheme().isEmpty())
                continue;
            if (QHostAddress(url.host()) != gatewayAddress)
                continue;
            return url;
        }
    }
    return std::nullopt;
}

std::optional<Control> controlURL(const QUrl& location, const Options& options)
{
    const auto text = description(location, options);
    if (!text)
        return std::nullopt;
    for (const char* type : wanServiceTypes) {
        const QString serviceType = QString::fromLatin1(type);
        if (const auto url = controlOf(*text, location, serviceType))
            return Control { *url, serviceType };
    }
    return std::nullopt;
}

std::optional<Response> syncRequest(
    const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body, const Options& options)
{
    // A manager of this thread's own: the caller is a pool thread with no event
    // loop of its own, so the exchange runs in a local loop bounded by waitMs.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy); // the router is on the LAN
    // A redirect is handed back as an ordinary answer with its 3xx status, which soap() then
    // refuses, instead of being followed to another address.
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest r(request);
    r.setTransferTimeout(options.requestTimeoutMs);
    QEventLoop loop;
    // The manager owns the reply and deletes it when this function returns, so everything needed
    // is copied into the Response before that.
    QNetworkReply* reply = manager.sendCustomRequest(r, verb, body);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(options.waitMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Both the finished reply and the waitMs timer end the loop; this tells which of them it was.
    if (!reply->isFinished()) {
        reply->abort();
        return std::nullopt;
    }
    // An HTTP error status still brings its body; a broken transfer brings nothing.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt numbers its connection and proxy errors below ContentAccessDenied, and HTTP-level errors
    // from there on. A 500 with a SOAP fault therefore passes with its body, while a transfer cut
    // short after the status line is refused.
    if (!status.isValid()
        || (reply->error() != QNetworkReply::NoError && reply->error() < QNetworkReply::ContentAccessDenied))
        return std::nullopt;
    return Response { reply->readAll(), status.toInt() };
}

std::optional<Response> parseResponse(const QByteArray& bytes)
{
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    const QList<QByteArray> lines = bytes.left(headEnd).split('\n');
    // "HTTP/1.x NNN reason"
    QByteArray statusLine = lines.first();
    if (statusLine.endsWith('\r'))
        statusLine.chop(1);
    // "HTTP/1.1 200" is exactly 12 characters, the shortest line accepted: the space is at 8, the
    // code at 9 to 11, and anything after it must begin with a space at 12.
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine.at(8) != ' ')
        return std::nullopt;
    const QByteArray code = statusLine.mid(9, 3);
    if (std::any_of(code.begin(), code.end(), [](char c) { return c < '0' || c > '9'; })
        || (statusLine.size() > 12 && statusLine.at(12) != ' '))
        return std::nullopt;
    Response r;
    r.status = code.toInt();
    r.body = bytes.mid(headEnd + 4);
    // The first Content-Length decides. With 10 given, a body of 12 bytes is cut to 10 and one of
    // 8 is refused as incomplete; without the header, the whole rest is the body. A value that is
    // not all digits or overflows 64 bits is refused.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0 || lines[i].left(colon).trimmed().toLower() != "content-length")
            continue;
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        bool ok
            = !value.isEmpty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        const qlonglong length = ok ? value.toLongLong(&ok) : -1;
        if (!ok || length > r.body.size())
            return std::nullopt;
        r.body.truncate(qsizetype(length));
        break;
    }
    return r;
}

std::optional<Response> requestFrom(const QString& source, const QString& host, quint16 port, const QByteArray& verb,
    const QByteArray& target, const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body,
    const Options& options)
{
    using clock = std::chrono::steady_clock;
    // Port 0 lets the system choose the local port; only the source address matters to the caller.
    const auto from = ipv6Address(source, 0);
    const auto to = ipv6Address(host, port);
    if (!from || !to)
        return std::nullopt;
    Fd s { ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP) };
    if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<const sockaddr*>(&*from), sizeof *from) != 0)
        return std::nullopt;
    const auto end = clock::now() + std::chrono::milliseconds(options.waitMs);
    const auto quietFor = std::chrono::milliseconds(options.requestTimeoutMs);
    // Each wait may last requestTimeoutMs, but not beyond the overall end. With 3 s of quiet
    // allowed and 10 s in all, a wait begun at 8 s stops at 10 s, not at 11.
    const auto next = [&] { return std::min(end, clock::now() + quietFor); };
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) {
        if (errno != EINPROGRESS || !waitUntil(s.fd, POLLOUT, next()))
            return std::nullopt;
        // A socket becomes writable when connecting fails as well, so the outcome has to be read
        // from SO_ERROR.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return std::nullopt;
    }
    // HTTP/1.0: the answer ends when the router closes, never chunked.
    QByteArray request = verb + ' ' + target + " HTTP/1.0\r\nHost: [" + host.section(u'%', 0, 0).toLatin1()
        + "]:" + QByteArray::number(port) + "\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (qsizetype sent = 0; sent < request.size();) {
        // May take only part of the request, so the loop goes on from what was sent. MSG_NOSIGNAL
        // turns a connection closed by the router into an error return, where SIGPIPE would end
        // the process.
        const ssize_t n = ::send(s.fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitUntil(s.fd, POLLOUT, next()))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    QByteArray answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            // An answer over the limit is refused whole, since a cut-off one could pass for
            // complete when it has no Content-Length.
            if (answer.size() + n > maxAnswerBytes)
                return std::nullopt;
            answer.append(buffer, qsizetype(n));
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitUntil(s.fd, POLLIN, next()))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return parseResponse(answer);
}

std::optional<QString> soap(const QUrl& control, const QString& serviceType, const QString& action,
    const QString& arguments, const Options& options)
{
    QNetworkRequest request(control);
    for (const auto& [name, value] : soapHeaders(serviceType, action))
        request.setRawHeader(name, value);
    const auto answer = syncRequest(request, "POST", soapBody(serviceType, action, arguments), options);
    // A SOAP fault arrives with an error status and ends here as no answer. A 2xx with an empty
    // body still counts as success and gives an empty string, which is why callers test the
    // optional and not the text.
    if (!answer || answer->status < 200 || answer->status > 299)
        return std::nullopt;
    return decodeUtf8(answer->body);
}

// Takes the first start marker and the first end marker after it, so a stray end marker further up
// does no harm. "<a> 5 </a>" gives "5"; "<a></a>" gives an empty string, which is not the same as
// none.
std::optional<QString> between(const QString& text, const QString& start, const QString& end)
{
    const qsizetype from = text.indexOf(start);
    if (from < 0)
        return std::nullopt;
    const qsizetype valueAt = from + start.size();
    const qsizetype to = text.indexOf(end, valueAt);
    if (to < 0)
        return std::nullopt;
    return text.mid(valueAt, to - valueAt).trimmed();
}

std::optional<QString> map(quint16 port, const std::optional<QString>& gateway, const Options& options)
{
    std::optional<QString> client;
    // The first private address becomes the mapping's target. Looking for it first saves the
    // network search when there is nothing to map to.
    for (const QString& a : options.localIPv4Addresses ? options.localIPv4Addresses() : QStringList())
        if (NetworkInfo::isPrivate(a)) {
            client = a;
            break;
        }
    if (!client)
        return std::nullopt;
    const auto location = ssdpDiscover(gateway, options);
    if (!location)
        return std::nullopt;
    const auto control = controlURL(*location, options);
    if (!control)
        return std::nullopt;
    const QString p = QString::number(port);
    const QString arguments = QStringLiteral("<NewRemoteHost></NewRemoteHost><NewExternalPort>") + p
        + QStringLiteral("</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>") + p
        + QStringLiteral("</NewInternalPort><NewInternalClient>") + *client
        + QStringLiteral("</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Kestrove</"
                         "NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>");
    if (!soap(control->url, control->serviceType, QStringLiteral("AddPortMapping"), arguments, options))
        return std::nullopt;
    const auto answer
        = soap(control->url, control->serviceType, QStringLiteral("GetExternalIPAddress"), QString(), options);
    if (!answer)
        return std::nullopt;
    const auto ip
        = between(*answer, QStringLiteral("<NewExternalIPAddress>"), QStringLiteral("</NewExternalIPAddress>"));
    // Checks only the shape, four non-empty parts between dots. This turns away an empty element
    // or an IPv6 address.
    if (!ip || ip->split(u'.', Qt::SkipEmptyParts).size() != 4)
        return std::nullopt;
    return ip;
}

bool unmap(quint16 port, const std::optional<QString>& gateway, const Options& options)
{
    const auto location = ssdpDiscover(gateway, options);
    if (!location)
        return false;
    const auto control = controlURL(*location, options);
    if (!control)
        return false;
    // Names the mapping by the external port and protocol that map() used; the two must stay in
    // step, or the router would be asked to delete something else.
    const QString arguments = QStringLiteral("<NewRemoteHost></NewRemoteHost><NewExternalPort>") + QString::number(port)
        + QStringLiteral("</NewExternalPort><NewProtocol>TCP</NewProtocol>");
    return soap(control->url, control->serviceType, QStringLiteral("DeletePortMapping"), arguments, options)
        .has_value();
}

// The addresses are filled in even when nothing could be opened, so callers must read open and not
// infer it from the list.
IPv6Opening openIPv6(quint16 port, const std::optional<QString>& gateway, const Options& options)
{
    IPv6Opening result;
    result.addresses = options.globalIPv6Addresses ? options.globalIPv6Addresses() : QStringList();
    if (result.addresses.isEmpty())
        return result;
    const auto location = ssdpDiscover(gateway, options);
    if (!location)
        return result;
    const auto text = description(*location, options);
    if (!text)
        return result;
    const QString serviceType = QString::fromLatin1(ipv6FirewallServiceType);
    const auto control = controlOf(*text, *location, serviceType);
    if (!control)
        return result;

    const auto status = soap(*control, serviceType, QStringLiteral("GetFirewallStatus"), QString(), options);
    // Only a clear "0" ends the work here. If the status call fails or its answer lacks the
    // element, pinholes are tried all the same.
    if (status
        && between(*status, QStringLiteral("<FirewallEnabled>"), QStringLiteral("</FirewallEnabled>"))
            == QStringLiteral("0")) {
        result.open = true; // the router does not filter inbound IPv6
        return result;
    }
    // The router checks that a pinhole is for the control point that asks, so
    // each one goes to the router's IPv6 side from its own address; the port
    // and path are those the router gave over IPv4.
    const auto router = options.ipv6Gateway ? options.ipv6Gateway() : std::nullopt;
    if (!router)
        return result;
    const int controlPort = control->port(control->scheme() == u"https" ? 443 : 80);
    // requestFrom() speaks plain HTTP over a bare socket, so an https control address cannot be
    // used. The range check makes the later cast to quint16 lossless.
    if (control->scheme() != u"http" || controlPort <= 0 || controlPort > 65535)
        return result;
    // Leaves the path and query, the form a request line needs. An address without a path leaves
    // nothing, and "/" is sent instead.
    const QByteArray target = control->toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    bool added = false;
    for (const QString& address : result.addresses) {
        const QString arguments = QStringLiteral("<RemoteHost></RemoteHost><RemotePort>0</RemotePort><InternalClient>")
            + address + QStringLiteral("</InternalClient><InternalPort>") + QString::number(port)
            + QStringLiteral("</InternalPort><Protocol>6</Protocol><LeaseTime>3600</LeaseTime>");
        const auto answer = requestFrom(address, *router, quint16(controlPort), "POST",
            target.isEmpty() ? QByteArray("/") : target, soapHeaders(serviceType, QStringLiteral("AddPinhole")),
            soapBody(serviceType, QStringLiteral("AddPinhole"), arguments), options);
        // One address failing does not stop the others. A single pinhole is enough to set open,
        // which therefore does not say which of the addresses can be reached.
        if (!answer || answer->status < 200 || answer->status > 299)
            continue;
        const auto text = decodeUtf8(answer->body);
        // Success needs the UniqueID element as well as a 2xx status, so an unrelated page served
        // with 200 does not count as a pinhole.
        if (text && between(*text, QStringLiteral("<UniqueID>"), QStringLiteral("</UniqueID>")))
            added = true;
    }
    if (added)
        result.open = true;
    return result;
}

} // namespace Upnp
