// Planning: what the pulling side of a share fetches, moves to the trash and
// records as agreed, from the two lists and the two baselines.
#include "platform/main_thread.h"
#include "receive/piece_writer.h"
#include "sync/sync_writer.h"
#include "syncer.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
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

Syncer::Decision Syncer::decide(const QMap<QString, FileState>& remoteList, const QMap<QString, FileState>& localList,
    QMap<QString, FileState> remoteBase, QMap<QString, FileState> localBase, bool readOnlyGuest)
{
    Decision out;
    QSet<QString> keys;
    for (auto it = remoteList.keyBegin(); it != remoteList.keyEnd(); ++it)
        keys.insert(*it);
    for (auto it = remoteBase.keyBegin(); it != remoteBase.keyEnd(); ++it)
        keys.insert(*it);
    const auto find = [](const QMap<QString, FileState>& map, const QString& key) -> std::optional<FileState> {
        const auto it = map.constFind(key);
        return it == map.constEnd() ? std::nullopt : std::optional<FileState>(*it);
    };
    for (const QString& p : sortedPaths(QStringList(keys.begin(), keys.end()))) {
        const auto r = find(remoteList, p);
        const auto l = find(localList, p);
        const auto br = find(remoteBase, p);
        const auto bl = find(localBase, p);
        const bool remoteChanged = r ? (!br || !same(*r, *br)) : br.has_value();
        if (!remoteChanged)
            continue;
        const bool localChanged = !readOnlyGuest && (l ? (!bl || !same(*l, *bl)) : bl.has_value());
        if (r && l && same(*r, *l)) {
            localBase.insert(p, *l);
            remoteBase.insert(p, *r);
            continue;
        }
        if (localChanged) {
            if (r && !l) {
                out.jobs.push_back(Job { p, *r, false, std::nullopt });
            } else if (r && l) {
                if (otherWins(*r, *l))
                    out.jobs.push_back(Job { p, *r, true, l });
                else
                    remoteBase.insert(p, *r);
            } else {
                remoteBase.remove(p);
            }
            continue;
        }
        if (r) {
            out.jobs.push_back(Job { p, *r, false, l });
        } else {
            if (l)
                out.trash.append(p);
            localBase.remove(p);
            remoteBase.remove(p);
        }
    }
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
    if (regular && same({ qint64(st.st_size), double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 }, scanned))
        QFile::moveToTrash(*path);
}

bool Syncer::listBehindDisk(const QUuid& id) const
{
    const SyncShare* s = find(id);
    const auto live = live_.value(id);
    // A read-only guest takes no local change into account, and a read-only
    // host does not plan.
    if (!s || !s->folder || !s->readWrite || !live || !live->remoteList || !live->localList)
        return false;
    const QMap<QString, FileState>& remote = *live->remoteList;
    const QMap<QString, FileState>& local = *live->localList;
    const auto behind = [&](const QString& path) {
        const auto full = resolve(*s->folder, path);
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
    for (auto it = remote.begin(); it != remote.end(); ++it) {
        const auto base = s->remote.constFind(it.key());
        if ((base == s->remote.constEnd() || !same(*base, it.value())) && behind(it.key()))
            return true;
    }
    for (auto it = s->remote.begin(); it != s->remote.end(); ++it)
        if (!remote.contains(it.key()) && behind(it.key()))
            return true;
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
    const bool readOnlyGuest = s->role == SyncShare::Role::guest && !s->readWrite;
    Decision d = decide(*live.remoteList, *live.localList, s->remote, s->local, readOnlyGuest);
    const QString folder = *s->folder;
    for (const QString& p : std::as_const(d.trash))
        trash(folder, p, live.localList->value(p));
    const int i = indexOf(id);
    SyncShare copy = shares_[size_t(i)];
    copy.local = std::move(d.local);
    copy.remote = std::move(d.remote);
    if (!(copy == shares_[size_t(i)])) {
        shares_[size_t(i)] = std::move(copy);
        dirty_ = true;
        emit changed();
    }

    // Files being fetched go on unless their version changed; files whose
    // bytes are all in are put in place first and planned again after.
    QHash<QString, FileState> wanted;
    for (const Job& j : d.jobs)
        wanted.insert(j.path, j.state);
    std::vector<quint64> stale;
    QSet<QString> running = live.finishing;
    for (const auto& [generation, f] : live.fetching) {
        const auto w = wanted.constFind(f.job.path);
        if (w == wanted.constEnd() || w->size != f.job.state.size || w->mtime != f.job.state.mtime)
            stale.push_back(generation);
        else
            running.insert(f.job.path);
    }
    for (const quint64 generation : stale)
        cancelJob(id, generation);
    // A file that keeps failing waits its pause, and is left alone after
    // its last try, until the other side has another version of it.
    for (auto it = live.failures.begin(); it != live.failures.end();) {
        const auto w = wanted.constFind(it.key());
        if (w == wanted.constEnd() || w->size != it->state.size || w->mtime != it->state.mtime)
            it = live.failures.erase(it);
        else
            ++it;
    }
    const platform::Instant now = platform::Clock::monotonic();
    std::deque<Job> queue;
    qint64 total = 0;
    int held = 0;
    for (Job& j : d.jobs) {
        if (const auto f = live.failures.find(j.path); f != live.failures.end()) {
            if (f->count >= maxTries || now < f->retryAt) {
                ++held;
                continue;
            }
            f->queued = true;
        }
        // Each size is at most maxFileSize: the sum stays far inside 64 bits.
        total = std::min(total + j.state.size, maxFileSize * 1024);
        if (running.contains(j.path))
            continue;
        queue.push_back(std::move(j));
    }
    live.held = false;
    const bool none = int(d.jobs.size()) == held;
    live.jobs = std::move(queue);
    const int pending = int(d.jobs.size()) - held;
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
