#pragma once

// Two folder-sync engines in one process, each behind its own
// ConnectionRouter listening on loopback. The guest's port is this
// computer's listening port (the configuration's port), which its dial-back
// requests and messages name.

#include "model/prefs.h"
#include "net/peer_link.h"
#include "net/socket_listener.h"
#include "net/sync_headers.h"
#include "net/transfer_headers.h"
#include "platform/on_main.h"
#include "platform/serial_queue.h"
#include "support/loopback_router.h"
#include "support/test_config.h"
#include "support/wait_for.h"
#include "sync/syncer.h"

#include <QPointer>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace testsupport {

class FakeSyncApp : public Syncer::App {
public:
    struct Notice {
        QString title;
        QString body;
        friend bool operator==(const Notice&, const Notice&) = default;
    };

    explicit FakeSyncApp(QString name)
        : name(std::move(name))
    {
    }
    PortMapper* portMapper() override { return nullptr; }
    Account* account() override { return accountObject; }
    QString displayName() override { return name; }
    void selectSync(const QUuid& id) override { selected = id; }
    void notify(const QString& title, const QString& body) override { notices.push_back({ title, body }); }
    void save() override { ++saves; }
    void saveInBackground(std::function<void()> written) override
    {
        ++saves;
        if (written)
            onMain(std::move(written));
    }

    QString name;
    Account* accountObject = nullptr;
    std::optional<QUuid> selected;
    std::vector<Notice> notices;
    int saves = 0;
};

// One side: an engine, its application and the application's router.
struct SyncSide {
    explicit SyncSide(const QString& name)
        : app(name)
        , router(loopbackRouter({}))
    {
        attach();
    }
    ~SyncSide()
    {
        // The router first: nothing is routed to an engine going away.
        router.reset();
        for (const auto& link : *accepted)
            link->cancel();
        engine.reset();
    }

    // The engine ends, as a process would; links accepted until start()
    // reach nobody.
    void stop()
    {
        router->setOwners({});
        engine.reset();
    }
    // A new engine over `shares` takes the links from now on.
    void start(const std::vector<SyncShare>& shares)
    {
        attach();
        engine->setShares(shares);
        engine->start();
    }

    quint16 port() const { return router->port(); }
    Syncer::Status status(const QUuid& id) const { return engine->statusOf(id); }
    const SyncShare& share(const QUuid& id) const { return *engine->find(id); }
    int links(const QUuid& id) const
    {
        const LiveShare* p = engine->liveState(id);
        return p ? int(p->links.size()) : 0;
    }

    // A new engine, not started, that the router routes to.
    void attach()
    {
        engine = std::make_unique<Syncer>(app);
        owners.push_back(std::make_unique<RecordingOwner>(*engine, *accepted, engine->sharedKeys()));
        router->setOwners({ owners.back().get() });
    }

    FakeSyncApp app;
    std::unique_ptr<Syncer> engine;
    // The links the router gave this side's engines, in order.
    std::shared_ptr<std::vector<std::shared_ptr<PeerLink>>> accepted
        = std::make_shared<std::vector<std::shared_ptr<PeerLink>>>();
    // One per engine the side has had: each keeps its engine's keys for
    // links accepted while it routed.
    std::vector<std::unique_ptr<RecordingOwner>> owners;
    // Declared after what it routes to, so it goes first.
    std::unique_ptr<ConnectionRouter> router;
};

// A host ("Ada") and a guest ("Dana").
class SyncRig {
public:
    SyncRig()
    {
        if (guest.router->listening())
            configure([&](platform::Config& c) { c.port = QString::number(guest.port()); });
    }
    ~SyncRig()
    {
        waitFor([] { return Dialer::pendingTasks() == 0; }, 20000);
    }

    bool listening() const { return host.router->listening() && guest.router->listening(); }

    // A hosted share of a fresh folder, and the payload the guest opens:
    // the host's listener on `hostAddress`.
    SyncShare share(bool readWrite = false, const QString& hostAddress = QStringLiteral("127.0.0.1"))
    {
        QDir().mkpath(hostRoot.filePath("Holiday Photos"));
        const SyncShare s = host.engine->create(hostRoot.filePath("Holiday Photos"), readWrite, QStringLiteral("Ada"),
            QStringLiteral("Ada & Co"), { QStringLiteral("dana@example.com") });
        payload = host.engine->payload(s);
        payload.h = QStringList { hostAddress };
        payload.p = host.port();
        payload.q.reset();
        return s;
    }

    // The guest opens the share and both sides have said who they are.
    bool linked(const QUuid& id)
    {
        if (guest.engine->open(payload, std::nullopt))
            return false;
        return waitFor(
            [&] { return host.links(id) >= 1 && guest.engine->find(id) && guest.share(id).peerName.has_value(); });
    }

    QTemporaryDir hostRoot;
    QTemporaryDir guestRoot;
    SyncSide host { QStringLiteral("Ada") };
    SyncSide guest { QStringLiteral("Dana") };
    LinkPayload payload;
};

// A connection of the test's own to a share, holding its key: it sends what
// the test scripts and records what comes back. The proof messages of the
// link (syncPair) are kept apart, for prove().
class ScriptedPeer {
public:
    ScriptedPeer(const QString& host, quint16 port, const WireCrypto& crypto)
        : link(std::make_shared<PeerLink>(host, port, crypto))
    {
        auto box = received;
        auto pairBox = pairs_;
        auto lock = lock_;
        auto closed = closed_;
        auto proof = proof_;
        std::weak_ptr<PeerLink> weak = link;
        link->onMessage = [box, pairBox, lock, proof, weak](WireMessage m) {
            std::lock_guard guard(*lock);
            if (m.kind == WireKind::syncPair && *proof)
                if (const auto held = weak.lock())
                    Syncer::followProof(**proof, m, *held);
            (m.kind == WireKind::syncPair ? pairBox : box)->push_back(std::move(m));
        };
        link->onState = [closed](const PeerLink::State& s) {
            if (s.isClosed())
                closed->store(true);
        };
        link->start();
    }
    ~ScriptedPeer() { link->cancel(); }

