// The engine's shares and commands, their status texts and the heartbeat.
#include "syncer.h"

#include "files/transfer_paths.h"
#include "model/prefs.h"
#include "net/network_info.h"
#include "net/port_mapper.h"
#include "net/transfer_headers.h"
#include "platform/debug_log.h"
#include "platform/folder_watcher.h"
#include "platform/main_thread.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "service/account.h"
#include "service/cloud.h"
#include "service/link_lookup.h"
#include "service/links.h"
#include "sync/sync_writer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <filesystem>

namespace {

// The tick counts in tick() build on this. An idle link is pinged on every fourth tick, so each 8
// s, and about three pings fit into the 25 s of silenceLimit before a silent link is cancelled.
constexpr int heartbeatMs = 2000;
// Longer names are clipped: most file systems take 255 bytes per name.
constexpr int maxFolderNameBytes = 200;

// Link records of removed shares that could not be withdrawn yet (signed
// out, no network): kept until the next verified start withdraws them, so a
// removed share's record never lingers in the database without an owner
// who still knows of it.
const QString withdrawKey = QStringLiteral("kestrove.syncWithdraw");

} // namespace

Syncer::Syncer(App& app, QObject* parent)
    : QObject(parent)
    , app_(app)
    , keys_(std::make_shared<KeyTable>())
    , writers_(std::make_shared<SyncWriters>())
{
    timer_.setInterval(heartbeatMs);
    // A coarse timer may drift by a few percent. That does no harm, because the limits checked in
    // tick() are measured with the monotonic clock and not by counting ticks.
    timer_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        Q_ASSERT(onMainThread());
        tick();
    });
}

Syncer::~Syncer()
{
    // Links hold handlers that reach this engine only weakly; their sockets
    // close with them. No partial file outlives the engine: files being
    // fetched and complete files still waiting for their group go (a group
    // being flushed is deleted when its flush ends), and every descriptor
    // is closed.
    for (auto it = live_.begin(); it != live_.end(); ++it) {
        const auto& live = it.value();
        for (const LinkPtr& link : live->allLinks())
            link->cancel();
        live->discardComplete();
    }
    for (auto it = settling_.begin(); it != settling_.end(); ++it)
        it.value()->discardComplete();
    for (const SyncShare& s : shares_)
        if (const auto writer = writers_->find(s.id))
            writer->abandonAll();
}

// Replaces the records only: keys, links and statuses stay as they are until start() sets them up.
// An equal list emits nothing.
void Syncer::setShares(std::vector<SyncShare> shares)
{
    Q_ASSERT(onMainThread());
    if (shares == shares_)
        return;
    shares_ = std::move(shares);
    emit changed();
}

// The pointer leads into shares_, so it holds only until a share is inserted or erased or the list
// is replaced. Callers that go on to change the list copy the id first.
const SyncShare* Syncer::find(const QUuid& id) const
{
    for (const SyncShare& s : shares_)
        if (s.id == id)
            return &s;
    return nullptr;
}

int Syncer::indexOf(const QUuid& id) const
{
    for (size_t i = 0; i < shares_.size(); ++i)
        if (shares_[i].id == id)
            return int(i);
    return -1;
}

// The change runs on a copy, so changed() is emitted only when the record really differs. Nothing
// is saved here: callers set dirty_ or call save() themselves. An unknown id is ignored.
void Syncer::editShare(const QUuid& id, const std::function<void(SyncShare&)>& change)
{
    const int i = indexOf(id);
    if (i < 0)
        return;
    SyncShare copy = shares_[i];
    change(copy);
    if (copy == shares_[i])
        return;
    shares_[i] = std::move(copy);
    emit changed();
}

// The engine keeps ownership: the pointer must not be held past a teardown of the share, which
// takes the entry out of live_.
const LiveShare* Syncer::liveState(const QUuid& id) const
{
    return live_.value(id).get();
}

