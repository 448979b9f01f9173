// The owner's side of hosted uploads: slots opened in the owner's own cloud
// for a sender's copy, the finished copy taken through the link's intake,
// and the folders of taken copies queued for deletion when their keep ends.

#include "cloud/cloud_account.h"
#include "cloud/cloud_back_end.h"
#include "cloud/cloud_copies.h"
#include "cloud/cloud_upload.h"
#include "model/cloud_error.h"
#include "model/format.h"
#include "model/peer_text.h"
#include "net/key_table.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "receiving_links.h"
#include "service/account.h"
#include "service/callbacks.h"

#include <QDateTime>
#include <QJsonArray>
#include <QVariantMap>
#include <cmath>

namespace {

// Maps an upload's id to "provider|folder|link id". The keep list holds "provider|folder|end time"
// and the pending list "provider|folder", so entries lose their upload id once the copy is taken
// or given up.
const QString foldersKey = QStringLiteral("kestrove.hostedFolders");
const QString keepKey = QStringLiteral("kestrove.hostedKeep");
const QString pendingKey = QStringLiteral("kestrove.cloudPendingDeletes");
// Beside each folder of "kestrove.hostedFolders", under the same key: when
// it last gave slots (seconds since 1970) and who asked for it, "|" between.
const QString openedKey = QStringLiteral("kestrove.hostedOpened");

constexpr qint64 largestUpload = 1'000'000'000'000;
// Names beyond this count in a request are ignored, not refused.
constexpr int namesPerRequest = 16;

QHash<QString, QString> storedTexts(const QString& name)
{
    QHash<QString, QString> folders;
    const QVariant stored = platform::UserDefaults::value(name);
    if (stored.typeId() != QMetaType::QVariantMap)
        return folders;
    const QVariantMap map = stored.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // One value that isn't text discards the whole map, so callers see either a fully readable
        // map or an empty one.
        if (it.value().typeId() != QMetaType::QString)
            return {};
        folders.insert(it.key(), it.value().toString());
    }
    return folders;
}

// Replaces the whole stored map. Callers therefore read it, change it and write it back without a
// co_await in between, or they would overwrite entries saved meanwhile by another task.
void storeTexts(const QString& name, const QHash<QString, QString>& texts)
{
    QVariantMap map;
    for (auto it = texts.begin(); it != texts.end(); ++it)
        map.insert(it.key(), it.value());
    platform::UserDefaults::setValue(name, map);
}

QHash<QString, QString> hostedFolders()
{
    return storedTexts(foldersKey);
}

void setHostedFolders(const QHash<QString, QString>& folders)
{
    storeTexts(foldersKey, folders);
}

