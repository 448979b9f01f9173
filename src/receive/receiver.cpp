/*
 * Keeps the list of incoming transfers and carries out what the user asks of them. openLink
 * decodes a pasted text or looks it up, puts a new record at the front of transfers_ and has
 * connect reach the sender before anything is accepted; accept then makes the folder and asks the
 * sender to start. Records change through edit, which notifies the views, while touched marks the
 * state as needing a save, so a lasting change made by the user takes both. Live links sit in
 * live_ under the same id as the record; pausing, stopping or deleting first tells the sender over
 * them and then tears them down.
 */
#include "receiver.h"

#include "files/piece_writer.h"
#include "files/transfer_paths.h"
#include "model/link_payload.h"
#include "model/peer_text.h"
#include "model/prefs.h"
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "net/wire_crypto.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/trash.h"
#include "receive/receiver_support.h"
#include "service/inbox_item.h"
#include "service/link_lookup.h"
#include "service/links.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

using namespace receiversupport;

namespace {

// Stands for four cases: a text that is neither a code nor a link, a lookup that reports expiry, a
// found link without a payload, and a payload whose secret doesn’t decode. The wording therefore
// names mistyping as well as cancelling.
const QString expiredText = QStringLiteral(
    "Expired. This link or code is no longer valid: it was cancelled, replaced, or mistyped. Ask the sender for a new "
    "one.");
const QString offlineText = QStringLiteral("Couldn’t check that link. Is this computer online?");

} // namespace

// The writer table and the arrival inbox are shared objects because the static piece() uses them
// without going through the engine. lastSave_ starts at the present monotonic time, so the first
// interval is measured from construction and not from zero.
Receiver::Receiver(App& app, QObject* parent)
    : QObject(parent)
    , app_(app)
    , writers_(std::make_shared<WriterTable>())
    , arrivals_(std::make_shared<ArrivalInbox>())
    , lastSave_(platform::Clock::monotonic())
{
}

Receiver::~Receiver() = default;

// Replaces the whole vector, so a pointer obtained from find() before the call is dangling after
// it. An equal list is dropped without a signal.
void Receiver::setTransfers(std::vector<IncomingTransfer> transfers)
{
    Q_ASSERT(onMainThread());
    if (transfers == transfers_)
        return;
    transfers_ = std::move(transfers);
    emit changed();
}

// The pointer reaches into transfers_ and holds only until a record is inserted or the list is
// replaced; look the record up again after a call that may do either. Null for an unknown id.
IncomingTransfer* Receiver::find(const QUuid& id)
{
    for (auto& t : transfers_) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

// The change runs on a copy, which is compared with the record afterwards, so setting a field to
// the value it already has emits nothing. False means that no such record exists; an unchanged
// record still gives true. The dirty flag is left alone here.
bool Receiver::edit(const QUuid& id, const std::function<void(IncomingTransfer&)>& change)
{
    IncomingTransfer* t = find(id);
    if (!t)
        return false;
    IncomingTransfer changed = *t;
    change(changed);
    if (changed == *t)
        return true;
    // The live state hears of a replaced note before the record takes it and before listeners of
    // changed() run.
    if (changed.note != t->note)
        if (const auto live = live_.value(id))
            live->noteReplaced();
    *t = std::move(changed);
    emit this->changed();
    return true;
}

void Receiver::touched()
{
    Q_ASSERT(onMainThread());
    dirty_ = true;
}

// Ten pieces booked in one pass of the event loop give one changed(): the first call queues it and
// the other nine find notifyPending_ set.
void Receiver::notifyLater()
{
    dirty_ = true;
    if (notifyPending_)
        return;
    notifyPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so a change that a listener makes while handling it
            // queues a notification of its own.
            notifyPending_ = false;
            emit changed();
        },
        Qt::QueuedConnection);
}

// An empty readout removes the entry. Removing a missing one or storing an equal one emits
// nothing, so the views redraw for real differences only.
void Receiver::setReadout(const QUuid& id, std::optional<Readout> readout)
{
    const auto it = readouts_.find(id);
    if (!readout) {
        if (it == readouts_.end())
            return;
        readouts_.erase(it);
    } else {
        if (it != readouts_.end() && *it == *readout)
            return;
        readouts_.insert(id, *readout);
    }
    emit changed();
}

