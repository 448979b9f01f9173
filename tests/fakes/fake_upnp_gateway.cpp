/*
 * Plays a router through the whole discovery chain: a search over UDP is answered with the address
 * of a device description, the description names the control URLs, and SOAP requests posted there
 * are noted and answered. One thread runs the UDP loop and three run the HTTP servers, two for the
 * router and one for the stranger. They share the settings, the logs and the counters under one
 * mutex, so a test can change the behaviour between requests. The ports are fixed before any
 * thread starts and are read without the lock in the UDP loop.
 */
#include "fake_upnp_gateway.h"

#include <httplib.h>

namespace fakes {

namespace {

// Keeps the last two fields of the type: "urn:schemas-upnp-org:service:WANIPConnection:1" gives
// "/ctl/wanipconnection-1". The version stays in the path, so two versions of one service have
// different control URLs.
QString controlPath(const QString& serviceType)
{
    QString name = serviceType.section(u':', -2).toLower();
    name.replace(u':', u'-');
    return QStringLiteral("/ctl/") + name;
}

std::string envelope(const QString& inner)
{
    return (
        QStringLiteral("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>")
        + inner + QStringLiteral("</s:Body></s:Envelope>\r\n"))
        .toStdString();
}

} // namespace

FakeUpnpGateway::FakeUpnpGateway()
    : FakeUpnpGateway(Settings {})
{
}

FakeUpnpGateway::FakeUpnpGateway(Settings settings)
    : ssdp_(QStringLiteral("127.0.0.1"))
    , strangerSsdp_(QStringLiteral("127.0.0.2"))
    , http_(std::make_unique<httplib::Server>())
    , http6_(std::make_unique<httplib::Server>())
    , strangerHttp_(std::make_unique<httplib::Server>())
    , settings_(std::move(settings))
{
    // The router's IPv4 and IPv6 sides answer alike, on one port.
    for (httplib::Server* server : { http_.get(), http6_.get() })
        serve(*server);
    // The stranger claims to be a gateway whose external address is its own.
    strangerHttp_->Get(".*", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++strangerFetches_;
        Settings s;
        s.services = { QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:1") };
        res.set_content(
            description(s, QStringLiteral("http://127.0.0.2:%1").arg(strangerHttpPort_)).toStdString(), "text/xml");
    });
    strangerHttp_->Post(".*", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        // Descriptions and control requests share this counter, so zero shows that neither was
        // asked of the stranger.
        ++strangerFetches_;
        res.set_content(
            envelope(QStringLiteral("<NewExternalIPAddress>%1</NewExternalIPAddress>").arg(QLatin1String(strangerIP))),
            "text/xml");
    });

    // One request per connection: a kept-alive connection would hold stop() for the keep-alive time-out.
    http_->set_keep_alive_max_count(1);
    http6_->set_keep_alive_max_count(1);
    strangerHttp_->set_keep_alive_max_count(1);
    // The IPv6 side needs the port the IPv4 side got; another program may hold it on ::1.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The port is free to choose here, while the IPv6 server must then get exactly this one.
        // httpPort_ has to be final before the threads start, because the search answers and the
        // descriptions quote it.
        httpPort_ = quint16(http_->bind_to_any_port("127.0.0.1"));
        if (http6_->bind_to_port("::1", httpPort_))
            break;
        // The first server already holds its port, so a new try takes new server objects. These
        // start empty: the handlers and the keep-alive limit have to be set again, or the router
        // would answer 404 to everything.
        http_ = std::make_unique<httplib::Server>();
        http6_ = std::make_unique<httplib::Server>();
        serve(*http_);
        serve(*http6_);
        http_->set_keep_alive_max_count(1);
        http6_->set_keep_alive_max_count(1);
    }
    strangerHttpPort_ = quint16(strangerHttp_->bind_to_any_port("127.0.0.2"));
    httpThread_ = std::thread([this] { http_->listen_after_bind(); });
    http6Thread_ = std::thread([this] { http6_->listen_after_bind(); });
    strangerThread_ = std::thread([this] { strangerHttp_->listen_after_bind(); });
    ssdpThread_ = std::thread([this] { runSsdp(); });
    // stop() only ends a server whose accept loop has started.
    while (!http_->is_running() || !http6_->is_running() || !strangerHttp_->is_running())
        std::this_thread::yield();
}

