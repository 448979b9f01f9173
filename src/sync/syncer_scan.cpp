// Folder scanning and watching: the file list of a share's folder, when it is
// made again, and the paths the other side may name.
#include "net/sync_headers.h"
#include "platform/debug_log.h"
#include "platform/folder_watcher.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "receive/transfer_paths.h"
#include "syncer.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QLocale>
#include <QSysInfo>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr double pollInterval = 5.0;
constexpr double settleTime = 3.0;

bool skippedName(const QByteArray& name)
{
    return name.startsWith('.') || name.endsWith(".kspart");
}

double seconds(const struct timespec& t)
{
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

Syncer::Listing Syncer::list(const QString& folder)
{
    Listing out;
    const QString root = QDir::cleanPath(folder);
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return out;
    struct stat rootStat;
    if (::fstat(rootFd, &rootStat) != 0) {
        ::close(rootFd);
        return out;
    }
    out.device = quint64(rootStat.st_dev);
    out.inode = quint64(rootStat.st_ino);
    // Folders still to list: their descriptor and their key prefix.
    std::vector<std::pair<int, QString>> stack { { rootFd, QString() } };
    bool readable = true;
    while (!stack.empty()) {
        auto [fd, prefix] = std::move(stack.back());
        stack.pop_back();
        DIR* dir = readable ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            ::close(fd);
            readable = false;
            continue;
        }
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == ".." || skippedName(name))
                continue;
            const QString text = QFile::decodeName(name);
            // A name that doesn't survive as text can't be named to the other side.
            if (QFile::encodeName(text) != name || TransferPaths::problem(text))
                continue;
            struct stat st;
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone meanwhile
            const QString key = prefix.isEmpty() ? text : prefix + u'/' + text;
            if (S_ISREG(st.st_mode)) {
                out.files.insert(key, FileState { qint64(st.st_size), seconds(st.st_mtim) });
            } else if (S_ISDIR(st.st_mode)) {
                const int child
                    = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0)
                    stack.emplace_back(child, key);
                else if (errno != ENOENT)
                    // A folder that can't be read would look as if its files were deleted.
                    readable = false;
            }
            errno = 0;
        }
        if (errno != 0)
            readable = false;
        ::closedir(dir);
    }
    out.readable = readable;
    if (!readable)
        out.files.clear();
    return out;
}

std::optional<QMap<QString, FileState>> Syncer::scan(const QString& folder)
{
    Listing listing = list(folder);
    if (!listing.readable)
        return std::nullopt;
    return std::move(listing.files);
}

std::optional<FileState> Syncer::state(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileState { qint64(st.st_size), seconds(st.st_mtim) };
}

std::optional<QStringList> Syncer::parts(const QString& relative)
{
    if (relative.startsWith(u'/') || TransferPaths::problem(relative))
        return std::nullopt;
    QStringList out;
    for (const QString& part : relative.split(u'/')) {
        if (part.isEmpty())
            continue;
        // "." and ".." included: hidden names are never synced.
        if (part.startsWith(u'.'))
            return std::nullopt;
        out.append(part);
    }
    if (out.isEmpty() || out.last().endsWith(TransferPaths::partialSuffix))
        return std::nullopt;
    return out;
}

std::optional<QString> Syncer::resolve(const QString& root, const QString& relative)
{
    const auto p = parts(relative);
    if (!p)
        return std::nullopt;
    return QDir::cleanPath(root) + u'/' + p->join(u'/');
}

bool Syncer::same(const FileState& a, const FileState& b)
{
    return a.size == b.size && std::fabs(a.mtime - b.mtime) < 1.0;
}

QStringList Syncer::sortedPaths(QStringList paths)
{
    std::vector<std::pair<QList<uint>, QString>> keyed;
    keyed.reserve(size_t(paths.size()));
    for (QString& p : paths)
        keyed.emplace_back(p.normalized(QString::NormalizationForm_C).toUcs4(), std::move(p));
    // Two spellings of one composed name (Linux keeps both as files) keep
    // one order between them, whatever order they came in.
    std::sort(keyed.begin(), keyed.end(),
        [](const auto& a, const auto& b) { return a.first < b.first || (a.first == b.first && a.second < b.second); });
    QStringList out;
    out.reserve(qsizetype(keyed.size()));
    for (auto& [key, path] : keyed)
        out.append(std::move(path));
    return out;
}

