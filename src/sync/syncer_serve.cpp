// Serving: the other side's piece requests answered from the shared folder,
// and the serving figures of the status.
#include "files/piece_writer.h"
#include "net/sync_headers.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "syncer.h"

#include <QFile>
#include <QThreadPool>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<QByteArray> Syncer::readPiece(const SyncGetHeader& request, const QString& root)
{
    if (request.pieceSize <= 0 || request.pieceSize > Syncer::maxServedPiece || request.index < 0
        || request.index > Syncer::maxFileSize / request.pieceSize)
        return std::nullopt;
    auto folders = Syncer::parts(request.path);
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
        if (now.size == request.state.size && Syncer::same(now, request.state) && offset < now.size) {
            const qint64 length = std::min(now.size - offset, request.pieceSize);
            QByteArray data(length, Qt::Uninitialized);
            const ssize_t n = ::pread(fd, data.data(), size_t(length), off_t(offset));
            if (n == length)
                out = std::move(data);
        }
    }
    ::close(fd);
    return out;
}

void Syncer::serve(const SyncGetHeader& request, const QString& root, const LinkPtr& link)
{
    QThreadPool::globalInstance()->start([request, root, link] {
        const std::optional<QByteArray> data = readPiece(request, root);
        SyncPieceHeader reply;
        reply.path = request.path;
        reply.index = request.index;
        reply.ok = data.has_value();
        link->send(WireMessage(WireKind::syncPiece, reply, data.value_or(QByteArray())));
    });
}

void Syncer::noteServing(const QUuid& id, const SyncGetHeader& request)
{
    Q_ASSERT(onMainThread());
    const int i = indexOf(id);
    const auto live = live_.value(id);
    if (i < 0 || !live)
        return;
    const SyncShare& s = shares_[size_t(i)];
    // The length the piece has when the request is valid, from the request
    // alone; numbers that can't be a piece count nothing.
    qint64 bytes = 0;
    if (request.pieceSize > 0 && request.index >= 0 && request.index <= maxFileSize / request.pieceSize
        && request.state.size <= maxFileSize)
        bytes
            = std::max<qint64>(0, std::min(request.state.size - request.index * request.pieceSize, request.pieceSize));
    if (!live->serving) {
        live->serving = true;
        live->servedDone = 0;
        live->servedFiles.clear();
        live->serveMeter = RateMeter();
        const QMap<QString, FileState> mine = live->localList.value_or(s.local);
        const QMap<QString, FileState> theirs = live->remoteList.value_or(QMap<QString, FileState>());
        int count = 0;
        qint64 total = 0;
        // Both in key order: one walk side by side.
        auto other = theirs.constBegin();
        for (auto it = mine.constBegin(); it != mine.constEnd(); ++it) {
            while (other != theirs.constEnd() && other.key() < it.key())
                ++other;
            if (other == theirs.constEnd() || other.key() != it.key() || !same(*other, it.value())) {
                count += 1;
                total += it.value().size;
            }
        }
        live->servedCount = std::max(1, count);
        live->servedTotal = total;
        debugLog(QStringLiteral("sync sending %1 file(s), %2 bytes").arg(live->servedCount).arg(live->servedTotal));
    }
    const platform::Instant now = platform::Clock::monotonic();
    live->lastServe = now;
    live->servedDone += bytes;
    live->servedFiles.insert(request.path);
    live->servedTotal = std::max(live->servedTotal, live->servedDone);
    live->serveMeter.add(live->servedDone, now);
    if (!idleFetching(*live) || !live->jobs.empty())
        return;
    const QString name = request.path.mid(request.path.lastIndexOf(u'/') + 1);
    const QString peerName = s.peerName.value_or(QStringLiteral("them"));
    const auto rate = live->serveMeter.rate();
    const bool refresh = now.since(live->serveReadoutAt) >= 5.0 && rate;
    if (refresh)
        live->serveReadoutAt = now;
    setStatus(id, [&](Status& st) {
        st.text = QStringLiteral("Sending ") + name + QStringLiteral(" to ") + peerName + QStringLiteral("…");
        st.pendingFiles = std::max(1, live->servedCount - int(live->servedFiles.size()) + 1);
        st.batchBytes = live->servedTotal;
        st.batchDone = live->servedDone;
        st.current = request.path;
        if (refresh)
            st.readout = Readout { rate, std::max<qint64>(0, live->servedTotal - live->servedDone) };
    });
}

void Syncer::endServing(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    const auto live = live_.value(id);
    if (indexOf(id) < 0 || !live || !live->serving)
        return;
    live->serving = false;
    debugLog(QStringLiteral("sync sending done, %1 bytes").arg(live->servedDone));
    editShare(id, [](SyncShare& r) { r.lastSynced = platform::Clock::now(); });
    dirty_ = true;
    if (!idleFetching(*live) || !live->jobs.empty())
        return;
    const QString text = idleText(*find(id));
    setStatus(id, [&](Status& st) {
        st.pendingFiles = 0;
        st.batchBytes = 0;
        st.batchDone = 0;
        st.current.reset();
        st.readout.reset();
        st.text = text;
    });
}
