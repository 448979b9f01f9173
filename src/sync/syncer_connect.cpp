// Reaching the other side of a share: the guest's dial cycles and waits, the
// host's dial-backs, accepted links, extra piece links and closed links.
#include "model/prefs.h"
#include "net/network_info.h"
#include "net/port_mapper.h"
#include "net/sync_headers.h"
#include "net/transfer_headers.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "platform/process_limits.h"
#include "platform/wire_json.h"
#include "service/account.h"
#include "service/callback_request.h"
#include "service/callbacks.h"
#include "service/link_lookup.h"
#include "sync/sync_writer.h"
#include "syncer.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <coroutine>

namespace {

const QString loopback = QStringLiteral("127.0.0.1");

bool nearHost(const QString& host)
{
    return NetworkInfo::isPrivate(host) || host == loopback;
}

// This computer's addresses for the other side to dial, without loopback.
QStringList ownHosts(PortMapper* mapper)
{
    QStringList hosts = NetworkInfo::linkHosts(mapper ? mapper->publicAddress() : std::nullopt);
    hosts.removeAll(loopback);
    return hosts;
}

quint16 ownPort(PortMapper* mapper)
{
    return mapper && mapper->publicPort() ? *mapper->publicPort() : Prefs::port();
}

} // namespace

WireMessage Syncer::hello()
{
    SyncHelloHeader header;
    header.peerID = Prefs::installID();
    header.name = app_.displayName();
    if (header.name.isEmpty())
        header.name = QStringLiteral("Someone");
    if (Account* account = app_.account(); account && account->stage() == Account::Stage::verified)
        header.email = account->email();
    header.pair = pairVersion;
    return WireMessage(WireKind::syncHello, header);
}

std::vector<Dialer::Candidate> Syncer::candidates(const SyncShare& share, const LinkPayload& payload)
{
    std::vector<Dialer::Candidate> out;
    const auto add = [&](const QString& host) {
        for (const auto& c : out)
            if (c.host == host)
                return;
        if (nearHost(host))
            out.push_back({ host, payload.p, 1.5 });
        else if (host.contains(u':'))
            out.push_back({ host, payload.p, 6.0 });
        else
            out.push_back({ host, payload.q.value_or(payload.p), 6.0 });
    };
    if (share.lastHost && payload.h.contains(*share.lastHost))
        add(*share.lastHost);
    for (const QString& h : payload.h)
        if (NetworkInfo::isPrivate(h))
            add(h);
    for (const QString& h : payload.h)
        if (h != loopback)
            add(h);
    if (payload.h.contains(loopback))
        add(loopback);
    return out;
}

void Syncer::connect(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const SyncShare* s = find(id);
    if (!s || s->role == SyncShare::Role::host || s->paused || !s->code)
        return;
    const auto payload = LinkPayload::fromCode(*s->code);
    if (!payload)
        return;
    const auto crypto = keyOf(*s);
    if (!crypto)
        return;
    LiveShare& live = peer(id);
    if (live.dialing || live.main)
        return;
    live.dialing = true;
    live.retryTask.reset();
    connectTask(id, peerHandle(id), *s, *payload, *crypto, hello());
}