// The sender a slot request counts against: its user id, which may hold any
// character, as text without "|".
QString senderText(const QString& uid)
{
    // The Base64 URL alphabet has no "|", so the record still splits in two. A user id of "a|b",
    // for example, becomes "YXxi".
    return QString::fromLatin1(uid.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

struct Opened {
    double active = 0;
    QString sender;
};

std::optional<Opened> openedRecord(const QHash<QString, QString>& all, const QString& key)
{
    // Empty pieces are kept here, so a record with an empty sender still has two. A missing key
    // gives an empty text, which splits into one piece and yields nothing.
    const QStringList pieces = all.value(key).split(u'|');
    bool ok = false;
    const double at = pieces.size() == 2 ? pieces[0].toDouble(&ok) : 0;
    if (!ok || !std::isfinite(at))
        return std::nullopt;
    return Opened { at, pieces[1] };
}

// Marks the upload's folder as having given slots now.
void markActive(const QString& key, const QString& sender)
{
    QHash<QString, QString> all = storedTexts(openedKey);
    // Seventeen significant digits are enough for a double to be read back unchanged.
    all.insert(key, QString::number(platform::Clock::now().secondsSince1970(), 'g', 17) + QLatin1Char('|') + sender);
    storeTexts(openedKey, all);
}

void forgetOpened(const QString& key)
{
    QHash<QString, QString> all = storedTexts(openedKey);
    if (all.remove(key))
        storeTexts(openedKey, all);
}

QString plural(qint64 n, const QString& one, const QString& many)
{
    return n == 1 ? one : many;
}

// A request record: every key present with its type.
struct HostedRequest {
    QUuid t;
    QString u;
    QString n;
    QString j;
    qint64 b = 0;
    qint64 f = 0;
    QStringList names;

    // Checks the type of every field before using any, and refuses the whole record on the first
    // mismatch. Negative sizes and odd object names still pass; mint deals with those.
    static std::optional<HostedRequest> fromJson(const QJsonObject& o)
    {
        HostedRequest r;
        const auto t = wirejson::toUuid(o.value(QLatin1String("t")));
        const QJsonValue u = o.value(QLatin1String("u")), n = o.value(QLatin1String("n")),
                         j = o.value(QLatin1String("j")), b = o.value(QLatin1String("b")),
                         f = o.value(QLatin1String("f")), names = o.value(QLatin1String("names"));
        if (!t || !u.isString() || !n.isString() || !j.isString() || !b.isDouble() || !f.isDouble() || !names.isArray())
            return std::nullopt;
        const double bd = b.toDouble(), fd = f.toDouble();
        // JSON numbers are doubles, so fractions are refused. The 9e18 bound lies below the
        // largest qint64, about 9.22e18, which keeps the casts further down defined.
        if (bd != std::floor(bd) || fd != std::floor(fd) || std::abs(bd) > 9e18 || std::abs(fd) > 9e18)
            return std::nullopt;
        r.t = *t;
        r.u = u.toString();
        // Names from the sender are clipped before they reach the folder name, the log and the
        // notifications.
        r.n = PeerText::clip(n.toString(), PeerText::nameLength);
        r.j = PeerText::clip(j.toString(), PeerText::nameLength);
        r.b = qint64(bd);
        r.f = qint64(fd);
        for (const QJsonValue& v : names.toArray()) {
            if (!v.isString())
                return std::nullopt;
            r.names.append(v.toString());
        }
        return r;
    }
};

} // namespace

// Finds the link named by the notice and opens the second host entry with that link's key. The
// record is written only on success. The box is returned as a copy, because the caller's coroutine
// can outlast the pointer that find returned.
std::optional<std::pair<ReceiveBox, SymmetricKey>> ReceivingLinks::openNotice(
    const CallbackRequest& notice, QJsonObject& record) const
{
    if (notice.hosts.size() < 2)
        return std::nullopt;
    const auto id = wirejson::toUuid(notice.share);
    if (!id)
        return std::nullopt;
    const ReceiveBox* box = find(*id);
    if (!box)
        return std::nullopt;
    const std::optional<WireCrypto> crypto = keys_->crypto(*id);
    if (!crypto)
        return std::nullopt;
    const auto opened = CloudCopies::openHosted(notice.hosts[1], crypto->key());
    if (!opened)
        return std::nullopt;
    record = *opened;
    return std::make_pair(*box, crypto->key());
}

void ReceivingLinks::slotRequest(const CallbackRequest& notice)
{
    Q_ASSERT(onMainThread());
    QJsonObject record;
    const auto opened = openNotice(notice, record);
    if (!opened)
        return;
    // The record is parsed here to stop a malformed request before a task starts. The task
    // receives the raw record and parses it again for itself.
    const auto request = HostedRequest::fromJson(record);
    if (!request)
        return;
    slotRequestTask(this, opened->first, opened->second, record);
}

QCoro::Task<> ReceivingLinks::slotRequestTask(
    QPointer<ReceivingLinks> self, ReceiveBox box, SymmetricKey key, QJsonObject record)
{
    // A coroutine can't rely on references to the caller's locals after its first suspension, so
    // it works from its own copies.
    const auto request = HostedRequest::fromJson(record);
    if (!self || !request)
        co_return;
    auto minting = self->mint(box, record);
    const QJsonObject answer = co_await std::move(minting);
    if (!self)
        co_return;
    // The reply carries the upload's id and goes to the user id given in the request. A refusal is
    // posted the same way, so the sender learns the reason.
    const auto reply = CloudCopies::hostedNotice(request->t, QStringLiteral("@slotsFor"), answer, key);
    if (!reply)
        co_return;
    // Not posted (no token): the sender asks again after a minute.
    auto posting = CloudCopies::postNotice(self->app_.account(), *reply, request->u);
    co_await std::move(posting);
    const qint64 granted = answer.value(QLatin1String("slots")).toObject().size();
    QString line = QStringLiteral("hosted: gave ") + request->n + QLatin1Char(' ') + QString::number(granted)
        + QStringLiteral(" upload address") + plural(granted, QString(), QStringLiteral("es"));
    if (!answer.value(QLatin1String("ok")).toBool())
        line += QStringLiteral(" (refused: ") + answer.value(QLatin1String("message")).toString() + QLatin1Char(')');
    debugLog(line);
}

// Decides on a slot request and returns the answer as JSON: refusals first, then the limits on
// open folders, then the folder, found or made, and last one slot for each acceptable name. Since
// the object can vanish at any co_await, self is tested after each one before members are used
// again.
QCoro::Task<QJsonObject> ReceivingLinks::mint(ReceiveBox box, QJsonObject record)
{
    QPointer<ReceivingLinks> self(this);
    const auto request = HostedRequest::fromJson(record);
    // "ok" false tells the sender that asking again won't help, in contrast to the busy answers
    // further down.
    const auto refusal = [](const QString& message) {
        return QJsonObject { { QStringLiteral("ok"), false }, { QStringLiteral("message"), message },
            { QStringLiteral("slots"), QJsonObject() } };
    };
    if (!request)
        co_return QJsonObject { { QStringLiteral("ok"), false }, { QStringLiteral("slots"), QJsonObject() } };
    const QString name = app_.displayName();
    if (!box.cloud)
        co_return refusal(
            name + QStringLiteral("’s link no longer takes uploads to their cloud. Send it Peer to Peer instead."));
    const CloudProvider provider = *box.cloud;
    const QString providerName = ::name(provider);
    CloudAccounts* accounts = app_.cloudAccounts();
    if (!accounts || !accounts->account(provider).isConnected())
        co_return refusal(name + QStringLiteral("’s ") + providerName
            + QStringLiteral(" isn’t connected. Send it Peer to Peer instead."));
    // Exactly 1,000,000,000,000 bytes still passes; one byte more is refused.
    if (request->b > largestUpload)
        co_return refusal(QStringLiteral("That’s more than 1 TB."));
    const QString key = wirejson::uuidText(request->t);
    const QString sender = senderText(request->u);
    // Anyone with the link's code can ask, for any number of uploads: a new
    // folder only while the link and the sender have few open, and one at a
    // time for one upload. "ok" true without slots: the sender asks again.
    // The reservation ends with this answer, whatever it is.
    struct Reservation {
        QPointer<ReceivingLinks> self;
        QString key;
        // Runs at every co_return, including those after an exception. The key stays empty until
        // this call has made its own entry, so a request turned away as busy doesn't remove the
        // entry of the one still at work.
        ~Reservation()
        {
            if (self && !key.isEmpty())
                self->making_.remove(key);
        }
    } reservation { self, QString() };
    // A stored record with at least a provider and a folder means this upload already has its
    // place. A repeated request for more slots then skips the limits and reuses that folder.
    if (hostedFolders().value(key).split(u'|', Qt::SkipEmptyParts).size() < 2) {
        std::optional<QString> busy = hostedCrowded(box.id, sender);
        if (making_.contains(key))
            busy = name + QStringLiteral("’s ") + providerName + QStringLiteral(" is opening that upload’s folder.");
        if (busy)
            co_return QJsonObject { { QStringLiteral("ok"), true }, { QStringLiteral("message"), *busy },
                { QStringLiteral("slots"), QJsonObject() } };
        // Entered before the first co_await, so another request arriving while this one is
        // suspended sees it, both here and in the counts of hostedCrowded.
        making_.insert(key, Making { box.id, sender });
        reservation.key = key;
    }
    QPointer<CloudAccount> account = &accounts->account(provider);
    const auto failure = [&](const std::exception& e) {
        const auto* cloudError = dynamic_cast<const CloudError*>(&e);
        const QString text = cloudError ? cloudError->message() : QString::fromUtf8(e.what());
        // Only a full cloud is final. Other errors, such as a failed request, answer "ok" true
        // without slots, which lets the sender try again later.
        return QJsonObject { { QStringLiteral("ok"), !(cloudError && cloudError->full()) },
            { QStringLiteral("message"), name + QStringLiteral("’s ") + providerName + QStringLiteral(": ") + text },
            { QStringLiteral("slots"), QJsonObject() } };
    };
    QJsonObject granted;
    QJsonObject locs;
    try {
        QString token;
        // A provider without sign-in is called with an empty token.
        if (CloudBackEnd::of(provider).signsIn()) {
            auto asking = account->token();
            token = co_await std::move(asking);
            if (!self)
                co_return QJsonObject { { QStringLiteral("ok"), false }, { QStringLiteral("slots"), QJsonObject() } };
        }
        QString folder;
        const QStringList record = hostedFolders().value(key).split(u'|', Qt::SkipEmptyParts);
        if (record.size() >= 2) {
            folder = record[1];
        } else {
            // Free space is checked only when a folder has to be made. A provider that reports no
            // figure doesn't block the upload.
            auto asking = CloudUpload::freeSpace(provider, token);
            const std::optional<qint64> free = co_await std::move(asking);
            if (!self)
                co_return QJsonObject { { QStringLiteral("ok"), false }, { QStringLiteral("slots"), QJsonObject() } };
            const qint64 b = std::max<qint64>(request->b, 0);
            // Adds 28 bytes for each started piece of 4,194,304 bytes and 1,048,576 on top. For
            // 10,000,000 bytes that is three pieces, so 10,000,000 + 84 + 1,048,576 = 11,048,660.
            // A negative size was raised to zero just above.
            const qint64 needed = b + (b + 4'194'303) / 4'194'304 * 28 + 1'048'576;
            if (free && *free < needed) {
                // The owner is told as well as the sender, since only the owner can make room.
                noteRefusal(box.id, QStringLiteral("No room for “") + request->j + QStringLiteral("”"),
                    request->n + QStringLiteral(" wants to upload ") + Format::byteCount(b)
                        + QStringLiteral(" to your ") + providerName + QStringLiteral(", but only ")
                        + Format::byteCount(*free) + QStringLiteral(" is free."));
                co_return refusal(name + QStringLiteral("’s ") + providerName + QStringLiteral(" doesn’t have room (")
                    + Format::byteCount(*free) + QStringLiteral(" free). Send it Peer to Peer instead."));
            }
            const QString folderName = request->j + QStringLiteral(" - ") + request->n + QStringLiteral(" - ")
                + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm"));
            auto making = CloudUpload::makeFolder(provider, folderName, request->t, token);
            folder = co_await std::move(making);
            if (!self)
                co_return QJsonObject { { QStringLiteral("ok"), false }, { QStringLiteral("slots"), QJsonObject() } };
            // Read afresh after the waits above, so folders recorded by other tasks in the
            // meantime are kept. The link's id goes in as the third piece; hostedArrived later
            // demands that the copy comes through that same link.
            QHash<QString, QString> folders = hostedFolders();
            folders.insert(
                key, rawValue(provider) + QLatin1Char('|') + folder + QLatin1Char('|') + wirejson::uuidText(box.id));
            setHostedFolders(folders);
            // Written together with the folder record, because dropAbandoned walks these times and
            // would not find a folder that has none.
            markActive(key, sender);
            // One sender's uploads are told once a while, however many it opens.
            const platform::Instant now = platform::Clock::monotonic();
            // The time of the last notice is kept for each sender, and a new one waits until
            // refusalNoteSpacing has passed. Folders opened in between are made without a
            // notification.
            if (const auto last = hostedNotes_.constFind(sender);
                last == hostedNotes_.constEnd() || now.since(*last) >= refusalNoteSpacing) {
                hostedNotes_.insert(sender, now);
                app_.notify(QStringLiteral("Incoming to your ") + providerName + QStringLiteral(": ") + request->j,
                    request->n + QStringLiteral(" is uploading ") + QString::number(request->f)
                        + QStringLiteral(" file") + plural(request->f, QString(), QStringLiteral("s"))
                        + QStringLiteral(" (") + Format::byteCount(request->b)
                        + QStringLiteral("). It downloads here when it’s up."));
            }
        }
        bool ok = false;
        const qint64 days = platform::UserDefaults::value(QStringLiteral("kestrove.cloudKeepDays")).toLongLong(&ok);
        for (const QString& object : request->names.mid(0, namesPerRequest)) {
            // A name that is empty or could point outside the folder is skipped, and the other
            // names still get their slots. The sender can tell by its absence from the answer.
            if (object.contains(u'/') || object.contains(QLatin1String("..")) || object.contains(u'\\')
                || object.isEmpty())
                continue;
            auto minting = CloudUpload::mintSlot(provider, object, folder, token);
            // If one slot fails, the exception leaves the loop and the slots collected so far are
            // not sent. The folder record stays, so the next request continues in the same folder.
            const CloudUpload::Slot slot = co_await std::move(minting);
            if (!self)
                co_return QJsonObject { { QStringLiteral("ok"), false }, { QStringLiteral("slots"), QJsonObject() } };
            granted.insert(object, slot.slot);
            if (slot.loc)
                locs.insert(object, *slot.loc);
        }
        // Slots given keep the folder from being taken for abandoned.
        if (hostedFolders().contains(key))
            markActive(key, openedRecord(storedTexts(openedKey), key).value_or(Opened { 0, sender }).sender);
        QJsonObject answer { { QStringLiteral("ok"), true }, { QStringLiteral("slots"), granted },
            { QStringLiteral("days"), ok && days >= 1 ? days : qint64(15) } };
        if (!locs.isEmpty())
            answer.insert(QStringLiteral("locs"), locs);
        co_return answer;
    } catch (const std::exception& e) {
        co_return failure(e);
    }
}

// Returns the reason to wait, or nothing when a new folder may be opened. Stored folders and those
// still being made both count, otherwise a burst of requests could pass before the first folder
// was recorded.
std::optional<QString> ReceivingLinks::hostedCrowded(const QUuid& box, const QString& sender)
{
    const QHash<QString, QString> folders = hostedFolders();
    const QHash<QString, QString> all = storedTexts(openedKey);
    int ofLink = 0;
    int ofSender = 0;
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        const QStringList pieces = it.value().split(u'|', Qt::SkipEmptyParts);
        // The link is read from the folder record but the sender from the opened record, so a
        // folder without a readable opened record counts only against its link.
        if (pieces.size() >= 3 && wirejson::toUuid(pieces[2]) == box)
            ++ofLink;
        if (const auto o = openedRecord(all, it.key()); o && o->sender == sender)
            ++ofSender;
    }
    for (const Making& m : std::as_const(making_)) {
        ofLink += m.box == box ? 1 : 0;
        ofSender += m.sender == sender ? 1 : 0;
    }
    const QString name = app_.displayName();
    if (ofLink >= hostedPerLink)
        return name + QStringLiteral("’s link is taking as many uploads as it can at once.");
    if (ofSender >= hostedPerSender)
        return name + QStringLiteral("’s link is still waiting for your other uploads.");
    return std::nullopt;
}

