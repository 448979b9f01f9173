// The sender's side of a receiving link: opening someone's link, offering a
// transfer to its owner directly or through a dial-back request, and
// answering the owner's dial-back.

#include "model/peer_text.h"
#include "model/prefs.h"
#include "net/dial_candidates.h"
#include "net/key_table.h"
#include "net/network_info.h"
#include "net/port_mapper.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "receiving_links.h"
#include "service/account.h"
#include "service/callback_request.h"
#include "service/callbacks.h"

#include <QSet>

namespace {

QString waitingNotice(const QString& owner)
{
    // The owner's name arrives ready to show: deliverTask passes it through PeerText::clip first,
    // since it comes from the link.
    return QStringLiteral("Waiting for ") + owner + QStringLiteral("’s computer. It starts as soon as it’s online.");
}

} // namespace

std::optional<QString> ReceivingLinks::open(const LinkPayload& payload, const std::optional<QString>& linkID)
{
    Q_ASSERT(onMainThread());
    // The link's d is compared with this installation's own id, so opening your own link ends in
    // the returned text. A link that carries no d skips the test and becomes the drop target. An
    // empty return means the target was set.
    if (payload.d && *payload.d == Prefs::installID())
        return QStringLiteral("That’s your own receiving link: others use it to send files to you.");
    app_.setDropTarget(DropTarget { payload, linkID });
    return std::nullopt;
}

std::vector<Dialer::Candidate> ReceivingLinks::deliveryCandidates(const LinkPayload& payload)
{
    DialCandidates out;
    for (const QString& host : payload.h) {
        if (NetworkInfo::isPrivate(host) || host == QLatin1String("127.0.0.1"))
            out.add(host, payload.p, 2.0);
        else if (host.contains(u':'))
            out.add(host, payload.p, 6.0);
        else
            out.add(host, payload.q.value_or(payload.p), 6.0);
    }
    return out.take();
}

DropOfferHeader ReceivingLinks::offerHeader(const OutgoingTransfer& transfer)
{
    return DropOfferHeader { app_.payload(transfer).code(), transfer.linkID, transfer.fromName, transfer.project,
        transfer.totalBytes(), qint64(transfer.files.size()) };
}

void ReceivingLinks::deliver(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    std::optional<OutgoingTransfer> transfer;
    for (const OutgoingTransfer& t : app_.outgoing()) {
        if (t.id == id) {
            transfer = t;
            break;
        }
    }
    // Each of these ends the attempt quietly: an unknown id, a transfer not aimed at a link, one
    // already delivered, or a cancelled one. An absent dropDelivered counts as not delivered.
    if (!transfer || !transfer->dropTo || transfer->dropDelivered.value_or(false)
        || transfer->state == OutgoingTransfer::State::cancelled)
        return;
    // A copy hosted in the owner's cloud reaches the owner through that road.
    if (transfer->cloud && transfer->cloud->hostedBy)
        return;
    const std::optional<LinkPayload> payload = LinkPayload::fromCode(*transfer->dropTo);
    if (!payload)
        return;
    const std::optional<QByteArray> secret = WireCrypto::decodeSecret(payload->s);
    if (!secret)
        return;
    // The crypto is built from the receiving link's id and secret, not from the transfer's own,
    // because the owner knows only the link at this point.
    const WireCrypto crypto(payload->t, WireCrypto::key(*secret));
    if (delivering_.contains(id))
        return;
    // The owner's dial-back carries the link's id; this routes it back here.
    deliveryKeys_->set(crypto);
    // Marks the transfer until its race ends, so a second call for the same id returns above
    // instead of opening a parallel race. deliverTask takes the mark off again.
    delivering_.insert(id);
    deliverTask(
        QPointer<ReceivingLinks>(this), id, *payload, crypto, WireMessage(WireKind::dropOffer, offerHeader(*transfer)));
}

// The arguments are taken by value because the coroutine goes on after deliver has returned, and
// self is a QPointer because the object may be destroyed during the race.
QCoro::Task<> ReceivingLinks::deliverTask(
    QPointer<ReceivingLinks> self, QUuid id, LinkPayload payload, WireCrypto crypto, WireMessage offer)
{
    QCoro::Task<std::optional<Dialer::Result>> race
        = Dialer::race(deliveryCandidates(payload), crypto, std::move(offer), true);
    const std::optional<Dialer::Result> winner = co_await std::move(race);
    if (!self) {
        // Nobody is left to hold the winning connection, so it is cancelled here.
        if (winner)
            winner->link->cancel();
        co_return;
    }
    // Removed whether the race was won or lost; otherwise a transfer that failed once could not be
    // offered again.
    self->delivering_.remove(id);
    if (winner) {
        debugLog(QStringLiteral("links: offered a transfer to ") + winner->host);
        self->hold(winner->link, [self, id](const WireMessage& message, const std::shared_ptr<PeerLink>& l) {
            if (self)
                self->senderHandle(id, message, l);
        });
        co_return;
    }
    // No address answered, so the owner is asked to connect the other way. An earlier notice, such
    // as the owner's refusal text, is kept; the waiting text fills only an empty one.
    self->postCallback(payload);
    self->app_.editOutgoing(id, [&](OutgoingTransfer& t) {
        if (!t.notice)
            t.notice = waitingNotice(PeerText::clip(payload.n, PeerText::nameLength));
    });
}