void FakeUpnpGateway::serve(httplib::Server& http)
{
    http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        ++descriptionFetches_;
        const Settings s = settings_;
        if (s.silentHTTP) {
            // The wait gives up the mutex, so other requests and the test's getters go on while
            // this one is held. Only the destructor ends it; a later setSettings() does not free a
            // request already held.
            stopping_.wait(lock, [this] { return stopped_; });
            return;
        }
        if (QString::fromStdString(req.path) != s.descriptionPath) {
            res.status = 404;
            return;
        }
        res.set_content(description(s, QStringLiteral("http://127.0.0.1:%1").arg(httpPort_)).toStdString(),
            "text/xml; charset=\"utf-8\"");
    });
    http.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        Action a;
        a.path = QString::fromStdString(req.path);
        a.soapAction = QString::fromStdString(req.get_header_value("SOAPAction"));
        // The header looks like "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping"
        // within quotes. What follows the '#', less the closing quote, is the action's name; what
        // precedes it is the service type used below.
        a.name = a.soapAction.section(u'#', 1).remove(u'"');
        a.body = QString::fromStdString(req.body);
        a.remoteAddress = QString::fromStdString(req.remote_addr);
        // Noted before the silent case is looked at, so requests that never get a proper answer
        // are in actions() too.
        actions_.push_back(a);
        const Settings s = settings_;
        if (s.silentHTTP) {
            stopping_.wait(lock, [this] { return stopped_; });
            return;
        }
        const QString type = a.soapAction.section(u'#', 0, 0).remove(u'"');
        // The answer's element is named after the action and carries the service type the client
        // sent, not one taken from the settings.
        const QString response = QStringLiteral("<u:%1Response xmlns:u=\"%2\">").arg(a.name, type);
        const QString end = QStringLiteral("</u:%1Response>").arg(a.name);
        if (a.name == u"AddPortMapping") {
            res.status = s.addPortMappingStatus;
            res.set_content(res.status == 200
                    ? envelope(response + end)
                    : envelope(QStringLiteral("<s:Fault><faultcode>s:Client</faultcode>"
                                              "<faultstring>UPnPError</faultstring></s:Fault>")),
                "text/xml");
        } else if (a.name == u"GetExternalIPAddress") {
            // Leaves the element out altogether, which is a different case from an element with an
            // empty address.
            const QString value = s.omitExternalIP
                ? QString()
                : QStringLiteral("<NewExternalIPAddress>%1</NewExternalIPAddress>").arg(s.externalIP);
            res.set_content(envelope(response + value + end), "text/xml");
        } else if (a.name == u"DeletePortMapping") {
            res.set_content(envelope(response + end), "text/xml");
        } else if (a.name == u"GetFirewallStatus") {
            res.set_content(
                envelope(response + QStringLiteral("<FirewallEnabled>") + s.firewallEnabled
                    + QStringLiteral("</FirewallEnabled><InboundPinholeAllowed>1</InboundPinholeAllowed>") + end),
                "text/xml");
        } else if (a.name == u"AddPinhole"
            && a.remoteAddress != a.body.section(QStringLiteral("<InternalClient>"), 1).section(u'<', 0, 0)) {
            // Like a real router: a pinhole only for the control point that asks.
            res.status = 500;
            // This branch comes before the one that grants a pinhole, so a refused call does not
            // use up an entry of pinholeIDs. The addresses are compared as text: "::1" in the body
            // matches a request from ::1, but a longer spelling of the same address would be
            // refused.
            res.set_content(envelope(QStringLiteral("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError"
                                                    "</faultstring><detail><UPnPError><errorCode>606</errorCode>"
                                                    "</UPnPError></detail></s:Fault>")),
                "text/xml");
        } else if (a.name == u"AddPinhole") {
            // Counts granted calls over the life of the fake; setSettings() does not start it
            // again. With pinholeIDs { false, true } the first answer has no UniqueID, the second
            // has 8 (1 + 7), and a third, past the end of the list, has none.
            const size_t call = size_t(pinholeCalls_++);
            const bool id = call < s.pinholeIDs.size() && s.pinholeIDs[call];
            res.set_content(
                envelope(response + (id ? QStringLiteral("<UniqueID>%1</UniqueID>").arg(call + 7) : QString()) + end),
                "text/xml");
        } else {
            // Unknown actions, and requests without a usable SOAPAction header, get an error
            // without a body.
            res.status = 500;
        }
    });
}

FakeUpnpGateway::~FakeUpnpGateway()
{
    // Two flags for two kinds of waiting: the UDP loop polls this one between its 20 ms waits,
    // while held HTTP handlers sleep on the condition variable and need stopped_.
    stop_ = true;
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex; otherwise a handler could test the flag, miss the notification and
        // then sleep for good.
        stopped_ = true;
    }
    // Must come before the joins: a server's thread does not end while one of its handlers is
    // still held.
    stopping_.notify_all();
    http_->stop();
    http6_->stop();
    strangerHttp_->stop();
    httpThread_.join();
    http6Thread_.join();
    strangerThread_.join();
    ssdpThread_.join();
}