// Makes the live state on first use. Code that only wants to look uses live_.value(id), which
// gives null and leaves no empty entry for the heartbeat to visit.
LiveShare& Syncer::peer(const QUuid& id)
{
    auto it = live_.find(id);
    if (it == live_.end())
        it = live_.insert(id, std::make_shared<LiveShare>(id));
    return *it.value();
}

std::shared_ptr<LiveShare> Syncer::peerHandle(const QUuid& id) const
{
    return live_.value(id);
}

void Syncer::save()
{
    app_.save();
}

// Keys

std::optional<WireCrypto> Syncer::keyOf(const SyncShare& share) const
{
    const auto secret = WireCrypto::decodeSecret(share.secret);
    if (!secret)
        return std::nullopt;
    return WireCrypto(share.id, WireCrypto::key(*secret));
}

// A secret that does not decode removes the entry, so that no earlier key of the share stays in
// the table. Whether the share is paused is not checked here; callers see to that.
void Syncer::applyKey(const SyncShare& share)
{
    if (const auto crypto = keyOf(share))
        keys_->set(*crypto);
    else
        keys_->remove(share.id);
}

std::vector<QUuid> Syncer::hostedShareIDs() const
{
    std::vector<QUuid> ids;
    for (const SyncShare& s : shares_)
        if (s.role == SyncShare::Role::host && !s.paused)
            ids.push_back(s.id);
    return ids;
}

// Status

void Syncer::setStatus(const QUuid& id, const std::function<void(Status&)>& change)
{
    Q_ASSERT(onMainThread());
    Status copy = status_.value(id);
    change(copy);
    // The kind is always derived from the connection and the pending files, so a kind set inside
    // `change` is overwritten. pause() writes status_ directly for this reason.
    copy.kind = Status::kindOf(copy.connected, copy.pendingFiles);
    const auto it = status_.constFind(id);
    if (it != status_.constEnd() && *it == copy)
        return;
    status_.insert(id, copy);
    emit changed();
}

void Syncer::refreshIdle(const QUuid& id)
{
    const SyncShare* s = find(id);
    if (!s)
        return;
    const QString text = idleText(*s);
    setStatus(id, [&](Status& st) { st.text = text; });
}

// The first state that applies wins: paused, then not yet accepted, then linked, then waiting for
// the other side. A paused share that was never accepted therefore reads "Paused".
QString Syncer::idleText(const SyncShare& share) const
{
    if (share.paused)
        return QStringLiteral("Paused");
    if (share.role == SyncShare::Role::guest && !share.accepted)
        return QStringLiteral("Waiting for you to accept");
    if (const auto live = live_.value(share.id); live && !live->links.empty()) {
        // A problem with finishing files outranks "Up to date", which would otherwise hide it as
        // long as the link stays up.
        if (!live->finishProblem.isEmpty())
            return live->finishProblem;
        if (share.lastSynced) {
            const QDateTime at = share.lastSynced->toQDateTime().toLocalTime();
            return QStringLiteral("Up to date · last change ") + QLocale().toString(at, QLocale::ShortFormat);
        }
        return QStringLiteral("Up to date");
    }
    if (share.role == SyncShare::Role::guest)
        return QStringLiteral("Waiting for ") + share.hostName
            + QStringLiteral("’s computer (Waiting for Sender Availability)");
    if (share.peerName)
        return QStringLiteral("Waiting for ") + *share.peerName + QStringLiteral(" to open Kestrove");
    return QStringLiteral("Waiting for the other person to open the link");
}

bool Syncer::isBusy() const
{
    return std::any_of(status_.begin(), status_.end(), [](const Status& s) { return s.hasFilesToMove(); });
}

// Commands

void Syncer::start()
{
    Q_ASSERT(onMainThread());
    // Keys come before the heartbeat and the dialling, so that connections can be recognised from
    // the start. A paused share gets no key until resume() registers it.
    for (const SyncShare& s : shares_)
        if (!s.paused)
            applyKey(s);
    timer_.start();
    // The ids are gathered first, so that no iterator into shares_ is held while connect() runs.
    std::vector<QUuid> dial;
    for (const SyncShare& s : shares_)
        if (s.role == SyncShare::Role::guest && s.accepted && !s.paused)
            dial.push_back(s.id);
    for (const QUuid& id : dial)
        connect(id);
    // Runs over a copy, because setStatus() emits changed() and a slot that replaces the list
    // would break the iteration.
    for (const SyncShare& s : std::vector<SyncShare>(shares_)) {
        const QString text = idleText(s);
        setStatus(s.id, [&](Status& st) { st.text = text; });
    }
}