void ReceivingLinks::hostedArrived(const CallbackRequest& notice)
{
    Q_ASSERT(onMainThread());
    QJsonObject record;
    // Opening the notice with the link's key comes first; nothing in the record is looked at until
    // that has worked.
    const auto opened = openNotice(notice, record);
    if (!opened)
        return;
    const QJsonValue code = record.value(QLatin1String("code"));
    const QJsonValue linkID = record.value(QLatin1String("linkID"));
    // The link id may be missing or null, but a value of another type makes the whole announcement
    // invalid.
    if (!code.isString() || !(linkID.isString() || linkID.isUndefined() || linkID.isNull()))
        return;
    const auto payload = LinkPayload::fromCode(code.toString());
    if (!payload || !payload->o || !payload->o->a.value_or(false))
        return;
    const QString key = wirejson::uuidText(payload->t);
    const QStringList folderRecord = hostedFolders().value(key).split(u'|', Qt::SkipEmptyParts);
    // Without a complete folder record the upload is unknown here or was already taken, so a
    // repeated announcement ends quietly.
    if (folderRecord.size() < 3)
        return;
    // The copy must be the one this computer opened the folder for: through
    // this very link, in that provider, its manifest inside that folder. The
    // receiving engine reads it with the owner's own token, so a reference
    // elsewhere in the owner's storage is never followed.
    const auto provider = cloudProviderFromRawValue(folderRecord[0]);
    const auto boxID = wirejson::toUuid(folderRecord[2]);
    // The provider is compared in its stored text form, and the link by the id written when the
    // folder was made.
    if (!provider || !boxID || *boxID != opened->first.id || payload->o->v != folderRecord[0]) {
        debugLog(QStringLiteral("hosted: an arrival names another link or provider; ignored"));
        return;
    }
    DropOfferHeader offer;
    offer.code = code.toString();
    if (linkID.isString())
        offer.linkID = linkID.toString();
    // The names go into the diagnostic log and notifications.
    offer.from = PeerText::clip(payload->n, PeerText::nameLength);
    offer.project = PeerText::clip(payload->j, PeerText::nameLength);
    offer.bytes = payload->b.value_or(0);
    offer.files = payload->f.value_or(0);
    hostedArrivedTask(this, opened->first.id, *provider, folderRecord[1], key, offer);
}