QCoro::Task<> Syncer::connectTask(QUuid id, std::shared_ptr<LiveShare> live, SyncShare copy, LinkPayload payload,
    WireCrypto crypto, WireMessage hello)
{
    QPointer<Syncer> self(this);
    // The cycle runs from the event loop, never inside the call that asked
    // for it: a refused dial can otherwise end the cycle before that call
    // returns, and a second request in the same breath (opening, then
    // accepting) would find no dial running and start another.
    co_await LaterOnMain {};
    if (!self)
        co_return;
    // Every second failed cycle the link record is read again: the host may
    // have moved, or stopped sharing.
    if (copy.linkID && live->attempts >= 2 && live->attempts % 2 == 0) {
        QCoro::Task<Links::Lookup> looking = Links::lookup(*copy.linkID);
        const Links::Lookup lookup = co_await std::move(looking);
        if (!self)
            co_return;
        if (lookup.kind == Links::Lookup::Kind::expired) {
            live->dialing = false;
            if (!find(id))
                co_return;
            pause(id, false);
            const QString text = QStringLiteral("Expired: ") + copy.hostName
                + QStringLiteral(" stopped sharing this folder. Your copy stays as it is.");
            setStatus(id, [&](Status& st) { st.text = text; });
            co_return;
        }
        if (lookup.kind == Links::Lookup::Kind::found && lookup.payload && *lookup.payload != payload) {
            // Only a record of this very share may replace its code.
            if (lookup.payload->t != id) {
                debugLog(QStringLiteral("sync: link record names another share; kept the code"));
            } else if (find(id)) {
                const QString code = lookup.payload->code();
                editShare(id, [&](SyncShare& r) { r.code = code; });
                dirty_ = true;
                payload = *lookup.payload;
            } else {
                payload = *lookup.payload;
            }
        }
    }
    if (live->attempts > 0)
        postCallback(id, payload);
    std::vector<Dialer::Candidate> list = candidates(copy, payload);
    if (live->main) {
        live->dialing = false;
        co_return;
    }
    QCoro::Task<std::optional<Dialer::Result>> racing = Dialer::race(std::move(list), crypto, hello, true);
    const std::optional<Dialer::Result> winner = co_await std::move(racing);
    if (!self) {
        if (winner)
            winner->link->cancel();
        co_return;
    }
    if (winner) {
        if (live_.value(id) != live || !find(id)) {
            // Paused or removed while dialling.
            live->dialing = false;
            winner->link->cancel();
            co_return;
        }
        live->host = winner->host;
        live->port = winner->port;
        live->near = nearHost(winner->host);
        editShare(id, [&](SyncShare& r) { r.lastHost = winner->host; });
        dirty_ = true;
        attach(id, winner->link, !live->main);
        live->dialing = false;
        live->attempts = 0;
        live->waitingSince.reset();
        co_return;
    }
    live->dialing = false;
    if (live_.value(id) == live && !live->main)
        waitForHost(id);
}

void Syncer::postCallback(const QUuid& id, const LinkPayload& payload)
{
    Account* account = app_.account();
    if (!account || account->stage() != Account::Stage::verified)
        return;
    if (!payload.u)
        return;
    PortMapper* mapper = app_.portMapper();
    if (mapper && !mapper->mightBeReachable())
        return;
    LiveShare& live = peer(id);
    const platform::Instant now = platform::Clock::monotonic();
    if (now.since(live.lastCallback) <= 20)
        return;
    live.lastCallback = now;
    // Without a token nothing goes: the next cycle asks again.
    Callbacks::ask(account, Callbacks::dialBackRequest(id, mapper), *payload.u, this);
}

void Syncer::waitForHost(const QUuid& id)
{
    const SyncShare* s = find(id);
    if (!s || s->paused)
        return;
    LiveShare& live = peer(id);
    live.attempts += 1;
    const QString text = idleText(*s);
    setStatus(id, [&](Status& st) {
        st.connected = false;
        st.text = text;
    });
    if (s->code)
        if (const auto payload = LinkPayload::fromCode(*s->code))
            postCallback(id, *payload);
    live.retryTask.reset();
    if (!live.waitingSince)
        live.waitingSince = platform::Clock::monotonic();
    double delay = Dialer::retryDelay(live.attempts, platform::Clock::monotonic().since(*live.waitingSince));
    // Only a test setting can give a wait that is not a time: none at all.
    if (!std::isfinite(delay) || delay < 0)
        delay = 0;
    QPointer<Syncer> self(this);
    live.retryTask.reset(new ClockTimer(delay, [self, id] {
        if (self)
            self->connect(id);
    }));
}

const LinkKeys& Syncer::linkKeys() const
{
    return *keys_;
}

bool Syncer::holdsLink(const QUuid& transferID) const
{
    return keys_->contains(transferID);
}

void Syncer::adoptLink(std::shared_ptr<PeerLink> link)
{
    adopt(std::move(link));
}

void Syncer::adopt(LinkPtr link)
{
    Q_ASSERT(onMainThread());
    const std::optional<WireCrypto> crypto = link->crypto();
    const SyncShare* s = crypto ? find(crypto->transferID()) : nullptr;
    if (!s || s->paused) {
        link->cancel();
        return;
    }
    const QUuid id = s->id;
    LiveShare& live = peer(id);
    if (const auto& remote = link->remoteHost())
        live.near = nearHost(*remote);
    if (s->role == SyncShare::Role::host) {
        // Whoever holds the key can connect; the link joins the share only
        // once it has proven it comes from the linked guest.
        attach(id, link, false);
        return;
    }
    // The first link of a guest says hello before anything else goes out on
    // it: the host takes nothing from a link that has not said who it is.
    if (live.links.empty())
        link->send(hello());
    attach(id, link, !live.main);
}

