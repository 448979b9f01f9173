/*
 * Keeps the sending side's state on the main thread: the transfers offered, their keys, and the
 * open links with the sessions they serve. adopt() takes in a link and installs handlers that
 * bring its messages and its closing over to the main thread; closed() then takes the link out of
 * the tables again. The setters and edits here announce themselves through changed(), and
 * payload() gathers what a receiver needs to reach this computer.
 */
#include "sender.h"

#include "model/prefs.h"
#include "net/key_table.h"
#include "net/network_info.h"
#include "net/port_mapper.h"
#include "net/wire_crypto.h"
#include "piece_line.h"
#include "platform/config.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "send/link_payload_builder.h"
#include "send/piece_line.h"
#include "service/account.h"
#include "service/cloud_listener.h"

QString Sender::sessionKey(const QUuid& transferID, const QUuid& receiverID)
{
    // One session per pair: a transfer fetched by two receivers gives two keys.
    return wirejson::uuidText(transferID) + QLatin1Char('/') + wirejson::uuidText(receiverID);
}

Sender::Sender(App& app, QObject* parent)
    : QObject(parent)
    , keys_(std::make_unique<KeyTable>())
    , reader_(std::make_shared<FileReader>())
    , app_(app)
{
    if (const auto stall = platform::Config::current()->testStall)
        testStall_ = *stall;
}

Sender::~Sender() = default;

void Sender::save()
{
    app_.save();
}

void Sender::setTransfers(std::vector<OutgoingTransfer> transfers)
{
    Q_ASSERT(onMainThread());
    if (transfers == transfers_)
        return;
    transfers_ = std::move(transfers);
    emit changed();
}

