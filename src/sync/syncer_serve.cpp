// Serving: the other side's piece requests answered from the shared folder,
// and the serving figures of the status.
#include "files/piece_writer.h"
#include "net/sync_headers.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "sync/sync_serve.h"
#include "syncer.h"

#include <QThreadPool>

// Reads the piece on the pool, so a slow disk never holds up the caller. The task works on its own
// copies of the request, the root and the link and touches no member, so it needs no guard for a
// Syncer that goes away meanwhile.
void Syncer::serve(const SyncGetHeader& request, const QString& root, const LinkPtr& link)
{
    QThreadPool::globalInstance()->start([request, root, link] {
        const std::optional<QByteArray> data = SyncServe::readPiece(request, root);
        SyncPieceHeader reply;
        reply.path = request.path;
        reply.index = request.index;
        // A failed read is answered too, with ok false and an empty body, so that the asking side
        // hears of it.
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
    // The order matters: pieceSize is known to be above zero before it divides, and the bound on
    // index keeps the product below within maxFileSize. With a size of 2500 and pieces of 1000,
    // index 2 counts 500 bytes, and index 3 comes to -500 and counts 0.
    if (request.pieceSize > 0 && request.index >= 0 && request.index <= SyncScan::maxFileSize / request.pieceSize
        && request.state.size <= SyncScan::maxFileSize)
        bytes
            = std::max<qint64>(0, std::min(request.state.size - request.index * request.pieceSize, request.pieceSize));
    if (!live->serving)
        live->beginServing(s.local);
    const platform::Instant now = platform::Clock::monotonic();
    live->served(request.path, bytes, now);
    // The request is counted by now, but while this side is fetching or has jobs queued the status
    // is left alone.
    if (!live->idleFetching() || !live->jobs.empty())
        return;
    const QString name = request.path.mid(request.path.lastIndexOf(u'/') + 1);
    const QString peerName = s.peerName.value_or(QStringLiteral("them"));
    const auto rate = live->serveMeter.rate();
    // Between renewals, at least five seconds apart, the status keeps its earlier readout.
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

// Does nothing unless a run of serving is on, so a second call is harmless.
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
    if (!live->idleFetching() || !live->jobs.empty())
        return;
    // Looked up after the edit, so the text is made from the share with its new lastSynced.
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