void Syncer::dialBack(const CallbackRequest& request)
{
    Q_ASSERT(onMainThread());
    const auto id = wirejson::toUuid(QJsonValue(request.share));
    if (!id)
        return;
    const SyncShare* s = find(*id);
    if (!s || s->role != SyncShare::Role::host || s->paused)
        return;
    const auto crypto = keyOf(*s);
    if (!crypto)
        return;
    // One request at a time per share, each dialling one address at a time:
    // however many requests the list holds, they cost one connection.
    LiveShare& live = peer(*id);
    if (live.callbackDial || affordableLinks(*id, 1) < 1)
        return;
    live.callbackDial = true;
    dialBackTask(*id, request.hosts, request.port, *crypto);
}

QCoro::Task<> Syncer::dialBackTask(QUuid id, QStringList hosts, quint16 port, WireCrypto crypto)
{
    QPointer<Syncer> self(this);
    const std::weak_ptr<LiveShare> asked = peerHandle(id);
    struct Done {
        std::weak_ptr<LiveShare> live;
        ~Done()
        {
            if (const auto l = live.lock())
                l->callbackDial = false;
        }
    } done { asked };
    for (const QString& host : hosts) {
        if (host == loopback)
            continue;
        const double timeout = NetworkInfo::isPrivate(host) ? 1.5 : 5.0;
        WireMessage ping(WireKind::ping, PingHeader { false, std::nullopt });
        QCoro::Task<LinkPtr> trying = Dialer::attempt(host, port, crypto, std::move(ping), false, timeout);
        const LinkPtr link = co_await std::move(trying);
        if (!self) {
            if (link)
                link->cancel();
            co_return;
        }
        if (!link)
            continue;
        const SyncShare* s = find(id);
        if (!s || s->paused) {
            link->cancel();
            co_return;
        }
        // The guest answers with its hello and proves the link.
        attach(id, link, false);
        co_return;
    }
}

void Syncer::installHandlers(const QUuid& id, const LinkPtr& link, std::shared_ptr<QueueProof> proof)
{
    QPointer<Syncer> self(this);
    std::weak_ptr<PeerLink> weak = link;
    const std::shared_ptr<SyncWriters> writers = writers_;
    link->setHandlers(
        [self, weak, id, writers, proof](WireMessage message) {
            const LinkPtr held = weak.lock();
            if (!held)
                return;
            if (proof && message.kind == WireKind::syncPair)
                followProof(*proof, message, *held);
            // Piece replies are written on this queue, straight into the
            // partial file; only their bookkeeping goes to the main thread.
            if (message.kind == WireKind::syncPiece) {
                piece(writers, self, id, message, held);
                return;
            }
            onMain([self, held, id, message = std::move(message)] {
                if (self)
                    self->handle(id, message, held);
            });
        },
        [self, weak, id, writers](const PeerLink::State& state) {
            if (!state.isClosed())
                return;
            const LinkPtr held = weak.lock();
            if (!held)
                return;
            // Nothing more arrives on it: requests it carried are not awaited.
            if (const auto writer = writers->find(id))
                writer->linkClosed(held.get());
            onMain([self, held, id] {
                if (self)
                    self->closed(id, held);
            });
        });
}

