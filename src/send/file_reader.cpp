/*
 * Reads pieces of files through a bounded cache of open descriptors. A lookup under the lock finds
 * or opens the descriptor and moves its path to the front of the use list; the read then runs on a
 * shared reference with no lock held. `fds_` and `recent_` must name the same paths, as each entry
 * keeps an iterator into the list.
 */
#include "file_reader.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

struct FileReader::Descriptor {
    explicit Descriptor(int fd)
        : fd(fd)
    {
    }
    ~Descriptor() { ::close(fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    const int fd;
};

std::optional<QByteArray> FileReader::read(const QString& path, qint64 offset, qsizetype length)
{
    if (length < 0)
        return std::nullopt;
    QByteArray buffer(length, Qt::Uninitialized);
    if (!read(path, offset, length, buffer.data()))
        return std::nullopt;
    return buffer;
}

bool FileReader::read(const QString& path, qint64 offset, qsizetype length, char* into)
{
    if (offset < 0 || length < 0)
        return false;
    std::shared_ptr<Descriptor> file;
    std::shared_ptr<Descriptor> dropped; // closed outside the lock
    {
        std::lock_guard guard(lock_);
        if (const auto it = fds_.find(path); it != fds_.end()) {
            file = it->file;
            // splice() moves the node itself, so the iterator kept in the entry stays valid.
            recent_.splice(recent_.begin(), recent_, it->use);
        } else {
            // Opened under the lock, so two threads missing the same path cannot both open it.
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            file = std::make_shared<Descriptor>(fd);
            if (fds_.size() >= limit_) {
                // With a limit of 2 and a, then b read, reading c drops a.
                dropped = fds_.take(recent_.back()).file;
                recent_.pop_back();
            }
            recent_.push_front(path);
            fds_.insert(path, Entry { file, recent_.begin() });
        }
    }
    ssize_t got;
    do {
        // pread() leaves the file position alone, so threads can share one descriptor.
        got = ::pread(file->fd, into, size_t(length), off_t(offset));
    } while (got < 0 && errno == EINTR);
    return got == ssize_t(length);
}

void FileReader::close(const QStringList& paths)
{
    std::vector<std::shared_ptr<Descriptor>> dropped; // closed outside the lock
    std::lock_guard guard(lock_);
    for (const QString& path : paths) {
        if (const auto it = fds_.find(path); it != fds_.end()) {
            dropped.push_back(std::move(it->file));
            recent_.erase(it->use);
            fds_.erase(it);
        }
    }
}

qsizetype FileReader::openCount() const
{
    std::lock_guard guard(lock_);
    return fds_.size();
}
