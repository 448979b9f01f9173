#pragma once

// A sender played by the test: a real listener and real sealed links on
// loopback, answering a receiver from files held in memory. Hooks let a test
// make it misbehave; what it served is recorded so a test can prove that no
// byte range was fetched twice.

#include "model/link_payload.h"
#include "net/network_info.h"
#include "net/peer_link.h"
#include "net/socket_listener.h"
#include "net/transfer_headers.h"
#include "net/wire_crypto.h"
#include "platform/serial_queue.h"

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

class ScriptedSender {
public:
    struct File {
        QString path;
        QByteArray data;
    };
    struct Served {
        qint64 file;
        qint64 index;
        friend bool operator==(const Served&, const Served&) = default;
        friend bool operator<(const Served& a, const Served& b)
        {
            return std::tie(a.file, a.index) < std::tie(b.file, b.index);
        }
    };

    explicit ScriptedSender(std::vector<File> files, QUuid id = QUuid::createUuid())
        : files_(std::move(files))
        , id_(id)
        , secret_(WireCrypto::newSecret())
        , crypto_(id_, WireCrypto::key(*WireCrypto::decodeSecret(secret_)))
        , queue_(QStringLiteral("test.sender"))
    {
        listener_ = SocketListener::open(
            0, queue_, [this](int fd, std::optional<QString> remote) { accepted(fd, std::move(remote)); });
    }

