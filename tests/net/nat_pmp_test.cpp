/*
 * Checks how NatPmp finds the router in routing tables given as text, and how it maps and unmaps a
 * port over UDP. The table tests only parse. The exchange tests start a FakeNatPmpGateway, point
 * NatPmp at it with optionsFor(), and then compare the datagrams the fake recorded with those that
 * mapRequest() and addressRequest() build.
 */
#include "fakes/fake_nat_pmp_gateway.h"
#include "net/nat_pmp.h"
#include "support/wait_for.h"

#include <QtEndian>
#include <gtest/gtest.h>

using fakes::FakeNatPmpGateway;

namespace {

const QString loopback = QStringLiteral("127.0.0.1");

// Short waits keep the tests of silence quick; the real one is 1.5 s.
NatPmp::Options optionsFor(const FakeNatPmpGateway& gateway, double timeout = 0.5)
{
    // The fake's own port takes the place of the usual NAT-PMP port 5351.
    return { gateway.port(), timeout };
}

} // namespace

TEST(NatPmp, DefaultGatewayIsTheUpDefaultRouteOfLowestMetric)
{
    const QByteArray header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        QByteArray rows;
        std::optional<QString> gateway;
    };
    // The hex addresses are read from their last byte: 010200C0 gives C0 00 02 01, which is
    // 192.0.2.1. In the flags, 1 means up and 2 means the route has a gateway, so 0003 qualifies
    // while 0002 is down and 0001 has no gateway. The route that is down has metric 0 and would
    // beat 600 if its flags were not examined.
    const Case cases[] = {
        { "one default route",
            "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
            "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
            QStringLiteral("192.0.2.1") },
        { "lowest metric wins",
            "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
            "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
            QStringLiteral("10.0.0.1") },
        { "a route that is down is skipped",
            "eth0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
            "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
            QStringLiteral("192.168.1.1") },
        { "a default route without a gateway is skipped", "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
            std::nullopt },
        { "no default route", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt },
        { "garbage", "eth0 zz yy\n\n", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NatPmp::defaultGateway(header + c.rows), c.gateway);
    }
    EXPECT_EQ(NatPmp::defaultGateway(QByteArray()), std::nullopt);
}

TEST(NatPmp, DefaultIPv6GatewayIsTheDefaultRouteOfLowestMetric)
{
    // The prefix length is hexadecimal: 40 means 64 bits, so this row is no default route, unlike
    // the others, whose prefix is 00.
    const QByteArray local = "20010db8007700000000000000000000 40 00000000000000000000000000000000 00 "
                             "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n";
    // Metrics are hexadecimal as well: 400 here is 1024, and loses to the 200, or 512, of the
    // global route.
    const QByteArray linkLocal = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                                 "fe800000000000000000000000000001 00000400 00000003 00000000 00000003     eth0\n";
    const QByteArray global = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                              "20010db8007700000000000000000001 00000200 00000003 00000000 00000003    wlan0\n";
    // Its metric of 1 is the lowest of all the rows, so this route would win if the missing up bit
    // in its flags, 2, were overlooked.
    const QByteArray down = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                            "20010db8000000000000000000000009 00000001 00000003 00000000 00000002     eth1\n";
    const QByteArray unreachable = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                                   "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
    struct Case {
        const char* name;
        QByteArray table;
        std::optional<QString> gateway;
    };
    // A link-local address means nothing without its interface, so the expected text ends in
    // %eth0, while the global router address stands alone.
    const Case cases[] = {
        { "link-local router keeps its interface", local + linkLocal, "fe80::1%eth0" },
        { "lower metric wins", linkLocal + global, "2001:db8:77::1" },
        { "a route that is down or has no router is skipped", down + unreachable + linkLocal, "fe80::1%eth0" },
        { "no default route", local + unreachable, std::nullopt },
        { "garbage", "x y z\n\n", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NatPmp::defaultIPv6Gateway(c.table), c.gateway);
    }
}

