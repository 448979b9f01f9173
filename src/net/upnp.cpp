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

namespace Upnp {

const char* const searchTargets[2] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
};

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
    const auto path
        = between(description.mid(at + marker.size()), QStringLiteral("<controlURL>"), QStringLiteral("</controlURL>"));
    if (!path || path->isEmpty())
        return std::nullopt;
    const QUrl reference(*path);
    if (!reference.isValid())
        return std::nullopt;
    const QUrl url = location.resolved(reference);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return std::nullopt;
    return url;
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
    for (const char* target : searchTargets) {
        const auto reply = NatPmp::udp(searchRequest(QString::fromLatin1(target)), options.ssdpHost, options.ssdpPort,
            options.searchTimeout, *gateway);
        if (!reply)
            continue;
        const auto text = decodeUtf8(*reply);
        if (!text)
            continue;
        for (const QString& line : text->split(QStringLiteral("\r\n"))) {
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
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest r(request);
    r.setTransferTimeout(options.requestTimeoutMs);
    QEventLoop loop;
    QNetworkReply* reply = manager.sendCustomRequest(r, verb, body);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(options.waitMs, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished()) {
        reply->abort();
        return std::nullopt;
    }
    // An HTTP error status still brings its body; a broken transfer brings nothing.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()
        || (reply->error() != QNetworkReply::NoError && reply->error() < QNetworkReply::ContentAccessDenied))
        return std::nullopt;
    return Response { reply->readAll(), status.toInt() };
}

std::optional<QString> soap(const QUrl& control, const QString& serviceType, const QString& action,
    const QString& arguments, const Options& options)
{
    const QString body = QStringLiteral("<?xml version=\"1.0\"?><s:Envelope "
                                        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:")
        + action + QStringLiteral(" xmlns:u=\"") + serviceType + QStringLiteral("\">") + arguments
        + QStringLiteral("</u:") + action + QStringLiteral("></s:Body></s:Envelope>");
    QNetworkRequest request(control);
    request.setRawHeader("Content-Type", "text/xml; charset=\"utf-8\"");
    request.setRawHeader("SOAPAction", "\"" + serviceType.toUtf8() + "#" + action.toUtf8() + "\"");
    const auto answer = syncRequest(request, "POST", body.toUtf8(), options);
    if (!answer || answer->status < 200 || answer->status > 299)
        return std::nullopt;
    return decodeUtf8(answer->body);
}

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
    const QString arguments = QStringLiteral("<NewRemoteHost></NewRemoteHost><NewExternalPort>") + QString::number(port)
        + QStringLiteral("</NewExternalPort><NewProtocol>TCP</NewProtocol>");
    return soap(control->url, control->serviceType, QStringLiteral("DeletePortMapping"), arguments, options)
        .has_value();
}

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
    if (status
        && between(*status, QStringLiteral("<FirewallEnabled>"), QStringLiteral("</FirewallEnabled>"))
            == QStringLiteral("0")) {
        result.open = true; // the router does not filter inbound IPv6
        return result;
    }
    bool added = false;
    for (const QString& address : result.addresses) {
        const QString arguments = QStringLiteral("<RemoteHost></RemoteHost><RemotePort>0</RemotePort><InternalClient>")
            + address + QStringLiteral("</InternalClient><InternalPort>") + QString::number(port)
            + QStringLiteral("</InternalPort><Protocol>6</Protocol><LeaseTime>3600</LeaseTime>");
        const auto answer = soap(*control, serviceType, QStringLiteral("AddPinhole"), arguments, options);
        if (answer && between(*answer, QStringLiteral("<UniqueID>"), QStringLiteral("</UniqueID>")))
            added = true;
    }
    if (added)
        result.open = true;
    return result;
}

} // namespace Upnp