void FakeUpnpGateway::setSettings(const Settings& settings)
{
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

std::vector<QString> FakeUpnpGateway::searches() const
{
    std::lock_guard lock(mutex_);
    return searches_;
}

std::vector<FakeUpnpGateway::Action> FakeUpnpGateway::actions() const
{
    std::lock_guard lock(mutex_);
    return actions_;
}

int FakeUpnpGateway::descriptionFetches() const
{
    std::lock_guard lock(mutex_);
    return descriptionFetches_;
}

int FakeUpnpGateway::strangerFetches() const
{
    std::lock_guard lock(mutex_);
    return strangerFetches_;
}

void FakeUpnpGateway::runSsdp()
{
    while (!stop_) {
        const auto d = ssdp_.receive(20);
        if (!d)
            continue;
        const QString text = QString::fromUtf8(d->bytes);
        // Stays empty when there is no line starting with exactly "ST: "; with several such lines
        // the last one counts. mid(4) drops those four characters.
        QString target;
        for (const QString& line : text.split(QStringLiteral("\r\n")))
            if (line.startsWith(QLatin1String("ST: ")))
                target = line.mid(4);
        Settings s;
        {
            std::lock_guard lock(mutex_);
            // Noted ahead of the checks below, so a datagram that is no search, or one for a
            // version left unanswered, is in searches() as well.
            searches_.push_back(target);
            s = settings_;
        }
        if (!text.startsWith(QLatin1String("M-SEARCH * HTTP/1.1\r\n")))
            continue;
        // Does not depend on answeredVersions: the stranger can be the only one to answer. Its
        // location points to its own HTTP server.
        if (s.strangerFirst) {
            strangerSsdp_.sendTo(
                QStringLiteral("HTTP/1.1 200 OK\r\nST: %1\r\nLOCATION: http://127.0.0.2:%2/rootDesc.xml\r\n\r\n")
                    .arg(target)
                    .arg(strangerHttpPort_)
                    .toUtf8(),
                d->from);
        }
        // The target must match a gateway device URN in full, so searches for services or for all
        // devices get no answer from the router.
        bool answered = false;
        for (int v : s.answeredVersions)
            answered
                = answered || target == QStringLiteral("urn:schemas-upnp-org:device:InternetGatewayDevice:%1").arg(v);
        if (!answered)
            continue;
        // Port and path are joined without a separator, so descriptionPath has to begin with '/'.
        // The target is echoed in both ST and USN.
        const QString reply
            = QStringLiteral("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %1\r\n"
                             "USN: uuid:fake-gateway::%1\r\nEXT:\r\nSERVER: Linux UPnP/1.1 Fake/1.0\r\n"
                             "%2: http://%3:%4%5\r\n\r\n")
                  .arg(target, s.locationHeader, s.locationHost, QString::number(httpPort_), s.descriptionPath);
        ssdp_.sendTo(reply.toUtf8(), d->from);
    }
}

QString FakeUpnpGateway::description(const Settings& s, const QString& base) const
{
    QString services;
    // The control URL is set between line breaks and spaces, so a client has to trim it. It is
    // either a bare path, to be resolved against the description's address, or a full URL built
    // from base. mid(5) drops "/ctl/" to reuse the rest as an identifier.
    auto service = [&](const QString& type) {
        const QString path = controlPath(type);
        services += QStringLiteral(
            "<service>\r\n<serviceType>%1</serviceType>\r\n<serviceId>urn:upnp-org:serviceId:%2</serviceId>\r\n"
            "<controlURL>\r\n  %3\r\n</controlURL>\r\n<eventSubURL>/evt%2</eventSubURL>\r\n"
            "<SCPDURL>/scpd%2.xml</SCPDURL>\r\n</service>\r\n")
                        .arg(type, path.mid(5), s.relativeControlURL ? path : base + path);
    };
    for (const QString& type : s.services)
        service(type);
    if (s.ipv6Firewall)
        service(QStringLiteral("urn:schemas-upnp-org:service:WANIPv6FirewallControl:1"));
    return QStringLiteral("<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
                          "<specVersion><major>1</major><minor>0</minor></specVersion>\r\n<device>\r\n"
                          "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\r\n"
                          "<friendlyName>Fake gateway</friendlyName>\r\n<deviceList><device>\r\n"
                          "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>\r\n<deviceList><device>\r\n"
                          "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>\r\n"
                          "<serviceList>\r\n")
        + services
        + QStringLiteral(
            "</serviceList>\r\n</device></deviceList>\r\n</device></deviceList>\r\n</device>\r\n</root>\r\n");
}

} // namespace fakes