    void send(WireMessage m) { link->send(std::move(m)); }
    std::vector<WireMessage> messages() const
    {
        std::lock_guard guard(*lock_);
        return *received;
    }
    bool isClosed() const { return closed_->load(); }
    std::vector<SyncPairHeader> pairMessages() const
    {
        std::lock_guard guard(*lock_);
        std::vector<SyncPairHeader> out;
        for (const WireMessage& m : *pairs_)
            if (const auto h = m.decode<SyncPairHeader>())
                out.push_back(*h);
        return out;
    }

    // Proves the link as the `role` side of share `id`, as the engine does,
    // with `secret`; a guest without one takes the secret the host offers,
    // a host offers `offer`. The secret proven with, once the other side's
    // proof has come and holds; none when it did not.
    std::optional<QByteArray> prove(SyncShare::Role role, const QUuid& id, std::optional<QByteArray> secret,
        const std::optional<QByteArray>& offer = std::nullopt)
    {
        const bool host = role == SyncShare::Role::host;
        const QByteArray nonce = *Syncer::decodeExact(WireCrypto::newSecret(Syncer::nonceBytes), Syncer::nonceBytes);
        SyncPairHeader first;
        first.nonce = QString::fromLatin1(nonce.toBase64());
        if (offer)
            first.secret = QString::fromLatin1(offer->toBase64());
        {
            // The link reads with the link's own key once the proof came.
            std::lock_guard guard(*lock_);
            Syncer::QueueProof followed;
            followed.role = role;
            followed.id = id;
            followed.nonce = nonce;
            followed.secret = secret ? secret : offer;
            followed.takesOffer = !host && !secret;
            *proof_ = followed;
        }
        send(WireMessage(WireKind::syncPair, first));
        if (!waitFor([&] { return !pairMessages().empty() || isClosed(); }) || pairMessages().empty())
            return std::nullopt;
        const SyncPairHeader theirs = pairMessages().front();
        const auto peerNonce = Syncer::decodeExact(theirs.nonce, Syncer::nonceBytes);
        if (!peerNonce)
            return std::nullopt;
        if (!secret && !host)
            secret = Syncer::decodeExact(theirs.secret, Syncer::pairSecretBytes);
        if (!secret && host)
            secret = offer;
        if (!secret)
            return std::nullopt;
        const QByteArray hostNonce = host ? nonce : *peerNonce;
        const QByteArray guestNonce = host ? *peerNonce : nonce;
        const auto mine = [&] {
            return WireMessage(WireKind::syncPair,
                SyncPairHeader { std::nullopt, std::nullopt,
                    QString::fromLatin1(Syncer::pairProof(*secret, role, id, hostNonce, guestNonce).toBase64()) });
        };
        const WireCrypto linkKey = Syncer::linkKey(*secret, id, hostNonce, guestNonce, role);
        if (!host) {
            send(mine());
            link->useSendKey(linkKey);
        }
        if (!waitFor([&] { return pairMessages().size() >= 2 || isClosed(); }) || pairMessages().size() < 2)
            return std::nullopt;
        const auto proof = pairMessages()[1].proof;
        const SyncShare::Role other = host ? SyncShare::Role::guest : SyncShare::Role::host;
        if (!proof
            || *proof != QString::fromLatin1(Syncer::pairProof(*secret, other, id, hostNonce, guestNonce).toBase64()))
            return std::nullopt;
        if (host) {
            send(mine());
            link->useSendKey(linkKey);
        }
        provenNonces = { hostNonce, guestNonce };
        return secret;
    }

    std::shared_ptr<PeerLink> link;
    // The host's and the guest's challenge of the last proof that held.
    std::optional<std::pair<QByteArray, QByteArray>> provenNonces;

private:
    std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<WireMessage>> pairs_ = std::make_shared<std::vector<WireMessage>>();
    std::shared_ptr<std::optional<Syncer::QueueProof>> proof_ = std::make_shared<std::optional<Syncer::QueueProof>>();
    std::shared_ptr<std::vector<WireMessage>> received = std::make_shared<std::vector<WireMessage>>();
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

inline WireCrypto keyOf(const SyncShare& share)
{
    return WireCrypto(share.id, WireCrypto::key(*WireCrypto::decodeSecret(share.secret)));
}

// A listening socket that takes every connection and holds it, counting.
class CountingListener {
public:
    CountingListener()
        : queue_(QStringLiteral("kestrove.listener.counting"))
    {
        listener_ = SocketListener::open(0, queue_, [held = held_, count = count_](int fd, std::optional<QString>) {
            held->push_back(fd);
            count->fetch_add(1);
        });
    }
    ~CountingListener()
    {
        if (listener_)
            listener_->stop();
        queue_.sync([held = held_] {
            for (int fd : *held)
                ::close(fd);
        });
    }
    quint16 port() const { return listener_ ? listener_->port() : 0; }
    int count() const { return count_->load(); }

private:
    platform::SerialQueue queue_;
    std::shared_ptr<std::vector<int>> held_ = std::make_shared<std::vector<int>>();
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<SocketListener> listener_;
};

// The hello of a guest install that proves its links.
inline WireMessage guestHello(const QUuid& install, const QString& name)
{
    return WireMessage(WireKind::syncHello, SyncHelloHeader { install, name, std::nullopt, Syncer::pairVersion });
}

} // namespace testsupport
