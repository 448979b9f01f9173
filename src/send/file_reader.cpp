#include "file_reader.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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
    {
        std::lock_guard guard(lock_);
        file = fds_.value(path);
        if (!file) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            file = std::make_shared<Descriptor>(fd);
            fds_.insert(path, file);
        }
    }
    ssize_t got;
    do {
        got = ::pread(file->fd, into, size_t(length), off_t(offset));
    } while (got < 0 && errno == EINTR);
    return got == ssize_t(length);
}

void FileReader::close(const QStringList& paths)
{
    std::lock_guard guard(lock_);
    for (const QString& path : paths)
        fds_.remove(path);
}

qsizetype FileReader::openCount() const
{
    std::lock_guard guard(lock_);
    return fds_.size();
}