std::optional<platform::Instant> Receiver::cloudFailedAt(const QUuid& id) const
{
    const auto found = cloudFailedAt_.constFind(id);
    if (found == cloudFailedAt_.constEnd())
        return std::nullopt;
    return *found;
}

const IncomingSession* Receiver::liveState(const QUuid& id) const
{
    const auto it = live_.find(id);
    return it == live_.end() ? nullptr : it.value().get();
}

// Call it after the saved records are restored: it works on the list as it stands. Transfers that
// were under way fall back to waiting, then the accepted ones among the waiting are reached again.
// Paused, stopped and failed ones stay as they were.
void Receiver::start()
{
    Q_ASSERT(onMainThread());
    using S = IncomingTransfer::State;
    std::vector<IncomingTransfer> restored = transfers_;
    for (auto& t : restored) {
        // The links of the previous run are gone.
        if (isOneOf(t.state, { S::receiving, S::queued, S::connecting }))
            t.state = S::waitingForSender;
    }
    setTransfers(std::move(restored));

    // Created without a parent because timer_ owns it; a parent as well would make two owners.
    auto* timer = new QTimer;
    timer->setInterval(2000);
    timer->setTimerType(Qt::CoarseTimer); // the tick needs no more than coarse precision
    // Spelled with its class because the private connect(id) hides QObject::connect inside this
    // class.
    QObject::connect(timer, &QTimer::timeout, this, &Receiver::tick);
    timer->start();
    timer_.reset(timer);

    // The ids are gathered first so that the loop doesn’t walk transfers_ while connect works on
    // the records.
    std::vector<QUuid> ids;
    for (const auto& t : transfers_) {
        if (t.accepted && t.state == S::waitingForSender)
            ids.push_back(t.id);
    }
    for (const auto& id : ids)
        connect(id);
}

// The transfer is recognised by the id in the link’s crypto. A link without crypto, or for a
// transfer not in the list, is cancelled and leaves no live state behind, since liveFor is reached
// only after both checks.
void Receiver::adoptCallback(const LinkPtr& link)
{
    Q_ASSERT(onMainThread());
    const std::optional<WireCrypto> crypto = link->crypto();
    if (!crypto) {
        link->cancel();
        return;
    }
    const QUuid id = crypto->transferID();
    if (!find(id)) {
        link->cancel();
        return;
    }
    IncomingSession& live = liveFor(id);
    live.viaCallback = true;
    // The first link dialled back becomes the main one and gets our hello; while a main link
    // exists, later ones join as bulk links. Port 0 is passed because this computer didn’t dial
    // the link.
    if (live.main) {
        attachBulk(id, link);
    } else {
        attachMain(id, link, link->remoteHost().value_or(QString()), 0);
        link->send(hello());
    }
}

QCoro::Task<std::optional<QString>> Receiver::open(QString text, std::optional<InboxItem> item)
{
    const std::optional<Links::OpenProblem> problem = co_await openLink(std::move(text), std::move(item));
    co_return problem ? std::optional<QString>(problem->text) : std::nullopt;
}