void Syncer::attach(const QUuid& id, const LinkPtr& link, bool main)
{
    const SyncShare* s = find(id);
    if (!s) {
        link->cancel();
        return;
    }
    LiveShare& live = peer(id);
    // Links still being proven are bounded: the oldest goes first, so
    // connections nobody proves cannot keep the linked computer out.
    while (int(live.unproven.size()) >= maxUnproven)
        refuse(id, live.unproven.front().link, QStringLiteral("too many links being proven"));
    LiveShare::Pending pending;
    pending.link = link;
    pending.main = main;
    pending.since = platform::Clock::monotonic();
    pending.nonce = *decodeExact(WireCrypto::newSecret(nonceBytes), nonceBytes);
    if (s->role == SyncShare::Role::guest && !s->pairSecret)
        pending.fallback = live.candidate;
    SyncPairHeader first;
    first.nonce = QString::fromLatin1(pending.nonce.toBase64());
    if (s->pairSecret) {
        pending.secret = decodeExact(s->pairSecret, pairSecretBytes);
        if (!pending.secret) {
            link->cancel();
            return;
        }
    } else if (s->role == SyncShare::Role::host && s->peerID) {
        // Linked before links were proven: its guest can't be told from
        // anyone else who holds the code.
        link->send(WireMessage(WireKind::error,
            ErrorHeader { QStringLiteral("This folder was linked by an older version of Kestrove. Ask ") + s->hostName
                + QStringLiteral(" to share it again.") }));
        ClockTimer::after(QCoreApplication::instance(), 1.0, [link] { link->cancel(); });
        setStatus(id, [](Status& st) {
            st.text = QStringLiteral("This folder was linked by an older version of Kestrove. To keep it in sync, "
                                     "remove it and share the folder again.");
        });
        return;
    } else if (s->role == SyncShare::Role::guest && s->peerName) {
        link->cancel();
        const QString text = QStringLiteral("This folder was linked by an older version of Kestrove. Ask ")
            + s->hostName + QStringLiteral(" to share it again.");
        setStatus(id, [&](Status& st) { st.text = text; });
        return;
    } else if (s->role == SyncShare::Role::host) {
        // The first guest to prove this secret is the one the share is
        // linked with from then on.
        pending.secret = *decodeExact(WireCrypto::newSecret(pairSecretBytes), pairSecretBytes);
        pending.offered = true;
        first.secret = QString::fromLatin1(pending.secret->toBase64());
    }
    auto proof = std::make_shared<QueueProof>();
    proof->role = s->role;
    proof->id = id;
    proof->nonce = pending.nonce;
    proof->secret = pending.secret;
    proof->takesOffer = s->role == SyncShare::Role::guest && !pending.secret;
    proof->fallback = pending.fallback;
    live.unproven.push_back(std::move(pending));
    installHandlers(id, link, std::move(proof));
    link->send(WireMessage(WireKind::syncPair, first));
}

void Syncer::join(const QUuid& id, const LinkPtr& link, bool main)
{
    LiveShare& live = peer(id);
    if (int(live.links.size()) >= maxLinks) {
        debugLog(QStringLiteral("sync: a share has all the links it may have; closed another"));
        link->cancel();
        return;
    }
    live.links.push_back(link);
    if (main || !live.main)
        live.main = link;
    live.retryTask.reset();
    setStatus(id, [](Status& st) { st.connected = true; });
    refreshIdle(id);
    const SyncShare* s = find(id);
    if (s && s->role == SyncShare::Role::guest && main && s->accepted)
        scanSoon(id, true);
    openMore(id);
}

void Syncer::closed(const QUuid& id, const LinkPtr& link)
{
    const auto handle = live_.value(id);
    if (!handle)
        return;
    LiveShare& live = *handle;
    if (!live.drop(link, *writers_))
        return;
    if (!live.links.empty()) {
        schedule(id);
        return;
    }
    setStatus(id, [](Status& st) { st.connected = false; });
    refreshIdle(id);
    const SyncShare* s = find(id);
    if (s && s->role == SyncShare::Role::guest && s->accepted && !s->paused)
        waitForHost(id);
}

void Syncer::openMore(const QUuid& id)
{
    const SyncShare* s = find(id);
    if (!s || s->role != SyncShare::Role::guest || !s->accepted)
        return;
    const auto crypto = keyOf(*s);
    if (!crypto)
        return;
    LiveShare& live = peer(id);
    int wanted = (live.near ? nearLinks : farLinks) - int(live.links.size()) - int(live.unproven.size()) - live.opening;
    if (wanted <= 0 || !live.main)
        return;
    wanted = affordableLinks(id, wanted);
    if (wanted <= 0)
        return;
    if (live.host && live.port != 0) {
        for (int i = 0; i < wanted; ++i) {
            live.opening += 1;
            openExtra(id, peerHandle(id), *live.host, live.port, *crypto);
        }
        return;
    }
    // The host reached us: it dials the extra links too.
    PortMapper* mapper = app_.portMapper();
    live.main->send(WireMessage(WireKind::dialBack, DialBackHeader { wanted, ownHosts(mapper), ownPort(mapper) }));
    live.opening += wanted;
    // Links the host opens arrive through the listener and do not lower the
    // count: no second request goes out until it is reset.
    std::weak_ptr<LiveShare> asked = peerHandle(id);
    ClockTimer::after(this, 15.0, [asked] {
        if (const auto l = asked.lock())
            l->opening = 0;
    });
}

