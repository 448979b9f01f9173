// Pieces: requesting, writing on link threads, booking on the main thread,
// finishing files and the transfer.
#include "cloud/cloud_download.h"
#include "files/piece_writer.h"
#include "files/transfer_paths.h"
#include "model/format.h"
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "receive/leftover_plan.h"
#include "receive/piece_scheduler.h"
#include "receive/receiver_support.h"
#include "receive/transfer_receipt.h"
#include "receiver.h"
#include "service/callback_registry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QThreadPool>
#include <QTimer>
#include <sys/statvfs.h>

using namespace receiversupport;

void Receiver::piece(const std::shared_ptr<WriterTable>& writers, const std::shared_ptr<ArrivalInbox>& inbox,
    const QPointer<Receiver>& self, const QUuid& id, const WireMessage& message)
{
    // On the link's thread. The piece is written where it belongs before the
    // main thread hears of it; pieces nobody asked for, or of a length their
    // index can't have, are dropped without touching a file.
    const auto header = message.decode<PieceHeader>();
    if (!header)
        return;
    const std::shared_ptr<PieceWriter> writer = writers->find(id);
    if (!writer)
        return;
    const PieceWriter::WriteResult result = writer->write(header->file, header->index, message.payload);
    if (result == PieceWriter::WriteResult::refused)
        return;
    const PieceKey key { header->file, header->index };
    const bool ok = result == PieceWriter::WriteResult::written;
    // Whatever the link's queue hands to the main thread after this piece
    // is posted after the turn that books it, so the order holds.
    if (!inbox->add(ArrivalInbox::Arrival { id, key, message.payload.size(), ok }))
        return;
    onMain([self, inbox] {
        std::vector<ArrivalInbox::Arrival> arrivals = inbox->take();
        if (self)
            self->arrivedAll(std::move(arrivals));
    });
}

void Receiver::arrivedAll(std::vector<ArrivalInbox::Arrival> arrivals)
{
    Q_ASSERT(onMainThread());
    booking_ = true;
    for (const ArrivalInbox::Arrival& a : arrivals)
        arrived(a.id, a.key, a.bytes, a.ok);
    booking_ = false;
    for (const QUuid& id : std::exchange(toSchedule_, {}))
        schedule(id);
}

void Receiver::arrived(const QUuid& id, const PieceKey& key, qint64 bytes, bool ok)
{
    Q_ASSERT(onMainThread());
    IncomingTransfer* t = find(id);
    const auto live = live_.value(id);
    if (!t || !live || t->state != IncomingTransfer::State::receiving)
        return;
    const platform::Instant now = platform::Clock::monotonic();
    const IncomingSession::Booked booked = live->book(*t, key, bytes, ok, now);
    switch (booked.kind) {
    case IncomingSession::Booked::Kind::dropped:
        schedule(id);
        return;
    case IncomingSession::Booked::Kind::noRoom:
        if (booked.noted)
            emit changed();
        return;
    case IncomingSession::Booked::Kind::written:
        break;
    }
    if (booked.fileWritten && !finishing_[id].count(key.file))
        completeFile(id, *live, key.file);
    if (booked.readout)
        setReadout(id, *booked.readout);
    notifyLater();
    t = find(id);
    if (t->filesDone.size() < t->files.size()) {
        if (now.since(live->lastProgress) > 0.5)
            live->sendProgress(*t);
        schedule(id);
    } else {
        finish(id);
    }
}