// Does the part of the arrival check that needs the network: whether the manifest named by the
// code lies in the recorded folder. Only then does takeHosted hand the copy to the link's intake.
QCoro::Task<> ReceivingLinks::hostedArrivedTask(QPointer<ReceivingLinks> self, QUuid boxID, CloudProvider provider,
    QString folder, QString key, DropOfferHeader offer)
{
    if (!self)
        co_return;
    const auto payload = LinkPayload::fromCode(offer.code);
    if (!payload || !payload->o)
        co_return;
    QString token;
    CloudAccounts* accounts = self->app_.cloudAccounts();
    if (!accounts)
        co_return;
    // Held through a QPointer because the account belongs to the accounts object, not to this
    // task.
    QPointer<CloudAccount> account = &accounts->account(provider);
    bool inside = false;
    try {
        if (CloudBackEnd::of(provider).signsIn()) {
            auto asking = account->token();
            token = co_await std::move(asking);
        }
        // The folder comes from this computer's own record, not from the announcement, so the
        // sender has no say in what it is compared with.
        auto checking = CloudUpload::liesIn(provider, payload->o->m, folder, token);
        inside = co_await std::move(checking);
    } catch (const std::exception&) {
        // Not checked now: the sender announces again until it is taken.
        co_return;
    }
    if (!self)
        co_return;
    if (!inside) {
        debugLog(QStringLiteral("hosted: an arrival's copy lies outside its upload folder; refused"));
        co_return;
    }
    self->takeHosted(boxID, key, offer);
}

