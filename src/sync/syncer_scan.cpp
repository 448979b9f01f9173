// Folder watching and scanning of a share: when its file list is made
// again, and what becomes of a new listing.
#include "net/sync_headers.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "platform/folder_watcher.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "syncer.h"

#include <QLocale>
#include <QThreadPool>

namespace {

constexpr double pollInterval = 5.0;
constexpr double settleTime = 3.0;

} // namespace

bool Syncer::pollOnly()
{
    return platform::Config::current()->syncPoll.has_value();
}

bool Syncer::watching(const QUuid& id) const
{
    return watchers_.count(id) > 0;
}

double Syncer::backstop(const platform::FolderWatcher& watcher) const
{
    const bool low = platform::lowPowerMode();
    return watcher.isLocal() ? (low ? 1800.0 : 600.0) : (low ? 180.0 : 60.0);
}

void Syncer::scanSoon(const QUuid& id, bool force, bool full)
{
    Q_ASSERT(onMainThread());
    const SyncShare* s = find(id);
    if (!s || !s->folder || !s->accepted)
        return;
    const auto live = live_.value(id);
    if (!live || live->links.empty())
        return;
    if (live->scanning) {
        live->rescan = live->rescan ? (*live->rescan || force) : force;
        live->rescanFull = live->rescanFull || full;
        return;
    }
    const platform::Instant now = platform::Clock::monotonic();
    // Only the folders the watcher saw change are listed again when every
    // change since the last whole scan went through this watcher, nothing
    // was lost, and the whole folder is not due to be listed anyway (the
    // watcher misses what another computer writes to a network volume).
    std::optional<SyncScan::Scope> scope;
    if (const auto w = watchers_.find(id); w != watchers_.end()) {
        platform::FolderWatcher::Changes changes = w->second.watcher->takeChanges();
        if (!force && !full && live->localList && !changes.all && !w->second.watcher->broken()
            && w->second.since <= live->lastFullScan && now.since(live->lastFullScan) < backstop(*w->second.watcher))
            scope = SyncScan::Scope { QStringList(changes.folders.begin(), changes.folders.end()),
                QStringList(changes.trees.begin(), changes.trees.end()) };
    }
    live->scanning = true;
    live->lastScan = now;
    if (!scope)
        live->lastFullScan = now;
    QPointer<Syncer> self(this);
    const QString folder = *s->folder;
    QThreadPool::globalInstance()->start([self, live, id, folder, force, scope = std::move(scope)] {
        SyncScan::Listing listing = SyncScan::list(folder, scope);
        onMain([self, live, id, force, listing = std::move(listing)] {
            if (self)
                self->scanned(id, live, force, listing);
        });
    });
}

void Syncer::scanned(
    const QUuid& id, const std::shared_ptr<LiveShare>& live, bool force, const SyncScan::Listing& listing)
{
    live->scanning = false;
    const SyncShare* s = find(id);
    const FolderIdentity& folder = listing.folder;
    bool usable = listing.readable;
    // Whether the folder was found empty where files were agreed, and is not
    // shown to be the folder that held them.
    bool stranger = false;
    // A part of the folder is only added to the listing of the same folder.
    if (usable && listing.scope && (!live->localList || !live->rootID || !live->rootID->sameFolder(folder)))
        usable = false;
    if (usable && s) {
        // Files agreed before: in the baseline of a side that plans, in a
        // list sent in this run, or, for a read-only host (which keeps no
        // baseline), in the list of its guest, whose files come from it.
        // A kept identity is that of a folder that listed files.
        const bool hadFiles = !s->local.isEmpty() || (live->sentList && !live->sentList->isEmpty())
            || (s->role == SyncShare::Role::host && !s->readWrite && live->remoteList && !live->remoteList->isEmpty())
            || s->folderID;
        const bool empty = listing.files.isEmpty() && (!listing.scope || live->localList->isEmpty());
        // The folder the files were listed in, in this run or (kept with the
        // share) before a pause or a restart: emptied there, they were deleted.
        const bool known
            = (live->rootID && live->rootID->sameFolder(folder)) || (s->folderID && s->folderID->sameFolder(folder));
        if (empty && hadFiles && !known) {
            // An unmounted volume or a folder put in its place: every file
            // would go on the other side.
            usable = false;
            stranger = true;
        }
    }
    if (usable && s) {
        live->rootID = folder;
        // Kept only for a folder that lists files: an empty folder is no
        // evidence of which folder the files are in.
        const bool empty = listing.files.isEmpty() && (!listing.scope || live->localList->isEmpty());
        if (!empty && s->folderID != folder) {
            editShare(id, [&](SyncShare& r) { r.folderID = folder; });
            dirty_ = true;
            s = find(id);
        }
    }
    // The watcher's changes went with this listing: the next one lists the
    // whole folder.
    if (!usable && listing.scope)
        live->lastFullScan = platform::Instant { -1e12 };
    if (!usable && listing.scope && listing.readable) {
        // Listed as a part of a folder that is not the one listed before:
        // the whole folder is listed instead.
        live->rescanFull = true;
        live->rescan = live->rescan.value_or(false) || force;
    } else if (!usable) {
        if (s && live_.value(id) == live) {
            const QString text = stranger ? QStringLiteral("The folder “") + s->name
                    + QStringLiteral("” is empty and isn’t the folder its files were synced in (a drive that isn’t "
                                     "connected?). Nothing changes on either side until that folder is back.")
                                          : QStringLiteral("Can’t read the folder “") + s->name
                    + QStringLiteral("”. Nothing changes on either side until it can be read again.");
            setStatus(id, [&](Status& st) { st.text = text; });
        }
    } else {
        live->localList = SyncScan::merged(live->localList.value_or(QMap<QString, FileState>()), listing);
        const QMap<QString, FileState>& files = *live->localList;
        if (force || !live->sentList || *live->sentList != files) {
            live->sentList = files;
            sendList(id, live, files);
        }
        plan(id);
    }
    if (live->rescan) {
        const bool again = *live->rescan;
        const bool full = std::exchange(live->rescanFull, false);
        live->rescan.reset();
        scanSoon(id, again, full);
    }
}

