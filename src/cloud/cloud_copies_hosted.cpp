// The sender's half of hosted uploads: slots asked of a receiving link's
// owner, and the announcement of a finished copy.
#include "cloud/cloud_copies_support.h"
#include "cloud_copies.h"
#include "model/cloud_error.h"
#include "platform/clock_sleep.h"
#include "platform/debug_log.h"
#include "platform/wire_json.h"
#include "service/account.h"
#include "service/callbacks.h"

#include <QJsonArray>

using namespace cloudcopies;

namespace {

// Asks the owner of a receiving link for upload slots, waits for them, and tells the owner when
// the copy is up. hostedSlot polls the transfer's cloud record and has requestSlots post an
// "@slots" notice when names are due. The answer arrives separately in gotSlots, which writes the
// slots or a refusal into that same record, where the next check finds them. hostedFinished posts
// "@hosted" after the upload and leaves a failed post to a later tick. Requests and answers are
// sealed with the key linkKey derives from the drop link.
const QByteArray& hostedAAD()
{
    // 15 bytes, the same on every installation.
    static const QByteArray label = QByteArrayLiteral("kestrove-hosted");
    return label;
}

} // namespace

// Gives the id that the notices carry as their share, with the key made from the link's secret. A
// code that does not parse gives none, and so does a short secret: size 15 is refused, 16 is
// accepted.
std::optional<std::pair<QUuid, SymmetricKey>> CloudCopies::linkKey(const QString& dropTo)
{
    const auto payload = LinkPayload::fromCode(dropTo);
    if (!payload)
        return std::nullopt;
    const auto secret = WireCrypto::decodeSecret(payload->s);
    if (!secret || secret->size() < 16)
        return std::nullopt;
    return std::make_pair(payload->t, WireCrypto::key(*secret));
}

std::optional<QString> CloudCopies::sealHosted(const QJsonObject& record, const SymmetricKey& key)
{
    return sealText(wirejson::encode(record), key, hostedAAD());
}

std::optional<QJsonObject> CloudCopies::openHosted(const QString& text, const SymmetricKey& key)
{
    return openObject(text, key, hostedAAD());
}

// The kind goes in the clear as the first host entry and the sealed record as the second, the
// position gotSlots reads in an answer. None is returned when sealing fails.
std::optional<CallbackRequest> CloudCopies::hostedNotice(
    const QUuid& share, const QString& kind, const QJsonObject& record, const SymmetricKey& key)
{
    const auto sealed = sealHosted(record, key);
    if (!sealed)
        return std::nullopt;
    CallbackRequest notice;
    notice.share = wirejson::uuidText(share);
    notice.hosts = QStringList { kind, *sealed };
    notice.port = 0;
    notice.at = platform::Clock::now().secondsSince1970();
    return notice;
}

// The arguments are taken by value, so a caller may drop the task and leave its scope while the
// post is still under way. A missing account, a failed token and a failed post all come back as
// false.
QCoro::Task<bool> CloudCopies::postNotice(QPointer<Account> account, CallbackRequest notice, QString to)
{
    if (!account)
        co_return false;
    try {
        auto asking = account->token();
        const QString token = co_await std::move(asking);
        auto posting = Callbacks::post(notice, to, token);
        co_return co_await std::move(posting);
    } catch (const std::exception&) {
        co_return false;
    }
}

