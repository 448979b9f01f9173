/*
 * Filters listed hosts down to distinct numeric addresses, comparing them in parsed form but
 * storing each as it was written.
 */
#include "dial_candidates.h"

#include <QHostAddress>

namespace {

std::optional<QHostAddress> numeric(const QString& host)
{
    QHostAddress address;
    if (!address.setAddress(host))
        return std::nullopt;
    return address;
}

} // namespace

bool DialCandidates::singleHost(const QString& host)
{
    const std::optional<QHostAddress> address = numeric(host);
    return address
        && !(*address == QHostAddress(QHostAddress::AnyIPv4) || *address == QHostAddress(QHostAddress::AnyIPv6)
            || address->isMulticast() || address->isBroadcast());
}

bool DialCandidates::add(const QString& host, quint16 port, double timeout)
{
    // The singleHost() check must come first: it proves that the host parses, so the optional from
    // numeric() can be dereferenced below.
    if (full() || !singleHost(host))
        return false;
    // One address written two ways ("2001:DB8::1", "2001:db8::1") is one computer.
    const QString key = numeric(host)->toString();
    if (seen_.contains(key))
        return false;
    seen_.insert(key);
    list_.push_back({ host, port, timeout });
    return true;
}
