// Completion and what follows it: the link, its sharing, the receiver's
// "@done" notice.
#include "cloud/cloud_copies_support.h"
#include "cloud_copies.h"
#include "platform/debug_log.h"
#include "platform/wire_json.h"
#include "service/account.h"

#include <QJsonDocument>

using namespace cloudcopies;

namespace {

// Turns a finished upload into something the receiver can fetch, and a receiver's sealed notice
// into a delivered transfer. cloudUploaded either publishes and announces a hosted copy or hands
// over to linkOut, which publishes before it delivers, posts to inboxes or follows up.
// sendPeerToPeerInstead drops the cloud copy and uses linkOut without a provider. openDone checks
// what sealDone sealed, and cloudDelivered needs that check to pass before it changes the
// transfer. The coroutines hold a QPointer and test it before they touch the object again after a
// wait.
bool verified(Account* account)
{
    return account && account->stage() == Account::Stage::verified;
}

// Ties a sealed text to its purpose: opening needs the label used for sealing, so a text sealed
// under another label is no delivery proof even if the key is the same.
const QByteArray& doneAAD()
{
    static const QByteArray label = QByteArrayLiteral("kestrove-done-1");
    return label;
}

} // namespace

// Completion and link-out

QCoro::Task<> CloudCopies::cloudUploaded(QUuid id)
{
    QPointer<CloudCopies> self(this);
    const auto t = find(id);
    if (!t || t->state == OutgoingTransfer::State::cancelled)
        co_return;
    if (t->cloud && t->cloud->hosted()) {
        auto publishing = app_.publish(*t);
        co_await std::move(publishing);
        if (!self)
            co_return;
        auto announcing = hostedFinished(id);
        co_await std::move(announcing);
        co_return;
    }
    std::optional<QString> then;
    std::optional<CloudProvider> provider;
    if (t->cloud) {
        then = t->cloud->then;
        provider = t->cloud->provider;
    }
    // `then` is copied out above and cleared before linkOut starts, so a later completion of the
    // same copy does not repeat the follow-up.
    setCloud(id, [](CloudCopy& c) { c.then.reset(); });
    auto out = linkOut(id, then, provider);
    co_await std::move(out);
}

// Without a provider the transfer goes peer to peer: a publishing problem is not written to a
// cloud copy, and no "Uploaded" notification is shown.
QCoro::Task<> CloudCopies::linkOut(QUuid id, std::optional<QString> then, std::optional<CloudProvider> cloud)
{
    QPointer<CloudCopies> self(this);
    const auto t = find(id);
    if (!t || t->state == OutgoingTransfer::State::cancelled)
        co_return;
    auto publishing = app_.publish(*t);
    const std::optional<QString> problem = co_await std::move(publishing);
    if (!self)
        co_return;
    // Nothing is delivered, posted or followed up unless publishing succeeded, as the receiver
    // would be sent to a record that was not written.
    if (problem) {
        if (cloud)
            setCloud(id,
                [&](CloudCopy& c) { c.problem = QStringLiteral("Uploaded, but couldn’t make the link: ") + *problem; });
        co_return;
    }
    // A drop link takes precedence: a transfer that has both a drop link and recipients is
    // delivered to the link and not posted to inboxes.
    if (t->dropTo) {
        app_.deliver(id);
    } else if (!t->recipients.isEmpty()) {
        auto pushing = app_.postToInboxes(*t);
        co_await std::move(pushing);
        if (!self)
            co_return;
    }
    if (then)
        app_.followUp(*t, *then);
    // An empty `then` differs from both strings, so an upload with no follow-up is notified as
    // "ready to download", and "copy" gets the text about pasting.
    if (cloud && then != QStringLiteral("email") && then != QStringLiteral("message")) {
        const QString body = then == QStringLiteral("copy")
            ? QStringLiteral("It’s on ") + name(*cloud)
                + QStringLiteral(". The link is copied: paste it to whoever gets it.")
            : QStringLiteral("It’s on ") + name(*cloud) + QStringLiteral(", ready to download.");
        app_.notify(QStringLiteral("Uploaded: ") + t->project, body);
    }
    app_.save();
}

