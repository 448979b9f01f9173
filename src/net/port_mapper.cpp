/*
 * Keeps a listening port reachable from the internet and works out how far that succeeded. start()
 * sets the port and a timer, and each refresh() runs pass(), a coroutine on the main thread that
 * sends blocking router calls to a thread pool and writes the results back through the setters. A
 * pass maps the port, looks up the public address, classifies the two, opens IPv6, checks the
 * firewall and then composes the status text. Listeners get changed() for each property,
 * reachChanged() when the address, port or IPv6 list differs, and passFinished() at the end.
 */
#include "port_mapper.h"

#include "network_info.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>
#include <coroutine>
#include <cstdlib>
#include <qcoro/qcoronetworkreply.h>
#include <type_traits>

namespace {

// 1200 × 1000 ms is 20 minutes between passes. Each tick asks the router for the mapping again, as
// well as checking the address.
constexpr int refreshIntervalMs = 1200 * 1000;
// Compared in pass() with the time since confirmedAt_; a confirmation this old or older no longer
// lifts the state to confirmed.
constexpr double confirmationLifetime = 86400;

// Runs f on a QThreadPool worker and resumes the awaiting coroutine on the main
// thread with its result. The frame stays alive while suspended, so the worker
// may reach into the awaiter until it posts back.
template <typename F> auto inBackground(F f)
{
    using R = std::invoke_result_t<F>;
    // Lives in the awaiting coroutine's frame, so `this` stays valid on the worker while the
    // coroutine is suspended. R must be a real value, since it is stored in an optional; a
    // function returning void will not compile here.
    struct Awaiter {
        F work;
        std::optional<R> result;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            QThreadPool::globalInstance()->start([this, handle] {
                R r = work();
                onMain([this, handle, r = std::move(r)]() mutable {
                    // Runs on the main thread, so `result` is written and read there alone.
                    // resume() has to come last: the coroutine may run to its end and free the
                    // frame that holds this awaiter.
                    result = std::move(r);
                    handle.resume();
                });
            });
        }
        // Moves the result out, so an awaiter can be awaited once.
        R await_resume() { return std::move(*result); }
    };
    return Awaiter { std::move(f), std::nullopt };
}

QNetworkAccessManager* echoClient()
{
    // One client for the main thread, as every echo request is made there.
    // Never through a proxy: the echo would see the proxy's address, not ours.
    static QNetworkAccessManager* client = [] {
        // Parented to the application object, which must therefore exist before the first lookup
        // and which deletes the client when it goes.
        auto* c = new QNetworkAccessManager(QCoreApplication::instance());
        c->setProxy(QNetworkProxy::NoProxy);
        return c;
    }();
    return client;
}

// What the mapping step learned from the router.
struct Mapped {
    // Either all empty or filled by the protocol that answered. A result that names a method also
    // carries the external port, which is why pass() may dereference the port after testing only
    // the method.
    std::optional<QString> address;
    std::optional<PortMapper::Method> method;
    std::optional<quint16> externalPort;
};

} // namespace

// Builds the settings from the given overrides. A value that does not parse is ignored and the
// default stays, so a bad override cannot stop the mapper from being built.
PortMapper::Config PortMapper::Config::from(const platform::Config& given)
{
    Config c;
    if (const auto gateway = platform::Config::given(given.gateway))
        c.gateway = [g = *gateway]() -> std::optional<QString> { return g; };
    if (const auto port = platform::Config::given(given.natpmpPort)) {
        bool ok = false;
        const uint p = port->toUInt(&ok);
        // Port 0 and numbers above 65535 are refused before the cast, which would otherwise wrap:
        // 65537 would become 1.
        if (ok && p > 0 && p <= 65535)
            c.natpmp.port = quint16(p);
    }
    if (const auto target = platform::Config::given(given.ssdpTarget)) {
        // Splits at the last colon, so colons within the host stay with it: "router:1900" has its
        // colon at 6, giving host "router" and port 1900. Without a colon, or with nothing before
        // it, p stays 0 and both defaults are kept.
        const qsizetype colon = target->lastIndexOf(u':');
        bool ok = false;
        const uint p = colon > 0 ? target->mid(colon + 1).toUInt(&ok) : 0;
        if (ok && p > 0 && p <= 65535) {
            c.upnp.ssdpHost = target->left(colon);
            c.upnp.ssdpPort = quint16(p);
        }
    }
    // The first source found wins whole; the lists are not merged. Their order matters, because
    // lookUpPublicAddress() asks the services one after another and stops at the first usable
    // answer.
    if (const auto echo = platform::Config::given(given.echoServices))
        c.echoServices = echo->split(u',', Qt::SkipEmptyParts);
    else if (const auto stored = platform::UserDefaults::stringList(QStringLiteral("kestrove.echoServices"));
             stored && !stored->isEmpty())
        c.echoServices = *stored;
    else
        c.echoServices = { QStringLiteral("https://api.ipify.org"), QStringLiteral("https://ifconfig.me/ip"),
            QStringLiteral("https://ipv4.icanhazip.com") };
    return c;
}