// Ends in one of three ways: a slot is returned, Cancelled is thrown when the run or its copy is
// gone, or a CloudError of kind full carries the owner's refusal.
QCoro::Task<CloudUpload::Slot> CloudCopies::hostedSlot(
    QUuid id, QString name, QStringList wanted, std::shared_ptr<Run> run)
{
    QPointer<CloudCopies> self(this);
    int checks = 0;
    for (;;) {
        if (!self || run->cancelled)
            throw Cancelled();
        // The transfer is looked up again on each pass, because gotSlots or a cancellation may
        // have changed it during the sleep.
        const auto t = self->find(id);
        if (!t || !t->cloud || t->cloud->deleted.value_or(false) || t->state == OutgoingTransfer::State::cancelled)
            throw Cancelled();
        const CloudCopy& c = *t->cloud;
        // The refusal is tested before the slots, so a held copy stops even if a slot for this
        // name was granted earlier.
        if (c.held.value_or(false))
            throw CloudError(c.problem.value_or(QStringLiteral("They can’t take it")), CloudError::Kind::full);
        if (c.uploadSlots && c.uploadSlots->contains(name)) {
            std::optional<QString> loc;
            if (c.slotLocs && c.slotLocs->contains(name))
                loc = c.slotLocs->value(name);
            co_return CloudUpload::Slot { c.uploadSlots->value(name), loc };
        }
        // toAsk is given the slots already held and the time, and an empty result means there is
        // nothing to request on this pass; the loop then just waits.
        const QStringList names = self->slotRequests_.toAsk(id, name, wanted, c.uploadSlots, platform::Clock::now());
        if (!names.isEmpty())
            self->requestSlots(*t, names);
        checks += 1;
        // Equality makes the notice appear once per call, on the 20th check, after 19 sleeps of
        // slotCheckSeconds. gotSlots clears it when an answer comes.
        if (checks == 20 && c.hostedBy) {
            const QString notice = QStringLiteral("Waiting for ") + *c.hostedBy
                + QStringLiteral("’s computer to open the upload. Their Kestrove has to be running.");
            self->app_.editOutgoing(id, [&](OutgoingTransfer& r) { r.notice = notice; });
        }
        auto pausing = platform::sleepFor(slotCheckSeconds);
        co_await std::move(pausing);
    }
}

void CloudCopies::requestSlots(const OutgoingTransfer& transfer, const QStringList& names)
{
    if (!transfer.dropTo)
        return;
    const auto link = linkKey(*transfer.dropTo);
    const auto payload = LinkPayload::fromCode(*transfer.dropTo);
    if (!link || !payload)
        return;
    // The names are recorded as asked before the post, whose result is not awaited, so a post that
    // fails still counts as a request made now.
    slotRequests_.asked(transfer.id, names, platform::Clock::now());
    Account* account = app_.account();
    QJsonArray list;
    for (const QString& n : names)
        list.append(n);
    const QJsonObject record { { QStringLiteral("t"), wirejson::uuidText(transfer.id) },
        { QStringLiteral("u"), account ? account->uid() : QString() }, { QStringLiteral("n"), transfer.fromName },
        { QStringLiteral("j"), transfer.project }, { QStringLiteral("b"), transfer.totalBytes() },
        { QStringLiteral("f"), qint64(transfer.files.size()) }, { QStringLiteral("names"), list } };
    const auto notice = hostedNotice(link->first, QStringLiteral("@slots"), record, link->second);
    // The link's `u` is where the notice is posted, so a link without it cannot be asked.
    if (!notice || !payload->u)
        return;
    const QString owner = payload->n;
    debugLog(QStringLiteral("hosted: asking ") + owner + QStringLiteral(" for ") + QString::number(names.size())
        + QStringLiteral(" upload") + (names.size() == 1 ? QString() : QStringLiteral("s")));
    postNotice(app_.account(), *notice, *payload->u);
}