SyncShare Syncer::create(
    const QString& folder, bool readWrite, const QString& name, const QString& company, const QStringList& recipients)
{
    Q_ASSERT(onMainThread());
    SyncShare s;
    s.id = QUuid::createUuid();
    s.role = SyncShare::Role::host;
    s.readWrite = readWrite;
    // cleanPath drops a trailing slash: "/home/Photos/" becomes "/home/Photos" and the name
    // "Photos". Without it fileName() would return an empty name.
    s.name = QFileInfo(QDir::cleanPath(folder)).fileName();
    s.secret = WireCrypto::newSecret();
    s.linkID = Links::newID();
    s.folder = folder;
    s.hostName = name;
    if (!company.isEmpty())
        s.company = company;
    s.recipients = recipients;
    s.accepted = true;
    s.created = platform::Clock::now();
    shares_.insert(shares_.begin(), s);
    emit changed();
    applyKey(s);
    const QString text = idleText(s);
    setStatus(s.id, [&](Status& st) { st.text = text; });
    // Only marked here: the next heartbeat writes it, unless the caller saves sooner.
    dirty_ = true;
    return s;
}

// Put together anew on each call, since the hosts and ports come from the current network state
// and preferences and not from the share. Without a port mapper or a signed-in account, the fields
// that depend on them stay unset.
LinkPayload Syncer::payload(const SyncShare& share)
{
    PortMapper* mapper = app_.portMapper();
    Account* account = app_.account();
    LinkPayload p;
    p.t = share.id;
    p.s = share.secret;
    p.h = NetworkInfo::linkHosts(mapper ? mapper->publicAddress() : std::nullopt);
    p.p = Prefs::port();
    if (mapper)
        p.q = mapper->publicPort();
    if (account && !account->uid().isEmpty())
        p.u = account->uid();
    p.d = Prefs::installID();
    p.n = share.hostName;
    p.c = share.company;
    p.j = share.name;
    p.k = QStringLiteral("sync");
    p.rw = share.readWrite;
    return p;
}

// Opening the same link twice never makes a second share: a known guest share is selected, and
// resumed if it was paused. A new one goes in first in the list, not yet accepted and without a
// folder.
std::optional<QString> Syncer::open(const LinkPayload& payload, const std::optional<QString>& linkID)
{
    Q_ASSERT(onMainThread());
    if (const SyncShare* s = find(payload.t)) {
        if (s->role == SyncShare::Role::host)
            return QStringLiteral("That’s a folder you’re sharing yourself.");
        // Copied out, because the calls below can change shares_ and leave `s` pointing at
        // nothing.
        const QUuid id = s->id;
        app_.selectSync(id);
        if (s->paused)
            resume(id);
        return std::nullopt;
    }
    SyncShare s;
    s.id = payload.t;
    s.role = SyncShare::Role::guest;
    // A payload that does not say whether it is writable counts as read-only.
    s.readWrite = payload.rw.value_or(false);
    s.name = payload.j;
    s.secret = payload.s;
    s.linkID = linkID;
    s.code = payload.code();
    s.hostName = payload.n;
    s.company = payload.c;
    s.created = platform::Clock::now();
    shares_.insert(shares_.begin(), s);
    emit changed();
    applyKey(s);
    app_.selectSync(s.id);
    setStatus(s.id, [](Status& st) { st.text = QStringLiteral("Waiting for you to accept"); });
    dirty_ = true;
    save();
    // Dialled before the user accepts. If a link is up by then, accept() only has to start a scan.
    connect(s.id);
    return std::nullopt;
}