PortMapper::PortMapper(QObject* parent)
    : PortMapper(Config::from(*platform::Config::current()), parent)
{
}

PortMapper::PortMapper(Config config, QObject* parent)
    : QObject(parent)
    , config_(std::move(config))
    , status_(QStringLiteral("Checking…"))
{
    // Only hooks the caller left empty are filled in, so a caller can replace any of them. The
    // rest of the class calls them without a check, and calling an empty std::function throws.
    // gateway and firewallBlocksApp run on pool threads during a pass, so a replacement must not
    // rely on the main thread.
    if (!config_.gateway)
        config_.gateway = [] { return NatPmp::defaultGateway(); };
    if (!config_.upnp.localIPv4Addresses)
        config_.upnp.localIPv4Addresses = [] { return NetworkInfo::localIPv4Addresses(); };
    if (!config_.upnp.ipv6Gateway)
        config_.upnp.ipv6Gateway = [] { return NatPmp::defaultIPv6Gateway(); };
    if (!config_.upnp.globalIPv6Addresses)
        config_.upnp.globalIPv6Addresses = [] { return NetworkInfo::globalIPv6Addresses(); };
    if (!config_.firewallBlocksApp)
        config_.firewallBlocksApp = [] { return PortMapper::firewallBlocksApp(); };
    if (!config_.callbackTestDirInUse)
        config_.callbackTestDirInUse = [] { return false; };
}

PortMapper::~PortMapper() = default;

// The text serves both as the wording in the status line and as the form methodFromRawValue()
// reads back, so rewording it also changes which strings are recognised.
QString PortMapper::rawValue(Method method)
{
    switch (method) {
    case Method::natpmp:
        return QStringLiteral("NAT-PMP");
    case Method::upnp:
        return QStringLiteral("UPnP");
    case Method::manual:
        return QStringLiteral("your router settings");
    }
    return {};
}

std::optional<PortMapper::Method> PortMapper::methodFromRawValue(const QString& raw)
{
    // Searches by calling rawValue(), so the two directions cannot drift apart. A new Method must
    // be added to this list too, or its text will yield none.
    for (Method m : { Method::natpmp, Method::upnp, Method::manual })
        if (rawValue(m) == raw)
            return m;
    return std::nullopt;
}

// Main thread only. May be called again to change the port: the old mapping is released, a pass
// starts at once and the interval begins anew. On the first call method_ is normally still empty,
// so there is nothing to release.
void PortMapper::start(quint16 newPort)
{
    Q_ASSERT(onMainThread());
    // Not awaited: the release matters only to the router. A UPnP forwarding
    // asked for without expiry is deleted too: left behind, it would lead to a
    // port nobody listens on, and to whatever program binds that port later.
    if (newPort != port_ && method_ == Method::natpmp) {
        // The old port is captured by value here, before port_ is overwritten below. The gateway
        // is looked up inside the worker, keeping that call off the main thread.
        QThreadPool::globalInstance()->start([gateway = config_.gateway, options = config_.natpmp, old = port_] {
            NatPmp::unmap(gateway(), old, options);
        });
    } else if (newPort != port_ && method_ == Method::upnp) {
        QThreadPool::globalInstance()->start(
            [gateway = config_.gateway, options = config_.upnp, old = port_] { Upnp::unmap(old, gateway(), options); });
    }
    port_ = newPort;
    refresh();
    delete timer_;
    timer_ = new QTimer(this); // a child: it dies with the mapper and never fires into a dead one
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(refreshIntervalMs);
    connect(timer_, &QTimer::timeout, this, &PortMapper::refresh);
    timer_->start();
}

void PortMapper::refresh()
{
    Q_ASSERT(onMainThread());
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle. The QPointer lets it notice that the mapper was deleted meanwhile.
    pass(QPointer<PortMapper>(this), config_, port_);
}