void Receiver::schedule(const QUuid& id)
{
    if (booking_) {
        if (std::find(toSchedule_.begin(), toSchedule_.end(), id) == toSchedule_.end())
            toSchedule_.push_back(id);
        return;
    }
    const IncomingTransfer* t = find(id);
    if (!t || t->state != IncomingTransfer::State::receiving)
        return;
    const auto live = live_.value(id);
    if (!live || (live->links.empty() && !live->cloud) || !t->pieceSize)
        return;
    // The end of the flush fills the window again.
    if (pendingFlushes_.size() + flushingFiles_ >= maxFilesAwaitingFlush)
        return;
    if (live->cloud) {
        // A copy of a provider this build can't read was refused on connecting.
        const auto provider = live->cloud->provider();
        const int window = provider ? CloudDownload::window(*provider, live->cloud->z) : 0;
        while (int(live->requested.size()) < window) {
            const auto key = nextPiece(id, *live);
            if (!key || !cloudFetch(id, *key, *live))
                break;
        }
        if (live->unwritable)
            holdUnwritable(id, *live->unwritable);
        return;
    }
    qint64 window = PieceScheduler::window(live->links.size());
    if (live->diskFull && t->folder) {
        // After a failed write, ask for no more pieces than the disk has room
        // for rather than fetch pieces only to drop them; none while it is full.
        struct statvfs fs;
        if (::statvfs(QFile::encodeName(*t->folder).constData(), &fs) == 0)
            window = std::min(window, qint64(fs.f_bavail) * qint64(fs.f_frsize) / *t->pieceSize);
    }
    // The requests for each link go to it together: one hand-over to its
    // thread rather than one for every request.
    std::vector<std::pair<LinkPtr, std::vector<WireMessage>>> out;
    while (qint64(live->requested.size()) < window) {
        const auto key = nextPiece(id, *live);
        if (!key)
            break;
        const LinkPtr link = PieceScheduler::leastLoaded(*live);
        live->request(*key, link);
        RequestHeader header;
        header.file = key->file;
        header.indices = { key->index };
        header.pieceSize = *find(id)->pieceSize;
        auto to = std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.first == link; });
        if (to == out.end())
            to = out.insert(out.end(), { link, {} });
        to->second.push_back(WireMessage(WireKind::request, header));
    }
    for (auto& [link, messages] : out)
        link->send(std::move(messages));
    if (live->unwritable) {
        holdUnwritable(id, *live->unwritable);
        return;
    }
    if (const IncomingTransfer* now = find(id))
        live->openAhead(*now, finishingOf(id));
}

const std::set<qint64>& Receiver::finishingOf(const QUuid& id) const
{
    // By reference: while many small files finish, the set is large and this
    // runs for every piece asked for.
    static const std::set<qint64> none;
    const auto finishing = finishing_.constFind(id);
    return finishing != finishing_.constEnd() ? *finishing : none;
}

std::optional<PieceKey> Receiver::nextPiece(const QUuid& id, IncomingSession& live)
{
    const IncomingTransfer* t = find(id);
    if (!t)
        return std::nullopt;
    return live.nextPiece(*t, finishingOf(id));
}

void Receiver::holdUnwritable(const QUuid& id, qint64 file)
{
    // Going on with the other files would end with the transfer receiving
    // and nothing left to ask for. Paused, it says why, the sender hears it
    // is paused, and resuming once the folder is fixed starts over from
    // the pieces already written.
    const IncomingTransfer* t = find(id);
    if (!t || file < 0 || file >= qint64(t->files.size()))
        return;
    const QString name = TransferPaths::shown(TransferPaths::leafName(t->files[size_t(file)].path));
    debugLog(QStringLiteral("receiver: can't write %1; pausing").arg(name));
    sendStopped(id, true);
    edit(id, [&](IncomingTransfer& r) {
        r.state = IncomingTransfer::State::paused;
        r.note = QStringLiteral("Couldn’t write %1 here. Check the folder and free space.").arg(name);
        r.warn = true;
    });
    teardown(id);
    touched();
}

void Receiver::completeFile(const QUuid& id, IncomingSession& live, qint64 file)
{
    if (!live.writer)
        return;
    finishing_[id].insert(file);
    prepareFile(id, live_.value(id), live.writer, file);
}

void Receiver::prepareFile(const QUuid& id, const std::shared_ptr<IncomingSession>& live,
    const std::shared_ptr<PieceWriter>& writer, qint64 file)
{
    // Flushing, closing and renaming are disk work: off the main thread. The
    // file counts as done only once its final name is in place.
    pendingFlushes_.push_back({ id, live, writer, file });
    prepareFiles();
}

void Receiver::prepareFiles()
{
    if (flushing_ || pendingFlushes_.empty())
        return;
    flushing_ = true;
    auto group = std::make_shared<std::vector<PendingFlush>>();
    group->swap(pendingFlushes_);
    flushingFiles_ = group->size();
    QPointer<Receiver> self(this);
    QThreadPool::globalInstance()->start([self, group] {
        auto results = std::make_shared<std::vector<PieceWriter::Finished>>(group->size());
        // The files of each writer together, in the order they finished.
        std::map<PieceWriter*, std::vector<size_t>> byWriter;
        for (size_t i = 0; i < group->size(); ++i)
            byWriter[(*group)[i].writer.get()].push_back(i);
        for (const auto& [writer, members] : byWriter) {
            std::vector<qint64> files;
            files.reserve(members.size());
            for (const size_t i : members)
                files.push_back((*group)[i].file);
            std::vector<PieceWriter::Finished> done = writer->prepareFiles(files);
            for (size_t k = 0; k < members.size(); ++k)
                (*results)[members[k]] = std::move(done[k]);
        }
        onMain([self, group, results] {
            if (!self)
                return;
            self->flushing_ = false;
            self->flushingFiles_ = 0;
            std::vector<QUuid> ids;
            for (size_t i = 0; i < group->size(); ++i) {
                const PendingFlush& f = (*group)[i];
                self->filePrepared(f.id, f.live, f.writer, f.file, (*results)[i]);
                if (std::find(ids.begin(), ids.end(), f.id) == ids.end())
                    ids.push_back(f.id);
            }
            self->prepareFiles();
            // Requests held back while too many files waited go out now.
            for (const QUuid& id : ids)
                self->schedule(id);
        });
    });
}