std::optional<QString> Syncer::folderName(const QString& shareName)
{
    // One plain name: a separator or a control character from the other
    // side never makes the folder land anywhere but inside the chosen parent.
    QString name;
    name.reserve(shareName.size());
    for (const QChar c : shareName) {
        // With the separators replaced, "../x" becomes "..-x", a single name that cannot climb out
        // of the parent.
        if (c == u'/')
            name.append(u'-');
        else if (c.category() == QChar::Other_Control || c == QChar(0x7f))
            name.append(u' ');
        else
            name.append(c);
    }
    name = name.trimmed();
    // The limit counts UTF-8 bytes while chop() takes UTF-16 units, so the size is measured anew
    // each time. A name of 100 characters of three bytes each, 300 bytes, ends at 66 characters
    // and 198 bytes.
    while (name.toUtf8().size() > maxFolderNameBytes)
        name.chop(1);
    // A high surrogate left alone at the end would not encode.
    if (!name.isEmpty() && name.back().isHighSurrogate())
        name.chop(1);
    // Clipping can leave a space at the end, so the name is trimmed once more.
    name = name.trimmed();
    // These would mean the parent itself or the folder above it, not a new folder inside.
    if (name.isEmpty() || name == u"." || name == u"..")
        return std::nullopt;
    return name;
}

void Syncer::accept(const QUuid& id, const QString& parent)
{
    Q_ASSERT(onMainThread());
    const SyncShare* s = find(id);
    if (!s)
        return;
    // A name that can't be a folder name gets a neutral one; the folder always
    // lies directly inside the chosen parent.
    const QString name = folderName(s->name).value_or(QStringLiteral("Synced Folder"));
    QString target = QDir(parent).filePath(name);
    // exists() follows symbolic links and answers false for one whose target is gone. The second
    // test catches that case, so the name still counts as taken.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        target = TransferPaths::unique(target);
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(target).toStdString(), error);
    // The folder is checked as well as the error code. On failure the share stays unaccepted, with
    // the reason in its status, and accept() can be called again with another parent.
    if (error || !QFileInfo(target).isDir()) {
        const QString why = error ? QString::fromLocal8Bit(error.message().c_str())
                                  : QStringLiteral("Something that is not a folder is in the way.");
        setStatus(id, [&](Status& st) { st.text = QStringLiteral("Couldn’t make the folder: ") + why; });
        return;
    }
    editShare(id, [&](SyncShare& r) {
        r.folder = target;
        r.accepted = true;
    });
    dirty_ = true;
    save();
    // With a proven link already up, a forced scan sends this side's list at once; otherwise a
    // connection has to be made first.
    const auto live = live_.value(id);
    if (live && !live->links.empty())
        scanSoon(id, true);
    else
        connect(id);
}

// Reaches proven links only and needs the share's record for its role. It must therefore run
// before the share is erased and before its live state is torn down.
void Syncer::tellStopped(const QUuid& id)
{
    const SyncShare* s = find(id);
    const auto live = live_.value(id);
    if (!s || !live)
        return;
    StoppedHeader header;
    header.bySender = s->role == SyncShare::Role::host;
    header.name = app_.displayName();
    const WireMessage message(WireKind::stopped, header);
    for (const LinkPtr& link : live->links)
        link->send(message);
}

void Syncer::pause(const QUuid& id, bool notify)
{
    Q_ASSERT(onMainThread());
    if (!find(id))
        return;
    editShare(id, [](SyncShare& r) { r.paused = true; });
    if (notify)
        tellStopped(id);
    // A link closed at once may drop the notice still waiting to be written.
    teardown(id, notify ? 1.0 : 0.0);
    // Without its key the share's new connections are no longer recognised by the listener, so the
    // other side cannot link up again while it is paused.
    keys_->remove(id);
    // Built from an empty status, which also drops the connection state and the pending files, so
    // isBusy() no longer counts this share.
    Status paused;
    paused.kind = Status::Kind::waiting;
    paused.text = QStringLiteral("Paused");
    if (!status_.contains(id) || status_.value(id) != paused) {
        status_.insert(id, paused);
        emit changed();
    }
    dirty_ = true;
    save();
}

