// Planning a share on the engine's side: when a pass runs (inline or on the
// pool), and how its result becomes the share's baselines and job queue.
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "sync/sync_writer.h"
#include "syncer.h"

#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <algorithm>
#include <tuple>

namespace {

// Lets go of large containers on the pool: freeing a quarter of a million
// entries is work the main thread need not do.
template <typename... T> void releaseOnPool(T&&... items)
{
    QThreadPool::globalInstance()->start([held = std::make_shared<std::tuple<std::decay_t<T>...>>(
                                              std::forward<T>(items)...)]() mutable { held.reset(); });
}

} // namespace

void Syncer::plan(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const SyncShare* s = find(id);
    if (!s || (s->role == SyncShare::Role::host && !s->readWrite) || !s->accepted || !s->folder)
        return;
    const auto liveHandle = live_.value(id);
    if (!liveHandle || !liveHandle->remoteList || !liveHandle->localList)
        return;
    LiveShare& live = *liveHandle;
    if (live.planning) {
        live.replan = true;
        return;
    }
    const bool readOnlyGuest = s->role == SyncShare::Role::guest && !s->readWrite;
    const QString folder = *s->folder;
    if (live.remoteList->size() + live.localList->size() + s->remote.size() + s->local.size() > 2 * inlineListFiles) {
        // A pass over many files runs on the pool, on copies that share
        // their entries; the main thread only takes its result over.
        live.planning = true;
        live.bookedWhilePlanning.clear();
        QPointer<Syncer> self(this);
        QThreadPool::globalInstance()->start(
            [self, id, liveHandle, remoteList = *live.remoteList, localList = *live.localList, remoteBase = s->remote,
                localBase = s->local, readOnlyGuest, folder, hook = workHook] {
                if (hook)
                    hook(Work::planList);
                SyncPlan::Decision d = SyncPlan::decide(remoteList, localList, remoteBase, localBase, readOnlyGuest);
                for (const QString& p : std::as_const(d.trash))
                    SyncPlan::trash(folder, p, localList.value(p));
                std::shared_ptr<SyncPlan::Prepared> plan = SyncPlan::prepare(std::move(d));
                onMain([self, id, liveHandle, plan] {
                    if (self)
                        self->planned(id, liveHandle, plan);
                });
            });
        return;
    }
    SyncPlan::Decision d = SyncPlan::decide(*live.remoteList, *live.localList, s->remote, s->local, readOnlyGuest);
    for (const QString& p : std::as_const(d.trash))
        SyncPlan::trash(folder, p, live.localList->value(p));
    applyPlan(id, live, *SyncPlan::prepare(std::move(d)), {});
}

void Syncer::planned(const QUuid& id, const std::shared_ptr<LiveShare>& live, std::shared_ptr<SyncPlan::Prepared> ready)
{
    Q_ASSERT(onMainThread());
    live->planning = false;
    const QSet<QString> booked = std::exchange(live->bookedWhilePlanning, {});
    const SyncShare* s = find(id);
    if (!s || live_.value(id) != live)
        return;
    // Files put in place while the pass ran keep their baselines as booked.
    SyncPlan::Decision& d = ready->d;
    for (const QString& p : booked) {
        for (const auto& [from, to] : { std::pair { &s->local, &d.local }, std::pair { &s->remote, &d.remote } }) {
            if (const auto it = from->constFind(p); it != from->constEnd())
                to->insert(p, *it);
            else
                to->remove(p);
        }
        d.changed = true;
    }
    applyPlan(id, *live, *ready, booked);
    releaseOnPool(std::move(ready));
    if (std::exchange(live->replan, false))
        plan(id);
}

void Syncer::applyPlan(const QUuid& id, LiveShare& live, SyncPlan::Prepared& ready, const QSet<QString>& skip)
{
    SyncPlan::Decision& d = ready.d;
    const int i = indexOf(id);
    if (d.changed) {
        SyncShare& r = shares_[size_t(i)];
        // The baselines replaced may be the last holders of their entries.
        releaseOnPool(std::exchange(r.local, std::move(d.local)), std::exchange(r.remote, std::move(d.remote)));
        dirty_ = true;
        emit changed();
    }

    // Files being fetched go on unless their version changed; files whose
    // bytes are all in are put in place first and planned again after.
    const auto wants = [&](const QString& path, const FileState& state) {
        const auto w = ready.states.constFind(path);
        return w != ready.states.constEnd() && w->size == state.size && w->mtime == state.mtime;
    };
    std::vector<quint64> stale;
    QSet<QString> running = live.finishing;
    for (const auto& [generation, f] : live.fetching) {
        if (!wants(f.job.path, f.job.state))
            stale.push_back(generation);
        else
            running.insert(f.job.path);
    }
    for (const quint64 generation : stale)
        cancelJob(id, generation);
    // A file that keeps failing waits its pause, and is left alone after
    // its last try, until the other side has another version of it.
    live.keepFailures(ready.states);
    // The queue is walked only when some of its files are to be left out.
    const platform::Instant now = platform::Clock::monotonic();
    qint64 total = ready.total;
    int held = 0;
    int left = 0;
    if (!skip.isEmpty() || !running.isEmpty() || !live.failures.isEmpty()) {
        std::deque<Job> queue;
        for (Job& j : ready.queue) {
            if (skip.contains(j.path)) {
                ++left;
                total -= j.state.size;
                continue;
            }
            if (const auto f = live.failures.find(j.path); f != live.failures.end()) {
                if (f->count >= LiveShare::maxTries || now < f->retryAt) {
                    ++held;
                    total -= j.state.size;
                    continue;
                }
                f->queued = true;
            }
            if (running.contains(j.path))
                continue;
            queue.push_back(std::move(j));
        }
        ready.queue.swap(queue);
        releaseOnPool(std::move(queue));
    }
    const int considered = int(ready.states.size()) - left;
    live.held = false;
    const bool none = considered == held;
    releaseOnPool(std::exchange(live.jobs, std::move(ready.queue)));
    const int pending = considered - held;
    total = std::max<qint64>(0, total);
    setStatus(id, [&](Status& st) {
        st.pendingFiles = pending;
        if (none) {
            st.batchBytes = 0;
            st.batchDone = 0;
            st.current.reset();
            st.readout.reset();
        } else if (st.batchBytes == 0 || st.batchBytes - st.batchDone < total) {
            st.batchBytes = st.batchDone + total;
        }
    });
    if (none)
        refreshIdle(id);
    startNextJob(id);
}
