// Reading the pieces the other side asks for from a shared folder.
#include "sync_serve.h"

#include "files/piece_writer.h"
#include "net/sync_headers.h"
#include "sync/sync_scan.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The path is walked from an open descriptor of `root` one folder at a time, and the size and time
// are checked on the opened file itself, so the bytes come from the very file that was checked.
// Every failure gives the same empty result.
std::optional<QByteArray> SyncServe::readPiece(const SyncGetHeader& request, const QString& root)
{
    // The index bound keeps the multiplication below from overflowing: index times piece size
    // never exceeds maxFileSize, 2^50.
    if (request.pieceSize <= 0 || request.pieceSize > maxServedPiece || request.index < 0
        || request.index > SyncScan::maxFileSize / request.pieceSize)
        return std::nullopt;
    auto folders = SyncScan::parts(request.path);
    if (!folders)
        return std::nullopt;
    const QString leaf = folders->takeLast();
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return std::nullopt;
    int code = 0;
    const int dir = PieceWriter::openBelow(rootFd, *folders, false, &code);
    ::close(rootFd);
    if (dir < 0)
        return std::nullopt;
    // O_NONBLOCK: a FIFO under the name must not hold the reading thread.
    const int fd = ::openat(dir, QFile::encodeName(leaf).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::close(dir);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> out;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const FileState now { qint64(st.st_size), double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 };
        const qint64 offset = request.index * request.pieceSize;
        // A file of 10,000,000 bytes asked for index 2 at 4,194,304 a piece has offset 8,388,608,
        // leaving a last piece of 1,611,392 bytes.
        if (now.size == request.state.size && SyncScan::same(now, request.state) && offset < now.size) {
            const qint64 length = std::min(now.size - offset, request.pieceSize);
            QByteArray data(length, Qt::Uninitialized);
            // A short read, as when the file shrinks after fstat, leaves `out` empty.
            const ssize_t n = ::pread(fd, data.data(), size_t(length), off_t(offset));
            if (n == length)
                out = std::move(data);
        }
    }
    ::close(fd);
    return out;
}
