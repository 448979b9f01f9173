/*
 * Answers port-mapping requests from a thread of its own that runs from construction to
 * destruction. The loop waits for a datagram on one socket, notes it, copies the settings under
 * the mutex, has reply() build the bytes and sends them back to the sender. When asked to, a
 * second socket on another loopback address sends a forged reply before the real one. Tests may
 * change the settings or read the requests meanwhile, since both are guarded by the mutex.
 */
#include "fake_nat_pmp_gateway.h"

#include <QtEndian>

namespace fakes {

FakeNatPmpGateway::FakeNatPmpGateway()
    : FakeNatPmpGateway(Settings {})
{
}

FakeNatPmpGateway::FakeNatPmpGateway(Settings settings)
    : socket_(QStringLiteral("127.0.0.1"))
    , stranger_(QStringLiteral("127.0.0.2"))
    , settings_(settings)
{
    thread_ = std::thread([this] { run(); });
}

FakeNatPmpGateway::~FakeNatPmpGateway()
{
    // The loop sees the flag at the latest after its 20 ms wait, so join() returns soon.
    stop_ = true;
    thread_.join();
}

void FakeNatPmpGateway::setSettings(const Settings& settings)
{
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

std::vector<QByteArray> FakeNatPmpGateway::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeNatPmpGateway::run()
{
    while (!stop_) {
        const auto d = socket_.receive(20);
        if (!d)
            continue;
        Settings s;
        {
            std::lock_guard lock(mutex_);
            // Noted before anything is sent, so a client that holds an answer finds its request in
            // requests().
            requests_.push_back(d->bytes);
            s = settings_;
        }
        if (s.strangerFirst)
            stranger_.sendTo(reply(d->bytes, s, true), d->from);
        const QByteArray answer = reply(d->bytes, s, false);
        if (!answer.isEmpty())
            socket_.sendTo(answer, d->from);
    }
}

QByteArray FakeNatPmpGateway::reply(const QByteArray& request, const Settings& s, bool forged) const
{
    if (request.size() < 2 || request[0] != 0)
        return {};
    const quint8 opcode = quint8(request[1]);
    if (opcode == 0) {
        const Mode mode = forged ? Mode::answer : s.address;
        if (mode == Mode::silent)
            return {};
        QByteArray r(12, '\0');
        r[1] = char(mode == Mode::wrong ? 0x81 : 0x80);
        r[2] = char(forged ? 0 : s.addressResultHigh);
        r[3] = char(mode == Mode::refuse ? 3 : 0);
        const quint8* ip = forged ? strangerIP : s.externalIP;
        for (int i = 0; i < 4; ++i)
            r[8 + i] = char(ip[i]);
        return r;
    }
    if (opcode == 2 && request.size() >= 12) {
        const Mode mode = forged ? Mode::answer : s.map;
        if (mode == Mode::silent)
            return {};
        QByteArray r(16, '\0');
        r[1] = char(0x82);
        r[3] = char(mode == Mode::refuse ? 2 : 0);
        r.replace(8, 2, request.mid(4, 2)); // internal port
        qToBigEndian<quint16>(forged ? 1 : s.externalPort, r.data() + 10);
        r.replace(12, 4, request.mid(8, 4)); // lifetime granted as asked
        // One byte short: 15 of the 16 bytes go out.
        if (mode == Mode::wrong)
            r.chop(1);
        return r;
    }
    return {};
}

} // namespace fakes
