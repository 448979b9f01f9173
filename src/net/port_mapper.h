#pragma once

#include "nat_pmp.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "upnp.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QTimer;

// Knows how other computers can reach this one. A refresh pass, at start, every
// 1,200 s and on request, opens the listening port on the router (NAT-PMP, then
// UPnP), asks echo services for the public IPv4 address, classifies the
// situation, opens the port for IPv6 and writes a one-line status.
//
// One instance, owned by the application model, on the main thread: every
// member is read and written there only. A pass is a coroutine on the main
// thread; its router, IPv6 and firewall steps block QThreadPool workers and
// hand their results back with onMain, so a silent router never stalls the
// main thread. Passes are not serialised: each writes its results when it
// reaches the step that writes them.
class PortMapper : public QObject {
    Q_OBJECT

public:
    enum class Method { natpmp, upnp, manual };
    enum class Reachability { checking, ready, confirmed, notOpened, doubleRouter, providerShared, firewall, offline };

    // Where the router and the echo services are, and how long to wait for
    // them. from() gives the real ones: the echo services from the setting
    // "kestrove.echoServices" when present, else three public ones; the
    // configuration's gateway, NAT-PMP port, SSDP target ("host:port") and
    // echo services (URLs joined by ",") replace them for tests.
    // The functions are called on pool threads and must be safe there.
    struct Config {
        std::function<std::optional<QString>()> gateway;
        NatPmp::Options natpmp;
        Upnp::Options upnp; // also the source of this computer's addresses
        QStringList echoServices; // asked in order, first usable answer wins
        int echoTimeoutMs = 60000;
        std::function<bool()> firewallBlocksApp;
        // Dial-back test mode of the callback layer: peers are then assumed to reach us.
        std::function<bool()> callbackTestDirInUse;

        static Config from(const platform::Config& given);
    };

    explicit PortMapper(QObject* parent = nullptr);
    explicit PortMapper(Config config, QObject* parent = nullptr);
    ~PortMapper() override;

    static QString rawValue(Method method);
    static std::optional<Method> methodFromRawValue(const QString& raw);

    const std::optional<QString>& publicAddress() const { return publicAddress_; }
    std::optional<quint16> publicPort() const { return publicPort_; }
    std::optional<Method> method() const { return method_; }
    const QString& status() const { return status_; }
    Reachability reachability() const { return reachability_; }
    std::optional<platform::Date> confirmedAt() const { return confirmedAt_; }
    const std::optional<QString>& routerAddress() const { return routerAddress_; }
    const QStringList& ipv6Addresses() const { return ipv6Addresses_; }
    std::optional<bool> ipv6Open() const { return ipv6Open_; }
    quint16 port() const { return port_; }

    // Releases the old forwarding (NAT-PMP or UPnP) when the port changes,
    // then runs a pass now and every 1,200 s.
    void start(quint16 port);
    // Starts a pass for the current port and returns at once.
    void refresh();

    bool mightBeReachable() const;
    // A peer from outside the local network has connected to us.
    void confirmedFromOutside();
    QString advice() const;

    static QCoro::Task<std::optional<QString>> lookUpPublicAddress(QStringList services, int timeoutMs);
    static bool isSharedOrPrivate(const QString& address);
    static Reachability classify(
        bool mapped, const std::optional<QString>& router, const std::optional<QString>& internet);
    static bool firewallBlocksApp();
    // True only for four decimal numbers of 0 to 255 joined by ".".
    static bool isDottedQuad(const QString& text);

signals:
    void changed();
    // After a pass that changed the public address, the public port or the
    // IPv6 list: what published records carry is out of date.
    void reachChanged();
    // The end of every pass, whether or not it changed anything.
    void passFinished();

private:
    static QCoro::Task<> pass(QPointer<PortMapper> self, Config config, quint16 port);
    bool hasIPv6() const;

    void setPublicAddress(const std::optional<QString>& v);
    void setPublicPort(std::optional<quint16> v);
    void setMethod(std::optional<Method> v);
    void setStatus(const QString& v);
    void setReachability(Reachability v);
    void setConfirmedAt(std::optional<platform::Date> v);
    void setRouterAddress(const std::optional<QString>& v);
    void setIpv6Addresses(const QStringList& v);
    void setIpv6Open(std::optional<bool> v);

    Config config_;
    std::optional<QString> publicAddress_;
    std::optional<quint16> publicPort_;
    std::optional<Method> method_;
    QString status_;
    Reachability reachability_ = Reachability::checking;
    std::optional<platform::Date> confirmedAt_;
    std::optional<QString> routerAddress_;
    QStringList ipv6Addresses_;
    std::optional<bool> ipv6Open_;
    QTimer* timer_ = nullptr;
    quint16 port_ = 8460;
    QStringList lastV6_;
};