void CloudCopies::sendPeerToPeerInstead(const QUuid& id)
{
    const auto t = find(id);
    if (!t || !t->cloud || t->cloud->ready())
        return;
    // The follow-up must be read, and forgetCloudCopy must queue the folder, before the cloud
    // record is reset, because both come from that record.
    const std::optional<QString> then = t->cloud->then;
    forgetCloudCopy(*t);
    app_.editOutgoing(id, [](OutgoingTransfer& r) { r.cloud.reset(); });
    failedAt_.remove(id);
    if (speeds_.hide(id))
        emit changed();
    app_.save();
    debugLog(QStringLiteral("cloud upload dropped: peer to peer instead"));
    // What the coroutine needs is passed as parameters, which live in its frame. Captures would
    // die with the temporary lambda at the end of this statement.
    [](QPointer<CloudCopies> self, QUuid id, std::optional<QString> then) -> QCoro::Task<> {
        if (!self)
            co_return;
        auto out = self->linkOut(id, then, std::nullopt);
        co_await std::move(out);
    }(this, id, then);
}

void CloudCopies::republishCloud()
{
    if (!verified(app_.account()))
        return;
    for (const OutgoingTransfer& t : app_.outgoing()) {
        if (!t.cloud || !t.cloud->ready() || t.state == OutgoingTransfer::State::cancelled)
            continue;
        // The transfer is passed by value because the loop goes on without waiting for the
        // publishing, so several can be under way together.
        [](QPointer<CloudCopies> self, OutgoingTransfer t) -> QCoro::Task<> {
            if (!self)
                co_return;
            auto publishing = self->app_.publish(std::move(t));
            co_await std::move(publishing);
        }(this, t);
    }
}

std::optional<QString> CloudCopies::sealDone(const QUuid& id, const QString& name, const SymmetricKey& key)
{
    const QJsonObject record { { QStringLiteral("t"), wirejson::uuidText(id) }, { QStringLiteral("n"), name } };
    return sealText(QJsonDocument(record).toJson(QJsonDocument::Compact), key, doneAAD());
}

std::optional<QString> CloudCopies::openDone(const QString& proof, const QUuid& id, const SymmetricKey& key)
{
    const std::optional<QJsonObject> opened = openObject(proof, key, doneAAD());
    if (!opened)
        return std::nullopt;
    const QJsonObject& o = *opened;
    const auto t = wirejson::toUuid(o.value(QLatin1String("t")));
    const QJsonValue n = o.value(QLatin1String("n"));
    // The id inside the seal must match too, so a proof made for one transfer cannot complete
    // another that has the same key.
    if (!t || *t != id || !n.isString())
        return std::nullopt;
    return n.toString();
}

void CloudCopies::cloudDelivered(const CallbackRequest& request)
{
    const auto id = wirejson::toUuid(request.share);
    if (!id)
        return;
    const auto t = find(*id);
    if (!t)
        return;
    // Only a receiver that holds the transfer's key can say it has it all: a
    // notice without the sealed proof, or with one that does not open for
    // this transfer, changes nothing.
    const auto key = transferKey(*t);
    // The proof is the third host entry, so a notice with two entries is refused before the index
    // is used.
    const std::optional<QString> proven
        = key && request.hosts.size() >= 3 ? openDone(request.hosts[2], *id, *key) : std::nullopt;
    if (!proven) {
        debugLog(QStringLiteral("cloud: a delivery notice without a valid proof was ignored"));
        return;
    }
    const QString who = *proven;
    const platform::Date now = platform::Clock::now();
    // The download is noted before the state is checked: a second valid notice is still recorded,
    // but does not change the completion time or notify again.
    app_.noteDownload(*id, who, now);
    if (t->state == OutgoingTransfer::State::done)
        return;
    const qint64 total = t->totalBytes();
    app_.editOutgoing(*id, [](OutgoingTransfer& r) { r.state = OutgoingTransfer::State::done; });
    app_.editOutgoing(*id, [&](OutgoingTransfer& r) { r.sentBytes = total; });
    app_.editOutgoing(*id, [&](OutgoingTransfer& r) { r.completed = now; });
    app_.editOutgoing(*id, [&](OutgoingTransfer& r) { r.receiverName = who; });
    debugLog(QStringLiteral("cloud delivered to ") + who);
    const qsizetype files = qsizetype(t->files.size());
    const QString place = t->cloud ? name(t->cloud->provider) : QStringLiteral("the cloud");
    app_.notify(QStringLiteral("Delivered: ") + t->project,
        who + QStringLiteral(" downloaded all ") + QString::number(files) + QStringLiteral(" file")
            + (files == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" from ") + place + QStringLiteral("."));
    app_.save();
}
