/*
 * Finds the default routers in the kernel's route tables and speaks NAT-PMP to one of them over
 * UDP. The two parsers work on plain text, with thin overloads that read the /proc files first.
 * map() and unmap() build fixed-layout big-endian datagrams and pass them to udp(), which opens a
 * fresh socket per exchange and yields one reply or nothing. Failures surface as an empty
 * optional, and no state survives a call, so the caller has to keep the gateway and port for a
 * later unmap().
 */
#include "nat_pmp.h"

#include <QFile>
#include <QList>
#include <QtEndian>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NatPmp {

namespace {

constexpr unsigned routeUp = 0x1; // RTF_UP
constexpr unsigned routeGateway = 0x2; // RTF_GATEWAY

// No bounds check: the caller must have made sure that at + 2 bytes exist, as map() does with its
// size test.
quint16 readU16(const QByteArray& b, int at)
{
    return qFromBigEndian<quint16>(b.constData() + at);
}

void putU16(QByteArray& b, int at, quint16 v)
{
    qToBigEndian<quint16>(v, b.data() + at);
}

void putU32(QByteArray& b, int at, quint32 v)
{
    qToBigEndian<quint32>(v, b.data() + at);
}

// Owns one descriptor for the length of a udp() call, so each early return there closes it. A
// failed socket() leaves fd negative, which the caller must test.
class Socket {
public:
    Socket()
        : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
    }
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor twice.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    const int fd;
};

} // namespace

std::optional<QString> defaultGateway()
{
    QFile file(QStringLiteral("/proc/net/route"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return defaultGateway(file.readAll());
}

std::optional<QString> defaultGateway(const QByteArray& routeTable)
{
    std::optional<QString> best;
    qint64 bestMetric = 0;
    const QList<QByteArray> lines = routeTable.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) { // the first line names the columns
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        // Field 7, the mask, is the last one read. The empty piece after the final newline is
        // dropped here too.
        if (f.size() < 8)
            continue;
        bool ok1 = false, ok2 = false, ok3 = false, ok4 = false, ok5 = false;
        const quint32 destination = f[1].toUInt(&ok1, 16);
        const quint32 gateway = f[2].toUInt(&ok2, 16);
        const unsigned flags = f[3].toUInt(&ok3, 16);
        // The metric is decimal in this table, unlike the hexadecimal fields around it.
        const qint64 metric = f[6].toLongLong(&ok4, 10);
        const quint32 mask = f[7].toUInt(&ok5, 16);
        if (!(ok1 && ok2 && ok3 && ok4 && ok5) || destination != 0 || mask != 0 || gateway == 0)
            continue;
        // Both bits must be set: flags 0003 pass, 0001 (up, but directly attached) do not.
        if ((flags & (routeUp | routeGateway)) != (routeUp | routeGateway))
            continue;
        // The kernel prints the address as the native integer holding network-order bytes.
        unsigned char b[4];
        // Copying the bytes keeps their memory order on either endianness. On a little-endian
        // machine "0102A8C0" becomes the bytes C0 A8 02 01, so 192.168.2.1.
        std::memcpy(b, &gateway, 4);
        // Strictly lower, so the first of several routes with equal metric stays.
        if (!best || metric < bestMetric) {
            best = QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
            bestMetric = metric;
        }
    }
    return best;
}

std::optional<QString> defaultIPv6Gateway()
{
    QFile file(QStringLiteral("/proc/net/ipv6_route"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return defaultIPv6Gateway(file.readAll());
}

std::optional<QString> defaultIPv6Gateway(const QByteArray& routeTable)
{
    std::optional<QString> best;
    quint32 bestMetric = 0;
    // This table has no heading line, so parsing starts at the first row.
    for (const QByteArray& line : routeTable.split('\n')) {
        // destination, its length, source, its length, next hop, metric, refs, use, flags, interface
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 10 || f[0].size() != 32 || f[4].size() != 32)
            continue;
        bool ok1 = false, ok2 = false, ok3 = false;
        const unsigned length = f[1].toUInt(&ok1, 16);
        // Hexadecimal here, while the IPv4 table prints its metric in decimal.
        const quint32 metric = f[5].toUInt(&ok2, 16);
        const unsigned flags = f[8].toUInt(&ok3, 16);
        const QByteArray hop = QByteArray::fromHex(f[4]);
        if (!(ok1 && ok2 && ok3) || length != 0 || f[0] != QByteArray(32, '0') || hop.size() != 16
            || hop == QByteArray(16, '\0') || (flags & (routeUp | routeGateway)) != (routeUp | routeGateway))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET6, hop.constData(), text, sizeof text))
            continue;
        QString address = QString::fromLatin1(text);
        // Matches fe80::/10: fe80 to febf have the top bits 10 in the second byte, while fec0
        // gives 0xc0 and fails. Such an address is ambiguous without its interface.
        if (quint8(hop[0]) == 0xfe && (quint8(hop[1]) & 0xc0) == 0x80)
            address += u'%' + QString::fromLatin1(f[9]);
        if (!best || metric < bestMetric) {
            best = address;
            bestMetric = metric;
        }
    }
    return best;
}

