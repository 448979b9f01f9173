// Fetching: several files at a time from the other side, piece by piece over
// all links within one window of requests, written by the share's writer,
// then flushed and put in place in groups.
#include "net/sync_headers.h"
#include "platform/debug_log.h"
#include "platform/folder_watcher.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "sync/sync_writer.h"
#include "syncer.h"

#include <QDateTime>
#include <QThreadPool>
#include <atomic>

namespace {

QString leafOf(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

const QString writeProblem = QStringLiteral("Couldn’t write in the folder. Check it still exists and has space.");

} // namespace

void Syncer::startNextJob(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    schedule(id);
}

bool Syncer::beginNext(const QUuid& id, LiveShare& live)
{
    const SyncShare* s = find(id);
    if (!s || !s->folder || live.held)
        return false;
    // Complete files hold their descriptors until their group is flushed.
    if (int(live.finishing.size()) >= maxFinishing)
        return false;
    while (!live.jobs.empty()) {
        Job job = std::move(live.jobs.front());
        live.jobs.pop_front();
        if (!SyncScan::resolve(*s->folder, job.path) || live.finishing.contains(job.path))
            continue;
        // Still being put in place from before a pause: planned again once it is.
        if (settling(id, job.path))
            continue;
        const int pieceSize = live.near ? nearPieceSize : farPieceSize;
        const auto writer = writers_->get(id);
        QString why;
        quint64 generation = 0;
        if (!writer->begin(*s->folder, job.path, job.state.size, pieceSize, &why, &generation)) {
            debugLog(QStringLiteral("sync: can’t write ") + job.path + QStringLiteral(": ") + why);
            setStatus(id, [](Status& st) { st.text = writeProblem; });
            live.failed(job, why);
            // The rest of the queue waits for the next planning pass.
            live.held = true;
            return false;
        }
        live.pieceSize = pieceSize;
        LiveShare::Fetch& f = live.fetching[generation];
        f.job = job;
        f.pieceSize = pieceSize;
        f.pieces = int((job.state.size + pieceSize - 1) / pieceSize);
        const QString name = leafOf(job.path);
        setStatus(id, [&](Status& st) {
            st.text = QStringLiteral("Syncing ") + name + QStringLiteral("…");
            st.current = job.path;
        });
        // An empty file has nothing to ask for: it is complete at once.
        if (f.pieces == 0)
            completed(id, live, generation);
        return true;
    }
    return false;
}

void Syncer::schedule(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const auto handle = live_.value(id);
    if (!handle || handle->links.empty())
        return;
    LiveShare& live = *handle;
    const auto writer = writers_->get(id);
    // One window of requests over every file being fetched, the earliest
    // begun first; a further file is begun only while the window has room.
    const int window = std::max(8, 4 * int(live.links.size()));
    int outstanding = live.outstanding();
    auto it = live.fetching.begin();
    while (outstanding < window) {
        if (it == live.fetching.end()) {
            const quint64 last = live.fetching.empty() ? 0 : live.fetching.rbegin()->first;
            if (!beginNext(id, live))
                break;
            it = live.fetching.upper_bound(last);
            continue;
        }
        LiveShare::Fetch& f = it->second;
        const int index = f.nextWanted();
        if (index >= f.pieces) {
            ++it;
            continue;
        }
        // The fewest pieces in flight, the first on a tie; links still owing
        // answers of an abandoned version of this file are passed over.
        const LinkPtr chosen = live.leastBusy(*writer, f.job.path);
        if (!chosen) {
            // This file waits for its links to drain (the heartbeat tries again).
            ++it;
            continue;
        }
        live.request(it->first, index, chosen);
        ++outstanding;
        writer->expect(f.job.path, index, chosen.get());
        SyncGetHeader header;
        header.path = f.job.path;
        header.state = f.job.state;
        header.index = index;
        header.pieceSize = f.pieceSize;
        chosen->send(WireMessage(WireKind::syncGet, header));
    }
}

void Syncer::piece(const std::shared_ptr<SyncWriters>& writers, QPointer<Syncer> self, const QUuid& id,
    const WireMessage& message, const LinkPtr& link)
{
    const auto header = message.decode<SyncPieceHeader>();
    if (!header)
        return;
    // A removed share has no writer, and none is made for it here.
    const auto writer = writers->find(id);
    if (!writer)
        return;
    quint64 generation = 0;
    const SyncWriter::Result result
        = writer->write(link.get(), header->path, header->index, header->ok, message.payload, &generation);
    if (result == SyncWriter::Result::stale) {
        // The last late answer on this link frees it for the file's new
        // version: its requests go out now rather than at the next beat.
        if (!writer->draining(link.get(), header->path))
            onMain([self, id] {
                if (self)
                    self->schedule(id);
            });
        return;
    }
    const qint64 bytes = message.payload.size();
    onMain([self, id, header = *header, result, bytes, link, generation] {
        if (self)
            self->arrived(id, header, int(result), bytes, link, generation);
    });
}

void Syncer::arrived(
    const QUuid& id, const SyncPieceHeader& header, int result, qint64 bytes, const LinkPtr& link, quint64 generation)
{
    Q_ASSERT(onMainThread());
    const auto handle = live_.value(id);
    if (!handle)
        return;
    LiveShare& live = *handle;
    const auto found = live.fetching.find(generation);
    if (found == live.fetching.end() || found->second.job.path != header.path)
        return;
    LiveShare::Fetch& f = found->second;
    if (header.index < 0 || header.index >= f.pieces)
        return;
    const int index = int(header.index);
    live.answered(link.get(), generation, index);
    const auto outcome = SyncWriter::Result(result);
    if (outcome == SyncWriter::Result::unexpected) {
        schedule(id);
        return;
    }
    if (outcome != SyncWriter::Result::written) {
        // A refusal means the file changed on the other side: planning
        // offers its new version. A write that failed counts against it.
        if (outcome == SyncWriter::Result::failed) {
            setStatus(id, [](Status& st) { st.text = writeProblem; });
            live.failed(f.job, QStringLiteral("a piece could not be written"));
        }
        cancelJob(id, generation);
        schedule(id);
        return;
    }
    if (!f.done.contains(index)) {
        f.done.insert(index);
        const platform::Instant now = platform::Clock::monotonic();
        live.batchDone += bytes;
        live.meter.add(live.batchDone, now);
        setStatus(id, [&](Status& st) { st.batchDone += bytes; });
        const auto rate = live.meter.rate();
        if (now.since(live.readoutAt) >= 5.0 && rate && status_.contains(id)) {
            live.readoutAt = now;
            setStatus(id, [&](Status& st) {
                st.readout = Readout { rate, std::max<qint64>(0, st.batchBytes - st.batchDone) };
            });
        }
    }
    if (f.done.size() == f.pieces)
        completed(id, live, generation);
    schedule(id);
}

void Syncer::cancelJob(const QUuid& id, quint64 generation)
{
    Q_ASSERT(onMainThread());
    const auto live = live_.value(id);
    if (!live)
        return;
    live->cancel(generation, *writers_);
}

void Syncer::completed(const QUuid& id, LiveShare& live, quint64 generation)
{
    const SyncShare* s = find(id);
    if (live.completed(generation, *writers_, s ? s->folder : std::nullopt))
        flushComplete(id, live_.value(id));
}

void Syncer::flushComplete(const QUuid& id, const std::shared_ptr<LiveShare>& live)
{
    if (!live || live->flushing || live->complete.empty())
        return;
    live->flushing = true;
    // Every complete file of the group reaches the disk before any of them
    // takes its name; the flushes run side by side on the pool.
    auto group = std::make_shared<std::vector<LiveShare::Complete>>(std::move(live->complete));
    live->complete.clear();
    auto errors = std::make_shared<std::vector<QString>>(group->size());
    constexpr size_t perTask = 16;
    const size_t tasks = (group->size() + perTask - 1) / perTask;
    auto left = std::make_shared<std::atomic<size_t>>(tasks);
    QPointer<Syncer> self(this);
    const std::function<void()> hook = flushHook;
    for (size_t t = 0; t < tasks; ++t) {
        QThreadPool::globalInstance()->start([self, id, live, group, errors, left, t, hook] {
            if (hook)
                hook();
            const size_t from = t * perTask;
            const size_t to = std::min(group->size(), from + perTask);
            for (size_t i = from; i < to; ++i) {
                const SyncWriter::Ended ended = SyncWriter::flush((*group)[i].file);
                if (!ended.ok)
                    (*errors)[i] = ended.error.isEmpty() ? QStringLiteral("not written") : ended.error;
            }
            if (left->fetch_sub(1) == 1)
                onMain([self, id, live, group, errors] {
                    if (self) {
                        self->flushed(id, live, group, errors);
                        return;
                    }
                    // The engine is gone: nothing puts these in place.
                    for (const LiveShare::Complete& c : *group)
                        SyncWriter::removePartial(c.partPath, c.file);
                });
        });
    }
}

void Syncer::flushed(const QUuid& id, const std::shared_ptr<LiveShare>& live,
    const std::shared_ptr<std::vector<LiveShare::Complete>>& group, const std::shared_ptr<std::vector<QString>>& errors)
{
    Q_ASSERT(onMainThread());
    const int i = indexOf(id);
    if (i < 0) {
        // A removed share: nothing is put in place, and no partial file stays.
        for (const LiveShare::Complete& c : *group)
            SyncWriter::removePartial(c.partPath, c.file);
        live->discardComplete();
        settled(id, live);
        return;
    }
    // A paused share puts the group in place all the same.
    if (live_.value(id) != live && !live->tornDown)
        return;
    const SyncShare& s = shares_[size_t(i)];
    const QString root = s.folder.value_or(QString());
    const bool readOnlyGuest = s.role == SyncShare::Role::guest && !s.readWrite;
    const QString computer = SyncPlace::computerName();
    const QDateTime at = QDateTime::currentDateTime();
    auto placed = std::make_shared<std::vector<std::pair<Job, Placement>>>();
    placed->reserve(group->size());
    QSet<QString> folderSet;
    for (size_t k = 0; k < group->size(); ++k) {
        const Job& job = (*group)[k].job;
        if (!(*errors)[k].isEmpty()) {
            Placement p;
            p.problem = (*errors)[k];
            debugLog(QStringLiteral("sync: ") + job.path + QStringLiteral(" not finished: ") + p.problem);
            placed->emplace_back(job, std::move(p));
            continue;
        }
        Placement p = SyncPlace::place(root, job, true, readOnlyGuest, computer, at, renameHook, false);
        // The folder's watcher need not report this side's own rename: the
        // scan after the batch lists the file as it now is.
        if (p.kind == Placement::Kind::placed && !p.copy && p.mark)
            if (const auto w = watchers_.find(id); w != watchers_.end())
                w->second.watcher->ownRename(root + u'/' + job.path, *p.mark);
        if (p.kind == Placement::Kind::placed || p.copy)
            folderSet.insert(job.path.left(std::max<qsizetype>(0, job.path.lastIndexOf(u'/'))));
        placed->emplace_back(job, std::move(p));
    }
    // The renames reach the disk with one flush per folder before the files
    // are booked as in place.
    QStringList folders(folderSet.begin(), folderSet.end());
    QPointer<Syncer> self(this);
    QThreadPool::globalInstance()->start([self, id, live, placed, root, folders] {
        const QString problem = SyncPlace::flushFolders(root, folders);
        if (!problem.isEmpty())
            debugLog(QStringLiteral("sync: a folder could not be flushed: ") + problem);
        onMain([self, id, live, placed] {
            if (self)
                self->placedGroup(id, live, placed);
        });
    });
}

void Syncer::placedGroup(const QUuid& id, const std::shared_ptr<LiveShare>& live,
    const std::shared_ptr<std::vector<std::pair<Job, Placement>>>& placed)
{
    Q_ASSERT(onMainThread());
    const bool current = live_.value(id) == live;
    if (indexOf(id) < 0) {
        // Removed meanwhile: what is in place stays, booked nowhere.
        live->discardComplete();
        settled(id, live);
        return;
    }
    if (!current && !live->tornDown)
        return;
    live->flushing = false;
    for (const auto& [job, placement] : *placed) {
        live->finishing.remove(job.path);
        book(id, *live, job, placement, current);
    }
    if (!current) {
        // A paused share: its last complete files, then nothing more.
        flushComplete(id, live);
        if (!live->flushing)
            settled(id, live);
        return;
    }
    if (live->jobs.empty() && live->idleFetching()) {
        setStatus(id, [](Status& st) {
            st.pendingFiles = 0;
            st.batchBytes = 0;
            st.batchDone = 0;
            st.current.reset();
            st.readout.reset();
        });
        refreshIdle(id);
        live->batchDone = 0;
        live->meter = RateMeter();
        scanSoon(id, false);
        return;
    }
    flushComplete(id, live);
    schedule(id);
}

void Syncer::book(const QUuid& id, LiveShare& live, const Job& job, const Placement& placement, bool showStatus)
{
    const int i = indexOf(id);
    if (i < 0)
        return;
    const bool placed = placement.kind == Placement::Kind::placed;
    const QString& problem = placement.problem;
    if (!problem.isEmpty())
        debugLog(QStringLiteral("sync: couldn’t put ") + job.path + QStringLiteral(" in place: ") + problem);
    if (placed)
        live.failures.remove(job.path);
    else if (placement.kind == Placement::Kind::failed)
        live.failed(job, problem);
    // A planning pass on the pool began from the baselines before this (of
    // this live state, or of the one a resumed share has now).
    for (LiveShare* p : { &live, live_.value(id).get() })
        if (p && p->planning)
            p->bookedWhilePlanning.insert(job.path);
    // The baselines are changed in place: a copy of the share would copy
    // both maps, every entry, for every file of a batch.
    SyncShare& r = shares_[size_t(i)];
    bool changedShare = false;
    const auto set = [&](QMap<QString, FileState>& map, const std::optional<FileState>& state) {
        const auto it = map.constFind(job.path);
        if (state && (it == map.constEnd() || !(*it == *state))) {
            map.insert(job.path, *state);
            changedShare = true;
        } else if (!state && it != map.constEnd()) {
            map.remove(job.path);
            changedShare = true;
        }
    };
    if (placed) {
        set(r.local, placement.state);
        set(r.remote, job.state);
        r.lastSynced = platform::Clock::now();
        changedShare = true;
    } else if (placement.kind == Placement::Kind::keptLocal) {
        // As when the local copy is the newer one: this side keeps its own
        // and the other side's version counts as seen, so it isn't fetched
        // again and again.
        set(r.remote, job.state);
    }
    if (changedShare)
        emit changed();
    if (placed && live.localList) {
        if (const auto it = shares_[size_t(i)].local.constFind(job.path); it != shares_[size_t(i)].local.constEnd())
            live.localList->insert(job.path, *it);
        else
            live.localList->remove(job.path);
    }
    dirty_ = true;
    if (!showStatus)
        return;
    setStatus(id, [](Status& st) { st.pendingFiles = std::max(0, st.pendingFiles - 1); });
    if (!problem.isEmpty()) {
        live.finishProblem
            = QStringLiteral("Couldn’t put “") + leafOf(job.path) + QStringLiteral("” in place: ") + problem;
        setStatus(id, [&](Status& st) { st.text = live.finishProblem; });
    } else if (placed) {
        live.finishProblem.clear();
    }
}
