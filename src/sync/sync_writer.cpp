#include "sync_writer.h"

#include "receive/piece_writer.h"
#include "receive/transfer_paths.h"
#include "sync/syncer.h"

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
    return QString::fromLocal8Bit(strerror_r(err, buf, sizeof buf));
}

} // namespace

SyncWriter::~SyncWriter()
{
    std::lock_guard guard(lock_);
    closeLocked(false, nullptr);
}

bool SyncWriter::begin(const QString& root, const QString& relative, qint64 size, qint64 pieceSize, QString* error)
{
    std::lock_guard guard(lock_);
    closeLocked(false, nullptr);
    generation_ += 1;
    pieceSize_ = pieceSize;
    size_ = size;
    const auto parts = Syncer::parts(relative);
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
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error)
            *error = errorText(fd < 0 ? errno : EINVAL);
        if (fd >= 0)
            ::close(fd);
        ::close(dir);
        return false;
    }
    root_ = root;
    path_ = relative;
    leaf_ = leaf;
    fd_ = fd;
    dirFd_ = dir;
    return true;
}

quint64 SyncWriter::generation() const
{
    std::lock_guard guard(lock_);
    return generation_;
}

void SyncWriter::expect(qint64 index, const PeerLink* link)
{
    std::lock_guard guard(lock_);
    if (fd_ >= 0)
        expected_[index] = link;
}

void SyncWriter::forget(qint64 index)
{
    std::lock_guard guard(lock_);
    expected_.erase(index);
}

SyncWriter::Result SyncWriter::write(
    const PeerLink* link, const QString& relative, qint64 index, bool ok, const QByteArray& data, quint64* generation)
{
    std::lock_guard guard(lock_);
    *generation = generation_;
    if (const auto it = draining_.find(link); it != draining_.end() && it->second.erase({ relative, index })) {
        if (it->second.empty())
            draining_.erase(it);
        return Result::stale;
    }
    if (fd_ < 0 || relative != path_)
        return Result::unexpected;
    const auto asked = expected_.find(index);
    if (asked == expected_.end() || asked->second != link)
        return Result::unexpected;
    expected_.erase(asked);
    if (!ok)
        return Result::refused;
    if (data.size() != PieceWriter::pieceLength(size_, pieceSize_, index))
        return Result::failed;
    const char* p = data.constData();
    qint64 left = data.size();
    off_t offset = off_t(index * pieceSize_);
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, p, size_t(left), offset);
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

void SyncWriter::closeLocked(bool flush, Ended* ended)
{
    for (const auto& [index, link] : expected_)
        draining_[link].insert({ path_, index });
    expected_.clear();
    if (fd_ >= 0) {
        if (flush && ended) {
            struct stat st;
            if (::fsync(fd_) != 0 || ::fstat(fd_, &st) != 0)
                ended->error = errorText(errno);
            else if (st.st_size != size_)
                ended->error = QStringLiteral("the partial file does not have the file’s size");
            else
                ended->ok = true;
        }
        ::close(fd_);
    }
    if (dirFd_ >= 0)
        ::close(dirFd_);
    fd_ = -1;
    dirFd_ = -1;
    path_.clear();
}

SyncWriter::Ended SyncWriter::end()
{
    std::lock_guard guard(lock_);
    Ended ended;
    if (fd_ < 0) {
        ended.error = errorText(EBADF);
        return ended;
    }
    const QByteArray partial = QFile::encodeName(leaf_ + TransferPaths::partialSuffix);
    const int dir = ::fcntl(dirFd_, F_DUPFD_CLOEXEC, 0);
    closeLocked(true, &ended);
    // A partial file whose bytes did not all reach the disk is of no use.
    if (!ended.ok && dir >= 0)
        ::unlinkat(dir, partial.constData(), 0);
    if (dir >= 0)
        ::close(dir);
    return ended;
}

void SyncWriter::abandon()
{
    std::lock_guard guard(lock_);
    if (fd_ < 0)
        return;
    const QByteArray partial = QFile::encodeName(leaf_ + TransferPaths::partialSuffix);
    const int dir = ::fcntl(dirFd_, F_DUPFD_CLOEXEC, 0);
    closeLocked(false, nullptr);
    if (dir >= 0) {
        ::unlinkat(dir, partial.constData(), 0);
        ::close(dir);
    }
}

bool SyncWriter::draining(const PeerLink* link, const QString& relative) const
{
    std::lock_guard guard(lock_);
    const auto it = draining_.find(link);
    if (it == draining_.end())
        return false;
    const auto from = it->second.lower_bound({ relative, std::numeric_limits<qint64>::min() });
    return from != it->second.end() && from->first == relative;
}

void SyncWriter::linkClosed(const PeerLink* link)
{
    std::lock_guard guard(lock_);
    draining_.erase(link);
    for (auto it = expected_.begin(); it != expected_.end();)
        it = it->second == link ? expected_.erase(it) : std::next(it);
}

std::shared_ptr<SyncWriter> SyncWriters::get(const QUuid& id)
{
    std::lock_guard guard(lock_);
    auto& writer = table_[id];
    if (!writer)
        writer = std::make_shared<SyncWriter>();
    return writer;
}

void SyncWriters::remove(const QUuid& id)
{
    std::shared_ptr<SyncWriter> old;
    std::lock_guard guard(lock_);
    old = table_.take(id);
}