std::optional<QByteArray> udp(
    const QByteArray& request, const QString& host, quint16 port, double timeout, const QString& acceptFrom)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    in_addr from {};
    // inet_pton takes numeric addresses and resolves no names, so a host name ends the call before
    // anything is sent.
    if (inet_pton(AF_INET, host.toLatin1().constData(), &to.sin_addr) != 1
        || inet_pton(AF_INET, acceptFrom.toLatin1().constData(), &from) != 1)
        return std::nullopt;
    Socket s;
    if (s.fd < 0)
        return std::nullopt;
    const ssize_t sent = ::sendto(s.fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent != request.size())
        return std::nullopt;

    using clock = std::chrono::steady_clock;
    // The deadline is fixed once, so ignored datagrams cannot prolong the wait: with 1.5 s, a
    // stray one after 1 s leaves 500 ms.
    const auto deadline = clock::now() + std::chrono::duration<double>(std::max(0.0, timeout));
    char buffer[2048];
    for (;;) {
        const auto left = std::chrono::duration<double, std::milli>(deadline - clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p { s.fd, POLLIN, 0 };
        // Rounded up because poll() takes whole milliseconds: 0.4 ms left would otherwise become 0
        // and end the wait early.
        const int ready = ::poll(&p, 1, int(std::ceil(left)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        sockaddr_in source {};
        socklen_t sourceLength = sizeof source;
        const ssize_t n
            = ::recvfrom(s.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        // Anyone on the LAN can aim a datagram at this port; only the router
        // we asked may decide the forwarding and the published address.
        if (source.sin_family != AF_INET || source.sin_addr.s_addr != from.s_addr)
            continue;
        // An empty datagram from the accepted address ends the wait as a failure.
        if (n == 0)
            return std::nullopt;
        return QByteArray(buffer, qsizetype(n));
    }
}

// Twelve bytes, with 2 and 3 left zero. Port 6000 is written as 17 70 and a lifetime of 7200 as 00
// 00 1C 20.
QByteArray mapRequest(quint16 internalPort, quint16 externalPort, quint32 lifetime)
{
    QByteArray r(12, '\0');
    r[0] = 0; // version
    r[1] = 2; // map TCP
    putU16(r, 4, internalPort);
    putU16(r, 6, externalPort);
    putU32(r, 8, lifetime);
    return r;
}

// Version 0 and opcode 0, so two zero bytes are the whole request.
QByteArray addressRequest()
{
    return QByteArray(2, '\0');
}

// Makes two exchanges in turn, so it can block for twice the timeout, 3 s by default.
std::optional<Mapping> map(const QString& gateway, quint16 port, const Options& options)
{
    const auto mapped = udp(mapRequest(port, port, 7200), gateway, options.port, options.timeout, gateway);
    // A reply carries the request's opcode plus 128, hence 0x82 for opcode 2. Bytes 2 and 3 hold
    // the result code, zero for success. The size test comes first because at() needs a valid
    // index.
    if (!mapped || mapped->size() < 16 || quint8(mapped->at(1)) != 0x82 || mapped->at(2) != 0 || mapped->at(3) != 0)
        return std::nullopt;
    const quint16 external = readU16(*mapped, 10);

    const auto address = udp(addressRequest(), gateway, options.port, options.timeout, gateway);
    if (!address || address->size() < 12 || quint8(address->at(1)) != 0x80 || address->at(3) != 0)
        return std::nullopt;
    const QString ip = QStringLiteral("%1.%2.%3.%4")
                           .arg(quint8(address->at(8)))
                           .arg(quint8(address->at(9)))
                           .arg(quint8(address->at(10)))
                           .arg(quint8(address->at(11)));
    // The router may grant another external port than the one asked for, and that one is returned.
    // A zero falls back to the requested port.
    return Mapping { ip, external != 0 ? external : port };
}

void unmap(const std::optional<QString>& gateway, quint16 port, const Options& options)
{
    if (!gateway)
        return;
    // Lifetime 0 with external port 0 is the protocol's delete request. The reply is discarded,
    // but udp() still waits for it, so a silent router costs the full timeout.
    udp(mapRequest(port, 0, 0), *gateway, options.port, options.timeout, *gateway);
}

} // namespace NatPmp
