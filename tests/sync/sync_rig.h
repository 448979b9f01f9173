#pragma once

// Two folder-sync engines in one process, each behind its own listening
// socket on loopback and routed the way the application routes accepted
// connections: by the engine's key table. The guest's port is this
// computer's listening port (KESTROVE_PORT), which its dial-back requests
// and messages name.

#include "model/prefs.h"
#include "net/peer_link.h"
#include "net/socket_listener.h"
#include "net/sync_headers.h"
#include "net/transfer_headers.h"
#include "platform/on_main.h"
#include "platform/serial_queue.h"
#include "support/wait_for.h"
#include "sync/syncer.h"

#include <QPointer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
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

// One side: an engine, its application and its listener.
struct SyncSide {
    explicit SyncSide(const QString& name, const QString& label)
        : app(name)
        , queue(label)
    {
        engine = std::make_unique<Syncer>(app);
        listener = SocketListener::open(0, queue, [this](int fd, std::optional<QString> remote) {
            auto link = std::make_shared<PeerLink>(fd, std::move(remote));
            link->keyLookup = [keys = engine->sharedKeys()](const QUuid& id) { return keys->crypto(id); };
            QPointer<Syncer> guard(engine.get());
            std::weak_ptr<PeerLink> weak = link;
            link->onEarly = [weak, guard] {
                const auto l = weak.lock();
                if (!l)
                    return;
                l->onEarly = nullptr;
                onMain([l, guard] {
                    if (guard)
                        guard->adopt(l);
                    else
                        l->cancel();
                });
            };
            onMain([held = accepted, link] { held->push_back(link); });
            link->start();
        });
    }
    ~SyncSide()
    {
        if (listener)
            listener->stop();
        queue.sync([] {});
        for (const auto& link : *accepted)
            link->cancel();
        engine.reset();
    }

    quint16 port() const { return listener ? listener->port() : 0; }
    Syncer::Status status(const QUuid& id) const { return engine->statusOf(id); }
    const SyncShare& share(const QUuid& id) const { return *engine->find(id); }
    int links(const QUuid& id) const
    {
        const Syncer::Peer* p = engine->liveState(id);
        return p ? int(p->links.size()) : 0;
    }

    FakeSyncApp app;
    platform::SerialQueue queue;
    std::unique_ptr<Syncer> engine;
    std::unique_ptr<SocketListener> listener;
    std::shared_ptr<std::vector<std::shared_ptr<PeerLink>>> accepted
        = std::make_shared<std::vector<std::shared_ptr<PeerLink>>>();
};

// A host ("Ada") and a guest ("Dana").
class SyncRig {
public:
    SyncRig()
    {
        if (guest.listener)
            qputenv("KESTROVE_PORT", QByteArray::number(guest.port()));
    }
    ~SyncRig()
    {
        waitFor([] { return Dialer::pendingTasks() == 0; }, 20000);
    }

    bool listening() const { return host.listener && guest.listener; }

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
    SyncSide host { QStringLiteral("Ada"), QStringLiteral("kestrove.listener.host") };
    SyncSide guest { QStringLiteral("Dana"), QStringLiteral("kestrove.listener.guest") };
    LinkPayload payload;
};

// A connection of the test's own to a share, holding its key: it sends what
// the test scripts and records what comes back.
class ScriptedPeer {
public:
    ScriptedPeer(const QString& host, quint16 port, const WireCrypto& crypto)
        : link(std::make_shared<PeerLink>(host, port, crypto))
    {
        auto box = received;
        auto lock = lock_;
        auto closed = closed_;
        link->onMessage = [box, lock](WireMessage m) {
            std::lock_guard guard(*lock);
            box->push_back(std::move(m));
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

    std::shared_ptr<PeerLink> link;

private:
    std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<WireMessage>> received = std::make_shared<std::vector<WireMessage>>();
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

inline WireCrypto keyOf(const SyncShare& share)
{
    return WireCrypto(share.id, WireCrypto::key(*WireCrypto::decodeSecret(share.secret)));
}

} // namespace testsupport
