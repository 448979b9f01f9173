// Fetching: one file at a time from the other side, piece by piece over all
// links, written by the share's writer, then put in place.
#include "net/sync_headers.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "receive/piece_writer.h"
#include "receive/transfer_paths.h"
#include "sync/sync_writer.h"
#include "syncer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString leafOf(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QString errorText(int err)
{
    char buf[256];
    return QString::fromLocal8Bit(strerror_r(err, buf, sizeof buf));
}

const QString writeProblem = QStringLiteral("Couldn’t write in the folder. Check it still exists and has space.");

} // namespace

void Syncer::startNextJob(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    for (;;) {
        const SyncShare* s = find(id);
        const auto live = live_.value(id);
        if (!s || !s->folder || !live || live->job || live->links.empty()) {
            schedule(id);
            return;
        }
        if (live->jobs.empty())
            return;
        Job job = std::move(live->jobs.front());
        live->jobs.pop_front();
        const auto full = resolve(*s->folder, job.path);
        if (!full)
            continue;
        if (job.state.size == 0) {
            finishFile(id, job, false);
            return;
        }
        live->pieceSize = live->near ? nearPieceSize : farPieceSize;
        live->pieces = int((job.state.size + live->pieceSize - 1) / live->pieceSize);
        live->done.clear();
        live->next = 0;
        live->requested.clear();
        live->inFlight.clear();
        const auto writer = writers_->get(id);
        QString why;
        if (!writer->begin(*s->folder, job.path, job.state.size, live->pieceSize, &why)) {
            debugLog(QStringLiteral("sync: can’t write ") + job.path + QStringLiteral(": ") + why);
            setStatus(id, [](Status& st) { st.text = writeProblem; });
            return;
        }
        live->jobGeneration = writer->generation();
        live->job = job;
        const QString name = leafOf(job.path);
        setStatus(id, [&](Status& st) {
            st.text = QStringLiteral("Syncing ") + name + QStringLiteral("…");
            st.current = job.path;
        });
        schedule(id);
        return;
    }
}

void Syncer::schedule(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const auto live = live_.value(id);
    if (!live || !live->job || live->links.empty())
        return;
    const auto writer = writers_->get(id);
    const int window = std::max(8, 4 * int(live->links.size()));
    while (int(live->requested.size()) < window) {
        int index = live->next;
        while (index < live->pieces && (live->done.contains(index) || live->requested.count(index)))
            ++index;
        if (index >= live->pieces)
            return;
        // The fewest pieces in flight, the first on a tie; links still owing
        // answers of an abandoned version of this file are passed over.
        LinkPtr chosen;
        int least = 0;
        for (const LinkPtr& link : live->links) {
            if (writer->draining(link.get(), live->job->path))
                continue;
            const auto f = live->inFlight.find(link.get());
            const int n = f == live->inFlight.end() ? 0 : int(f->second.size());
            if (!chosen || n < least) {
                chosen = link;
                least = n;
            }
        }
        if (!chosen)
            return; // the heartbeat tries again
        live->next = index + 1;
        live->requested[index] = platform::Clock::monotonic();
        live->inFlight[chosen.get()].insert(index);
        writer->expect(index, chosen.get());
        SyncGetHeader header;
        header.path = live->job->path;
        header.state = live->job->state;
        header.index = index;
        header.pieceSize = live->pieceSize;
        chosen->send(WireMessage(WireKind::syncGet, header));
    }
}