// The pointer leads into `transfers_` and holds only until that list is changed.
OutgoingTransfer* Sender::findTransfer(const QUuid& id)
{
    for (auto& t : transfers_) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

bool Sender::editTransfer(const QUuid& id, const std::function<void(OutgoingTransfer&)>& edit)
{
    Q_ASSERT(onMainThread());
    OutgoingTransfer* t = findTransfer(id);
    if (!t)
        return false;
    // `edit` must not add or remove transfers, as `t` points into the list. The signal goes out
    // even when nothing was altered.
    edit(*t);
    emit changed();
    return true;
}

void Sender::add(const OutgoingTransfer& transfer)
{
    Q_ASSERT(onMainThread());
    transfers_.insert(transfers_.begin(), transfer);
    // The key is in place before the signal, so a listener already finds holdsLink() true when the
    // secret decodes.
    registerKey(transfer);
    emit changed();
}

// A secret that does not decode takes away a key held under the same id, so no old key stays
// behind.
void Sender::registerKey(const OutgoingTransfer& transfer)
{
    if (auto secret = WireCrypto::decodeSecret(transfer.secret))
        keys_->set(WireCrypto(transfer.id, WireCrypto::key(*secret)));
    else
        keys_->remove(transfer.id);
}

void Sender::setActiveKey(std::optional<QString> key)
{
    if (key == activeKey_)
        return;
    activeKey_ = std::move(key);
    emit changed();
}

void Sender::setReadout(std::optional<Readout> readout)
{
    if (readout == readout_)
        return;
    readout_ = std::move(readout);
    emit changed();
}

const Sender::Session* Sender::active() const
{
    if (!activeKey_)
        return nullptr;
    // The key may name a session that is gone; that counts as none active.
    const auto it = sessions_.find(*activeKey_);
    return it == sessions_.end() ? nullptr : &it->second;
}

std::optional<OutgoingTransfer> Sender::activeTransfer() const
{
    const Session* session = active();
    if (!session)
        return std::nullopt;
    for (const auto& t : transfers_) {
        if (t.id == session->transferID)
            return t;
    }
    return std::nullopt;
}

std::vector<Sender::Session> Sender::waiting() const
{
    std::vector<Session> out;
    const std::vector<QString> line = queue();
    // Starts at 1 to leave out the head of the line: A, B, C gives B and C. at() throws on an
    // unknown key, so queue() must name only existing sessions.
    for (size_t i = 1; i < line.size(); ++i)
        out.push_back(sessions_.at(line[i]));
    return out;
}

std::optional<double> Sender::activeFraction() const
{
    const Session* session = active();
    if (!session)
        return std::nullopt;
    // 25 of 100 bytes gives 0.25; without a report, or with a total of 0, the answer is 0 rather
    // than a division by zero.
    if (session->progress && session->progress->totalBytes > 0)
        return double(session->progress->receivedBytes) / double(session->progress->totalBytes);
    return 0.0;
}

const LinkKeys& Sender::linkKeys() const
{
    return *keys_;
}

bool Sender::holdsLink(const QUuid& transferID) const
{
    return keys_->contains(transferID);
}

void Sender::adoptLink(std::shared_ptr<PeerLink> link)
{
    adopt(link);
}

void Sender::adopt(const LinkPtr& link)
{
    Q_ASSERT(onMainThread());
    // Only a peer from outside the local network proves the port is open.
    if (const auto& host = link->remoteHost(); host && !NetworkInfo::isPrivate(*host)
        && *host != QLatin1String("127.0.0.1") && !host->startsWith(QLatin1String("fe80"))) {
        if (PortMapper* mapper = app_.portMapper())
            mapper->confirmedFromOutside();
    }
    links_[link.get()] = link;
    installHandlers(link);
}

void Sender::installHandlers(const LinkPtr& link)
{
    QPointer<Sender> self(this);
    // Weak, since the link is given these handlers and a strong reference in them would keep it
    // alive in a cycle; `links_` holds the strong one.
    std::weak_ptr<PeerLink> weak = link;
    link->setHandlers(
        [self, weak](const WireMessage& message) {
            // Counted against the link until handled, so a peer that talks
            // faster than the main thread handles waits in TCP.
            const LinkPtr held = weak.lock();
            if (!held)
                return;
            held->toMain([self, weak, message] {
                // Looked up again, as the link or the engine may have gone while the call was
                // waiting.
                const LinkPtr l = weak.lock();
                if (self && l)
                    self->handle(message, l);
            });
        },
        [self, weak](const PeerLink::State& state) {
            if (!state.isClosed())
                return;
            onMain([self, weak] {
                const LinkPtr l = weak.lock();
                if (self && l)
                    self->closed(l);
            });
        });
}

void Sender::closed(const LinkPtr& link)
{
    Q_ASSERT(onMainThread());
    links_.erase(link.get());
    if (const auto line = lines_.find(link.get()); line != lines_.end()) {
        // Dropped before it is erased: a serve() still running holds the line itself and would
        // otherwise go on reading.
        line->second->drop();
        lines_.erase(line);
    }
    const auto owned = owner_.find(link.get());
    if (owned == owner_.end())
        return;
    const QString key = owned->second;
    owner_.erase(owned);
    const auto it = sessions_.find(key);
    if (it == sessions_.end())
        return;
    Session& session = it->second;
    // Taken before the erase, which may put another link in front.
    const bool wasFirst = !session.links.empty() && session.links.front().get() == link.get();
    std::erase_if(session.links, [&](const LinkPtr& l) { return l.get() == link.get(); });
    if (session.links.empty()) {
        // The session stays without links, stamped with a clock that setting the system time does
        // not move.
        session.lostAt = platform::Clock::monotonic();
    } else if (wasFirst && session.wantsStart) {
        // The place in line goes out on a session's first link; when that one
        // closes (a dead link cut, a losing dial attempt) while another is
        // open, tell the receiver again on the new first link, or it waits
        // for its start signal for good.
        updateQueue();
    }
    emit changed();
}

LinkPayload Sender::payload(const OutgoingTransfer& transfer) const
{
    Q_ASSERT(onMainThread());
    LinkPayloadBuilder::Reach reach;
    PortMapper* mapper = app_.portMapper();
    // Without a port mapper there is no public address to pass on, and `publicPort` stays unset.
    reach.hosts = NetworkInfo::linkHosts(mapper ? mapper->publicAddress() : std::nullopt);
    reach.port = Prefs::port();
    if (mapper)
        reach.publicPort = mapper->publicPort();
    // A signed-out account publishes its empty user id.
    if (Account* account = app_.account())
        reach.uid = account->uid();
    reach.installID = Prefs::installID();
    return LinkPayloadBuilder::build(transfer, reach, platform::Clock::now());
}