TEST(NatPmp, MapAgainstGatewaysThatAnswerRefuseOrStaySilent)
{
    using Mode = FakeNatPmpGateway::Mode;
    struct Case {
        const char* name;
        FakeNatPmpGateway::Settings settings;
        std::optional<NatPmp::Mapping> result;
        size_t requests; // datagrams the gateway received
    };
    auto settings = [](Mode map, Mode address, quint16 externalPort = 0, quint8 high = 0, bool stranger = false) {
        FakeNatPmpGateway::Settings s;
        s.map = map;
        s.address = address;
        s.externalPort = externalPort;
        s.addressResultHigh = high;
        s.strangerFirst = stranger;
        return s;
    };
    // The request count tells how far an exchange went: 1 when it ended at the map request, 2 when
    // the external address was asked for as well. A mapping needs both replies, so a failure at
    // either step gives no result.
    const Case cases[] = {
        { "external port 0 means the listening port", settings(Mode::answer, Mode::answer),
            NatPmp::Mapping { "203.0.113.7", 8460 }, 2 },
        { "the router chooses another port", settings(Mode::answer, Mode::answer, 40000),
            NatPmp::Mapping { "203.0.113.7", 40000 }, 2 },
        { "refused map sends no address request", settings(Mode::refuse, Mode::answer), std::nullopt, 1 },
        { "15-byte map reply", settings(Mode::wrong, Mode::answer), std::nullopt, 1 },
        { "silent map", settings(Mode::silent, Mode::answer), std::nullopt, 1 },
        { "silent address request", settings(Mode::answer, Mode::silent), std::nullopt, 2 },
        { "refused address request", settings(Mode::answer, Mode::refuse), std::nullopt, 2 },
        { "address reply of the wrong opcode", settings(Mode::answer, Mode::wrong), std::nullopt, 2 },
        { "high byte of the address result is not examined", settings(Mode::answer, Mode::answer, 0, 5),
            NatPmp::Mapping { "203.0.113.7", 8460 }, 2 },
        { "a stranger's earlier reply is ignored", settings(Mode::answer, Mode::answer, 0, 0, true),
            NatPmp::Mapping { "203.0.113.7", 8460 }, 2 },
        { "a stranger alone cannot map", settings(Mode::silent, Mode::silent, 0, 0, true), std::nullopt, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNatPmpGateway gateway(c.settings);
        // A gateway that answers gets time to, however busy the machine; one
        // that stays silent at the first request costs only the short wait.
        const double timeout = c.settings.map == Mode::silent ? 0.5 : 3;
        EXPECT_EQ(NatPmp::map(loopback, 8460, optionsFor(gateway, timeout)), c.result);
        // The gateway's thread may not have read the last request yet.
        EXPECT_TRUE(testsupport::waitFor([&] { return gateway.requests().size() >= c.requests; }));
        const auto requests = gateway.requests();
        // The wait above proves no more than a minimum, so the exact count is checked here, and
        // the test ends if it differs, before requests[0] is read.
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests[0], NatPmp::mapRequest(8460, 8460, 7200));
        if (requests.size() > 1) {
            EXPECT_EQ(requests[1], NatPmp::addressRequest());
        }
    }
}

// The twelve bytes are version 0, operation 2 for TCP, two reserved zero bytes, the inner port,
// the outer port and the lifetime in seconds, with numbers stored highest byte first.
TEST(NatPmp, MapRequestLayout)
{
    const QByteArray r = NatPmp::mapRequest(8460, 8460, 7200);
    ASSERT_EQ(r.size(), 12);
    // The explicit size is needed because the text starts with a zero byte, at which a plain C
    // string would end.
    EXPECT_EQ(r.left(4), QByteArray("\x00\x02\x00\x00", 4));
    EXPECT_EQ(qFromBigEndian<quint16>(r.constData() + 4), 8460);
    EXPECT_EQ(qFromBigEndian<quint16>(r.constData() + 6), 8460);
    EXPECT_EQ(qFromBigEndian<quint32>(r.constData() + 8), 7200u);
}

TEST(NatPmp, UnmapSendsADeletionOnlyWithAGateway)
{
    FakeNatPmpGateway gateway;
    NatPmp::unmap(std::nullopt, 8460, optionsFor(gateway));
    // This looks at once, without waiting. A datagram that arrived late from the first call would
    // still show below, where exactly one request is expected.
    EXPECT_TRUE(gateway.requests().empty());

    NatPmp::unmap(loopback, 8460, optionsFor(gateway));
    EXPECT_TRUE(testsupport::waitFor([&] { return !gateway.requests().empty(); }));
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A deletion is a map request with outer port 0 and lifetime 0.
    EXPECT_EQ(requests[0], NatPmp::mapRequest(8460, 0, 0));
}

TEST(NatPmp, UdpRefusesAddressesItCannotRead)
{
    // A host name where a numeric address belongs yields no reply.
    EXPECT_EQ(NatPmp::udp("x", QStringLiteral("router.example"), 5351, 0.1, loopback), std::nullopt);
    EXPECT_EQ(NatPmp::udp("x", loopback, 5351, 0.1, QStringLiteral("")), std::nullopt);
}
