#include "network_info.h"

#include "platform/config.h"

#include <QByteArray>
#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace NetworkInfo {

namespace {

bool startsWithAny(const QString& name, std::initializer_list<const char*> prefixes)
{
    for (const char* p : prefixes)
        if (name.startsWith(QLatin1String(p)))
            return true;
    return false;
}

void appendOnce(QStringList& list, const QString& item)
{
    if (!list.contains(item))
        list.append(item);
}

} // namespace

std::vector<InterfaceAddress> interfaceAddresses()
{
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr)
            continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::array<char, 1025> host {};
        if (getnameinfo(i->ifa_addr, length, host.data(), socklen_t(host.size()), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        out.push_back({ QString::fromUtf8(i->ifa_name), i->ifa_flags, family, QString::fromUtf8(host.data()) });
    }
    freeifaddrs(list);
    return out;
}

// Linux names of container and VM plumbing: Docker and Podman bridges and veth
// pairs, libvirt, LXC/LXD, CNI/flannel, VMware and VirtualBox host networks.
// Their addresses lead to this computer's guests, never to it from elsewhere,
// and publishing one would send peers that run the same plumbing to
// themselves. A plain "br0" is left alone: it often carries the LAN address.
bool isVirtualBridge(const QString& name)
{
    return startsWithAny(name,
        { "docker", "veth", "br-", "virbr", "vnet", "lxcbr", "lxdbr", "podman", "cni", "flannel", "vmnet", "vboxnet" });
}

// Tunnels and VPNs: tun/tap, WireGuard, PPP, IPsec, the IPv6-in-IPv4 and GRE
// tunnels, Tailscale and ZeroTier; "utun", "awdl" and "llw" are kept so a name
// coming from another system's conventions is treated the same way.
bool isTunnel(const QString& name)
{
    return startsWithAny(name,
        { "tun", "tap", "wg", "ppp", "ipsec", "sit", "ip6tnl", "ip6gre", "gre", "tailscale", "zt", "utun", "awdl",
            "llw" });
}

QStringList localIPv4Addresses()
{
    return localIPv4Addresses(interfaceAddresses());
}

QStringList localIPv4Addresses(const std::vector<InterfaceAddress>& list)
{
    QStringList out;
    for (const auto& a : list) {
        if (a.family != AF_INET || !(a.flags & IFF_UP) || (a.flags & IFF_LOOPBACK))
            continue;
        if (isVirtualBridge(a.name))
            continue;
        appendOnce(out, a.address);
    }
    return out;
}

QStringList globalIPv6Addresses()
{
    return globalIPv6Addresses(interfaceAddresses());
}

QStringList globalIPv6Addresses(const std::vector<InterfaceAddress>& list)
{
    QStringList out;
    for (const auto& a : list) {
        if (a.family != AF_INET6 || !(a.flags & IFF_UP) || (a.flags & IFF_LOOPBACK))
            continue;
        if ((a.flags & IFF_POINTOPOINT) || isTunnel(a.name) || isVirtualBridge(a.name))
            continue;
        if (isGlobalIPv6(a.address))
            appendOnce(out, a.address);
    }
    // More would only lengthen every payload; the first few reach this computer as well.
    return out.mid(0, 3);
}

bool isGlobalIPv6(const QString& address)
{
    if (address.isEmpty() || !address.contains(u':') || address.contains(u'%'))
        return false;
    const QChar first = address.at(0).toLower();
    return first == u'2' || first == u'3';
}

std::vector<qint64> addressNumbers(const QString& host)
{
    std::vector<qint64> out;
    for (const QString& part : host.split(u'.', Qt::SkipEmptyParts)) {
        // A sign, then decimal digits only: no spaces, no other bases.
        qsizetype i = (part.startsWith(u'+') || part.startsWith(u'-')) ? 1 : 0;
        if (i == part.size())
            continue;
        bool digits = true;
        for (qsizetype j = i; j < part.size(); ++j)
            digits = digits && part.at(j) >= u'0' && part.at(j) <= u'9';
        if (!digits)
            continue;
        bool ok = false;
        const qint64 n = part.toLongLong(&ok, 10);
        if (ok)
            out.push_back(n);
    }
    return out;
}

bool isPrivate(const QString& host)
{
    const auto n = addressNumbers(host);
    if (n.size() != 4)
        return false;
    const qint64 a = n[0], b = n[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

std::optional<QStringList> parseTestHosts(const std::optional<QString>& value)
{
    if (!value)
        return std::nullopt;
    QStringList out;
    for (const QString& part : value->split(u',')) {
        // Spaces and tabs only: a line break is part of the host.
        qsizetype from = 0, to = part.size();
        while (from < to && (part.at(from) == u' ' || part.at(from) == u'\t'))
            ++from;
        while (to > from && (part.at(to - 1) == u' ' || part.at(to - 1) == u'\t'))
            --to;
        if (to > from)
            out.append(part.mid(from, to - from));
    }
    return out;
}

std::optional<QStringList> testHosts()
{
    return parseTestHosts(platform::Config::current()->testHosts);
}

QStringList linkHosts(const std::optional<QString>& publicHost)
{
    if (std::optional<QStringList> hosts = testHosts())
        return *hosts;
    return linkHosts(publicHost, std::nullopt, localIPv4Addresses(), globalIPv6Addresses());
}

QStringList linkHosts(const std::optional<QString>& publicHost, const std::optional<QStringList>& testHosts,
    const QStringList& localIPv4, const QStringList& globalIPv6)
{
    if (testHosts)
        return *testHosts;
    QStringList out;
    for (const QString& a : localIPv4)
        appendOnce(out, a);
    if (publicHost && !publicHost->isEmpty())
        appendOnce(out, *publicHost);
    for (const QString& a : globalIPv6)
        appendOnce(out, a);
    out.append(QStringLiteral("127.0.0.1"));
    return out;
}

} // namespace NetworkInfo
