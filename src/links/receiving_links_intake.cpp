// The owner's side of a receiving link: offers that arrive on a routed
// connection or on a connection dialled back, and the decision on each.

#include "model/format.h"
#include "model/peer_text.h"
#include "net/network_info.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/wire_json.h"
#include "receiving_links.h"
#include "send/key_table.h"
#include "service/callback_request.h"

#include <QHostAddress>

namespace {

// A numeric address that names one computer: no name to look up, and none of
// the forms that reach this computer itself or many at once.
bool dialable(const QString& host)
{
    QHostAddress address;
    if (!address.setAddress(host))
        return false;
    return !(address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6)
        || address.isMulticast() || address.isBroadcast());
}

} // namespace

void ReceivingLinks::adopt(const std::shared_ptr<PeerLink>& link)
{
    Q_ASSERT(onMainThread());
    const std::optional<WireCrypto> crypto = link->crypto();
    if (!crypto || !find(crypto->transferID())) {
        link->cancel();
        return;
    }
    const QUuid id = crypto->transferID();
    QPointer<ReceivingLinks> self(this);
    hold(link, [self, id](const WireMessage& message, const std::shared_ptr<PeerLink>& l) {
        if (self)
            self->ownerHandle(id, message, l);
    });
}

void ReceivingLinks::ownerHandle(const QUuid& id, const WireMessage& message, const std::shared_ptr<PeerLink>& link)
{
    if (message.kind != WireKind::dropOffer)
        return;
    const std::optional<DropOfferHeader> offer = message.decode<DropOfferHeader>();
    if (!offer)
        return;
    const DropAckHeader ack = take(id, *offer);
    link->send(WireMessage(WireKind::dropAck, ack));
    endLater(link);
}

DropAckHeader ReceivingLinks::take(const QUuid& id, const DropOfferHeader& offer)
{
    Q_ASSERT(onMainThread());
    const ReceiveBox* box = find(id);
    if (!box)
        return DropAckHeader { false, QStringLiteral("Expired") };
    const std::optional<LinkPayload> payload = LinkPayload::fromCode(offer.code);
    if (!payload || !WireCrypto::decodeSecret(payload->s))
        return DropAckHeader { false, QStringLiteral("That transfer’s code didn’t read.") };
    // A repeat of an offer already taken (its acknowledgement was lost).
    if (app_.hasIncoming(payload->t))
        return DropAckHeader { true, std::nullopt };

    const QString label = ReceivingLinks::label(*box);
    // Names from the peer go into notifications: as plain text, of a sane length.
    const QString from = PeerText::clip(offer.from, PeerText::nameLength);
    const QString project = PeerText::clip(offer.project, PeerText::nameLength);
    const QString size = Format::byteCount(offer.bytes);
    const std::optional<QString> into = folder(*box, offer.bytes);
    if (!into) {
        app_.notify(QStringLiteral("Couldn’t receive “") + project + QStringLiteral("”"),
            from + QStringLiteral(" is sending ") + size + QStringLiteral(" to your ") + label
                + QStringLiteral(", but its folders are offline or full."));
        return DropAckHeader { false,
            app_.displayName() + QStringLiteral("’s receiving folders are offline or full. It will try again.") };
    }

    // The label and counters are read before the intake, which may reach
    // back into the model and change the list.
    const QUuid boxID = box->id;
    app_.openDrop(*payload, offer.linkID, *into, label);
    for (ReceiveBox& b : boxes_) {
        if (b.id != boxID)
            continue;
        b.received += 1;
        b.lastReceived = platform::Clock::now();
    }
    refreshKeys();
    emit changed();
    app_.save();
    app_.notify(QStringLiteral("Incoming: ") + project,
        from + QStringLiteral(" is sending ") + QString::number(offer.files) + QStringLiteral(" file")
            + (offer.files == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" (") + size + QStringLiteral(")")
            + QStringLiteral(" to your ") + label + QStringLiteral("."));
    return DropAckHeader { true, std::nullopt };
}

std::vector<Dialer::Candidate> ReceivingLinks::dialBackCandidates(const CallbackRequest& request)
{
    // Anyone who knows the link can post a request, so its addresses are of
    // the poster's choosing: only plain addresses of single computers, each
    // once, and no more of them than a computer has.
    std::vector<Dialer::Candidate> out;
    QSet<QString> seen;
    for (const QString& host : request.hosts) {
        if (int(out.size()) >= maxCandidates)
            break;
        if (host == QLatin1String("127.0.0.1") || seen.contains(host) || !dialable(host))
            continue;
        seen.insert(host);
        out.push_back({ host, request.port, NetworkInfo::isPrivate(host) ? 2.0 : 6.0 });
    }
    return out;
}

void ReceivingLinks::dialBack(const CallbackRequest& request)
{
    Q_ASSERT(onMainThread());
    const std::optional<QUuid> id = wirejson::toUuid(request.share);
    if (!id)
        return;
    const std::optional<WireCrypto> crypto = keys_->crypto(*id);
    if (!crypto)
        return;
    const platform::Instant now = platform::Clock::monotonic();
    if (const auto last = lastCallback_.constFind(*id);
        last != lastCallback_.constEnd() && now.since(*last) < dialBackSpacing)
        return;
    lastCallback_.insert(*id, now);
    std::vector<Dialer::Candidate> candidates = dialBackCandidates(request);
    if (candidates.empty())
        return;
    debugLog(QStringLiteral("links: dialling back %1 address(es)").arg(candidates.size()));
    dialBackTask(QPointer<ReceivingLinks>(this), *id, std::move(candidates), *crypto);
}

QCoro::Task<> ReceivingLinks::dialBackTask(
    QPointer<ReceivingLinks> self, QUuid id, std::vector<Dialer::Candidate> candidates, WireCrypto crypto)
{
    QCoro::Task<std::optional<Dialer::Result>> race
        = Dialer::race(std::move(candidates), crypto, WireMessage(WireKind::dropHello, EmptyHeader {}), true);
    const std::optional<Dialer::Result> winner = co_await std::move(race);
    if (!winner)
        co_return;
    if (!self) {
        winner->link->cancel();
        co_return;
    }
    self->hold(winner->link, [self, id](const WireMessage& message, const std::shared_ptr<PeerLink>& l) {
        if (self)
            self->ownerHandle(id, message, l);
    });
}