// Returns true when nothing is left to do for this upload and false when the intake refused it and
// it was put aside. It is called after a fresh announcement and again by retryHosted.
bool ReceivingLinks::takeHosted(const QUuid& boxID, const QString& key, const DropOfferHeader& offer)
{
    // The folder record may have been taken meanwhile (a repeated announcement).
    const QStringList folderRecord = hostedFolders().value(key).split(u'|', Qt::SkipEmptyParts);
    if (folderRecord.size() < 3)
        return true;
    // The copy's sender counts against the link's caps as the one who asked
    // for its folder.
    const auto who = openedRecord(storedTexts(openedKey), key);
    // If the opened record can't be read, the upload's id stands in for the sender, which gives
    // this copy a count of its own.
    const DropAckHeader ack = take(boxID, offer, QStringLiteral("cloud:") + (who ? who->sender : key));
    debugLog(QStringLiteral("hosted: ") + offer.from + QStringLiteral("'s upload is up; taking it (")
        + (ack.ok ? QStringLiteral("ok") : ack.message.value_or(QStringLiteral("no"))) + QLatin1Char(')'));
    if (!ack.ok) {
        // The sender's part is done and it announces no more: this computer
        // takes it itself once its folders are back.
        waitingHosted_.insert(key, WaitingHosted { boxID, offer });
        return false;
    }
    waitingHosted_.remove(key);
    double keep = 0;
    bool fromEnv = false;
    // A configured number of seconds takes precedence if it is finite. Otherwise the stored days
    // apply, with 15 when they are missing or below one: 15 × 86,400 = 1,296,000 seconds.
    if (const auto given = platform::Config::current()->hostedKeepSeconds) {
        keep = given->toDouble(&fromEnv);
        fromEnv = fromEnv && std::isfinite(keep);
    }
    if (!fromEnv) {
        bool ok = false;
        const qint64 days = platform::UserDefaults::value(QStringLiteral("kestrove.cloudKeepDays")).toLongLong(&ok);
        keep = double(ok && days >= 1 ? days : 15) * 86'400;
    }
    QStringList kept = platform::UserDefaults::stringList(keepKey).value_or(QStringList());
    // The keep entry is stored before the folder record is removed. If the program stopped between
    // the two writes, the folder would still be listed for later deletion.
    kept.append(folderRecord[0] + QLatin1Char('|') + folderRecord[1] + QLatin1Char('|')
        + QString::number(platform::Clock::now().secondsSince1970() + keep, 'g', 17));
    platform::UserDefaults::setStringList(keepKey, kept);
    QHash<QString, QString> folders = hostedFolders();
    // With the record gone, further announcements of this upload are ignored and the folder no
    // longer counts against the link or its sender.
    folders.remove(key);
    setHostedFolders(folders);
    forgetOpened(key);
    return true;
}