// Takes everything by value, because references would dangle once refresh() returns. After each
// co_await `self` must be tested again before it is used, as the mapper may have been deleted
// while the coroutine was suspended.
QCoro::Task<> PortMapper::pass(QPointer<PortMapper> self, Config config, quint16 port)
{
    // Each awaiter is a named local: g++ 12 destroys temporaries of a co_await
    // expression twice when they hold captures with destructors.
    auto mapping = inBackground([config, port] {
        // Without a gateway neither protocol is tried. NAT-PMP goes first and may grant another
        // external port than the one asked for; UPnP is the fallback and its external port equals
        // the local one.
        const auto gateway = config.gateway();
        if (!gateway)
            return Mapped {};
        if (const auto m = NatPmp::map(*gateway, port, config.natpmp))
            return Mapped { m->ip, Method::natpmp, m->port };
        if (const auto ip = Upnp::map(port, gateway, config.upnp))
            return Mapped { *ip, Method::upnp, port };
        return Mapped {};
    });
    const Mapped mapped = co_await mapping;
    if (!self)
        co_return;

    const std::optional<QString> internet = co_await lookUpPublicAddress(config.echoServices, config.echoTimeoutMs);
    if (!self)
        co_return;

    // The echo services' answer is preferred, since it is the address seen from outside. The
    // router's own address stands in only if it is neither private nor shared: one starting 100.72
    // is refused, and the address stays unknown.
    std::optional<QString> publicAddress = internet;
    if (!publicAddress && mapped.address && !isSharedOrPrivate(*mapped.address))
        publicAddress = mapped.address;
    // Must be worked out before the setters below run, because it compares with the values of the
    // previous pass. On the first pass publicPort_ is empty, which counts as a change.
    const quint16 publicPort = mapped.method ? *mapped.externalPort : port;
    const bool changed
        = publicAddress != self->publicAddress_ || !self->publicPort_ || publicPort != *self->publicPort_;

    // Each setter may emit changed() by itself, so a slot can see a new address beside an old
    // port. Code that needs the values to agree should wait for reachChanged() or passFinished().
    self->setPublicAddress(publicAddress);
    self->setPublicPort(publicPort);
    self->setMethod(mapped.method);
    self->setRouterAddress(mapped.address);
    self->setReachability(classify(mapped.method.has_value(), mapped.address, publicAddress));

    auto opening = inBackground([config, port] { return Upnp::openIPv6(port, config.gateway(), config.upnp); });
    const Upnp::IPv6Opening v6 = co_await opening;
    if (!self)
        co_return;
    self->setIpv6Addresses(v6.addresses);
    // No IPv6 address at all is recorded as a definite false rather than as unknown, because
    // hasIPv6() treats unknown as possibly open.
    self->setIpv6Open(v6.addresses.isEmpty() ? std::optional<bool>(false) : v6.open);

    // Without a public address the state stays offline, and the firewall check could add nothing
    // to that.
    if (publicAddress) {
        auto check = inBackground([config] { return config.firewallBlocksApp(); });
        const bool blocked = co_await check;
        if (!self)
            co_return;
        if (blocked)
            self->setReachability(Reachability::firewall);
    }

    // classify() never returns confirmed, so every pass first falls back to ready or notOpened. A
    // recent confirmation lifts it again here, even from notOpened: a connection that came in
    // proves the port is open, perhaps through a forwarding set by hand.
    const Reachability r = self->reachability_;
    if ((r == Reachability::ready || r == Reachability::notOpened) && self->confirmedAt_
        && platform::Clock::now().since(*self->confirmedAt_) < confirmationLifetime && !changed)
        self->setReachability(Reachability::confirmed);

    QString status;
    if (!publicAddress) {
        status = QStringLiteral("Couldn’t find this computer’s internet address.");
    } else if (!mapped.method) {
        status = QStringLiteral("Public address %1. Your router didn’t open port %2 automatically.")
                     .arg(*publicAddress)
                     .arg(port);
    } else if (publicPort == port) {
        status = QStringLiteral("Reachable at %1 (port %2 opened on your router by %3)")
                     .arg(*publicAddress)
                     .arg(port)
                     .arg(rawValue(*mapped.method));
    } else {
        status = QStringLiteral(
            "Reachable at %1, port %2 (your router chose it; it leads to this computer’s port %3, via %4)")
                     .arg(*publicAddress)
                     .arg(publicPort)
                     .arg(port)
                     .arg(rawValue(*mapped.method));
    }
    // Replaces the text chosen above: a mapping can succeed on the nearest router while another
    // one still stands in front, and "Reachable at" would then be untrue.
    if (publicAddress
        && (self->reachability_ == Reachability::doubleRouter || self->reachability_ == Reachability::providerShared))
        status = QStringLiteral("Internet address %1").arg(*publicAddress);
    // Needs a definite true; an unknown result adds nothing. It is left out for ready and
    // confirmed, where IPv4 already works.
    if (self->ipv6Open_ == true && self->reachability_ != Reachability::ready
        && self->reachability_ != Reachability::confirmed)
        status += QStringLiteral(" · Open over IPv6");
    self->setStatus(status);

    bool notify = changed;
    if (!changed) {
        notify = v6.addresses != self->lastV6_;
        self->lastV6_ = v6.addresses;
    }
    if (notify)
        emit self->reachChanged();
    // Tested again because a slot connected to reachChanged() may have deleted the mapper.
    if (self)
        emit self->passFinished();
}

