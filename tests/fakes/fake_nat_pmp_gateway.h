#pragma once

#include "udp_endpoint.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fakes {

// A NAT-PMP gateway on 127.0.0.1 for the port mapper's tests. Each request kind
// can be answered, refused (a non-zero result code), answered wrongly (a short
// or mis-typed reply) or left unanswered. A "stranger" on 127.0.0.2 can reply
// first with a forged success, as a host on the LAN could.
class FakeNatPmpGateway {
public:
    enum class Mode { answer, refuse, wrong, silent };

    struct Settings {
        Mode map = Mode::answer;
        Mode address = Mode::answer;
        quint8 externalIP[4] = { 203, 0, 113, 7 };
        quint16 externalPort = 0; // the mapped port field; 0 leaves the choice to the client
        quint8 addressResultHigh = 0; // byte 2 of the address reply
        bool strangerFirst = false;
    };

    static constexpr quint8 strangerIP[4] = { 198, 51, 100, 66 };

    FakeNatPmpGateway();
    explicit FakeNatPmpGateway(Settings settings);
    ~FakeNatPmpGateway();
    FakeNatPmpGateway(const FakeNatPmpGateway&) = delete;
    FakeNatPmpGateway& operator=(const FakeNatPmpGateway&) = delete;

    quint16 port() const { return socket_.port(); }
    void setSettings(const Settings& settings);
    // Every datagram received, in order.
    std::vector<QByteArray> requests() const;

private:
    void run();
    QByteArray reply(const QByteArray& request, const Settings& s, bool forged) const;

    UdpEndpoint socket_;
    UdpEndpoint stranger_;
    mutable std::mutex mutex_;
    Settings settings_;
    std::vector<QByteArray> requests_;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

} // namespace fakes
