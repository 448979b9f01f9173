// Planning a share from its lists and baselines, and the file-system steps
// a plan takes before its jobs are queued.
#include "sync_plan.h"

#include "files/piece_writer.h"
#include "platform/debug_log.h"
#include "platform/trash.h"
#include "sync/sync_scan.h"

#include <QFile>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool SyncPlan::otherWins(const FileState& other, const FileState& mine)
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

SyncPlan::Decision SyncPlan::decide(const QMap<QString, FileState>& remoteList,
    const QMap<QString, FileState>& localList, QMap<QString, FileState> remoteBase, QMap<QString, FileState> localBase,
    bool readOnlyGuest)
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
        const bool remoteChanged = rs ? (!brs || !SyncScan::same(*rs, *brs)) : brs.has_value();
        if (!remoteChanged)
            continue;
        const auto l = localAt.at(p);
        const auto bl = localBaseAt.at(p);
        const bool localChanged = !readOnlyGuest && (l ? (!bl || !SyncScan::same(*l, *bl)) : bl.has_value());
        if (rs && l && SyncScan::same(*rs, *l)) {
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
    for (const QString& p : SyncScan::sortedPaths(std::move(paths)))
        out.jobs.push_back(std::move(jobs[index.value(p)]));
    out.trash = SyncScan::sortedPaths(std::move(trashed));
    out.local = std::move(localBase);
    out.remote = std::move(remoteBase);
    return out;
}

void SyncPlan::trash(const QString& root, const QString& relative, const FileState& scanned)
{
    const auto path = SyncScan::resolve(root, relative);
    if (!path)
        return;
    // Only a regular file reached without passing a symbolic link goes: the
    // folders on the way were real folders when the scan listed the file,
    // and must still be.
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return;
    QStringList folders = *SyncScan::parts(relative);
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
        || !SyncScan::same(
            { qint64(st.st_size), double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 }, scanned))
        return;
    // Without a trash folder the file stays, and the next scan offers it to
    // the other side again rather than losing it.
    if (platform::Trash::moveToTrash(*path) != platform::Trash::Outcome::trashed)
        debugLog(QStringLiteral("sync: can’t move ") + relative + QStringLiteral(" to the trash; kept it"));
}

bool SyncPlan::listBehindDisk(const QString& folder, const QMap<QString, FileState>& remote,
    const QMap<QString, FileState>& local, const QMap<QString, FileState>& base)
{
    const auto behind = [&](const QString& path) {
        const auto full = SyncScan::resolve(folder, path);
        if (!full)
            return false;
        const auto now = SyncScan::state(*full);
        const auto listed = local.constFind(path);
        if (listed == local.constEnd())
            return now.has_value();
        return !now || !SyncScan::same(*now, *listed);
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
            if (!SyncScan::same(*b, *r) && behind(r.key()))
                return true;
            ++r;
            ++b;
        }
    }
    return false;
}

std::shared_ptr<SyncPlan::Prepared> SyncPlan::prepare(Decision d)
{
    auto plan = std::make_shared<Prepared>();
    plan->states.reserve(qsizetype(d.jobs.size()));
    for (Job& j : d.jobs) {
        plan->states.insert(j.path, j.state);
        // Each size is at most maxFileSize: the sum stays far inside 64 bits.
        plan->total = std::min(plan->total + j.state.size, SyncScan::maxFileSize * 1024);
        plan->queue.push_back(std::move(j));
    }
    d.jobs.clear();
    plan->d = std::move(d);
    return plan;
}