std::optional<QMap<QString, FileState>> Syncer::checkedList(const QMap<QString, FileState>& files)
{
    QMap<QString, FileState> out;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const FileState& f = it.value();
        if (f.size < 0 || f.size > maxFileSize || !std::isfinite(f.mtime) || std::fabs(f.mtime) > maxTime)
            return std::nullopt;
        // Names this side would never list or write are left out, so they
        // are neither fetched nor taken for files the other side deleted.
        const auto p = parts(it.key());
        if (!p || p->join(u'/') != it.key())
            continue;
        out.insert(it.key(), f);
    }
    return out;
}

bool Syncer::pollOnly()
{
    static const bool poll = qEnvironmentVariableIsSet("KESTROVE_SYNC_POLL");
    return poll;
}

QString Syncer::computerName()
{
    const QString name = QHostInfo::localHostName();
    return name.isEmpty() ? QStringLiteral("this computer") : name;
}

QString Syncer::conflictName(const QString& leaf, const QString& computer, const QDateTime& at)
{
    const int dot = int(leaf.lastIndexOf(u'.'));
    const QString base = dot > 0 ? leaf.left(dot) : leaf;
    const QString ext = dot > 0 ? leaf.mid(dot) : QString();
    return base + QStringLiteral(" (conflict from ") + computer + u' '
        + QLocale::c().toString(at, QStringLiteral("yyyy-MM-dd HH.mm")) + u')' + ext;
}

bool Syncer::watching(const QUuid& id) const
{
    return watchers_.count(id) > 0;
}

void Syncer::scanSoon(const QUuid& id, bool force)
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
        return;
    }
    live->scanning = true;
    live->lastScan = platform::Clock::monotonic();
    QPointer<Syncer> self(this);
    const QString folder = *s->folder;
    QThreadPool::globalInstance()->start([self, live, id, folder, force] {
        Listing listing = list(folder);
        onMain([self, live, id, force, listing = std::move(listing)] {
            if (self)
                self->scanned(id, live, force, listing);
        });
    });
}

void Syncer::scanned(const QUuid& id, const std::shared_ptr<Peer>& live, bool force, const Listing& listing)
{
    live->scanning = false;
    const SyncShare* s = find(id);
    bool usable = listing.readable;
    if (usable && s) {
        const std::pair<quint64, quint64> rootID { listing.device, listing.inode };
        // Files agreed before: in the baseline of a side that plans, in a
        // list sent in this run, or, for a read-only host (which keeps no
        // baseline), in the list of its guest, whose files come from it.
        const bool hadFiles = !s->local.isEmpty() || (live->sentList && !live->sentList->isEmpty())
            || (s->role == SyncShare::Role::host && !s->readWrite && live->remoteList && !live->remoteList->isEmpty());
        if (!listing.files.isEmpty())
            live->rootID = rootID;
        else if (hadFiles && live->rootID != rootID)
            // Empty where files were agreed, and not shown to be the same
            // folder that held them: an unmounted volume or a folder put in
            // its place. Every file would go on the other side.
            usable = false;
    }
    if (!usable) {
        if (s && live_.value(id) == live) {
            const QString text = QStringLiteral("Can’t read the folder “") + s->name
                + QStringLiteral("”. Nothing changes on either side until it can be read again.");
            setStatus(id, [&](Status& st) { st.text = text; });
        }
    } else {
        live->localList = listing.files;
        if (force || !live->sentList || *live->sentList != listing.files) {
            live->sentList = listing.files;
            if (live->main) {
                SyncListHeader header;
                header.files = listing.files;
                live->main->send(WireMessage(WireKind::syncList, header));
            }
        }
        plan(id);
    }
    if (live->rescan) {
        const bool again = *live->rescan;
        live->rescan.reset();
        scanSoon(id, again);
    }
}

bool Syncer::needsScan(const QUuid& id, const Peer& peer) const
{
    const platform::Instant now = platform::Clock::monotonic();
    const double elapsed = now.since(peer.lastScan);
    const auto watch = watchers_.find(id);
    if (watch == watchers_.end() || watch->second.watcher->broken())
        return elapsed > pollInterval;
    if (const auto changed = changedAt_.constFind(id);
        changed != changedAt_.constEnd() && *changed > peer.lastScan && now.since(*changed) > settleTime)
        return true;
    const bool low = platform::lowPowerMode();
    const double backstop = watch->second.watcher->isLocal() ? (low ? 1800.0 : 600.0) : (low ? 180.0 : 60.0);
    return elapsed > backstop;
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
                    if (live && !live->links.empty() && idleFetching(*live) && live->jobs.empty()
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
        watchers_.emplace(id, Watch { path, std::move(watcher) });
        changedAt_.insert(id, platform::Clock::monotonic());
    }
}