void Syncer::resume(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const SyncShare* s = find(id);
    if (!s)
        return;
    editShare(id, [](SyncShare& r) { r.paused = false; });
    applyKey(*find(id));
    refreshIdle(id);
    dirty_ = true;
    // A guest dials; a host only has its key back in the table and waits for the guest to come.
    if (find(id)->role == SyncShare::Role::guest)
        connect(id);
    save();
}

void Syncer::remove(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const int i = indexOf(id);
    if (i < 0)
        return;
    tellStopped(id);
    // The notice leaves before the links close.
    QPointer<Syncer> self(this);
    // By the time this runs the share is gone from shares_. teardown() takes that as a removal and
    // drops the writer too, where a pause would keep it.
    ClockTimer::after(this, 1.0, [self, id] {
        if (self)
            self->teardown(id);
    });
    keys_->remove(id);
    const SyncShare record = shares_[i];
    // Only the host withdraws the link record; a guest that leaves must not delete it for the
    // host. The id becomes part of a request path in withdrawTask(), so only a plain one is taken.
    if (record.role == SyncShare::Role::host && record.linkID && Links::plainID(*record.linkID)) {
        QStringList pending = platform::UserDefaults::stringList(withdrawKey).value_or(QStringList());
        if (!pending.contains(*record.linkID))
            pending.append(*record.linkID);
        // Stored before the request is tried, so that quitting or losing the network in between
        // still leaves the id to be withdrawn later.
        platform::UserDefaults::setStringList(withdrawKey, pending);
        withdrawPending();
    }
    shares_.erase(shares_.begin() + i);
    status_.remove(id);
    // Its writer goes with the teardown, which closes its files.
    emit changed();
    dirty_ = true;
    save();
}

void Syncer::withdrawPending()
{
    Account* account = app_.account();
    if (!account || account->stage() != Account::Stage::verified)
        return;
    const QStringList pending = platform::UserDefaults::stringList(withdrawKey).value_or(QStringList());
    for (const QString& linkID : pending)
        withdrawTask(linkID);
}

// The id is taken by value because the coroutine outlives the caller's list while it is suspended.
QCoro::Task<> Syncer::withdrawTask(QString linkID)
{
    QPointer<Syncer> self(this);
    Account* account = app_.account();
    try {
        QCoro::Task<QString> asking = account->token();
        const QString token = co_await std::move(asking);
        // The engine may have been destroyed during the wait. After the second wait no such check
        // is needed, since the rest touches only the stored defaults.
        if (!self)
            co_return;
        QCoro::Task<QByteArray> deleting
            = Cloud::request(QStringLiteral("DELETE"), QStringLiteral("links/") + linkID, token);
        co_await std::move(deleting);
    } catch (const std::exception&) {
        // Left in the list: the next verified start tries again.
        co_return;
    }
    // Read again after the waits, because tasks for other ids run at the same time. With A and B
    // pending, A's end leaves [B]; if B then wrote back its older copy without B, A would return
    // to the list.
    QStringList pending = platform::UserDefaults::stringList(withdrawKey).value_or(QStringList());
    pending.removeAll(linkID);
    platform::UserDefaults::setStringList(withdrawKey, pending);
}

void Syncer::retryWaitingNow()
{
    std::vector<QUuid> ids;
    for (const SyncShare& s : shares_)
        if (s.role == SyncShare::Role::guest && s.accepted && !s.paused)
            ids.push_back(s.id);
    for (const QUuid& id : ids) {
        const auto live = live_.value(id);
        // Leaves alone shares that are being dialled or already have their main link, so that no
        // second connect cycle starts beside the first.
        if (!live || live->dialing || live->main)
            continue;
        live->retryTask.reset();
        connect(id);
    }
}