// Handles the owner's answer for both roads: a connection made by deliverTask and one the owner
// dialled, taken in by adoptDelivery.
void ReceivingLinks::senderHandle(const QUuid& id, const WireMessage& message, const std::shared_ptr<PeerLink>& link)
{
    if (message.kind != WireKind::dropAck)
        return;
    const std::optional<DropAckHeader> ack = message.decode<DropAckHeader>();
    if (!ack)
        return;
    const bool found = app_.editOutgoing(id, [&](OutgoingTransfer& t) {
        // Acceptance sets dropDelivered, which makes deliver and adoptDelivery pass over this
        // transfer from then on. A refusal leaves it unset, so the transfer can still be offered,
        // and shows the owner's clipped message or the default text.
        if (ack->ok) {
            t.dropDelivered = true;
            t.notice.reset();
        } else {
            t.notice = PeerText::clip(ack->message, PeerText::messageLength)
                           .value_or(QStringLiteral("Their computer couldn’t take it yet. Trying again."));
        }
    });
    if (!found)
        return;
    debugLog(ack->ok ? QStringLiteral("links: offer taken") : QStringLiteral("links: offer refused"));
    app_.save();
    endLater(link);
}

void ReceivingLinks::postCallback(const LinkPayload& payload)
{
    Q_ASSERT(onMainThread());
    if (!payload.u || payload.u->isEmpty())
        return;
    PortMapper* mapper = app_.portMapper();
    // The owner will have to dial in.
    if (!mapper || !mapper->mightBeReachable())
        return;
    // Counted before it is sent: a request that then fails still waits its turn.
    if (!callbacks_.admit(payload.t))
        return;
    debugLog(QStringLiteral("links: asking the owner to dial back"));
    Callbacks::ask(app_.account(), Callbacks::dialBackRequest(payload.t, mapper), *payload.u);
}

const LinkKeys& ReceivingLinks::DeliveryOwner::linkKeys() const
{
    return *links_.deliveryKeys_;
}

bool ReceivingLinks::DeliveryOwner::holdsLink(const QUuid& transferID) const
{
    // Despite the parameter's name, this is the receiving link's id, the one deliver stored with
    // its key.
    return links_.deliveryKeys_->contains(transferID);
}

void ReceivingLinks::DeliveryOwner::adoptLink(std::shared_ptr<PeerLink> link)
{
    links_.adoptDelivery(link);
}

void ReceivingLinks::adoptDelivery(const std::shared_ptr<PeerLink>& link)
{
    Q_ASSERT(onMainThread());
    const std::optional<WireCrypto> crypto = link->crypto();
    if (!crypto) {
        link->cancel();
        return;
    }
    // A dial-back identifies the link, not the transfer, so the transfer is found by decoding each
    // pending dropTo and comparing ids. When several wait for the same link, the first in the list
    // gets this connection.
    const QUuid boxID = crypto->transferID();
    std::optional<QUuid> transferID;
    for (const OutgoingTransfer& t : app_.outgoing()) {
        if (t.dropDelivered.value_or(false) || t.state == OutgoingTransfer::State::cancelled || !t.dropTo)
            continue;
        const std::optional<LinkPayload> p = LinkPayload::fromCode(*t.dropTo);
        if (p && p->t == boxID) {
            transferID = t.id;
            break;
        }
    }
    if (!transferID) {
        link->cancel();
        return;
    }
    QPointer<ReceivingLinks> self(this);
    const QUuid id = *transferID;
    hold(link, [self, id](const WireMessage& message, const std::shared_ptr<PeerLink>& l) {
        if (!self)
            return;
        if (message.kind != WireKind::dropHello) {
            self->senderHandle(id, message, l);
            return;
        }
        // The offer is sent only after the owner's hello. The transfer is looked up again at that
        // moment, so the header reflects its current state, and nothing is sent if it has gone
        // from the list.
        for (const OutgoingTransfer& t : self->app_.outgoing()) {
            if (t.id == id) {
                l->send(WireMessage(WireKind::dropOffer, self->offerHeader(t)));
                return;
            }
        }
    });
}
