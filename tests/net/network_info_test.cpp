/*
 * Checks how NetworkInfo chooses the hosts that a link offers to a peer: splitting a list of test
 * hosts, filtering interface addresses, putting hosts in order and telling global and private
 * addresses apart. The tests before the last one work on made-up data, with v4() and v6() building
 * the interface entries. The last one reads the machine's real interfaces and therefore asserts
 * just what holds on any machine.
 */
#include "net/network_info.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

using NetworkInfo::InterfaceAddress;

namespace {

constexpr unsigned up = IFF_UP;

// The flags replace the default instead of adding to it: a loopback entry passes up |
// IFF_LOOPBACK, and 0 makes an interface that is down.
InterfaceAddress v4(const char* name, const char* address, unsigned flags = up)
{
    return { QString::fromLatin1(name), flags, AF_INET, QString::fromLatin1(address) };
}

InterfaceAddress v6(const char* name, const char* address, unsigned flags = up)
{
    return { QString::fromLatin1(name), flags, AF_INET6, QString::fromLatin1(address) };
}

} // namespace

TEST(NetworkInfo, TestHostsAreSplitAtCommasAndTrimmedOfSpacesAndTabs)
{
    struct Case {
        const char* name;
        std::optional<QString> value;
        // No list and an empty list are different results, and linkHosts() treats them
        // differently: without a list it gathers the machine's hosts, with an empty one it returns
        // nothing.
        std::optional<QStringList> hosts;
    };
    const Case cases[] = {
        { "unset", std::nullopt, std::nullopt },
        { "address and name with an empty part", QStringLiteral(" 10.0.0.5 ,, \thost.example\t "),
            QStringList { "10.0.0.5", "host.example" } },
        { "only commas and spaces", QStringLiteral(" , ,, "), QStringList {} },
        { "empty", QStringLiteral(""), QStringList {} },
        { "a line break is not trimmed", QStringLiteral("a\n, b"), QStringList { "a\n", "b" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NetworkInfo::parseTestHosts(c.value), c.hosts);
    }
}

TEST(NetworkInfo, LinkHostsPutLocalThenPublicThenIPv6ThenLoopback)
{
    const QStringList local { "192.168.1.20", "10.0.0.3" };
    const QStringList global { "2001:db8::1", "2001:db8::2" };
    struct Case {
        const char* name;
        std::optional<QString> publicHost;
        std::optional<QStringList> testHosts;
        QStringList localIPv4, globalIPv6;
        QStringList expected;
    };
    const Case cases[] = {
        { "all kinds", QStringLiteral("203.0.113.7"), std::nullopt, local, global,
            { "192.168.1.20", "10.0.0.3", "203.0.113.7", "2001:db8::1", "2001:db8::2", "127.0.0.1" } },
        { "public host equal to a local one is not repeated", QStringLiteral("10.0.0.3"), std::nullopt, local, {},
            { "192.168.1.20", "10.0.0.3", "127.0.0.1" } },
        { "empty public host is ignored", QStringLiteral(""), std::nullopt, local, {},
            { "192.168.1.20", "10.0.0.3", "127.0.0.1" } },
        { "nothing at all", std::nullopt, std::nullopt, {}, {}, { "127.0.0.1" } },
        { "test hosts replace everything", QStringLiteral("203.0.113.7"), QStringList { "10.0.0.5", "host.example" },
            local, global, { "10.0.0.5", "host.example" } },
        { "empty test hosts stay empty", QStringLiteral("203.0.113.7"), QStringList {}, local, global, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NetworkInfo::linkHosts(c.publicHost, c.testHosts, c.localIPv4, c.globalIPv6), c.expected);
    }
}

TEST(NetworkInfo, InterfaceFilteringKeepsReachableAddressesInListOrder)
{
    const std::vector<InterfaceAddress> list {
        v4("lo", "127.0.0.1", up | IFF_LOOPBACK),
        v6("lo", "::1", up | IFF_LOOPBACK),
        v4("eth0", "192.168.1.20"),
        v4("eth1", "10.9.9.9", 0), // down
        v4("docker0", "172.17.0.1"),
        v4("veth12ab", "169.254.3.3"),
        v4("br-5f1e", "172.18.0.1"),
        v4("virbr0", "192.168.122.1"),
        v4("wlan0", "169.254.7.7"),
        v4("eth0", "192.168.1.20"), // repeated
        v4("wg0", "10.8.0.2"), // a VPN peer may dial this
        v6("eth0", "fe80::1%eth0"),
        v6("eth0", "fd00::2"),
        v6("utun3", "2001:db8:aaaa::1"),
        v6("awdl0", "2001:db8:aaaa::2"),
        v6("wg0", "2001:db8:aaaa::3"),
        v6("tun0", "2001:db8:aaaa::4"),
        v6("ppp0", "2001:db8:aaaa::6"),
        v6("docker0", "2001:db8:aaaa::7"),
        v6("sixxs", "2001:db8:aaaa::8", up | IFF_POINTOPOINT),
        v6("eth0", "2001:db8::1"),
        v6("eth0", "2001:db8::1"),
        v6("eth0", "2001:db8::2", 0), // down
        v6("eth0", "3fff::3"),
        v6("wlan0", "2001:db8::4"),
        v6("wlan0", "2001:db8::5"),
        v6("wlan0", "2001:db8::6"),
    };
    EXPECT_EQ(NetworkInfo::localIPv4Addresses(list), (QStringList { "192.168.1.20", "169.254.7.7", "10.8.0.2" }));
    // The IPv6 list ends at three entries: 2001:db8::1 counts once though it is listed twice, and
    // 2001:db8::5 and 2001:db8::6 would qualify but come too late.
    EXPECT_EQ(NetworkInfo::globalIPv6Addresses(list), (QStringList { "2001:db8::1", "3fff::3", "2001:db8::4" }));
}

TEST(NetworkInfo, GlobalIPv6Test)
{
    struct Case {
        const char* address;
        bool global;
    };
    const Case cases[] = {
        { "2001:db8::1", true },
        { "3fff::1", true },
        { "2A00:1450::1", true },
        { "fe80::1%eth0", false },
        { "2001:db8::1%eth0", false },
        { "fd00::2", false },
        { "fc00::1", false },
        { "::1", false },
        { "203.0.113.7", false },
        { "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(NetworkInfo::isGlobalIPv6(QString::fromLatin1(c.address)), c.global);
    }
}

TEST(NetworkInfo, PrivateIPv4Test)
{
    struct Case {
        const char* host;
        bool isPrivate;
    };
    // The 172 range runs from 172.16 to 172.31, and 172.15 and 172.32 test its two edges. Four
    // numbers must remain after the unusable parts are left out: 10..1.2.3 leaves 10, 1, 2 and 3,
    // while 10.0.0 has just three.
    const Case cases[] = {
        { "10.1.2.3", true },
        { "172.16.0.1", true },
        { "172.31.255.255", true },
        { "192.168.1.1", true },
        { "169.254.7.7", true },
        { "10..1.2.3", true }, // empty parts are left out
        { "10.x.1.2.3", true }, // so are parts that are not numbers
        { "172.15.0.1", false },
        { "172.32.0.1", false },
        { "192.169.0.1", false },
        { "11.0.0.1", false },
        { "10.0.0", false },
        { "100.64.0.1", false },
        { "router.example", false },
        { "fd00::1", false },
        { "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(NetworkInfo::isPrivate(QString::fromLatin1(c.host)), c.isPrivate);
    }
}

TEST(NetworkInfo, RealInterfacesNeverPublishLoopbackExceptLast)
{
    const QStringList local = NetworkInfo::localIPv4Addresses();
    EXPECT_FALSE(local.contains("127.0.0.1"));
    EXPECT_LE(NetworkInfo::globalIPv6Addresses().size(), 3);
    // Configured test hosts replace the whole list, and then loopback need not be in it.
    if (!NetworkInfo::testHosts()) {
        const QStringList hosts = NetworkInfo::linkHosts(std::nullopt);
        // The test has to end here on an empty list, since last() needs an element.
        ASSERT_FALSE(hosts.isEmpty());
        EXPECT_EQ(hosts.last(), "127.0.0.1");
        EXPECT_EQ(hosts.count("127.0.0.1"), 1);
    }
}
