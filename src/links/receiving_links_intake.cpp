// The owner's side of a receiving link: offers that arrive on a routed
// connection or on a connection dialled back, and the decision on each.

#include "model/format.h"
#include "model/peer_text.h"
#include "net/key_table.h"
#include "platform/clock_timer.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/wire_json.h"
#include "receiving_links.h"
#include "service/callback_request.h"

#include <algorithm>
#include <limits>

const LinkKeys& ReceivingLinks::linkKeys() const
{
    return *keys_;
}

bool ReceivingLinks::holdsLink(const QUuid& transferID) const
{
    return keys_->contains(transferID);
}

void ReceivingLinks::adoptLink(std::shared_ptr<PeerLink> link)
{
    adopt(link);
}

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
    // The handler holds only a guarded pointer, so a message that comes in after this object is
    // gone does nothing. The id is bound here from the link's own crypto, so an offer on this
    // connection is judged against that link whatever id the offer itself names.
    hold(link, [self, id](const WireMessage& message, const std::shared_ptr<PeerLink>& l) {
        if (self)
            self->ownerHandle(id, message, l);
    });
}

// The single handler for both ways in, routed links from adopt and connections from dialBack.
// Messages of another kind, and offers that don't decode, get no answer and leave the link as it
// is. A decoded offer gets exactly one acknowledgement, and the link is ended after that is sent.
void ReceivingLinks::ownerHandle(const QUuid& id, const WireMessage& message, const std::shared_ptr<PeerLink>& link)
{
    if (message.kind != WireKind::dropOffer)
        return;
    const std::optional<DropOfferHeader> offer = message.decode<DropOfferHeader>();
    if (!offer)
        return;
    const DropAckHeader ack = take(id, *offer, senderOf(link->remoteHost()));
    link->send(WireMessage(WireKind::dropAck, ack));
    endLater(link);
}

// Counts the packages still on their way for one link, after dropping finished entries for all
// links. An entry is over when the app no longer knows the transfer, when it is done, stopped or
// failed, or when not one byte has come within unreachedLife. Once a byte has arrived, age alone
// no longer removes it.
int ReceivingLinks::pendingCount(const QUuid& box)
{
    using S = IncomingTransfer::State;
    const platform::Instant now = platform::Clock::monotonic();
    for (auto it = pending_.begin(); it != pending_.end();) {
        const auto status = app_.incoming(it.key());
        const bool over = !status || status->state == S::done || status->state == S::stopped
            || status->state == S::failed || (status->receivedBytes == 0 && now.since(it->at) >= unreachedLife);
        // Erasing gives back the following entry, so the loop goes on without touching the removed
        // one.
        it = over ? pending_.erase(it) : std::next(it);
    }
    return int(std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.box == box; }));
}

// Gives the text to refuse with, or nothing when there is room. Both limits count packages already
// taken: if pendingPerLink were 8, the eighth offer would pass with seven pending and the ninth
// would be refused.
std::optional<QString> ReceivingLinks::crowded(const QUuid& box, const QString& sender)
{
    // This call must come first: it also clears finished entries from pending_, which the count by
    // sender below relies on.
    if (pendingCount(box) >= pendingPerLink)
        return app_.displayName()
            + QStringLiteral("’s link is taking as many packages as it can at once. It will try again.");
    // Counted over all links, so a sender can't get more room by spreading packages over several
    // of them.
    const auto fromSender
        = std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.sender == sender; });
    if (fromSender >= pendingPerSender)
        return app_.displayName()
            + QStringLiteral("’s link is still waiting for your other packages. It will try again.");
    return std::nullopt;
}

