/*
 * Feeds one link the file pieces it was asked for, a bounded amount at a time. add() queues a
 * request and starts serve() if none runs; serve() takes one piece per round under the lock, then
 * reads and sends it unlocked. It stops when nothing is left or nothing more fits, and
 * frameLeft(), called back for a sent frame, starts it again. `serving_` is set under the lock
 * before a start, which keeps the line to one server.
 */
#include "piece_line.h"

#include "file_reader.h"
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "net/wire_crypto.h"

#include <QFileInfo>
#include <QThreadPool>

PieceLine::PieceLine(std::weak_ptr<PeerLink> link, std::shared_ptr<FileReader> reader)
    : link_(std::move(link))
    , reader_(std::move(reader))
{
}

bool PieceLine::add(Request request)
{
    bool onLink = false;
    {
        std::lock_guard lock(lock_);
        const auto count = qint64(request.indices.size());
        // Compared by subtraction, so a huge count cannot overflow the sum. With 100 queued, 924
        // more are taken and 925 are refused.
        if (count > maxPending - queued_)
            return false;
        queued_ += count;
        pending_.push_back(Pending { std::move(request), 0, nextSerial_++ });
        // A running serve() finds the new request by itself, and a full line is started again by
        // frameLeft().
        if (serving_ || !mayServe())
            return true;
        serving_ = true;
        onLink = nextOnLink();
    }
    startServing(onLink);
    return true;
}

void PieceLine::drop()
{
    std::lock_guard lock(lock_);
    // `waiting_` and `serving_` stay as they are: frames already sent are still counted off by
    // frameLeft(), and a running serve() ends on the empty queue.
    pending_.clear();
    queued_ = 0;
}

qint64 PieceLine::waitingBytes() const
{
    std::lock_guard lock(lock_);
    return waiting_;
}

qint64 PieceLine::pendingPieces() const
{
    std::lock_guard lock(lock_);
    return queued_;
}

// With 3 MiB waiting, a 1 MiB piece just fits, as 3 + 1 is the full 4 MiB; with 4 MiB waiting it
// does not.
bool PieceLine::fits(qint64 length) const
{
    // A piece larger than the bound is still served, alone.
    return waiting_ == 0 || waiting_ + length <= readAhead;
}

bool PieceLine::mayServe() const
{
    // Judged by the full piece size, so a shorter piece may wait a little longer than it must;
    // serve() measures the real length.
    return !pending_.empty() && fits(pending_.front().request.pieceSize);
}

bool PieceLine::nextOnLink() const
{
    if (pending_.empty())
        return false;
    const Pending& front = pending_.front();
    if (front.next >= front.request.indices.size())
        return front.request.pieceSize <= readOnLink;
    const auto span = pieceSpan(front.request.fileSize, front.request.pieceSize, front.request.indices[front.next]);
    return (span ? span->length : front.request.pieceSize) <= readOnLink;
}

void PieceLine::startServing(bool onLink)
{
    if (onLink) {
        // With the link gone the pool runs serve(), which finds that out and clears the line. The
        // captured self keeps the line alive until then.
        if (const auto link = link_.lock()) {
            link->afterQueued([self = shared_from_this()] { self->serve(true); });
            return;
        }
    }
    QThreadPool::globalInstance()->start([self = shared_from_this()] { self->serve(false); });
}

void PieceLine::serve(bool onLink)
{
    for (;;) {
        QString path;
        qint64 file = 0;
        qint64 index = 0;
        quint64 serial = 0;
        PieceSpan span;
        bool toPool = false;
        std::optional<PieceSpan> found;
        {
            std::lock_guard lock(lock_);
            while (!found && !pending_.empty()) {
                Pending& front = pending_.front();
                if (front.next >= front.request.indices.size()) {
                    pending_.pop_front();
                    continue;
                }
                index = front.request.indices[front.next];
                // Numbers that name no piece of the file are skipped without an answer.
                found = pieceSpan(front.request.fileSize, front.request.pieceSize, index);
                // `next` is not moved on, so the piece stays first in line for the next start.
                if (found && !fits(found->length)) {
                    found.reset();
                    break;
                }
                if (found && onLink && found->length > readOnLink) {
                    found.reset();
                    toPool = true;
                    break;
                }
                if (!found) {
                    ++front.next;
                    --queued_;
                    continue;
                }
                ++front.next;
                --queued_;
                path = front.request.path;
                file = front.request.file;
                serial = front.serial;
            }
            // `serving_` is cleared in the same locked step that found no room, so a frame leaving
            // right after sees it and restarts the line.
            if (!found) {
                // A hand-over to the pool keeps the line served.
                serving_ = toPool;
                if (!toPool)
                    return;
            } else {
                span = *found;
                // Counted before the read, so the bound holds while it runs.
                waiting_ += span.length;
            }
        }
        if (toPool) {
            // Read on a pool thread, while the link writes what it has.
            startServing(false);
            return;
        }

        const std::shared_ptr<PeerLink> link = link_.lock();
        if (!link || link->isClosed()) {
            std::lock_guard lock(lock_);
            waiting_ -= span.length;
            pending_.clear();
            queued_ = 0;
            serving_ = false;
            return;
        }
        // The piece is read straight into the frame it travels in and sealed
        // there: disk, frame and socket, no other copy.
        WireCrypto::Unsealed frame
            = WireCrypto::unsealed(WireKind::piece, PieceHeader { file, index }.compactJson(), qsizetype(span.length));
        if (!reader_->read(path, span.offset, frame.payloadSize(), frame.payload())) {
            {
                std::lock_guard lock(lock_);
                waiting_ -= span.length;
                // The rest of that request is not read either: one error per request.
                if (!pending_.empty() && pending_.front().serial == serial) {
                    // drop() may have emptied the queue during the read and a new request taken
                    // its place, hence the serial. If the third of 10 indices fails, `next` is 3
                    // and 7 leave the count.
                    queued_ -= qint64(pending_.front().request.indices.size() - pending_.front().next);
                    pending_.pop_front();
                }
            }
            link->send(WireMessage(WireKind::error,
                ErrorHeader {
                    QStringLiteral("Couldn’t read %1 on the sender’s computer.").arg(QFileInfo(path).fileName()) }));
            continue;
        }
        link->send(std::move(frame), [self = shared_from_this(), bytes = span.length] { self->frameLeft(bytes); });
    }
}

void PieceLine::frameLeft(qint64 bytes)
{
    bool onLink = false;
    {
        std::lock_guard lock(lock_);
        waiting_ -= bytes;
        if (serving_ || !mayServe())
            return;
        serving_ = true;
        onLink = nextOnLink();
    }
    startServing(onLink);
}