QCoro::Task<std::optional<QString>> PortMapper::lookUpPublicAddress(QStringList services, int timeoutMs)
{
    // One service at a time, each with its own timeout, so with three silent services the wait can
    // reach three times timeoutMs.
    for (const QString& service : services) {
        QNetworkRequest request { QUrl(service) };
        request.setTransferTimeout(timeoutMs);
        QNetworkReply* reply = echoClient()->get(request);
        co_await qCoro(reply).waitForFinished();
        // Only a missing answer counts as failure; an HTTP error page is read like any body.
        const bool failed = !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
            || (reply->error() != QNetworkReply::NoError && reply->error() < QNetworkReply::ContentAccessDenied);
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        // A status code alone is not enough: a reply cut off halfway may have one and still carry
        // a connection or proxy error. Qt numbers those below ContentAccessDenied.
        if (failed)
            continue;
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = QString(decoder.decode(body)).trimmed();
        // Anything but a plain address is an error page or a lie; it must
        // never become the address published to peers.
        if (!decoder.hasError() && isDottedQuad(text))
            co_return text;
    }
    co_return std::nullopt;
}

// Accepts four numbers from 0 to 255 without leading zeros: "256" fails because no alternative
// covers it, and "01" because a zero must be followed by a dot or the end. IPv6 addresses fail as
// well.
bool PortMapper::isDottedQuad(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        "^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$"));
    return form.match(text).hasMatch();
}

bool PortMapper::isSharedOrPrivate(const QString& address)
{
    // Anything that is not four numbers counts as unusable, so text that cannot be read is not
    // taken for a public address.
    const auto n = NetworkInfo::addressNumbers(address);
    if (n.size() != 4)
        return true;
    if (NetworkInfo::isPrivate(address))
        return true;
    return n[0] == 100 && n[1] >= 64 && n[1] <= 127;
}

PortMapper::Reachability PortMapper::classify(
    bool mapped, const std::optional<QString>& router, const std::optional<QString>& internet)
{
    if (!internet)
        return Reachability::offline;
    // Two different addresses mean another translator sits between this router and the internet,
    // whether or not the mapping worked. A missing router address skips this, leaving `mapped` to
    // decide.
    if (router && *router != *internet) {
        const auto n = NetworkInfo::addressNumbers(*router);
        // Tested before isPrivate(), so the carrier range gives providerShared however isPrivate()
        // treats it.
        if (n.size() == 4 && n[0] == 100 && n[1] >= 64 && n[1] <= 127)
            return Reachability::providerShared;
        if (NetworkInfo::isPrivate(*router))
            return Reachability::doubleRouter;
        return Reachability::providerShared;
    }
    return mapped ? Reachability::ready : Reachability::notOpened;
}

// The default for config_.firewallBlocksApp. With it in place, pass() never sets
// Reachability::firewall.
bool PortMapper::firewallBlocksApp()
{
    // Linux has no application firewall that filters per program: host
    // firewalls filter by port and are outside what this check can answer.
    return false;
}

bool PortMapper::hasIPv6() const
{
    // An unknown ipv6Open_ passes, because an empty optional differs from false; only a definite
    // false rules IPv6 out.
    return !ipv6Addresses_.isEmpty() && ipv6Open_ != false;
}