int Syncer::affordableLinks(const QUuid& id, int wanted)
{
    const std::uint64_t headroom = platform::openFileHeadroom();
    const std::uint64_t free = headroom > std::uint64_t(descriptorReserve) ? headroom - descriptorReserve : 0;
    const int affordable = int(std::min<std::uint64_t>(std::uint64_t(std::max(wanted, 0)), free));
    if (affordable < wanted)
        debugLog(QStringLiteral("sync: %1 descriptors left; %2 of %3 links opened")
                     .arg(headroom)
                     .arg(affordable)
                     .arg(wanted));
    if (affordable == 0 && wanted > 0)
        setStatus(id, [](Status& st) {
            st.text = QStringLiteral("Too many files are open on this computer to open more connections. Kestrove "
                                     "will try again.");
        });
    return affordable;
}

void Syncer::openExtra(
    const QUuid& id, std::shared_ptr<LiveShare> live, const QString& host, quint16 port, const WireCrypto& crypto)
{
    Dialer::extra(
        this,
        [host, port] {
            return Dialer::Candidate { host, port, 5.0 };
        },
        crypto, WireMessage(WireKind::ping, PingHeader { true, Prefs::installID() }),
        [this, id, live](const LinkPtr& link) {
            live->opening -= 1;
            if (!link || live_.value(id) != live || !find(id))
                return false;
            attach(id, link, false);
            schedule(id);
            return true;
        });
}

void Syncer::answerDialBack(const QUuid& id, const WireMessage& message, const LinkPtr& link)
{
    const SyncShare* s = find(id);
    if (!s || s->role != SyncShare::Role::host)
        return;
    const auto header = message.decode<DialBackHeader>();
    if (!header)
        return;
    const auto crypto = keyOf(*s);
    if (!crypto)
        return;
    // Only the address the request came from is dialled: hosts of the
    // asker's choosing would turn every request into connections to any
    // computer it names.
    const std::optional<QString> remote = link->remoteHost();
    if (!remote || remote->isEmpty())
        return;
    LiveShare& live = peer(id);
    // One answer per share in a while, and never more links than a share
    // may have: a guest asking again and again opens nothing more.
    const platform::Instant now = platform::Clock::monotonic();
    if (now.since(live.lastDialBack) < dialBackSpacing) {
        debugLog(QStringLiteral("sync: a dial-back message came too soon after the last; not answered"));
        return;
    }
    const qint64 room = qint64(maxLinks) - qint64(live.links.size()) - qint64(live.unproven.size()) - live.dialingBack;
    qint64 n = std::min({ header->count, qint64(maxDialBackLinks), room });
    if (n <= 0)
        return;
    n = affordableLinks(id, int(n));
    if (n <= 0)
        return;
    live.lastDialBack = now;
    live.dialingBack += int(n);
    for (qint64 i = 0; i < n; ++i)
        dialExtraBack(id, peerHandle(id), *remote, header->port, *crypto);
}

void Syncer::dialExtraBack(
    const QUuid& id, std::shared_ptr<LiveShare> live, const QString& host, quint16 port, const WireCrypto& crypto)
{
    Dialer::extra(
        this,
        [host, port] {
            return Dialer::Candidate { host, port, 5.0 };
        },
        crypto, WireMessage(WireKind::ping, PingHeader { true, std::nullopt }),
        [this, id, live](const LinkPtr& link) {
            if (!link)
                return false;
            // A share paused or removed meanwhile keeps no link.
            const SyncShare* s = find(id);
            if (!s || s->paused || live_.value(id) != live)
                return false;
            // Asked for over a proven link of the linked guest, to the
            // address it asked from; the link proves itself all the same.
            attach(id, link, false);
            return true;
        },
        // Counted off whatever became of the engine.
        [live] { live->dialingBack -= 1; });
}