void Syncer::teardown(const QUuid& id, double closeAfter)
{
    // A partial file left unfinished goes: the next fetch of its file
    // starts over. A removed share's writer goes with it.
    if (const auto writer = writers_->find(id))
        writer->abandonAll();
    // A paused share is still in shares_ and a removed one is not. That decides whether the writer
    // is kept and whether files that are already complete are still put in place.
    const bool removed = !find(id);
    if (removed)
        writers_->remove(id);
    // Taken out of live_ first, so that a quick resume gets a fresh live state while this one
    // winds down.
    const auto live = live_.take(id);
    if (!live)
        return;
    live->tearDown(removed);
    if (!removed)
        flushComplete(id, live);
    // Kept until settled() is called, so that settling() can tell the new live state which paths
    // are still being put in place.
    if (live->flushing)
        settling_.insert(id, live);
    std::vector<LinkPtr> links = live->allLinks();
    // The closure holds the links themselves and its timer hangs on the application, so a delayed
    // close happens even if the engine is gone by then.
    const auto close = [links] {
        for (const LinkPtr& link : links)
            link->cancel();
    };
    if (closeAfter > 0)
        ClockTimer::after(QCoreApplication::instance(), closeAfter, close);
    else
        close();
}

bool Syncer::settling(const QUuid& id, const QString& path) const
{
    // A share paused and resumed in quick succession can have several earlier states here, so all
    // entries under its id are looked through.
    for (auto it = settling_.constFind(id); it != settling_.constEnd() && it.key() == id; ++it)
        if (it.value()->finishing.contains(path))
            return true;
    return false;
}

void Syncer::settled(const QUuid& id, const std::shared_ptr<LiveShare>& live)
{
    live->flushing = false;
    // Removes this one state by key and value; other earlier states of the same share stay.
    settling_.remove(id, live);
    // Files the live state of a resumed share left aside for these are
    // planned again.
    if (live_.contains(id))
        plan(id);
}

// Heartbeat

void Syncer::tick()
{
    Q_ASSERT(onMainThread());
    ticks_ += 1;
    // The loop runs over a copy, as the calls below can add or drop live states. The copy's shared
    // pointers also keep `p` valid if its share is torn down meanwhile.
    const auto snapshot = live_;
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
        const QUuid id = it.key();
        LiveShare& p = *it.value();
        const bool idle = p.idleFetching() && !p.serving;
        const WireMessage ping(WireKind::ping, PingHeader { false, std::nullopt });
        for (const LinkPtr& link : std::vector<LinkPtr>(p.links)) {
            const double silent = platform::Clock::monotonic().since(link->lastReceived());
            if (silent > silenceLimit)
                link->cancel();
            else if (!idle || ticks_ % 4 == 0)
                link->send(ping);
        }
        // A link still being proven gets no ping, and a few seconds.
        for (const LinkPtr& link : p.unprovenLongerThan(pairLimit))
            refuse(id, link, QStringLiteral("not proven in time"));
        // The steps below need a proven link. Serving is ended here too, or its status would stay
        // after the last link has gone.
        if (p.links.empty()) {
            if (p.serving)
                endServing(id);
            continue;
        }
        if (p.serving && platform::Clock::monotonic().since(p.lastServe) > servingQuietLimit)
            endServing(id);
        if (!p.fetching.empty()) {
            // Requests left unanswered beyond the limit are given up first, so that schedule() can
            // ask for those pieces again in the same tick.
            p.expireRequests(requestLimit, *writers_);
            schedule(id);
        }
        // A new plan or scan waits until nothing is being fetched. After that a due retry comes
        // before a scan, and at most one of the two is begun per tick.
        if (!p.idleFetching())
            continue;
        // A file that failed is tried again once its pause is over.
        if (p.retryDue()) {
            plan(id);
            continue;
        }
        if (needsScan(id, p))
            scanSoon(id, false);
    }
    if (ticks_ % 5 == 0)
        updateWatchers();
    if (dirty_) {
        // Cleared before the save starts, so that a change made while the worker is writing sets
        // it again and is saved on a later tick.
        dirty_ = false;
        // Baselines of many files are saved off the main thread.
        app_.saveInBackground({});
    }
}