bool PortMapper::mightBeReachable() const
{
    if (config_.callbackTestDirInUse())
        return true;
    switch (reachability_) {
    case Reachability::checking:
    case Reachability::ready:
    case Reachability::confirmed:
    // Counted as possible although no mapping was made, since the port may have been forwarded by
    // hand. Behind a second router or a provider's shared address, only IPv6 is left.
    case Reachability::notOpened:
        return publicAddress_ ? true : hasIPv6();
    case Reachability::doubleRouter:
    case Reachability::providerShared:
        return hasIPv6();
    case Reachability::firewall:
    case Reachability::offline:
        return false;
    }
    return false;
}

void PortMapper::confirmedFromOutside()
{
    Q_ASSERT(onMainThread());
    // The time is stored even while no public address is known, so a later pass that finds one can
    // still make use of it.
    setConfirmedAt(platform::Clock::now());
    if (reachability_ != Reachability::confirmed && publicAddress_)
        setReachability(Reachability::confirmed);
}

QString PortMapper::advice() const
{
    switch (reachability_) {
    case Reachability::checking:
    case Reachability::offline:
        return {};
    case Reachability::ready:
    case Reachability::confirmed:
        return QStringLiteral("Nothing to set up. Sending and receiving go at full speed.");
    case Reachability::notOpened: {
        QString host = QStringLiteral("this computer");
        // Names the first private IPv4 address as the forwarding target, or "this computer" if
        // there is none. The hook is called on the caller's thread each time the advice is asked
        // for.
        for (const QString& a : config_.upnp.localIPv4Addresses())
            if (NetworkInfo::isPrivate(a)) {
                host = a;
                break;
            }
        return QStringLiteral("Receiving works at full speed. Sending also works whenever the other person’s computer "
                              "can be reached — Kestrove asks it to connect to you instead. To make this computer "
                              "reachable too, turn on “UPnP” or “NAT-PMP” in your router’s settings (often under "
                              "Advanced or NAT), then click Check Again. ")
            + QStringLiteral("Or forward TCP port %1 to %2.").arg(port_).arg(host);
    }
    case Reachability::doubleRouter:
        return QStringLiteral(
            "Receiving works at full speed, and sending works when the other person’s computer can be "
            "reached — Kestrove asks it to connect to you. To fix it fully: put your internet "
            "provider’s modem in “bridge mode”, or turn on UPnP on both routers.");
    case Reachability::providerShared:
        return QStringLiteral(
            "Receiving works at full speed, and sending works when the other person’s computer can be "
            "reached — Kestrove asks it to connect to you. If you send a lot, ask your provider for a "
            "“public IP address” (many give one free on request).");
    case Reachability::firewall:
        return QStringLiteral("Receiving works at full speed, but other computers can’t connect to this one. Open "
                              "System Settings ▸ Network ▸ Firewall ▸ Options…, set Kestrove to “Allow incoming "
                              "connections” (and turn off “Block all incoming connections”), then click Check Again.");
    }
    return {};
}

// The pattern of all the setters below: an equal value returns without a signal, so a pass that
// finds nothing new stays quiet, and the field is stored before changed() is emitted, so slots
// read the new value.
void PortMapper::setPublicAddress(const std::optional<QString>& v)
{
    if (publicAddress_ == v)
        return;
    publicAddress_ = v;
    emit changed();
}

void PortMapper::setPublicPort(std::optional<quint16> v)
{
    if (publicPort_ == v)
        return;
    publicPort_ = v;
    emit changed();
}

void PortMapper::setMethod(std::optional<Method> v)
{
    if (method_ == v)
        return;
    method_ = v;
    emit changed();
}

void PortMapper::setStatus(const QString& v)
{
    if (status_ == v)
        return;
    status_ = v;
    emit changed();
}

// pass() may call this more than once: a state that was confirmed can go to ready and back within
// a pass, emitting changed() both times.
void PortMapper::setReachability(Reachability v)
{
    if (reachability_ == v)
        return;
    reachability_ = v;
    emit changed();
}

void PortMapper::setConfirmedAt(std::optional<platform::Date> v)
{
    if (confirmedAt_ == v)
        return;
    confirmedAt_ = v;
    emit changed();
}

void PortMapper::setRouterAddress(const std::optional<QString>& v)
{
    if (routerAddress_ == v)
        return;
    routerAddress_ = v;
    emit changed();
}

void PortMapper::setIpv6Addresses(const QStringList& v)
{
    if (ipv6Addresses_ == v)
        return;
    ipv6Addresses_ = v;
    emit changed();
}

// Three states: none and false are different values here, so moving between them emits changed()
// too.
void PortMapper::setIpv6Open(std::optional<bool> v)
{
    if (ipv6Open_ == v)
        return;
    ipv6Open_ = v;
    emit changed();
}