void Receiver::filePrepared(const QUuid& id, const std::shared_ptr<IncomingSession>& live,
    const std::shared_ptr<PieceWriter>& writer, qint64 file, const PieceWriter::Finished& result)
{
    if (!result.ok) {
        fileFinished(id, live, file, false, result.dataLost, result.error);
        return;
    }
    IncomingTransfer* t = find(id);
    if (!t || t->state == IncomingTransfer::State::done || file >= qint64(t->files.size())) {
        finishing_[id].erase(file);
        return;
    }
    // The name goes into the record, and the record to disk, before the file
    // takes it: a restart that finds the partial file gone then knows which
    // file is this one and never takes one that was there before for it.
    t->finalNames[t->files[size_t(file)].index] = result.name;
    notifyLater();
    pendingMoves_.push_back({ id, live, writer, file, result.name });
    moveFiles();
}

void Receiver::moveFiles()
{
    // One save at a time, on the state's worker; the names picked while it
    // runs go with the next one, so while many small files finish the
    // batches grow with what a save costs and the main thread never waits.
    if (movesSaving_ || pendingMoves_.empty())
        return;
    // Taking the state to save copies every record on this thread (for a
    // large transfer its file list and the set of finished files); spaced
    // like this, that stays a small share of the thread, and each save
    // covers more names.
    constexpr qint64 spacingMs = 100;
    if (moveSaveStarted_.isValid() && moveSaveStarted_.elapsed() < spacingMs) {
        if (!movesWaiting_) {
            movesWaiting_ = true;
            QTimer::singleShot(int(spacingMs - moveSaveStarted_.elapsed()), Qt::PreciseTimer, this, [this] {
                movesWaiting_ = false;
                moveFiles();
            });
        }
        return;
    }
    moveSaveStarted_.start();
    movesSaving_ = true;
    auto moves = std::make_shared<std::vector<PendingMove>>();
    moves->swap(pendingMoves_);
    dirty_ = false;
    lastSave_ = platform::Clock::monotonic();
    QPointer<Receiver> self(this);
    app_.saveInBackground([self, moves] {
        if (!self)
            return;
        self->movesSaving_ = false;
        self->startMoves(std::move(*moves));
        self->moveFiles();
    });
}

void Receiver::startMoves(std::vector<PendingMove> moves)
{
    // The files of one transfer go to the workers in groups, each renamed
    // with one flush per folder; a few groups run side by side.
    constexpr size_t group = 64;
    std::map<PieceWriter*, std::vector<PendingMove>> byWriter;
    for (PendingMove& m : moves) {
        if (!find(m.id)) {
            finishing_[m.id].erase(m.file);
            continue;
        }
        byWriter[m.writer.get()].push_back(std::move(m));
    }
    QPointer<Receiver> self(this);
    for (auto& [writer, all] : byWriter) {
        for (size_t from = 0; from < all.size(); from += group) {
            auto batch = std::make_shared<std::vector<PendingMove>>(
                std::make_move_iterator(all.begin() + std::ptrdiff_t(from)),
                std::make_move_iterator(all.begin() + std::ptrdiff_t(std::min(all.size(), from + group))));
            QThreadPool::globalInstance()->start([self, batch] {
                std::vector<std::pair<qint64, QString>> files;
                files.reserve(batch->size());
                for (const PendingMove& m : *batch)
                    files.emplace_back(m.file, m.name);
                auto results
                    = std::make_shared<std::vector<PieceWriter::Finished>>(batch->front().writer->moveFiles(files));
                onMain([self, batch, results] {
                    if (!self)
                        return;
                    for (size_t i = 0; i < batch->size(); ++i)
                        self->fileMoved((*batch)[i], (*results)[i]);
                });
            });
        }
    }
}

void Receiver::fileMoved(const PendingMove& move, const PieceWriter::Finished& result)
{
    const IncomingTransfer* t = find(move.id);
    if (result.taken && t && t->state != IncomingTransfer::State::done) {
        // Something took the name after it was picked: pick another.
        prepareFile(move.id, move.live, move.writer, move.file);
        return;
    }
    fileFinished(move.id, move.live, move.file, result.ok, result.dataLost, result.error);
}