// The whole answer is checked before anything is written: a field of the wrong type discards it
// and leaves the transfer and the pending requests as they were.
void CloudCopies::gotSlots(const CallbackRequest& request)
{
    if (request.hosts.size() < 2)
        return;
    const auto id = wirejson::toUuid(request.share);
    if (!id)
        return;
    const auto t = find(*id);
    if (!t || !t->dropTo)
        return;
    const auto link = linkKey(*t->dropTo);
    if (!link)
        return;
    const auto record = openHosted(request.hosts[1], link->second);
    // An answer that does not open with the key of this transfer's own link is ignored.
    if (!record)
        return;
    const QJsonValue ok = record->value(QLatin1String("ok"));
    const QJsonValue grantedSlots = record->value(QLatin1String("slots"));
    if (!ok.isBool() || !grantedSlots.isObject())
        return;
    QMap<QString, QString> granted;
    const QJsonObject slotObject = grantedSlots.toObject();
    for (auto it = slotObject.begin(); it != slotObject.end(); ++it) {
        if (!it.value().isString())
            return;
        granted.insert(it.key(), it.value().toString());
    }
    std::optional<QMap<QString, QString>> locs;
    // The optional fields treat a missing value and a JSON null alike, as not sent; another type
    // rejects the answer.
    if (const QJsonValue l = record->value(QLatin1String("locs")); !l.isNull() && !l.isUndefined()) {
        if (!l.isObject())
            return;
        locs.emplace();
        const QJsonObject locObject = l.toObject();
        for (auto it = locObject.begin(); it != locObject.end(); ++it) {
            if (!it.value().isString())
                return;
            locs->insert(it.key(), it.value().toString());
        }
    }
    std::optional<QString> message;
    if (const QJsonValue m = record->value(QLatin1String("message")); !m.isNull() && !m.isUndefined()) {
        if (!m.isString())
            return;
        message = m.toString();
    }
    std::optional<qint64> days;
    if (const QJsonValue d = record->value(QLatin1String("days")); !d.isNull() && !d.isUndefined()) {
        if (!d.isDouble())
            return;
        // A fraction is cut off, so 7.9 becomes 7.
        days = qint64(d.toDouble());
    }

    slotRequests_.answered(*id, granted.keys(), ok.toBool());
    app_.editOutgoing(*id, [](OutgoingTransfer& r) { r.notice.reset(); });
    if (ok.toBool()) {
        setCloud(*id, [&](CloudCopy& c) {
            // New slots are merged into those held, as answers may cover different names. With a
            // and b held, an answer for b and c keeps a, replaces b and adds c.
            QMap<QString, QString> merged = c.uploadSlots.value_or(QMap<QString, QString>());
            merged.insert(granted);
            c.uploadSlots = merged;
            if (locs) {
                QMap<QString, QString> l = c.slotLocs.value_or(QMap<QString, QString>());
                l.insert(*locs);
                c.slotLocs = l;
            }
            // An answer without days leaves the earlier hostDays in place.
            if (days)
                c.hostDays = *days;
        });
        debugLog(QStringLiteral("hosted: got ") + QString::number(granted.size()) + QStringLiteral(" upload address")
            + (granted.size() == 1 ? QString() : QStringLiteral("es")));
    } else {
        const auto payload = LinkPayload::fromCode(*t->dropTo);
        const QString owner = payload ? payload->n : QString();
        setCloud(*id, [&](CloudCopy& c) {
            // `held` makes hostedSlot throw on its next check and keeps tick from starting the
            // upload again; the problem text is what that error shows.
            c.held = true;
            c.problem = message.value_or(owner + QStringLiteral("’s Kestrove can’t take it in their cloud."));
        });
        debugLog(QStringLiteral("hosted: refused: ") + message.value_or(QString()));
    }
    app_.save();
}

// Called after publishing by cloudUploaded, and again by tick while the owner has not been told.
QCoro::Task<> CloudCopies::hostedFinished(QUuid id)
{
    QPointer<CloudCopies> self(this);
    const auto t = find(id);
    if (!t || !t->dropTo)
        co_return;
    const auto link = linkKey(*t->dropTo);
    const auto linkPayload = LinkPayload::fromCode(*t->dropTo);
    if (!link || !linkPayload || !linkPayload->u)
        co_return;
    const QString owner = linkPayload->n;
    const QString code = app_.payload(*t).code();
    const QJsonObject record { { QStringLiteral("code"), code }, { QStringLiteral("linkID"), t->linkID } };
    const auto notice = hostedNotice(link->first, QStringLiteral("@hosted"), record, link->second);
    if (!notice)
        co_return;
    // The texts for the notification are taken before the wait, as the transfer may be changed or
    // removed while the post is under way.
    const QString project = t->project;
    const QString place = t->cloud ? name(t->cloud->provider) : QStringLiteral("cloud");
    auto posting = postNotice(app_.account(), *notice, *linkPayload->u);
    const bool posted = co_await std::move(posting);
    if (!self)
        co_return;
    if (posted) {
        app_.editOutgoing(id, [](OutgoingTransfer& r) {
            // This flag ends the announcing: tick skips a hosted copy once it is set. The slots
            // are dropped with it because the upload no longer needs them.
            r.dropDelivered = true;
            r.notice.reset();
        });
        setCloud(id, [](CloudCopy& c) {
            c.uploadSlots.reset();
            c.problem.reset();
        });
        app_.save();
        debugLog(QStringLiteral("hosted: told ") + owner + QStringLiteral(" it's up"));
        app_.notify(QStringLiteral("Uploaded: ") + project,
            QStringLiteral("It’s on ") + owner + QStringLiteral("’s ") + place
                + QStringLiteral(". Their Kestrove downloads it from there."));
        co_return;
    }
    setCloud(id, [&](CloudCopy& c) {
        c.problem = QStringLiteral("Uploaded, but couldn’t tell ") + owner
            + QStringLiteral("’s Kestrove yet. Trying again in a few minutes.");
    });
    // Stamped at the moment of failure, so tick waits a full retrySpacing from here before it
    // announces again.
    failedAt_.insert(id, platform::Clock::now());
}
