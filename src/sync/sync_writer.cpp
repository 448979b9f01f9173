/*
 * Receives files piece by piece into partial files, then hands each over flushed or deletes it.
 * begin() records the opened file in `open_`, expect() notes which link is to bring a piece, and
 * write() takes a piece only against such a note. However a file ends, takeLocked() removes it
 * from `open_` and moves its unanswered notes to `draining_`, which write() consults first. Both
 * maps are guarded by `lock_`; flushing works on a detached file outside the lock, so a slow disk
 * sync holds up no writes. A table at the end keeps one writer per share id.
 */
#include "sync_writer.h"

#include "files/piece_writer.h"
#include "files/transfer_paths.h"
#include "sync/sync_scan.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errorText(int err)
{
    char buf[256];
    // This relies on the GNU strerror_r, which returns the text and may leave `buf` unused.
    return QString::fromLocal8Bit(strerror_r(err, buf, sizeof buf));
}

} // namespace

SyncWriter::~SyncWriter()
{
    abandonAll();
}

// The file is entered in `open_` only after every step has succeeded, so a failure leaves none
// open for the path, the earlier one having been abandoned already. `error` and `generation` may
// both be null.
bool SyncWriter::begin(
    const QString& root, const QString& relative, qint64 size, qint64 pieceSize, QString* error, quint64* generation)
{
    // Called before `lock_` is taken here: abandon() locks it itself and the mutex is not
    // recursive.
    abandon(relative);
    const auto parts = SyncScan::parts(relative);
    if (!parts) {
        if (error)
            *error = errorText(EINVAL);
        return false;
    }
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        if (error)
            *error = errorText(errno);
        return false;
    }
    int code = 0;
    QStringList folders = *parts;
    const QString leaf = folders.takeLast();
    const int dir = PieceWriter::openBelow(rootFd, folders, true, &code);
    ::close(rootFd);
    if (dir < 0) {
        if (error)
            *error = errorText(code);
        return false;
    }
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
    const QByteArray partial = QFile::encodeName(leaf + TransferPaths::partialSuffix);
    const int fd
        = ::openat(dir, partial.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    struct stat st;
    // A FIFO that has a reader opens successfully even with O_NONBLOCK, so the type is checked on
    // the descriptor; anything but a regular file is reported as EINVAL.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error)
            *error = errorText(fd < 0 ? errno : EINVAL);
        if (fd >= 0)
            ::close(fd);
        ::close(dir);
        return false;
    }
    std::lock_guard guard(lock_);
    Open& file = open_[relative];
    file.fd = fd;
    file.dirFd = dir;
    file.size = size;
    file.pieceSize = pieceSize;
    // Incremented before use, so the first file gets 1 and 0 stays free to mean that none is open.
    file.generation = ++generation_;
    file.leaf = leaf;
    file.device = quint64(st.st_dev);
    file.inode = quint64(st.st_ino);
    if (generation)
        *generation = file.generation;
    return true;
}

quint64 SyncWriter::generation(const QString& relative) const
{
    std::lock_guard guard(lock_);
    const auto it = open_.find(relative);
    return it == open_.end() ? 0 : it->second.generation;
}

int SyncWriter::openFiles() const
{
    std::lock_guard guard(lock_);
    return int(open_.size());
}

void SyncWriter::expect(const QString& relative, qint64 index, const PeerLink* link)
{
    std::lock_guard guard(lock_);
    // An index has one expected link at a time: a second call for it replaces the first, and an
    // answer on the earlier link is then unexpected.
    if (const auto it = open_.find(relative); it != open_.end())
        it->second.expected[index] = link;
}

void SyncWriter::forget(const QString& relative, qint64 index)
{
    std::lock_guard guard(lock_);
    if (const auto it = open_.find(relative); it != open_.end())
        it->second.expected.erase(index);
}