// The parameters are taken by value because the coroutine can outlive the caller’s strings. An
// empty result means the payload was opened or handed over.
QCoro::Task<std::optional<Links::OpenProblem>> Receiver::openLink(QString text, std::optional<InboxItem> item)
{
    // The engine can be destroyed while the lookup is awaited, so no member may be touched after
    // it until this pointer has been checked.
    QPointer<Receiver> self(this);
    // A long code carries its payload and needs no network. Other text must yield a link id to
    // look up, and that id is kept in the record.
    std::optional<LinkPayload> payload = LinkPayload::fromCode(text);
    std::optional<QString> linkID;
    if (!payload) {
        linkID = Links::id(text);
        if (!linkID)
            co_return Links::OpenProblem { Links::OpenProblem::Kind::expired, expiredText };
        const Links::Lookup lookup = co_await Links::lookup(*linkID);
        if (!self)
            co_return std::nullopt;
        switch (lookup.kind) {
        case Links::Lookup::Kind::expired:
            co_return Links::OpenProblem { Links::OpenProblem::Kind::expired, expiredText };
        case Links::Lookup::Kind::offline:
            co_return Links::OpenProblem { Links::OpenProblem::Kind::offline, offlineText };
        case Links::Lookup::Kind::found:
            payload = lookup.payload;
            break;
        }
        if (!payload)
            co_return Links::OpenProblem { Links::OpenProblem::Kind::expired, expiredText };
    }
    // Checked before the kinds part ways, so sync and drop payloads with an undecodable secret are
    // turned away here too.
    if (!WireCrypto::decodeSecret(payload->s))
        co_return Links::OpenProblem { Links::OpenProblem::Kind::expired, expiredText };

    const QString kind = payload->k.value_or(QString());
    if (kind == u"sync" || kind == u"drop" || kind == u"dropProject") {
        const std::optional<QString> refused
            = kind == u"sync" ? app_.openSync(*payload, linkID) : app_.openDrop(*payload, linkID);
        if (refused)
            co_return Links::OpenProblem { Links::OpenProblem::Kind::refused, *refused };
        co_return std::nullopt;
    }

    using S = IncomingTransfer::State;
    const QUuid id = payload->t;
    // Looked up after the await, so a link opened twice in quick succession still gives one
    // record. Opening it again restarts a stopped or failed transfer; in another state, paused for
    // one, it is only selected.
    if (IncomingTransfer* existing = find(id)) {
        if (isOneOf(existing->state, { S::stopped, S::failed })) {
            edit(id, [](IncomingTransfer& t) { t.state = S::connecting; });
            connect(id);
        }
        app_.selectIncoming(id);
        co_return std::nullopt;
    }

    IncomingTransfer t;
    t.id = id;
    t.linkID = linkID;
    t.code = payload->code();
    // Names and details come from the other side, so they are cut to a fixed length before they
    // are stored and shown.
    t.fromName = PeerText::clip(payload->n, PeerText::nameLength);
    t.company = PeerText::clip(payload->c, PeerText::nameLength);
    t.project = PeerText::clip(payload->j, PeerText::nameLength);
    if (item)
        t.details = PeerText::clip(item->details, PeerText::detailsLength);
    t.totalBytes = payload->b.value_or(0);
    t.fileCount = payload->f.value_or(0);
    t.state = S::connecting;
    t.accepted = false;
    t.added = platform::Clock::now();
    // Newest first. The insertion moves the records, so pointers from find() go stale; the code
    // below goes on with the id.
    transfers_.insert(transfers_.begin(), std::move(t));
    emit changed();
    app_.selectIncoming(id);
    touched();
    // The sender is reached although accepted is still false. The record then waits for accept()
    // to give it a folder.
    connect(id);
    co_return std::nullopt;
}

void Receiver::openDrop(
    const LinkPayload& payload, const std::optional<QString>& linkID, const QString& folder, const QString& box)
{
    Q_ASSERT(onMainThread());
    // The same offer arriving twice yields one transfer.
    if (find(payload.t))
        return;
    IncomingTransfer t;
    t.id = payload.t;
    t.linkID = linkID;
    t.code = payload.code();
    t.fromName = PeerText::clip(payload.n, PeerText::nameLength);
    t.company = PeerText::clip(payload.c, PeerText::nameLength);
    t.project = PeerText::clip(payload.j, PeerText::nameLength);
    t.totalBytes = payload.b.value_or(0);
    t.fileCount = payload.f.value_or(0);
    t.state = IncomingTransfer::State::connecting;
    t.accepted = false;
    t.box = box;
    t.added = platform::Clock::now();
    transfers_.insert(transfers_.begin(), std::move(t));
    emit changed();
    touched();
    // Runs after the insertion because accept() looks the record up by id. The skip set is empty,
    // so the whole package is taken.
    accept(payload.t, folder, {});
}