// Decides one offer and gives the acknowledgement to send: true without a text when taken, false
// with a reason otherwise. The checks run from cheap to costly: link, code, repeat, limits,
// folders. Only then is the transfer opened, and counters, saved state and notifications follow
// once its folder is known to exist.
DropAckHeader ReceivingLinks::take(const QUuid& id, const DropOfferHeader& offer, const QString& sender)
{
    Q_ASSERT(onMainThread());
    const ReceiveBox* box = find(id);
    if (!box)
        return DropAckHeader { false, QStringLiteral("Expired") };
    // The secret inside the code is decoded here only to see that it reads, so a broken code is
    // refused before anything is looked up or made.
    const std::optional<LinkPayload> payload = LinkPayload::fromCode(offer.code);
    if (!payload || !WireCrypto::decodeSecret(payload->s))
        return DropAckHeader { false, QStringLiteral("That transfer’s code didn’t read.") };
    const QString noFolder
        = app_.displayName() + QStringLiteral("’s receiving folder can’t take a new package now. It will try again.");
    // A repeat of an offer already taken (its acknowledgement was lost); one
    // whose folder could not be made was never taken.
    if (const auto known = app_.incoming(payload->t))
        return known->hasFolder ? DropAckHeader { true, std::nullopt } : DropAckHeader { false, noFolder };
    // Anyone with the code can offer, as often as they like: beyond a few
    // packages at a time nothing is made, saved or told.
    if (const std::optional<QString> busy = crowded(id, sender))
        return DropAckHeader { false, busy };

    const QString label = ReceivingLinks::label(*box);
    // Names from the peer go into notifications: as plain text, of a sane length.
    const QString from = PeerText::clip(offer.from, PeerText::nameLength);
    const QString project = PeerText::clip(offer.project, PeerText::nameLength);
    const QString size = Format::byteCount(offer.bytes);
    const QString refusedTitle = QStringLiteral("Couldn’t receive “") + project + QStringLiteral("”");
    // The folder that can take the package, and can have the package's own
    // folder made in it now (a volume out of files, a folder gone read-only).
    std::optional<QString> into;
    std::optional<QString> why;
    // The primary folder is tried first and the secondary only if that one fails. A folder that
    // isn't usable for this size and file count is passed over silently; one that is usable but
    // fails the probe leaves its reason in why. If the primary fails the probe and the secondary
    // passes, into is set and the reason is ignored.
    for (const std::optional<QString>& path : { std::optional<QString>(box->primary), box->secondary }) {
        if (into || !path || !usable(*path, offer.bytes, offer.files))
            continue;
        if (const auto failed = probeFolder(*path))
            why = failed;
        else
            into = path;
    }
    // At least one folder had room here but the probe failed, so the owner is told that reason.
    // The case below, with no reason, means no folder was usable at all.
    if (!into && why) {
        noteRefusal(box->id, refusedTitle,
            from + QStringLiteral(" is sending ") + size + QStringLiteral(" to your ") + label
                + QStringLiteral(", but no folder could be made for it (") + *why + QStringLiteral(")."));
        return DropAckHeader { false, noFolder };
    }
    if (!into) {
        noteRefusal(box->id, refusedTitle,
            from + QStringLiteral(" is sending ") + size + QStringLiteral(" to your ") + label
                + QStringLiteral(", but its folders are offline or full."));
        return DropAckHeader { false,
            app_.displayName() + QStringLiteral("’s receiving folders are offline or full. It will try again.") };
    }

    // The label and counters are read before the intake, which may reach
    // back into the model and change the list.
    const QUuid boxID = box->id;
    // A copy, since box points into the list that the intake may change; from here on only boxID
    // and this copy are used. Its counters are those from before this package.
    const ReceiveBox taken = *box;
    app_.openDrop(*payload, offer.linkID, *into, label);
    // The outcome of openDrop is read back from the app: without a transfer that has its folder,
    // the offer counts as refused.
    const auto status = app_.incoming(payload->t);
    if (!status || !status->hasFolder) {
        noteRefusal(boxID, refusedTitle,
            from + QStringLiteral(" is sending ") + size + QStringLiteral(" to your ") + label
                + QStringLiteral(", but no folder could be made for it."));
        return DropAckHeader { false, noFolder };
    }
    // Entered only once the folder exists, so refused offers don't use up the limits that crowded
    // checks.
    pending_.insert(payload->t, Pending { boxID, sender, platform::Clock::monotonic() });
    // The link is looked up again by id; if the intake removed it, nothing matches and no counter
    // moves.
    for (ReceiveBox& b : boxes_) {
        if (b.id != boxID)
            continue;
        b.received += 1;
        b.lastReceived = platform::Clock::now();
    }
    refreshKeys();
    emit changed();
    app_.save();
    // The notification gets the clipped names, while the offer as received stays unchanged.
    DropOfferHeader told = offer;
    told.from = from;
    told.project = project;
    noteIncoming(taken, told);
    return DropAckHeader { true, std::nullopt };
}

// Spacing is kept per link, whatever the reason for the refusal. A note held back doesn't move the
// stored time, so a steady stream of refusals can't silence the link for good.
void ReceivingLinks::noteRefusal(const QUuid& box, const QString& title, const QString& body)
{
    // A sender offers again every 20 s, and a stranger as often as it likes:
    // the owner hears of a link turning packages away once in a while.
    const platform::Instant now = platform::Clock::monotonic();
    if (const auto last = refusalNotes_.constFind(box);
        last != refusalNotes_.constEnd() && now.since(*last) < refusalNoteSpacing)
        return;
    refusalNotes_.insert(box, now);
    app_.notify(title, body);
}

