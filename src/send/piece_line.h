#pragma once

#include <QString>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class FileReader;
class PeerLink;

// The pieces one link was asked for and has not yet been given, served in the
// order asked. A piece is read and sealed only when it fits within `readAhead`
// bytes beside the frames already handed to the link and not yet written (or
// when none wait), so a slow link keeps a few frames in memory, not everything
// its receiver asked for, and no pool thread ever waits for a socket: serving
// stops when the link is full and a frame leaving the link starts it again.
//
// Owned by the sending engine (one per link); add() and drop() come from the
// main thread, serving runs at most once at a time per line: small pieces on
// the link's own queue, which sends them next anyway (for small files a
// hand-over between threads was most of what a piece cost), larger ones on
// QThreadPool threads, so the link writes one frame while the next is read.
// Everything is guarded by `lock_`; the disk read runs outside it.
class PieceLine : public std::enable_shared_from_this<PieceLine> {
public:
    // One frame of the 4 MiB pieces a far receiver asks for, four of 1 MiB:
    // behind them the socket's own buffer holds up to 4 MiB more, far longer
    // than reading and sealing the next piece takes.
    static constexpr qint64 readAhead = 4 * 1024 * 1024;

    // Pieces a line holds asked for and not yet read. A receiver keeps at
    // most 256 pieces asked for over all its connections together (four per
    // connection, 64 connections), far fewer on one; a connection that asks
    // for more than four times that without reading is not a receiver of
    // ours, and what it asked for would otherwise pile up here.
    static constexpr qint64 maxPending = 1024;

    // Pieces up to this length are read on the link's queue.
    static constexpr qint64 readOnLink = 256 * 1024;

    struct Request {
        QString path;
        qint64 fileSize = 0;
        qint64 file = 0;
        qint64 pieceSize = 0;
        std::vector<qint64> indices;
    };

    PieceLine(std::weak_ptr<PeerLink> link, std::shared_ptr<FileReader> reader);
    PieceLine(const PieceLine&) = delete;
    PieceLine& operator=(const PieceLine&) = delete;

    // Queues a request behind the ones before it; false, queuing nothing,
    // when the pieces would be more than maxPending.
    bool add(Request request);
    // Forgets every piece not yet read (the link closed).
    void drop();

    // Whether this line belongs to that very link object (not merely to one
    // at the same address).
    bool isFor(const std::shared_ptr<PeerLink>& link) const
    {
        return !link_.owner_before(link) && !link.owner_before(link_);
    }

    // Bytes read and sealed for the link and not yet written to its socket.
    qint64 waitingBytes() const;
    // Pieces asked for and not yet read.
    qint64 pendingPieces() const;

private:
    struct Pending {
        Request request;
        size_t next = 0;
        quint64 serial = 0;
    };

    void serve(bool onLink);
    // With serving_ just set: where the next piece is read.
    void startServing(bool onLink);
    // Whether the next piece to serve is small enough to read on the link.
    bool nextOnLink() const;
    void frameLeft(qint64 bytes);
    bool fits(qint64 length) const;
    bool mayServe() const;

    const std::weak_ptr<PeerLink> link_;
    const std::shared_ptr<FileReader> reader_;

    mutable std::mutex lock_;
    std::deque<Pending> pending_;
    quint64 nextSerial_ = 0;
    qint64 waiting_ = 0;
    // The indices in pending_ not yet read.
    qint64 queued_ = 0;
    bool serving_ = false;
};