double ReceivingLinks::slotLife(CloudProvider provider)
{
    // In seconds, as dropAbandoned compares it with a difference of two times in seconds.
    return CloudBackEnd::of(provider).slotLifetime();
}

void ReceivingLinks::dropAbandoned()
{
    // A folder whose slots have all run out without its upload being
    // announced was abandoned, or asked for by someone who never meant to
    // upload: it goes to the pending deletions. A sender still uploading
    // asks for slots again before then. An arrival waiting for the link's
    // folders has had its upload and stays.
    const QHash<QString, QString> all = storedTexts(openedKey);
    if (all.isEmpty())
        return;
    QHash<QString, QString> folders = hostedFolders();
    QHash<QString, QString> stay;
    QStringList abandoned;
    const double now = platform::Clock::now().secondsSince1970();
    for (auto it = all.begin(); it != all.end(); ++it) {
        // A time whose folder is no longer recorded is left out of the kept map and so disappears
        // with the next write.
        if (!folders.contains(it.key()))
            continue;
        const auto o = openedRecord(all, it.key());
        const QStringList pieces = folders.value(it.key()).split(u'|', Qt::SkipEmptyParts);
        const auto provider = pieces.isEmpty() ? std::nullopt : cloudProviderFromRawValue(pieces[0]);
        // Any one of these keeps the folder, and an unreadable record counts in its favour. With a
        // slot life of 3,600 seconds and slots last given at 1,000, it stays at 4,599 and goes at
        // 4,600. A folder with slots being made right now stays whatever its age.
        if (!o || !provider || now - o->active < slotLife(*provider) || waitingHosted_.contains(it.key())
            || making_.contains(it.key()) || pieces.size() < 2) {
            stay.insert(it.key(), it.value());
            continue;
        }
        abandoned.append(pieces[0] + QLatin1Char('|') + pieces[1]);
        folders.remove(it.key());
    }
    // Entries are only ever left out, never changed, so equal sizes mean there is nothing to
    // write.
    if (stay.size() != all.size())
        storeTexts(openedKey, stay);
    if (abandoned.isEmpty())
        return;
    debugLog(QStringLiteral("hosted: %1 upload folder(s) got no upload in time; deleting").arg(abandoned.size()));
    setHostedFolders(folders);
    QStringList pending = platform::UserDefaults::stringList(pendingKey).value_or(QStringList());
    pending.append(abandoned);
    platform::UserDefaults::setStringList(pendingKey, pending);
}