namespace {

// Negative amounts count as zero. The limit is compared by subtracting from the maximum, since
// adding first could already overflow: with sum at the maximum less 5 and more at 10, the result
// is the maximum.
qint64 saturatingAdd(qint64 sum, qint64 more)
{
    const qint64 add = std::max<qint64>(more, 0);
    return sum > std::numeric_limits<qint64>::max() - add ? std::numeric_limits<qint64>::max() : sum + add;
}

QString filesText(qint64 files)
{
    return QString::number(files) + QStringLiteral(" file") + (files == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

// Tells the first package at once and gathers those that follow too soon. With a spacing of 60 s,
// a package at 0 is told directly, one at 20 s starts a 40 s timer, one at 50 s joins it, and
// flushIncoming tells both at 60 s.
void ReceivingLinks::noteIncoming(const ReceiveBox& box, const DropOfferHeader& offer)
{
    IncomingNotes& notes = incomingNotes_[box.id];
    const platform::Instant now = platform::Clock::monotonic();
    if (!notes.due && (!notes.last || now.since(*notes.last) >= incomingNoteSpacing)) {
        notes.last = now;
        app_.notify(QStringLiteral("Incoming: ") + offer.project,
            offer.from + QStringLiteral(" is sending ") + filesText(offer.files) + QStringLiteral(" (")
                + Format::byteCount(offer.bytes) + QStringLiteral(")") + QStringLiteral(" to your ") + label(box)
                + QStringLiteral("."));
        return;
    }
    // Told together once the spacing has passed.
    notes.gathered.push_back(offer);
    // One timer per link is enough: it will take this offer along with the rest.
    if (notes.due)
        return;
    notes.due = true;
    QPointer<ReceivingLinks> self(this);
    const QUuid id = box.id;
    // last has a value here: with no timer due, only a recent note can have kept the offer from
    // being told above.
    ClockTimer::after(this, std::max(incomingNoteSpacing - now.since(*notes.last), 0.0), [self, id] {
        if (self)
            self->flushIncoming(id);
    });
}

// Ends the gathering that noteIncoming began. due is cleared and the list emptied before any
// return, so later offers can start a new timer. If the link was removed meanwhile, the gathered
// offers are dropped untold.
void ReceivingLinks::flushIncoming(const QUuid& id)
{
    IncomingNotes& notes = incomingNotes_[id];
    notes.due = false;
    const std::vector<DropOfferHeader> gathered = std::exchange(notes.gathered, {});
    const ReceiveBox* box = find(id);
    if (gathered.empty() || !box)
        return;
    notes.last = platform::Clock::monotonic();
    if (gathered.size() == 1) {
        const DropOfferHeader& offer = gathered.front();
        app_.notify(QStringLiteral("Incoming: ") + offer.project,
            offer.from + QStringLiteral(" is sending ") + filesText(offer.files) + QStringLiteral(" (")
                + Format::byteCount(offer.bytes) + QStringLiteral(") to your ") + label(*box) + QStringLiteral("."));
        return;
    }
    QStringList names;
    qint64 files = 0;
    qint64 bytes = 0;
    // Senders are told apart by shown name only, so two with the same name appear as one.
    for (const DropOfferHeader& offer : gathered) {
        if (!names.contains(offer.from))
            names.append(offer.from);
        // Sizes are the peers' word: summed without overflowing.
        files = saturatingAdd(files, offer.files);
        bytes = saturatingAdd(bytes, offer.bytes);
    }
    // One name stands alone, two are joined by "and", and beyond that the first two are named and
    // the rest counted: Ann, Bob, Cy and Dee give "Ann, Bob and 2 more".
    QString who = names.size() == 2 ? names[0] + QStringLiteral(" and ") + names[1] : names[0];
    if (names.size() > 2)
        who += QStringLiteral(", ") + names[1] + QStringLiteral(" and ") + QString::number(names.size() - 2)
            + QStringLiteral(" more");
    app_.notify(QStringLiteral("Incoming: ") + QString::number(gathered.size()) + QStringLiteral(" packages"),
        who + QStringLiteral(" ") + (names.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"))
            + QStringLiteral(" sending ") + filesText(files) + QStringLiteral(" (") + Format::byteCount(bytes)
            + QStringLiteral(") to your ") + label(*box) + QStringLiteral("."));
}

// Answers a request to connect out to a sender. The request is dropped silently if its id doesn't
// read, no key is held for it, admit turns it down or no candidate address is left. Otherwise the
// connection opens with dropHello, and the offer then comes through ownerHandle as on a routed
// link.
void ReceivingLinks::dialBack(const CallbackRequest& request)
{
    Q_ASSERT(onMainThread());
    const std::optional<QUuid> id = wirejson::toUuid(request.share);
    if (!id)
        return;
    const std::optional<WireCrypto> crypto = keys_->crypto(*id);
    if (!crypto)
        return;
    // Asked only after the key lookup, so ids that belong to no link never reach admit.
    if (!dialBacks_.admit(*id))
        return;
    // Anyone who knows the link can post a request: its addresses are of the
    // poster's choosing.
    std::vector<Dialer::Candidate> candidates = DialBacks::candidates(request.hosts, request.port);
    if (candidates.empty())
        return;
    debugLog(QStringLiteral("links: dialling back %1 address(es)").arg(candidates.size()));
    QPointer<ReceivingLinks> self(this);
    const QUuid box = *id;
    DialBacks::answer(this, std::move(candidates), *crypto, WireMessage(WireKind::dropHello, EmptyHeader {}),
        [self, box](std::shared_ptr<PeerLink> link) {
            self->hold(link, [self, box](const WireMessage& message, const std::shared_ptr<PeerLink>& l) {
                if (self)
                    self->ownerHandle(box, message, l);
            });
        });
}
