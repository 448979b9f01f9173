// Planning: what the pulling side of a share fetches, moves to the trash and
// records as agreed, from the two lists and the two baselines.
#include "files/piece_writer.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "platform/trash.h"
#include "sync/sync_writer.h"
#include "syncer.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

bool Syncer::otherWins(const FileState& other, const FileState& mine)
{
    // Two edits with one modification time would each stay on its own side
    // for good; the larger file wins instead, a rule both sides reach alike
    // from the same two states. (Equal sizes with equal times are the same.)
    if (other.mtime != mine.mtime)
        return other.mtime > mine.mtime;
    return other.size > mine.size;
}

namespace {

// Walks a map's keys in ascending order alongside another walk: each key is
// asked for at most once and in order, so the walk costs one pass.
class Cursor {
public:
    explicit Cursor(const QMap<QString, FileState>& map)
        : it_(map.constBegin())
        , end_(map.constEnd())
    {
    }
    std::optional<FileState> at(const QString& key)
    {
        while (it_ != end_ && it_.key() < key)
            ++it_;
        if (it_ != end_ && it_.key() == key)
            return *it_;
        return std::nullopt;
    }

private:
    QMap<QString, FileState>::const_iterator it_;
    QMap<QString, FileState>::const_iterator end_;
};

} // namespace

Syncer::Decision Syncer::decide(const QMap<QString, FileState>& remoteList, const QMap<QString, FileState>& localList,
    QMap<QString, FileState> remoteBase, QMap<QString, FileState> localBase, bool readOnlyGuest)
{
    Decision out;
    // The baselines as they came in, walked while the outgoing ones change
    // (which then stop sharing their entries with these).
    const QMap<QString, FileState> remoteBefore = remoteBase;
    const QMap<QString, FileState> localBefore = localBase;
    Cursor localAt(localList);
    Cursor localBaseAt(localBefore);
    // Every path of the other side's list and baseline, once each, in key
    // order; the order the jobs are visited in is made at the end, for the
    // few paths that changed rather than for every path.
    auto r = remoteList.constBegin();
    auto br = remoteBefore.constBegin();
    std::vector<Job> jobs;
    QStringList trashed;
    while (r != remoteList.constEnd() || br != remoteBefore.constEnd()) {
        const bool inList = r != remoteList.constEnd() && (br == remoteBefore.constEnd() || !(br.key() < r.key()));
        const bool inBase = br != remoteBefore.constEnd() && (r == remoteList.constEnd() || !(r.key() < br.key()));
        const QString p = inList ? r.key() : br.key();
        const std::optional<FileState> rs = inList ? std::optional(*r) : std::nullopt;
        const std::optional<FileState> brs = inBase ? std::optional(*br) : std::nullopt;
        if (inList)
            ++r;
        if (inBase)
            ++br;
        const bool remoteChanged = rs ? (!brs || !same(*rs, *brs)) : brs.has_value();
        if (!remoteChanged)
            continue;
        const auto l = localAt.at(p);
        const auto bl = localBaseAt.at(p);
        const bool localChanged = !readOnlyGuest && (l ? (!bl || !same(*l, *bl)) : bl.has_value());
        if (rs && l && same(*rs, *l)) {
            out.changed = out.changed || bl != l || brs != rs;
            localBase.insert(p, *l);
            remoteBase.insert(p, *rs);
            continue;
        }
        if (localChanged) {
            if (rs && !l) {
                jobs.push_back(Job { p, *rs, false, std::nullopt });
            } else if (rs && l) {
                if (otherWins(*rs, *l)) {
                    jobs.push_back(Job { p, *rs, true, l });
                } else {
                    out.changed = out.changed || brs != rs;
                    remoteBase.insert(p, *rs);
                }
            } else {
                out.changed = out.changed || brs.has_value();
                remoteBase.remove(p);
            }
            continue;
        }
        if (rs) {
            jobs.push_back(Job { p, *rs, false, l });
        } else {
            if (l)
                trashed.append(p);
            out.changed = out.changed || bl || brs;
            localBase.remove(p);
            remoteBase.remove(p);
        }
    }
    // Jobs and files to trash in the order of the composed paths.
    QStringList paths;
    paths.reserve(qsizetype(jobs.size()));
    QHash<QString, size_t> index;
    for (size_t k = 0; k < jobs.size(); ++k) {
        paths.append(jobs[k].path);
        index.insert(jobs[k].path, k);
    }
    for (const QString& p : sortedPaths(std::move(paths)))
        out.jobs.push_back(std::move(jobs[index.value(p)]));
    out.trash = sortedPaths(std::move(trashed));
    out.local = std::move(localBase);
    out.remote = std::move(remoteBase);
    return out;
}