    // Waits until no link thread is inside a handler any more: after this,
    // nothing touches the sender or what its hooks captured.
    ~ScriptedSender()
    {
        {
            std::lock_guard guard(gate_->lock);
            gate_->stopping = true;
        }
        if (listener_)
            listener_->stop();
        queue_.sync([] {});
        dropLinks();
        for (;;) {
            {
                std::lock_guard guard(gate_->lock);
                if (gate_->active == 0)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    quint16 port() const { return listener_ ? listener_->port() : 0; }
    const QUuid& id() const { return id_; }

    LinkPayload payload() const
    {
        LinkPayload p;
        p.t = id_;
        p.s = secret_;
        // What a sender on this computer publishes: its addresses, loopback last.
        p.h = NetworkInfo::linkHosts(std::nullopt);
        p.p = port();
        p.n = fromName;
        p.j = project;
        qint64 total = 0;
        for (const auto& f : files_)
            total += f.data.size();
        p.b = total;
        p.f = qint64(files_.size());
        return p;
    }
    QString code() const { return payload().code(); }

    ManifestHeader manifest() const
    {
        ManifestHeader m;
        m.transferID = id_;
        m.fromName = fromName;
        m.company = QStringLiteral("Test Co");
        m.fromEmail = QStringLiteral("sender@example.com");
        m.project = project;
        m.details = QStringLiteral("Files for you.");
        for (size_t i = 0; i < files_.size(); ++i)
            m.files.push_back({ qint64(i), files_[i].path, files_[i].data.size() });
        m.created = platform::Date::fromSecondsSince1970(1'700'000'000);
        return m;
    }

    // Behaviour, set before a receiver connects (read on link threads).
    QString fromName = QStringLiteral("Sam Sender");
    QString project = QStringLiteral("Test Project");
    // Replaces the manifest sent for each hello.
    std::function<ManifestHeader(ManifestHeader)> editManifest;
    // Answers one requested piece; the default sends the right bytes.
    std::function<std::vector<WireMessage>(qint64 file, qint64 index, qint64 pieceSize)> answer;
    // Answers start with queue position 0 (start serving at once).
    bool autoStart = true;

    // The right piece message.
    WireMessage piece(qint64 file, qint64 index, qint64 pieceSize) const
    {
        const QByteArray& data = files_[size_t(file)].data;
        return WireMessage(
            WireKind::piece, PieceHeader { file, index }, data.mid(qsizetype(index * pieceSize), qsizetype(pieceSize)));
    }

    // Observations.
    std::vector<Served> served() const
    {
        std::lock_guard guard(lock_);
        return served_;
    }
    // The connection each request of served() came on, in the same order,
    // by the order of accepting them (from 1): numbers, not addresses, since
    // a dropped link's address may be taken by a later one.
    std::vector<int> servedOn() const
    {
        std::lock_guard guard(lock_);
        return servedOn_;
    }
    int hellos() const
    {
        std::lock_guard guard(lock_);
        return hellos_;
    }
    // Extra connections that announced themselves with a bulk ping.
    int bulkLinks() const
    {
        std::lock_guard guard(lock_);
        return bulk_;
    }
    int doneCount() const
    {
        std::lock_guard guard(lock_);
        return done_;
    }
    std::vector<StoppedHeader> stops() const
    {
        std::lock_guard guard(lock_);
        return stops_;
    }
    std::optional<ProgressHeader> lastProgress() const
    {
        std::lock_guard guard(lock_);
        return progress_;
    }
    // Every link accepted so far and not dropped, for linksSettled().
    std::vector<std::shared_ptr<PeerLink>> links() const
    {
        std::lock_guard guard(lock_);
        return links_;
    }
    int openLinks() const
    {
        std::lock_guard guard(lock_);
        int n = 0;
        for (const auto& l : links_)
            n += l->isClosed() ? 0 : 1;
        return n;
    }

    // Cancels every link now, as a crash or a cut cable would: all of them
    // fall silent at once, so a request the receiver moves from one closing
    // link to another is never answered on the way.
    void dropLinks()
    {
        std::vector<std::shared_ptr<PeerLink>> links;
        {
            std::lock_guard guard(lock_);
            links.swap(links_);
            cutBelow_ = accepted_ + 1;
        }
        for (const auto& l : links)
            l->cancel();
    }
    // While held, hellos are counted but their answers wait for
    // releaseHellos(): a test can look at a receiver that is still dialling,
    // however fast loopback answers.
    void holdHellos()
    {
        std::lock_guard guard(lock_);
        holdHellos_ = true;
    }
    void releaseHellos()
    {
        std::vector<std::pair<std::weak_ptr<PeerLink>, WireMessage>> parked;
        {
            std::lock_guard guard(lock_);
            holdHellos_ = false;
            parked.swap(parkedHellos_);
        }
        for (auto& [weak, answer] : parked) {
            if (auto l = weak.lock())
                l->send(std::move(answer));
        }
    }

    // Sends a message on every open link.
    void sendToAll(const WireMessage& message)
    {
        std::lock_guard guard(lock_);
        for (const auto& l : links_)
            l->send(message);
    }

private:
    // Lets a link thread in unless the sender is going away.
    struct Gate {
        std::mutex lock;
        bool stopping = false;
        int active = 0;
    };
    struct Pass {
        std::shared_ptr<Gate> gate;
        bool in = false;
        explicit Pass(std::shared_ptr<Gate> g)
            : gate(std::move(g))
        {
            std::lock_guard guard(gate->lock);
            in = !gate->stopping;
            if (in)
                ++gate->active;
        }
        ~Pass()
        {
            if (!in)
                return;
            std::lock_guard guard(gate->lock);
            --gate->active;
        }
    };

    void accepted(int fd, std::optional<QString> remote)
    {
        const Pass pass(gate_);
        if (!pass.in) {
            ::close(fd);
            return;
        }
        auto link = std::make_shared<PeerLink>(fd, std::move(remote));
        const WireCrypto crypto = crypto_;
        link->keyLookup = [crypto](const QUuid& id) -> std::optional<WireCrypto> {
            return id == crypto.transferID() ? std::optional<WireCrypto>(crypto) : std::nullopt;
        };
        std::weak_ptr<PeerLink> weak = link;
        int number = 0;
        {
            std::lock_guard guard(lock_);
            number = ++accepted_;
        }
        link->onMessage = [this, weak, number, gate = gate_](WireMessage message) {
            const Pass pass(gate);
            if (!pass.in)
                return;
            if (auto l = weak.lock())
                handle(l, number, message);
        };
        link->onState = [](const PeerLink::State&) {};
        {
            std::lock_guard guard(lock_);
            if (number < cutBelow_) {
                // Accepted just before a drop that could not see it yet.
                link->cancel();
                return;
            }
            links_.push_back(link);
        }
        link->start();
    }

    // On the link's queue.
    void handle(const std::shared_ptr<PeerLink>& shared, int number, const WireMessage& message)
    {
        {
            std::lock_guard guard(lock_);
            if (number < cutBelow_)
                return;
        }
        PeerLink& link = *shared;
        switch (message.kind) {
        case WireKind::hello: {
            ManifestHeader m = manifest();
            if (editManifest)
                m = editManifest(m);
            WireMessage answer(WireKind::manifest, m);
            {
                std::lock_guard guard(lock_);
                ++hellos_;
                if (holdHellos_) {
                    parkedHellos_.emplace_back(shared, std::move(answer));
                    return;
                }
            }
            link.send(std::move(answer));
            return;
        }
        case WireKind::start:
            if (autoStart)
                link.send(WireMessage(WireKind::queued, QueuedHeader { 0, std::nullopt }));
            return;
        case WireKind::request: {
            const auto r = message.decode<RequestHeader>();
            if (!r)
                return;
            for (const qint64 index : r->indices) {
                {
                    std::lock_guard guard(lock_);
                    served_.push_back({ r->file, index });
                    servedOn_.push_back(number);
                }
                if (answer) {
                    for (auto& m : answer(r->file, index, r->pieceSize))
                        link.send(std::move(m));
                } else if (r->file >= 0 && r->file < qint64(files_.size())) {
                    link.send(piece(r->file, index, r->pieceSize));
                }
            }
            return;
        }
        case WireKind::progress: {
            const auto p = message.decode<ProgressHeader>();
            std::lock_guard guard(lock_);
            if (p)
                progress_ = p;
            return;
        }
        case WireKind::ping: {
            const auto p = message.decode<PingHeader>();
            std::lock_guard guard(lock_);
            if (p && p->bulk)
                ++bulk_;
            return;
        }
        case WireKind::done: {
            std::lock_guard guard(lock_);
            ++done_;
            return;
        }
        case WireKind::stopped: {
            const auto s = message.decode<StoppedHeader>();
            std::lock_guard guard(lock_);
            if (s)
                stops_.push_back(*s);
            return;
        }
        default:
            return;
        }
    }

    const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    const std::vector<File> files_;
    const QUuid id_;
    const QString secret_;
    const WireCrypto crypto_;
    platform::SerialQueue queue_;
    std::unique_ptr<SocketListener> listener_;

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<PeerLink>> links_;
    std::vector<Served> served_;
    std::vector<int> servedOn_;
    int accepted_ = 0;
    // Links numbered below this were dropped.
    int cutBelow_ = 0;
    std::vector<StoppedHeader> stops_;
    std::optional<ProgressHeader> progress_;
    int hellos_ = 0;
    bool holdHellos_ = false;
    std::vector<std::pair<std::weak_ptr<PeerLink>, WireMessage>> parkedHellos_;
    int done_ = 0;
    int bulk_ = 0;
};

} // namespace testsupport
