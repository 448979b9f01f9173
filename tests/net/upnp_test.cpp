/*
 * Runs the router code against a fake gateway on loopback and checks both what it returns and what
 * it sends. Discovery finds the URL of the description, the description yields a control URL, and
 * SOAP actions posted there map a port or open an IPv6 pinhole; map and openIPv6 go through that
 * whole chain. The fake records searches, fetches and actions, so a case can also prove that a
 * request was not sent. The gateway has to exist before its options, which take the search port
 * from it.
 */
#include "fakes/fake_upnp_gateway.h"
#include "net/upnp.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using fakes::FakeUpnpGateway;

namespace {

const QString loopback = QStringLiteral("127.0.0.1");
// The version at the end is part of the type. The fake's control paths follow from these names:
// WANIPConnection:1 is reached at /ctl/wanipconnection-1.
const QString ipConnection1 = QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:1");
const QString ipConnection2 = QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:2");
const QString pppConnection = QStringLiteral("urn:schemas-upnp-org:service:WANPPPConnection:1");
const QString firewallService = QStringLiteral("urn:schemas-upnp-org:service:WANIPv6FirewallControl:1");

// The search goes to the fake's own port on loopback, never to the multicast
// group; waits are short so the tests of silence stay quick.
Upnp::Options optionsFor(const FakeUpnpGateway& gateway)
{
    Upnp::Options o;
    o.ssdpHost = loopback;
    o.ssdpPort = gateway.ssdpPort();
    o.searchTimeout = 0.5;
    o.requestTimeoutMs = 2000;
    o.waitMs = 3000;
    // The first address is public and the other two are private, so a test can tell the first
    // private address from the first in the list and from the last.
    o.localIPv4Addresses = [] { return QStringList { "203.0.113.99", "192.168.1.20", "10.0.0.4" }; };
    // The first is not this computer's: its pinhole cannot be asked from it.
    o.globalIPv6Addresses = [] { return QStringList { "2001:db8::1", "::1" }; };
    // The fake also answers on the IPv6 loopback address, which therefore stands for the router's
    // IPv6 side.
    o.ipv6Gateway = [] { return std::optional<QString>("::1"); };
    return o;
}

// The port belongs to one gateway object, so expected URLs have to be built anew for each gateway.
QString base(const FakeUpnpGateway& gateway)
{
    return QStringLiteral("http://127.0.0.1:%1").arg(gateway.httpPort());
}

// Names in order of arrival. Fetching the description is not an action and does not show up here.
QStringList actionNames(const FakeUpnpGateway& gateway)
{
    QStringList names;
    for (const auto& a : gateway.actions())
        names.append(a.name);
    return names;
}

} // namespace

TEST(Upnp, BetweenTakesTheTrimmedTextAfterTheFirstStartMarker)
{
    struct Case {
        const char* text;
        std::optional<QString> value;
    };
    // An empty text between the markers is a value, not a failure. The end marker is looked for
    // after the start marker, so a stray one in front does no harm, and the match is
    // case-sensitive.
    const Case cases[] = {
        { "<a> x </a>", QStringLiteral("x") },
        { "<a>\r\n 0 \n</a><a>1</a>", QStringLiteral("0") },
        { "<a></a>", QStringLiteral("") },
        { "</a><a>y</a>", QStringLiteral("y") },
        { "<a>no end", std::nullopt },
        { "no start</a>", std::nullopt },
        { "<A>case</A>", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Upnp::between(QString::fromLatin1(c.text), QStringLiteral("<a>"), QStringLiteral("</a>")), c.value);
    }
}

