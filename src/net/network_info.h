#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// This computer's own addresses: which local IPv4 and global IPv6 addresses it
// has, which hosts to publish so peers can dial in, and whether a host is a
// private IPv4 address. Stateless apart from testHosts(), which is computed
// once; every member may be called from any thread.
namespace NetworkInfo {

// One address of one interface, printed numerically (getnameinfo with
// NI_NUMERICHOST): a dotted quad, or compressed IPv6 with "%zone" when scoped.
struct InterfaceAddress {
    QString name;
    unsigned flags = 0; // IFF_* of the interface
    int family = 0; // AF_INET or AF_INET6
    QString address;
};

// The interface list in getifaddrs() order; empty when it cannot be read.
std::vector<InterfaceAddress> interfaceAddresses();

// True for interfaces whose addresses no peer on another computer can use:
// bridges and virtual links of containers and virtual machines.
bool isVirtualBridge(const QString& interfaceName);
// True for tunnels, VPNs and peer-to-peer links: their IPv6 addresses are not
// reachable from the internet at large.
bool isTunnel(const QString& interfaceName);

QStringList localIPv4Addresses();
QStringList localIPv4Addresses(const std::vector<InterfaceAddress>& list);
QStringList globalIPv6Addresses();
QStringList globalIPv6Addresses(const std::vector<InterfaceAddress>& list);

bool isGlobalIPv6(const QString& address);
bool isPrivate(const QString& host);

// KESTROVE_TEST_HOSTS, read once for the life of the process.
std::optional<QStringList> testHosts();
// How a KESTROVE_TEST_HOSTS value becomes a host list (none when unset).
std::optional<QStringList> parseTestHosts(const std::optional<QString>& value);

// The hosts to publish, best first.
QStringList linkHosts(const std::optional<QString>& publicHost);
QStringList linkHosts(const std::optional<QString>& publicHost, const std::optional<QStringList>& testHosts,
    const QStringList& localIPv4, const QStringList& globalIPv6);

// Reads a host text as the decimal numbers between its "."; empty parts and
// parts that are not numbers are left out. Shared by the private and shared
// address tests so both read addresses alike.
std::vector<qint64> addressNumbers(const QString& host);

} // namespace NetworkInfo