void Syncer::piece(const std::shared_ptr<SyncWriters>& writers, QPointer<Syncer> self, const QUuid& id,
    const WireMessage& message, const LinkPtr& link)
{
    const auto header = message.decode<SyncPieceHeader>();
    if (!header)
        return;
    quint64 generation = 0;
    const SyncWriter::Result result
        = writers->get(id)->write(link.get(), header->path, header->index, header->ok, message.payload, &generation);
    if (result == SyncWriter::Result::stale) {
        // The last late answer on this link frees it for the file's new
        // version: its requests go out now rather than at the next beat.
        if (!writers->get(id)->draining(link.get(), header->path))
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
    const auto live = live_.value(id);
    if (!live || !live->job || live->job->path != header.path || live->jobGeneration != generation)
        return;
    if (header.index < 0 || header.index >= live->pieces)
        return;
    const int index = int(header.index);
    if (const auto f = live->inFlight.find(link.get()); f != live->inFlight.end() && f->second.remove(index))
        live->requested.erase(index);
    const auto outcome = SyncWriter::Result(result);
    if (outcome == SyncWriter::Result::unexpected) {
        schedule(id);
        return;
    }
    if (outcome != SyncWriter::Result::written) {
        cancelJob(id);
        startNextJob(id);
        return;
    }
    if (!live->done.contains(index)) {
        live->done.insert(index);
        const platform::Instant now = platform::Clock::monotonic();
        live->batchDone += bytes;
        live->meter.add(live->batchDone, now);
        setStatus(id, [&](Status& st) { st.batchDone += bytes; });
        const auto rate = live->meter.rate();
        if (now.since(live->readoutAt) >= 5.0 && rate && status_.contains(id)) {
            live->readoutAt = now;
            setStatus(id, [&](Status& st) {
                st.readout = Readout { rate, std::max<qint64>(0, st.batchBytes - st.batchDone) };
            });
        }
    }
    if (live->done.size() == live->pieces) {
        const SyncShare* s = find(id);
        const auto full = s && s->folder ? resolve(*s->folder, live->job->path) : std::nullopt;
        if (full) {
            const Job job = *live->job;
            const SyncWriter::Ended ended = writers_->get(id)->end();
            if (!ended.ok) {
                // Not every byte reached the disk: the file is not put in place.
                debugLog(QStringLiteral("sync: ") + job.path + QStringLiteral(" not finished: ") + ended.error);
                live->job.reset();
                live->requested.clear();
                live->inFlight.clear();
                setStatus(id, [](Status& st) { st.text = writeProblem; });
                startNextJob(id);
                return;
            }
            finishFile(id, job, true);
            return;
        }
    }
    schedule(id);
}

void Syncer::cancelJob(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const auto live = live_.value(id);
    if (!live || !live->job)
        return;
    // Deletes the partial file too, through the folder it was opened in.
    writers_->get(id)->abandon();
    live->job.reset();
    live->requested.clear();
    live->inFlight.clear();
}

Syncer::Placement Syncer::place(const QString& root, const Job& job, bool partial, bool readOnlyGuest,
    const QString& computer, const QDateTime& at, const RenameHook& beforeRename)
{
    Placement out;
    QStringList folders = parts(job.path).value_or(QStringList());
    if (folders.isEmpty()) {
        out.problem = errorText(EINVAL);
        return out;
    }
    const QString leaf = folders.takeLast();
    const QByteArray leafName = QFile::encodeName(leaf);
    const QByteArray partName = QFile::encodeName(leaf + TransferPaths::partialSuffix);
    // Everything below works in the folder of the file, reached without
    // following a symbolic link, so nothing outside the share is touched.
    int dir = -1;
    {
        const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int code = errno;
        if (rootFd >= 0) {
            dir = PieceWriter::openBelow(rootFd, folders, true, &code);
            ::close(rootFd);
        }
        if (dir < 0) {
            out.problem = errorText(code);
            return out;
        }
    }
    const auto stateAt = [&](const QByteArray& name) -> std::optional<FileState> {
        struct stat st;
        if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        return FileState { qint64(st.st_size), double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 };
    };
    const auto renameIn = [&](const QByteArray& from, const QByteArray& to, unsigned flags) {
        if (beforeRename)
            beforeRename(QFile::decodeName(from), QFile::decodeName(to));
        return ::renameat2(dir, from.constData(), dir, to.constData(), flags) == 0;
    };
    const auto giveUp = [&] {
        ::unlinkat(dir, partName.constData(), 0);
        ::close(dir);
    };

    struct stat there;
    const bool occupied = ::fstatat(dir, leafName.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (occupied && !S_ISREG(there.st_mode)) {
        // A folder (or anything but a file) in the way is never removed.
        out.kind = Placement::Kind::keptLocal;
        out.problem = errorText(S_ISDIR(there.st_mode) ? EISDIR : EEXIST);
        giveUp();
        return out;
    }
    // The local file holds changes of its own when it is not as it was when
    // the job was planned; a read-only guest's own changes don't count.
    const std::optional<FileState> now = stateAt(leafName);
    const bool unchanged = (!now && !job.localBefore) || (now && job.localBefore && same(*now, *job.localBefore));
    const bool conflict = job.conflictFirst || (!readOnlyGuest && !unchanged);
    if (conflict && occupied) {
        const QString name = conflictName(leaf, computer, at);
        // The number goes before the file's own extension, or at the end: the
        // time in the name has a dot of its own that is no extension.
        const int dot = int(leaf.lastIndexOf(u'.'));
        const QString ext = dot > 0 ? leaf.mid(dot) : QString();
        const QString stem = name.left(name.size() - ext.size());
        QString copy = name;
        for (int n = 2; n <= 9999; ++n) {
            const QString candidate = stem + u' ' + QString::number(n) + ext;
            struct stat st;
            if (::fstatat(dir, QFile::encodeName(candidate).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                copy = candidate;
                break;
            }
        }
        // Never over another file: a name taken meanwhile fails the copy.
        if (!renameIn(leafName, QFile::encodeName(copy), RENAME_NOREPLACE)) {
            // Without its copy the local version would be lost: it stays.
            out.kind = Placement::Kind::keptLocal;
            out.problem = errorText(errno);
            giveUp();
            return out;
        }
        out.copy = copy;
    }

    int fd = -1;
    if (!partial) {
        // An empty file goes in place like any other: written beside it, then renamed.
        fd = ::openat(
            dir, partName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd >= 0 && ::fsync(fd) != 0) {
            const int err = errno;
            ::close(fd);
            fd = -1;
            errno = err;
        }
    } else {
        fd = ::openat(dir, partName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        out.problem = errorText(errno);
    } else if (!S_ISREG(st.st_mode) || st.st_size != job.state.size) {
        out.problem = QStringLiteral("the fetched file does not have the expected size");
    } else {
        // Times go on before the rename, so the file never shows under its
        // name with a time of its own.
        double whole = std::floor(job.state.mtime);
        long long nanoseconds = std::llround((job.state.mtime - whole) * 1e9);
        if (nanoseconds >= 1'000'000'000) {
            // A fraction that rounds up to a whole second is that second.
            whole += 1;
            nanoseconds -= 1'000'000'000;
        }
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = time_t(whole);
        times[1].tv_nsec = long(nanoseconds);
        ::futimens(fd, times);
        // One rename replaces the old file: the name always holds a whole file.
        if (renameIn(partName, leafName, 0)) {
            ::fsync(dir);
            out.kind = Placement::Kind::placed;
        } else {
            out.problem = errorText(errno);
        }
    }
    if (fd >= 0)
        ::close(fd);
    if (out.kind == Placement::Kind::placed) {
        out.state = stateAt(leafName);
        ::close(dir);
    } else {
        // The local file goes back under its name when nothing took it meanwhile.
        if (out.copy
            && ::renameat2(dir, QFile::encodeName(*out.copy).constData(), dir, leafName.constData(), RENAME_NOREPLACE)
                == 0)
            out.copy.reset();
        out.state = stateAt(leafName);
        giveUp();
    }
    return out;
}

void Syncer::finishFile(const QUuid& id, const Job& job, bool partial)
{
    Q_ASSERT(onMainThread());
    const int i = indexOf(id);
    const auto live = live_.value(id);
    if (i < 0 || !live)
        return;
    const SyncShare& s = shares_[size_t(i)];
    const bool readOnlyGuest = s.role == SyncShare::Role::guest && !s.readWrite;
    const Placement placement = place(s.folder.value_or(QString()), job, partial, readOnlyGuest, computerName(),
        QDateTime::currentDateTime(), renameHook);
    const bool placed = placement.kind == Placement::Kind::placed;
    const QString& problem = placement.problem;
    if (!problem.isEmpty())
        debugLog(QStringLiteral("sync: couldn’t put ") + job.path + QStringLiteral(" in place: ") + problem);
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
    if (placed && live->localList) {
        if (const auto it = shares_[size_t(i)].local.constFind(job.path); it != shares_[size_t(i)].local.constEnd())
            live->localList->insert(job.path, *it);
        else
            live->localList->remove(job.path);
    }
    live->job.reset();
    dirty_ = true;
    setStatus(id, [](Status& st) { st.pendingFiles = std::max(0, st.pendingFiles - 1); });
    if (!problem.isEmpty()) {
        live->finishProblem
            = QStringLiteral("Couldn’t put “") + leafOf(job.path) + QStringLiteral("” in place: ") + problem;
        setStatus(id, [&](Status& st) { st.text = live->finishProblem; });
    } else if (placed) {
        live->finishProblem.clear();
    }
    if (live->jobs.empty()) {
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
    }
    startNextJob(id);
}