TEST(Upnp, DiscoveryTakesOnlyTheGatewaysOwnAnswer)
{
    struct Case {
        const char* name;
        FakeUpnpGateway::Settings settings;
        bool found;
        // How many searches the gateway should have seen: the second target is tried only when the
        // first brought no usable answer.
        int searches;
    };
    // Starts from the default settings and applies one change, so a case states only what differs
    // from a normal router.
    auto with = [](auto change) {
        FakeUpnpGateway::Settings s;
        change(s);
        return s;
    };
    // An answer that points to another host counts as no answer, so the second search still goes
    // out and the count is 2. A stranger's early answer must not end the wait, because the
    // gateway's own answer to the same search still follows.
    const Case cases[] = {
        { "first search answered", {}, true, 1 },
        { "only the version 2 search answered", with([](auto& s) { s.answeredVersions = { 2 }; }), true, 2 },
        { "silent", with([](auto& s) { s.answeredVersions = {}; }), false, 2 },
        { "header name in any case, URL case kept", with([](auto& s) {
             s.locationHeader = "LoCaTiOn";
             s.descriptionPath = "/RootDesc.XML";
         }),
            true, 1 },
        { "a stranger answering first is ignored", with([](auto& s) { s.strangerFirst = true; }), true, 1 },
        { "a location on another host is ignored", with([](auto& s) { s.locationHost = "127.0.0.2"; }), false, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gateway for each case, so the recorded searches start empty.
        FakeUpnpGateway gateway(c.settings);
        const auto location = Upnp::ssdpDiscover(loopback, optionsFor(gateway));
        if (c.found) {
            // The path is compared with its letter case kept; a parser that lowered the whole
            // answer to find the header name would fail on /RootDesc.XML.
            EXPECT_EQ(location, QUrl(base(gateway) + c.settings.descriptionPath));
        } else {
            EXPECT_EQ(location, std::nullopt);
        }
        const auto searches = gateway.searches();
        // An ASSERT, because the elements are indexed right after it.
        ASSERT_EQ(int(searches.size()), c.searches);
        EXPECT_EQ(searches[0], Upnp::searchTargets[0]);
        if (searches.size() > 1) {
            EXPECT_EQ(searches[1], Upnp::searchTargets[1]);
        }
    }

    FakeUpnpGateway gateway;
    // Without a router address there is nothing to compare the sender of an answer with, so no
    // search is sent at all.
    EXPECT_EQ(Upnp::ssdpDiscover(std::nullopt, optionsFor(gateway)), std::nullopt);
    EXPECT_TRUE(gateway.searches().empty());
}

TEST(Upnp, SearchRequestText)
{
    // HOST names the multicast group even though the tests send elsewhere: the text depends only
    // on the search target, not on the options. The closing empty line ends the request and must
    // be there.
    EXPECT_EQ(Upnp::searchRequest(Upnp::searchTargets[1]),
        QByteArray("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
                   "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n"));
}

TEST(Upnp, ControlURLPicksTheFirstKnownServiceAndResolvesRelativePaths)
{
    struct Case {
        const char* name;
        QStringList services;
        bool relative;
        std::optional<QString> type;
        QString path;
    };
    // The order of preference is the code's own, not that of the description: version 2 wins
    // although it is listed second. A firewall service is no substitute for a connection service,
    // so a router with nothing else gives no control URL.
    const Case cases[] = {
        { "version 2 before version 1", { ipConnection1, ipConnection2 }, false, ipConnection2,
            "/ctl/wanipconnection-2" },
        { "bare path resolved against the location", { ipConnection1 }, true, ipConnection1, "/ctl/wanipconnection-1" },
        { "PPP connection", { firewallService, pppConnection }, false, pppConnection, "/ctl/wanpppconnection-1" },
        { "no connection service", { firewallService }, false, std::nullopt, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpnpGateway::Settings s;
        s.services = c.services;
        s.relativeControlURL = c.relative;
        FakeUpnpGateway gateway(s);
        // The location is given directly, so this test needs no search.
        const QUrl location(base(gateway) + "/rootDesc.xml");
        const auto control = Upnp::controlURL(location, optionsFor(gateway));
        // Also protects the comparison below, which dereferences the expected type once a control
        // URL was found.
        ASSERT_EQ(control.has_value(), c.type.has_value());
        if (control) {
            EXPECT_EQ(control->serviceType, *c.type);
            EXPECT_EQ(control->url, QUrl(base(gateway) + c.path));
        }
    }
}

TEST(Upnp, MapForwardsThePortAndReadsTheExternalAddress)
{
    FakeUpnpGateway gateway;
    // One call runs search, description fetch and both actions. The mapping is requested first,
    // and the address is asked for only afterwards.
    EXPECT_EQ(Upnp::map(8460, loopback, optionsFor(gateway)), QStringLiteral("203.0.113.7"));
    const auto actions = gateway.actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].path, "/ctl/wanipconnection-1");
    // The SOAPAction value is the service type and the action joined by #, and the double quotes
    // are part of the header value.
    EXPECT_EQ(actions[0].soapAction, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
    // The internal client is the first private address, not the first address.
    EXPECT_EQ(actions[0].body,
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
        "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
        "<NewExternalPort>8460</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>8460</NewInternalPort>"
        "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
        "<NewPortMappingDescription>Kestrove</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"
        "</u:AddPortMapping></s:Body></s:Envelope>");
    // This action has no arguments, but still needs its element with the namespace of the same
    // service type.
    EXPECT_EQ(actions[1].soapAction, "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"");
    EXPECT_TRUE(actions[1].body.contains("<u:GetExternalIPAddress "
                                         "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"></"
                                         "u:GetExternalIPAddress>"));
}

TEST(Upnp, MapFailuresAndOddAnswers)
{
    struct Case {
        const char* name;
        FakeUpnpGateway::Settings settings;
        std::optional<QString> result;
        QStringList actions;
        int strangerFetches = 0;
    };
    auto with = [](auto change) {
        FakeUpnpGateway::Settings s;
        change(s);
        return s;
    };
    const QStringList both { "AddPortMapping", "GetExternalIPAddress" };
    // The list of actions shows where the chain stopped. A refused mapping ends it before the
    // address is asked for; an unusable address is noticed only after both actions. With a silent
    // search or silent HTTP no control URL is known, so no action is sent.
    const Case cases[] = {
        { "AddPortMapping refused", with([](auto& s) { s.addPortMappingStatus = 500; }), std::nullopt,
            { "AddPortMapping" } },
        { "four zeros are returned unchanged", with([](auto& s) { s.externalIP = "0.0.0.0"; }),
            QStringLiteral("0.0.0.0"), both },
        { "answer without the address", with([](auto& s) { s.omitExternalIP = true; }), std::nullopt, both },
        { "answer that is no address", with([](auto& s) { s.externalIP = "unknown"; }), std::nullopt, both },
        { "silent search", with([](auto& s) { s.answeredVersions = {}; }), std::nullopt, {} },
        { "silent HTTP", with([](auto& s) { s.silentHTTP = true; }), std::nullopt, {} },
        { "a stranger answering first never sees a request", with([](auto& s) { s.strangerFirst = true; }),
            QStringLiteral("203.0.113.7"), both, 0 },
        { "a location on another host is never fetched", with([](auto& s) {
             s.locationHost = "127.0.0.2";
             s.strangerFirst = true;
         }),
            std::nullopt, {}, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpnpGateway gateway(c.settings);
        // Started after the gateway is set up, so only the call itself is measured.
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_EQ(Upnp::map(8460, loopback, optionsFor(gateway)), c.result);
        EXPECT_LT(elapsed.elapsed(), 10000); // every wait is bounded
        EXPECT_EQ(actionNames(gateway), c.actions);
        // Checked apart from the actions, because even fetching a description from a stranger
        // would be a request to the wrong host.
        EXPECT_EQ(gateway.strangerFetches(), c.strangerFetches);
    }
}

TEST(Upnp, MapSendsNothingWithoutAPrivateAddress)
{
    FakeUpnpGateway gateway;
    Upnp::Options o = optionsFor(gateway);
    // The only address is public, so there is no internal client to forward to. The empty search
    // record shows that this is decided before anything is sent.
    o.localIPv4Addresses = [] { return QStringList { "203.0.113.99" }; };
    EXPECT_EQ(Upnp::map(8460, loopback, o), std::nullopt);
    EXPECT_TRUE(gateway.searches().empty());
}

TEST(Upnp, OpenIPv6AsksTheFirewallThenAddsPinholesOverIPv6)
{
    struct Case {
        const char* name;
        bool firewallService;
        QString firewallEnabled;
        std::vector<bool> pinholeIDs;
        bool ipv6Router;
        // Empty means that the outcome is unknown. No case here expects false: a pinhole without
        // an id and a router that cannot be asked both leave it empty.
        std::optional<bool> open;
        QStringList actions;
    };
    const QStringList statusOnly { "GetFirewallStatus" };
    const QStringList withPinhole { "GetFirewallStatus", "AddPinhole" };
    // Only a status of 0, after trimming, counts as a firewall that is off, and then the port is
    // open without a pinhole. Any other text, such as "no", is treated like 1 and leads to
    // AddPinhole.
    const Case cases[] = {
        { "firewall on, the pinhole gets an id", true, "1", { true }, true, true, withPinhole },
        { "firewall on, no id", true, "1", { false }, true, std::nullopt, withPinhole },
        { "firewall off, value trimmed", true, " \r\n 0 \n", {}, true, true, statusOnly },
        { "unexpected status value", true, "no", { true }, true, true, withPinhole },
        { "no firewall service", false, "0", {}, true, std::nullopt, {} },
        { "no IPv6 router to ask", true, "1", { true }, false, std::nullopt, statusOnly },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpnpGateway::Settings s;
        s.ipv6Firewall = c.firewallService;
        s.firewallEnabled = c.firewallEnabled;
        s.pinholeIDs = c.pinholeIDs;
        FakeUpnpGateway gateway(s);
        Upnp::Options o = optionsFor(gateway);
        // The status is asked through the control URL found over IPv4, so it still arrives without
        // an IPv6 router; only the pinhole request is lost.
        if (!c.ipv6Router)
            o.ipv6Gateway = [] { return std::optional<QString>(); };
        const Upnp::IPv6Opening result = Upnp::openIPv6(8460, loopback, o);
        // The addresses are reported in full and in order, whatever became of the firewall,
        // including the one that no pinhole could be asked from.
        EXPECT_EQ(result.addresses, (QStringList { "2001:db8::1", "::1" }));
        EXPECT_EQ(result.open, c.open);
        EXPECT_EQ(actionNames(gateway), c.actions);
        const auto actions = gateway.actions();
        // Two actions mean that a pinhole was requested. There are two addresses but only one
        // AddPinhole, because the first cannot be used as a source on this computer.
        if (actions.size() == 2) {
            // Asked of the router's IPv6 side, from the address it opens.
            EXPECT_EQ(actions[1].path, "/ctl/wanipv6firewallcontrol-1");
            EXPECT_EQ(actions[1].remoteAddress, "::1");
            // The internal client must be the address the request came from. Protocol 6 is TCP,
            // the empty remote host and remote port 0 leave the other side open, and the lease is
            // in seconds, so one hour.
            EXPECT_TRUE(actions[1].body.contains(
                "<u:AddPinhole xmlns:u=\"urn:schemas-upnp-org:service:WANIPv6FirewallControl:1\"><RemoteHost>"
                "</RemoteHost><RemotePort>0</RemotePort><InternalClient>::1</InternalClient><InternalPort>"
                "8460</InternalPort><Protocol>6</Protocol><LeaseTime>3600</LeaseTime></u:AddPinhole>"));
        }
    }
}

TEST(Upnp, HttpAnswersAreReadStrictly)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<int> status;
        QByteArray body;
    };
    // Without a Content-Length the body is whatever follows the empty line. With one, additional
    // bytes are cut, "abcdef" with length 3 giving "abc", while too few bytes refuse the whole
    // answer. A 500 is still a readable answer; judging the status is left to the caller.
    const Case cases[] = {
        { "plain answer", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n<a/>", 200, "<a/>" },
        { "body cut to its length", "HTTP/1.0 500 Internal Server Error\r\ncontent-length: 3\r\n\r\nabcdef", 500,
            "abc" },
        { "no reason phrase", "HTTP/1.1 204\r\n\r\n", 204, "" },
        { "shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", std::nullopt, "" },
        { "length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", std::nullopt, "" },
        { "headers never end", "HTTP/1.1 200 OK\r\nServer: x\r\n", std::nullopt, "" },
        { "not HTTP", "SSH-2.0-x\r\n\r\n", std::nullopt, "" },
        { "status not three digits", "HTTP/1.1 20x OK\r\n\r\n", std::nullopt, "" },
        { "nothing", "", std::nullopt, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = Upnp::parseResponse(c.bytes);
        // A refused answer is expected as an empty status, so the body given in such a case is not
        // compared.
        ASSERT_EQ(r.has_value(), c.status.has_value());
        if (r) {
            EXPECT_EQ(r->status, *c.status);
            EXPECT_EQ(r->body, c.body);
        }
    }
}

TEST(Upnp, RequestFromAnAddressThatIsNotOursSendsNothing)
{
    FakeUpnpGateway gateway;
    const Upnp::Options o = optionsFor(gateway);
    // The source address does not belong to this computer. The request must fail then, not go out
    // from some other address.
    EXPECT_EQ(
        Upnp::requestFrom("2001:db8::1", "::1", gateway.httpPort(), "GET", "/rootDesc.xml", {}, {}, o), std::nullopt);
    EXPECT_EQ(gateway.descriptionFetches(), 0);
    // The same request from an address that is ours succeeds, so the zero fetches above were not
    // caused by a gateway that does not answer.
    const auto answer = Upnp::requestFrom("::1", "::1", gateway.httpPort(), "GET", "/rootDesc.xml", {}, {}, o);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.contains("<serviceType>"));
}

TEST(Upnp, OpenIPv6WithoutGlobalAddressesSendsNothing)
{
    FakeUpnpGateway::Settings s;
    // The firewall service is switched on, so the lack of addresses is the only reason for sending
    // nothing.
    s.ipv6Firewall = true;
    FakeUpnpGateway gateway(s);
    Upnp::Options o = optionsFor(gateway);
    o.globalIPv6Addresses = [] { return QStringList {}; };
    const auto result = Upnp::openIPv6(8460, loopback, o);
    EXPECT_TRUE(result.addresses.isEmpty());
    // With no address to open, the result is unknown rather than closed, and not even a search
    // goes out.
    EXPECT_EQ(result.open, std::nullopt);
    EXPECT_TRUE(gateway.searches().empty());
}