SyncWriter::Result SyncWriter::write(
    const PeerLink* link, const QString& relative, qint64 index, bool ok, const QByteArray& data, quint64* generation)
{
    std::lock_guard guard(lock_);
    *generation = 0;
    // This must come before the look into `open_`. If piece 3 of an abandoned file is still due on
    // this link and a new file of the path is open, the late answer is used up here instead of
    // being matched with the new file.
    if (const auto it = draining_.find(link); it != draining_.end() && it->second.erase({ relative, index })) {
        if (it->second.empty())
            draining_.erase(it);
        return Result::stale;
    }
    const auto it = open_.find(relative);
    if (it == open_.end())
        return Result::unexpected;
    Open& file = it->second;
    *generation = file.generation;
    const auto asked = file.expected.find(index);
    // An answer on another link leaves the note in place, so the link that was asked can still
    // deliver.
    if (asked == file.expected.end() || asked->second != link)
        return Result::unexpected;
    // The note goes before the outcome is known: after a refused or failed piece, expect() is
    // needed again before another answer is taken.
    file.expected.erase(asked);
    if (!ok)
        return Result::refused;
    if (data.size() != PieceWriter::pieceLength(file.size, file.pieceSize, index))
        return Result::failed;
    const char* p = data.constData();
    qint64 left = data.size();
    off_t offset = off_t(index * file.pieceSize);
    // pwrite may take fewer bytes than offered, so the loop goes on from where it stopped. An
    // interrupted call is retried, while a result of 0 counts as failure, as it would otherwise
    // loop forever.
    while (left > 0) {
        const ssize_t n = ::pwrite(file.fd, p, size_t(left), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Result::failed;
        p += n;
        left -= n;
        offset += n;
    }
    return Result::written;
}

// The caller must hold `lock_` and takes over both descriptors. With no open file of the path the
// result is a default Open, which callers recognise by its `fd` of -1.
SyncWriter::Open SyncWriter::takeLocked(const QString& relative)
{
    const auto it = open_.find(relative);
    if (it == open_.end())
        return {};
    Open file = std::move(it->second);
    open_.erase(it);
    for (const auto& [index, link] : file.expected)
        draining_[link].insert({ relative, index });
    file.expected.clear();
    return file;
}

std::optional<SyncWriter::Detached> SyncWriter::detach(const QString& relative)
{
    std::lock_guard guard(lock_);
    Open file = takeLocked(relative);
    if (file.fd < 0)
        return std::nullopt;
    return Detached { file.fd, file.dirFd, file.size, QFile::encodeName(file.leaf + TransferPaths::partialSuffix),
        file.device, file.inode };
}

SyncWriter::Ended SyncWriter::flush(Detached& file)
{
    Ended ended;
    struct stat st;
    if (file.fd < 0)
        ended.error = errorText(EBADF);
    else if (::fsync(file.fd) != 0 || ::fstat(file.fd, &st) != 0)
        ended.error = errorText(errno);
    else if (st.st_size != file.size)
        ended.error = QStringLiteral("the partial file does not have the file’s size");
    else
        ended.ok = true;
    if (file.fd >= 0)
        ::close(file.fd);
    // A partial file whose bytes did not all reach the disk is of no use.
    if (!ended.ok && file.dirFd >= 0)
        ::unlinkat(file.dirFd, file.partName.constData(), 0);
    // Closed last, because the unlink above names the partial file relative to this folder.
    if (file.dirFd >= 0)
        ::close(file.dirFd);
    // Resetting both makes a later discard() or flush() of the same object harmless to descriptors
    // that have since reused these numbers.
    file.fd = -1;
    file.dirFd = -1;
    return ended;
}

SyncWriter::Ended SyncWriter::end(const QString& relative)
{
    std::optional<Detached> file = detach(relative);
    if (!file) {
        Ended ended;
        ended.error = errorText(EBADF);
        return ended;
    }
    return flush(*file);
}

void SyncWriter::abandon(const QString& relative)
{
    std::lock_guard guard(lock_);
    Open file = takeLocked(relative);
    if (file.fd < 0)
        return;
    ::close(file.fd);
    ::unlinkat(file.dirFd, QFile::encodeName(file.leaf + TransferPaths::partialSuffix).constData(), 0);
    ::close(file.dirFd);
}

void SyncWriter::abandonAll()
{
    std::lock_guard guard(lock_);
    // Each round removes one entry through takeLocked(), so the loop ends, and requests still out
    // are drained as in abandon().
    while (!open_.empty()) {
        // A copy: the map's own key goes with the entry taken.
        const QString relative = open_.begin()->first;
        Open file = takeLocked(relative);
        ::close(file.fd);
        ::unlinkat(file.dirFd, QFile::encodeName(file.leaf + TransferPaths::partialSuffix).constData(), 0);
        ::close(file.dirFd);
    }
}

void SyncWriter::discard(Detached& file)
{
    if (file.fd >= 0)
        ::close(file.fd);
    if (file.dirFd >= 0) {
        ::unlinkat(file.dirFd, file.partName.constData(), 0);
        ::close(file.dirFd);
    }
    file.fd = -1;
    file.dirFd = -1;
}

// A later begin() may have put a new partial file under the same name; comparing device and inode
// leaves that one alone.
void SyncWriter::removePartial(const QString& path, const Detached& file)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) == 0 && S_ISREG(st.st_mode) && quint64(st.st_dev) == file.device
        && quint64(st.st_ino) == file.inode)
        ::unlink(name.constData());
}

bool SyncWriter::draining(const PeerLink* link, const QString& relative) const
{
    std::lock_guard guard(lock_);
    const auto it = draining_.find(link);
    if (it == draining_.end())
        return false;
    // Pairs sort by path and then index, so the lowest possible index finds the first entry of
    // this path, if there is one, without going through the others.
    const auto from = it->second.lower_bound({ relative, std::numeric_limits<qint64>::min() });
    return from != it->second.end() && from->first == relative;
}

// Files stay open and only lose the notes for this link, so their pieces can be expected from
// another. Clearing both maps also keeps a new link at the same address from inheriting old
// requests.
void SyncWriter::linkClosed(const PeerLink* link)
{
    std::lock_guard guard(lock_);
    draining_.erase(link);
    for (auto& [path, file] : open_)
        for (auto it = file.expected.begin(); it != file.expected.end();)
            it = it->second == link ? file.expected.erase(it) : std::next(it);
}

std::shared_ptr<SyncWriter> SyncWriters::get(const QUuid& id)
{
    std::lock_guard guard(lock_);
    // Looking up an unknown id inserts a null pointer, which is filled in under the same lock, so
    // two threads asking at once get the same writer.
    auto& writer = table_[id];
    if (!writer)
        writer = std::make_shared<SyncWriter>();
    return writer;
}

std::shared_ptr<SyncWriter> SyncWriters::find(const QUuid& id)
{
    std::lock_guard guard(lock_);
    // Unlike get(), this inserts nothing: an unknown id gives a null pointer.
    return table_.value(id);
}

void SyncWriters::remove(const QUuid& id)
{
    // Declared before the guard and so destroyed after it: if this was the last reference, the
    // writer deletes its partial files with the table already unlocked.
    std::shared_ptr<SyncWriter> old;
    std::lock_guard guard(lock_);
    old = table_.take(id);
}