// Order matters: the choice of files is applied first, then the folder is made and stored, and
// only then is the transfer marked accepted. If the folder can’t be made, the transfer stays
// unaccepted with the reason in its note and can be accepted again.
void Receiver::accept(const QUuid& id, const QString& folder, const std::set<qint64>& skip)
{
    Q_ASSERT(onMainThread());
    if (!find(id))
        return;
    if (!skip.empty()) {
        edit(id, [&](IncomingTransfer& t) { t.skipped = skip; });
        applySkip(id);
    }
    const IncomingTransfer* t = find(id);
    const QString name
        = TransferPaths::folderName(t->project, t->fromName, platform::Clock::now().toQDateTime().toLocalTime());

    // The parents may exist; the transfer's own folder must be new, and the
    // exclusive mkdir makes sure it is, even against a racing creator.
    std::error_code ec;
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), ec);
    QString path = QDir(folder).filePath(name);
    if (TransferPaths::occupied(path))
        path = TransferPaths::unique(path);
    int err = 0;
    // If another program takes the name between the check and mkdir, EEXIST leads to a fresh name
    // and another try. Other errors, such as a missing permission, end the loop at once. After 100
    // taken names err still holds EEXIST, which is reported like the rest.
    for (int tries = 0; tries < 100; ++tries) {
        if (::mkdir(QFile::encodeName(path).constData(), 0755) == 0) {
            err = 0;
            break;
        }
        err = errno;
        if (err != EEXIST)
            break;
        path = TransferPaths::unique(QDir(folder).filePath(name));
    }
    if (err != 0) {
        const QString parent = QDir(folder).dirName();
        const QString reason = QString::fromStdString(std::error_code(err, std::generic_category()).message());
        edit(id, [&](IncomingTransfer& r) {
            r.note = QStringLiteral("Couldn’t make a folder in %1: %2").arg(parent, reason);
        });
        return;
    }
    edit(id, [&](IncomingTransfer& r) { r.folder = path; });
    if (t->hasLogo.value_or(false))
        app_.applyLogoIcon(path, id);
    // Must come before connect(): cloudConnect begins fetching a copy whose manifest is already
    // here only for an accepted transfer.
    edit(id, [](IncomingTransfer& r) {
        r.accepted = true;
        r.note.reset();
    });
    const auto live = live_.value(id);
    // With a main link up, the sender is asked to start and the record waits as queued. Without
    // one the sender has to be reached first.
    if (live && live->main) {
        live->main->send(WireMessage(WireKind::start, EmptyHeader {}));
        edit(id, [](IncomingTransfer& r) {
            r.state = IncomingTransfer::State::queued;
            r.note = QStringLiteral("Asking the sender to start…");
        });
    } else {
        connect(id);
    }
    touched();
}

// The flag tells three cases apart: true for a pause, false for a deletion, none for a plain stop.
// Without live state there is no link to send on and the call does nothing.
void Receiver::sendStopped(const QUuid& id, std::optional<bool> paused)
{
    const auto live = live_.value(id);
    if (!live)
        return;
    StoppedHeader header;
    header.bySender = false;
    header.name = app_.displayName();
    header.paused = paused;
    live->sendToAll(WireMessage(WireKind::stopped, header));
}

void Receiver::pause(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    using S = IncomingTransfer::State;
    const IncomingTransfer* t = find(id);
    // Done, stopped, failed and already paused transfers are left alone.
    if (!t || !isOneOf(t->state, { S::receiving, S::queued, S::waitingForSender, S::connecting }))
        return;
    // Sent before the teardown, because sendStopped finds the links through live_.
    sendStopped(id, true);
    edit(id, [](IncomingTransfer& r) {
        r.state = S::paused;
        r.note = QStringLiteral("Paused. Resume picks up where it left off.");
        r.warn.reset();
    });
    teardown(id);
    touched();
}

void Receiver::resume(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const IncomingTransfer* t = find(id);
    if (!t)
        return;
    // A failed cloud copy is tried again only while the offer’s time has not passed. With x at
    // 1000 the mark is lifted at second 1000 and kept at 1001, so the sender’s computer is used
    // instead.
    if (t->cloudFailed.value_or(false)) {
        const auto payload = LinkPayload::fromCode(t->code);
        if (payload && payload->o && payload->o->x >= platform::Clock::now().secondsSince1970())
            edit(id, [](IncomingTransfer& r) { r.cloudFailed.reset(); });
    }
    edit(id, [](IncomingTransfer& r) {
        r.state = IncomingTransfer::State::connecting;
        r.note.reset();
        r.warn.reset();
    });
    connect(id);
    touched();
}