void Syncer::sendList(const QUuid& id, const std::shared_ptr<LiveShare>& live, const QMap<QString, FileState>& files)
{
    // A later list replaces one still being written.
    const quint64 seq = ++live->listsOut;
    if (files.size() > maxListFiles) {
        if (const SyncShare* s = find(id)) {
            const QString text = QStringLiteral("The folder “") + s->name + QStringLiteral("” holds more than ")
                + QLocale().toString(maxListFiles)
                + QStringLiteral(" files, more than one sync can take. Nothing changes on either side until it "
                                 "holds fewer.");
            setStatus(id, [&](Status& st) { st.text = text; });
        }
        return;
    }
    if (!live->main)
        return;
    if (files.size() <= inlineListFiles) {
        live->main->send(SyncListHeader::message(files));
        return;
    }
    QPointer<Syncer> self(this);
    QThreadPool::globalInstance()->start([self, id, live, seq, files, hook = workHook] {
        if (hook)
            hook(Work::writeList);
        WireMessage message = SyncListHeader::message(files);
        onMain([self, id, live, seq, message = std::move(message)] {
            if (self && self->live_.value(id) == live && live->listsOut == seq && live->main)
                live->main->send(message);
        });
    });
}

bool Syncer::needsScan(const QUuid& id, const LiveShare& peer) const
{
    const platform::Instant now = platform::Clock::monotonic();
    const double elapsed = now.since(peer.lastScan);
    const auto watch = watchers_.find(id);
    if (watch == watchers_.end() || watch->second.watcher->broken())
        return elapsed > pollInterval;
    if (const auto changed = changedAt_.constFind(id);
        changed != changedAt_.constEnd() && *changed > peer.lastScan && now.since(*changed) > settleTime)
        return true;
    return now.since(peer.lastFullScan) > backstop(*watch->second.watcher);
}

void Syncer::updateWatchers()
{
    Q_ASSERT(onMainThread());
    if (pollOnly())
        return;
    std::map<QUuid, QString> wanted;
    for (const SyncShare& s : shares_)
        if (s.accepted && !s.paused && s.folder)
            wanted.emplace(s.id, *s.folder);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        const auto w = wanted.find(it->first);
        // A watcher that missed a new folder (the watch limit) is made again,
        // or given up for polling.
        if (w != wanted.end() && w->second == it->second.path && !it->second.watcher->broken()) {
            ++it;
            continue;
        }
        changedAt_.remove(it->first);
        it = watchers_.erase(it);
    }
    for (const auto& [id, path] : wanted) {
        if (watchers_.count(id))
            continue;
        QPointer<Syncer> self(this);
        const QUuid shareID = id;
        auto watcher = platform::FolderWatcher::make(path, [self, shareID] {
            Q_ASSERT(onMainThread());
            if (self) {
                self->changedAt_.insert(shareID, platform::Clock::monotonic());
                // Looked at again the moment the change has settled, not at
                // the next beat, which may come up to a beat later.
                ClockTimer::after(self.data(), settleTime + 0.05, [self, shareID] {
                    if (!self)
                        return;
                    const auto live = self->live_.value(shareID);
                    if (live && !live->links.empty() && live->idleFetching() && live->jobs.empty()
                        && self->needsScan(shareID, *live))
                        self->scanSoon(shareID, false);
                });
            }
            debugLog(QStringLiteral("sync: folder changed"));
        });
        if (!watcher) {
            debugLog(QStringLiteral("sync: can’t watch ") + path);
            continue;
        }
        debugLog(QStringLiteral("sync: watching ") + path + QStringLiteral(" (local: ")
            + (watcher->isLocal() ? QStringLiteral("true") : QStringLiteral("false")) + u')');
        watchers_.emplace(id, Watch { path, std::move(watcher), platform::Clock::monotonic() });
        changedAt_.insert(id, platform::Clock::monotonic());
    }
}