void Receiver::takeLeftovers(const QUuid& id, IncomingSession& live)
{
    // Nothing on the disk is touched: only the record learns what is there.
    const IncomingTransfer* t = find(id);
    if (!t || !t->pieceSize || !live.writer)
        return;
    const LeftoverPlan plan = LeftoverPlan::of(
        *t, finishing_.value(id), [&](qint64 file, const QString& name) { return live.writer->leftover(file, name); });
    if (plan.empty())
        return;
    edit(id, [&](IncomingTransfer& r) { plan.applyTo(r); });
    live.done = find(id)->partial;
    touched();
}

void Receiver::fileFinished(const QUuid& id, const std::shared_ptr<IncomingSession>& started, qint64 file, bool ok,
    bool dataLost, const QString& error)
{
    Q_UNUSED(started);
    finishing_[id].erase(file);
    IncomingTransfer* t = find(id);
    if (!t || t->state == IncomingTransfer::State::done || file >= qint64(t->files.size()))
        return;
    const FileEntry entry = t->files[size_t(file)];
    const auto live = live_.value(id); // the current one, which may be newer than `started`
    const QString name = TransferPaths::shown(TransferPaths::leafName(entry.path));
    t->finalNames.erase(entry.index);
    if (ok) {
        t->filesDone.insert(entry.index);
        t->partial.erase(entry.index);
        if (live && live->fileFinished(entry.index))
            edit(id, [](IncomingTransfer& r) {
                r.note.reset();
                r.warn = false;
            });
        notifyLater();
        if (live && t->state == IncomingTransfer::State::receiving && t->filesDone.size() == t->files.size())
            finish(id);
        return;
    }
    debugLog(QStringLiteral("receiver: couldn't finish %1: %2").arg(name, error));
    if (dataLost) {
        // What was written did not reach the disk whole: fetch the file again.
        qint64 lost = 0;
        if (const auto it = t->partial.find(entry.index); it != t->partial.end()) {
            for (const qint64 i : it->second)
                lost += std::max<qint64>(0, PieceWriter::pieceLength(entry.size, t->pieceSize.value_or(0), i));
            t->partial.erase(it);
        }
        t->receivedBytes = std::max<qint64>(0, t->receivedBytes - lost);
        if (live)
            live->fileLost(entry.index, file);
    } else if (live) {
        // Every piece is still written: only the finishing is tried again.
        live->finishFailed(file, platform::Clock::monotonic());
    }
    edit(id, [&](IncomingTransfer& r) {
        r.note = finishFailedNote + QStringLiteral("%1: %2.").arg(name, error);
        r.warn = !dataLost;
    });
    if (live)
        live->notedFinishFailure();
    touched();
    schedule(id);
}

void Receiver::finish(const QUuid& id)
{
    IncomingTransfer* t = find(id);
    const auto live = live_.value(id);
    if (!t || !live)
        return;
    if (live->writer)
        live->writer->closeAll();
    const platform::Date now = platform::Clock::now();
    edit(id, [&](IncomingTransfer& r) {
        r.receivedBytes = r.wantedBytes();
        r.partial.clear();
        r.finalNames.clear();
        r.state = IncomingTransfer::State::done;
        r.completed = now;
        r.note.reset();
    });
    const IncomingTransfer done = *find(id);
    writeReceipt(done);
    live->sendProgress(done);
    if (live->main)
        live->main->send(WireMessage(WireKind::done, EmptyHeader {}));
    if (done.viaCloud)
        cloudDone(done);
    app_.callbackRegistry().forget(id);
    // The last progress and done leave before the links close.
    closeLater(live->links, 3.0);
    live_.remove(id);
    writers_->remove(id);
    setReadout(id, std::nullopt);
    qint64 n = qint64(done.files.size());
    if (done.skipped)
        n -= qint64(done.skipped->size());
    app_.notify(QStringLiteral("Received: %1").arg(done.project),
        // One pass over all the values: a "%1" in the sender's name stays text.
        QStringLiteral("%1 %2 from %3, %4.")
            .arg(QString::number(n), n == 1 ? QStringLiteral("file") : QStringLiteral("files"), done.fromName,
                Format::byteCount(done.wantedBytes())),
        done.folder);
    touched();
}

void Receiver::writeReceipt(const IncomingTransfer& transfer)
{
    if (!transfer.folder)
        return;
    const QString text = TransferReceipt::text(transfer, app_.displayName(), TransferReceipt::computerName());
    QString path = QDir(*transfer.folder).filePath(TransferReceipt::fileName);
    if (TransferPaths::occupied(path))
        path = TransferPaths::unique(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        debugLog(QStringLiteral("receiver: couldn't write the receipt: ") + file.errorString());
}