// Cuts short the pause before the next try. It takes accepted, waiting transfers that have live
// state but neither a dial in progress nor a main link, so a running attempt isn’t doubled.
void Receiver::retryWaitingNow()
{
    Q_ASSERT(onMainThread());
    std::vector<QUuid> ids;
    for (const auto& t : transfers_) {
        if (!t.accepted || t.state != IncomingTransfer::State::waitingForSender)
            continue;
        const auto live = live_.value(t.id);
        if (live && !live->dialing && !live->main)
            ids.push_back(t.id);
    }
    for (const auto& id : ids) {
        // Fetched anew for each id, since connecting an earlier one may have changed live_.
        const auto live = live_.value(id);
        if (!live)
            continue;
        live->retryTask.reset();
        // A count of 0 becomes 1, while 5 stays 5: asking for a retry doesn’t wipe out the record
        // of earlier failures.
        if (live->attempts < 2)
            live->attempts = 1;
        connect(id);
    }
}

void Receiver::stop(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    if (!find(id))
        return;
    sendStopped(id, std::nullopt);
    edit(id, [](IncomingTransfer& r) {
        r.state = IncomingTransfer::State::stopped;
        r.note = QStringLiteral("You stopped this transfer.");
        r.warn.reset();
    });
    teardown(id);
    touched();
}

void Receiver::deleteTransfer(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const IncomingTransfer* t = find(id);
    if (!t)
        return;
    // A finished transfer loses only its record; its folder stays where it is. An unfinished one
    // tells the sender, drops its links and then sends its partial folder to the trash.
    if (t->state != IncomingTransfer::State::done) {
        sendStopped(id, false);
        teardown(id);
        // A folder that cannot go to the trash stays; the record goes anyway.
        if (t->folder && platform::Trash::moveToTrash(*t->folder) != platform::Trash::Outcome::trashed)
            debugLog(QStringLiteral("receive: can’t move ") + *t->folder + QStringLiteral(" to the trash; kept it"));
    }
    teardown(id);
    std::vector<IncomingTransfer> rest;
    for (const auto& r : transfers_) {
        if (r.id != id)
            rest.push_back(r);
    }
    setTransfers(std::move(rest));
    app_.forgetLogo(id);
    touched();
}

// An empty name reads as “The sender”. The empty return after the switch is reached only by a
// value outside the enum.
QString Receiver::waitingNote(CallbackOutcome outcome, const QString& name)
{
    const QString who = name.isEmpty() ? QStringLiteral("The sender") : name;
    switch (outcome) {
    case CallbackOutcome::asked:
        return QStringLiteral("Can’t reach %1’s computer directly (common with satellite, mobile or shared internet), "
                              "so Kestrove asked it to connect to you instead. It starts as soon as Kestrove is open "
                              "there.")
            .arg(who);
    case CallbackOutcome::notSignedIn:
        return QStringLiteral("Can’t reach %1’s computer directly. Sign in to Kestrove (Account, top right) so it can "
                              "connect to you instead.")
            .arg(who);
    case CallbackOutcome::senderNotSignedIn:
        return QStringLiteral(
            "Can’t reach %1’s computer. Kestrove keeps trying; it starts as soon as their computer can be reached.")
            .arg(who);
    case CallbackOutcome::unreachableHere:
        return QStringLiteral("Can’t reach %1’s computer, and it can’t reach this one: both internet connections "
                              "block incoming connections. Kestrove keeps trying. To fix it, see Settings ▸ "
                              "Connection on either computer.")
            .arg(who);
    }
    return {};
}

// Gives a plain path, not a URL. Before accept() has stored a folder, the system’s temporary
// directory stands in for it.
QString Receiver::finalURL(const IncomingTransfer& transfer, const FileEntry& entry)
{
    return TransferPaths::finalPath(transfer.folder.value_or(QDir::tempPath()), entry.path);
}
