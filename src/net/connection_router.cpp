#include "connection_router.h"

#include "model/prefs.h"
#include "net/peer_link.h"
#include "net/socket_listener.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "platform/serial_queue.h"
#include "platform/wire_json.h"

#include <QPointer>
#include <cstdio>
#include <unistd.h>

ConnectionRouter::ConnectionRouter(QObject* parent)
    : QObject(parent)
    , listenQueue_(std::make_unique<platform::SerialQueue>(QStringLiteral("kestrove.listener")))
    , keys_(std::make_shared<const std::vector<const LinkKeys*>>())
{
    sweepTimer_.setInterval(1000);
    sweepTimer_.setTimerType(Qt::CoarseTimer);
    connect(&sweepTimer_, &QTimer::timeout, this, &ConnectionRouter::sweep);
}

ConnectionRouter::~ConnectionRouter()
{
    stopListening();
    for (const Held& held : std::as_const(unrouted_))
        held.link->cancel();
    unrouted_.clear();
    // The queue goes last: its cancel handlers close the listening socket.
    listener_.reset();
    listenQueue_.reset();
}

void ConnectionRouter::setOwners(std::vector<LinkOwner*> owners)
{
    Q_ASSERT(onMainThread());
    std::vector<const LinkKeys*> keys;
    for (LinkOwner* owner : owners)
        keys.push_back(&owner->linkKeys());
    keys_ = std::make_shared<const std::vector<const LinkKeys*>>(std::move(keys));
    owners_ = std::move(owners);
}

std::optional<platform::Instant> ConnectionRouter::retryDue() const
{
    return retry_ ? std::optional(retry_->due()) : std::nullopt;
}

quint16 ConnectionRouter::port() const
{
    return listener_ ? listener_->port() : 0;
}

void ConnectionRouter::stopListening()
{
    Q_ASSERT(onMainThread());
    if (listener_) {
        listener_->stop();
        listener_.reset();
    }
    if (picked_) {
        // Only the port this router was given; another may have one since.
        if (Prefs::port() == picked_ && Prefs::systemPicksPort())
            Prefs::setPickedPort(0);
        picked_ = 0;
    }
}

void ConnectionRouter::startListening(int attempt)
{
    Q_ASSERT(onMainThread());
    // A new chain replaces any retry still waiting from an earlier one.
    retry_.reset();
    stopListening();
    // Left to the system, the port is asked for anew: the old socket may not
    // be closed yet (its queue closes it).
    const bool published = !fixedPort_;
    const quint16 wanted = fixedPort_ ? *fixedPort_ : Prefs::systemPicksPort() ? 0 : Prefs::port();
    QPointer<ConnectionRouter> self(this);
    listener_ = SocketListener::open(wanted, *listenQueue_, [self](int socket, std::optional<QString> remote) {
        // On the listener queue: the router is only read through the link
        // and the posts below, which check that it still exists.
        if (!self) {
            ::close(socket);
            return;
        }
        self->accepted(socket, std::move(remote));
    });
    if (listener_) {
        if (published && Prefs::systemPicksPort()) {
            picked_ = listener_->port();
            Prefs::setPickedPort(picked_);
            // Nothing else tells which port the system gave: whoever asked
            // for one (a test starting this process) reads it here.
            std::fprintf(stderr, "[kestrove] listening on port %u\n", unsigned(picked_));
            std::fflush(stderr);
        }
        if (attempt > 0)
            startupStep(QStringLiteral("listener bound on port %1 at try %2").arg(wanted).arg(attempt + 1));
        setProblem(std::nullopt);
        return;
    }
    if (attempt < attempts - 1) {
        retry_.reset(new ClockTimer(retryDelayMs / 1000.0, [this, attempt] { startListening(attempt + 1); }));
        return;
    }
    startupStep(QStringLiteral("listener: port %1 could not be bound").arg(wanted));
    setProblem(QStringLiteral("Port %1 is in use by another app (or another copy of Kestrove). Choose a different "
                              "port in Settings.")
                   .arg(wanted));
}

void ConnectionRouter::setProblem(std::optional<QString> problem)
{
    if (problem_ == problem)
        return;
    problem_ = std::move(problem);
    emit listenerProblemChanged();
}

void ConnectionRouter::accepted(int socket, std::optional<QString> remote)
{
    auto link = std::make_shared<PeerLink>(socket, std::move(remote));
    const std::shared_ptr<const std::vector<const LinkKeys*>> keys = keys_;
    link->keyLookup = [keys](const QUuid& id) -> std::optional<WireCrypto> {
        for (const LinkKeys* table : *keys)
            if (auto crypto = table->crypto(id))
                return crypto;
        return std::nullopt;
    };
    QPointer<ConnectionRouter> self(this);
    std::weak_ptr<PeerLink> weak = link;
    link->onEarly = [self, weak] {
        const auto held = weak.lock();
        if (!held)
            return;
        // Once per link, however many messages arrive before adoption.
        held->onEarly = nullptr;
        onMain([self, held] {
            if (self)
                self->route(held);
        });
    };
    strangers_.admit(link);
    // Posted before the link starts reading, so hold always runs before route.
    onMain([self, link] {
        if (self)
            self->hold(link);
        else
            link->cancel();
    });
    link->start();
}

void ConnectionRouter::hold(const std::shared_ptr<PeerLink>& link)
{
    Q_ASSERT(onMainThread());
    unrouted_.insert(link.get(), Held { link, platform::Clock::monotonic() });
    if (!sweepTimer_.isActive())
        sweepTimer_.start();
}

void ConnectionRouter::sweep()
{
    Q_ASSERT(onMainThread());
    strangers_.sweep();
    const platform::Instant now = platform::Clock::monotonic();
    for (auto it = unrouted_.begin(); it != unrouted_.end();) {
        if (it->link->isClosed()) {
            // Nothing to route: let its memory go now, not after 30 s.
            it = unrouted_.erase(it);
        } else if (now.since(it->since) >= unclaimedLimit) {
            it->link->cancel();
            it = unrouted_.erase(it);
        } else {
            ++it;
        }
    }
    if (unrouted_.isEmpty())
        sweepTimer_.stop();
}

void ConnectionRouter::route(const std::shared_ptr<PeerLink>& link)
{
    Q_ASSERT(onMainThread());
    unrouted_.remove(link.get());
    const std::optional<WireCrypto> crypto = link->crypto();
    if (diagnosticsOn()) {
        const QString id = crypto ? wirejson::uuidText(crypto->transferID()) : QStringLiteral("?");
        debugLog(
            QStringLiteral("incoming link from %1 for %2").arg(link->remoteHost().value_or(QStringLiteral("?")), id));
    }
    if (!crypto) {
        link->cancel();
        return;
    }
    const QUuid id = crypto->transferID();
    for (LinkOwner* owner : owners_) {
        if (owner->holdsLink(id)) {
            owner->adoptLink(link);
            return;
        }
    }
    link->cancel();
}
