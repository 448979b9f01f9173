// Putting fetched files in place beside the local ones, and the names of
// conflict copies.
#include "sync_place.h"

#include "files/piece_writer.h"
#include "files/transfer_paths.h"
#include "sync/sync_scan.h"

#include <QFile>
#include <QHostInfo>
#include <QLocale>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errorText(int err)
{
    char buf[256];
    return QString::fromLocal8Bit(strerror_r(err, buf, sizeof buf));
}

} // namespace

QString SyncPlace::computerName()
{
    const QString name = QHostInfo::localHostName();
    return name.isEmpty() ? QStringLiteral("this computer") : name;
}

QString SyncPlace::conflictName(const QString& leaf, const QString& computer, const QDateTime& at)
{
    const int dot = int(leaf.lastIndexOf(u'.'));
    const QString base = dot > 0 ? leaf.left(dot) : leaf;
    const QString ext = dot > 0 ? leaf.mid(dot) : QString();
    return base + QStringLiteral(" (conflict from ") + computer + u' '
        + QLocale::c().toString(at, QStringLiteral("yyyy-MM-dd HH.mm")) + u')' + ext;
}

QString SyncPlace::copyName(
    const QString& leaf, const QString& computer, const QDateTime& at, const std::function<bool(const QString&)>& taken)
{
    const QString name = conflictName(leaf, computer, at);
    // The number goes before the file's own extension, or at the end: the
    // time in the name has a dot of its own that is no extension.
    const int dot = int(leaf.lastIndexOf(u'.'));
    const QString ext = dot > 0 ? leaf.mid(dot) : QString();
    const QString stem = name.left(name.size() - ext.size());
    for (int n = 2; n <= 9999; ++n) {
        const QString candidate = stem + u' ' + QString::number(n) + ext;
        if (!taken(candidate))
            return candidate;
    }
    return name;
}

SyncPlace::Placement SyncPlace::place(const QString& root, const SyncPlan::Job& job, bool partial, bool readOnlyGuest,
    const QString& computer, const QDateTime& at, const RenameHook& beforeRename, bool flushFolder)
{
    Placement out;
    QStringList folders = SyncScan::parts(job.path).value_or(QStringList());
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
    const bool unchanged
        = (!now && !job.localBefore) || (now && job.localBefore && SyncScan::same(*now, *job.localBefore));
    const bool conflict = job.conflictFirst || (!readOnlyGuest && !unchanged);
    if (conflict && occupied) {
        const QString copy = copyName(leaf, computer, at, [&](const QString& candidate) {
            struct stat st;
            return ::fstatat(dir, QFile::encodeName(candidate).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        });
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
        // What goes under the name, taken before it does: the name may hold
        // someone else's file by the time it is looked at again.
        struct stat placed;
        const bool marked = ::fstat(fd, &placed) == 0;
        // One rename replaces the old file: the name always holds a whole file.
        if (renameIn(partName, leafName, 0)) {
            if (flushFolder)
                ::fsync(dir);
            out.kind = Placement::Kind::placed;
            if (marked)
                out.mark = platform::FileMark::of(placed);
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

QString SyncPlace::flushFolders(const QString& root, const QStringList& folders)
{
    QString first;
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return errorText(errno);
    for (const QString& folder : folders) {
        int code = 0;
        const int dir = folder.isEmpty() ? ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0)
                                         : PieceWriter::openBelow(rootFd, folder.split(u'/'), false, &code);
        if (dir < 0 || ::fsync(dir) != 0) {
            if (first.isEmpty())
                first = folder + QStringLiteral(": ") + errorText(dir < 0 ? (code ? code : errno) : errno);
        }
        if (dir >= 0)
            ::close(dir);
    }
    ::close(rootFd);
    return first;
}