void Syncer::trash(const QString& root, const QString& relative, const FileState& scanned)
{
    const auto path = resolve(root, relative);
    if (!path)
        return;
    // Only a regular file reached without passing a symbolic link goes: the
    // folders on the way were real folders when the scan listed the file,
    // and must still be.
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return;
    QStringList folders = *parts(relative);
    const QString leaf = folders.takeLast();
    int code = 0;
    const int dir = PieceWriter::openBelow(rootFd, folders, false, &code);
    ::close(rootFd);
    if (dir < 0)
        return;
    struct stat st;
    const bool regular
        = ::fstatat(dir, QFile::encodeName(leaf).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    ::close(dir);
    // A file changed since the scan that planned this holds an edit the
    // other side never saw: it stays, and goes back to the other side as a
    // file of this side's own.
    if (!regular
        || !same({ qint64(st.st_size), double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 }, scanned))
        return;
    // Without a trash folder the file stays, and the next scan offers it to
    // the other side again rather than losing it.
    if (platform::Trash::moveToTrash(*path) != platform::Trash::Outcome::trashed)
        debugLog(QStringLiteral("sync: can’t move ") + relative + QStringLiteral(" to the trash; kept it"));
}

bool Syncer::listBehindDisk(const QString& folder, const QMap<QString, FileState>& remote,
    const QMap<QString, FileState>& local, const QMap<QString, FileState>& base)
{
    const auto behind = [&](const QString& path) {
        const auto full = resolve(folder, path);
        if (!full)
            return false;
        const auto now = state(*full);
        const auto listed = local.constFind(path);
        if (listed == local.constEnd())
            return now.has_value();
        return !now || !same(*now, *listed);
    };
    // Only the files the other side changed are looked at: one stat each,
    // no file is read.
    // The list and the baseline are walked side by side, both in key order.
    auto r = remote.constBegin();
    auto b = base.constBegin();
    while (r != remote.constEnd() || b != base.constEnd()) {
        if (b == base.constEnd() || (r != remote.constEnd() && r.key() < b.key())) {
            if (behind(r.key()))
                return true;
            ++r;
        } else if (r == remote.constEnd() || b.key() < r.key()) {
            if (behind(b.key()))
                return true;
            ++b;
        } else {
            if (!same(*b, *r) && behind(r.key()))
                return true;
            ++r;
            ++b;
        }
    }
    return false;
}

void Syncer::plan(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const SyncShare* s = find(id);
    if (!s || (s->role == SyncShare::Role::host && !s->readWrite) || !s->accepted || !s->folder)
        return;
    const auto liveHandle = live_.value(id);
    if (!liveHandle || !liveHandle->remoteList || !liveHandle->localList)
        return;
    Peer& live = *liveHandle;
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
                Decision d = decide(remoteList, localList, remoteBase, localBase, readOnlyGuest);
                for (const QString& p : std::as_const(d.trash))
                    trash(folder, p, localList.value(p));
                std::shared_ptr<Plan> plan = prepare(std::move(d));
                onMain([self, id, liveHandle, plan] {
                    if (self)
                        self->planned(id, liveHandle, plan);
                });
            });
        return;
    }
    Decision d = decide(*live.remoteList, *live.localList, s->remote, s->local, readOnlyGuest);
    for (const QString& p : std::as_const(d.trash))
        trash(folder, p, live.localList->value(p));
    applyPlan(id, live, *prepare(std::move(d)), {});
}

namespace {

// Lets go of large containers on the pool: freeing a quarter of a million
// entries is work the main thread need not do.
template <typename... T> void releaseOnPool(T&&... items)
{
    QThreadPool::globalInstance()->start([held = std::make_shared<std::tuple<std::decay_t<T>...>>(
                                              std::forward<T>(items)...)]() mutable { held.reset(); });
}

} // namespace

std::shared_ptr<Syncer::Plan> Syncer::prepare(Decision d)
{
    auto plan = std::make_shared<Plan>();
    plan->states.reserve(qsizetype(d.jobs.size()));
    for (Job& j : d.jobs) {
        plan->states.insert(j.path, j.state);
        // Each size is at most maxFileSize: the sum stays far inside 64 bits.
        plan->total = std::min(plan->total + j.state.size, maxFileSize * 1024);
        plan->queue.push_back(std::move(j));
    }
    d.jobs.clear();
    plan->d = std::move(d);
    return plan;
}

void Syncer::planned(const QUuid& id, const std::shared_ptr<Peer>& live, std::shared_ptr<Plan> ready)
{
    Q_ASSERT(onMainThread());
    live->planning = false;
    const QSet<QString> booked = std::exchange(live->bookedWhilePlanning, {});
    const SyncShare* s = find(id);
    if (!s || live_.value(id) != live)
        return;
    // Files put in place while the pass ran keep their baselines as booked.
    Decision& d = ready->d;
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

void Syncer::applyPlan(const QUuid& id, Peer& live, Plan& ready, const QSet<QString>& skip)
{
    Decision& d = ready.d;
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
    for (auto it = live.failures.begin(); it != live.failures.end();) {
        if (!wants(it.key(), it->state))
            it = live.failures.erase(it);
        else
            ++it;
    }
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
                if (f->count >= maxTries || now < f->retryAt) {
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