void ReceivingLinks::retryHosted()
{
    // Works on a copy because takeHosted inserts into and removes from waitingHosted_, which would
    // invalidate iterators into the original.
    const auto waiting = waitingHosted_;
    for (auto it = waiting.begin(); it != waiting.end(); ++it)
        takeHosted(it->box, it.key(), it->offer);
}

void ReceivingLinks::expireHosted()
{
    Q_ASSERT(onMainThread());
    // Waiting arrivals get their chance first, so a copy whose folders are back is taken and has
    // its keep entry before the lists below are read.
    retryHosted();
    dropAbandoned();
    const QStringList kept = platform::UserDefaults::stringList(keepKey).value_or(QStringList());
    if (kept.isEmpty())
        return;
    const double now = platform::Clock::now().secondsSince1970();
    QStringList stay;
    QStringList expired;
    for (const QString& entry : kept) {
        const QStringList pieces = entry.split(u'|', Qt::SkipEmptyParts);
        bool ok = false;
        // An entry that doesn't have three pieces or a readable time can't be judged, so it stays
        // in the list and its folder isn't queued.
        const double at = pieces.size() == 3 ? pieces[2].toDouble(&ok) : 0;
        // The end time itself still counts as kept: an entry ending at 2,000 is queued only once
        // the clock is past 2,000.
        if (pieces.size() == 3 && ok && at < now)
            expired.append(pieces[0] + QLatin1Char('|') + pieces[1]);
        else
            stay.append(entry);
    }
    if (expired.isEmpty())
        return;
    platform::UserDefaults::setStringList(keepKey, stay);
    QStringList pending = platform::UserDefaults::stringList(pendingKey).value_or(QStringList());
    // Appended to what is already pending, since dropAbandoned may have added folders a moment
    // ago. Nothing is deleted here; the folders are only queued.
    pending.append(expired);
    platform::UserDefaults::setStringList(pendingKey, pending);
}
