#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUuid>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

class PeerLink;

// The partial file of the one file a share is fetching. Pieces go straight
// from the link that received them to their offset in "<name>.kspart" beside
// the file's destination.
//
// The main thread begins and ends files and mirrors the requests it sends
// (expect/forget); link threads call write(). `lock_` guards everything and
// is held for the whole of one positional write, so writes of one share never
// overlap and the descriptor is never closed under a write.
//
// A write is taken only when it answers a request of the running file, on
// the link that carried it, with exactly the length its index must have.
// Requests still out when a file is abandoned are remembered per link
// ("draining"): their late answers are dropped, and no request of a later
// file of the same path goes out on such a link until they are in, so
// bytes of an earlier version never land in a later one.
class SyncWriter {
public:
    enum class Result {
        written, // every byte is at its offset
        failed, // the answer could not be written, or has the wrong length
        refused, // the other side could not serve the piece
        unexpected, // not (or no longer) asked for: nothing touched
        stale, // the answer to a request of an abandoned file: nothing touched
    };

    struct Ended {
        bool ok = false; // flushed to disk and exactly the file's size
        QString error;
    };

    ~SyncWriter();

    // Main thread. Opens (creating or truncating) the partial file of
    // `relative` below `root`, making its folders, without following a
    // symbolic link on the way. Whatever was open before is ended first.
    bool begin(const QString& root, const QString& relative, qint64 size, qint64 pieceSize, QString* error);
    // Which begin() the writer is at.
    quint64 generation() const;

    void expect(qint64 index, const PeerLink* link);
    void forget(qint64 index);

    // Link threads.
    Result write(const PeerLink* link, const QString& relative, qint64 index, bool ok, const QByteArray& data,
        quint64* generation);

    // Main thread. Flushes the partial file to stable storage, checks its
    // size and closes it. Requests still out are drained.
    Ended end();
    // Main thread. Ends the file and deletes its partial file.
    void abandon();

    // Whether answers of an abandoned file of `relative` are still due on `link`.
    bool draining(const PeerLink* link, const QString& relative) const;
    // The link closed: nothing more arrives on it.
    void linkClosed(const PeerLink* link);

private:
    void closeLocked(bool flush, Ended* ended);

    mutable std::mutex lock_;
    QString root_;
    QString path_; // empty when no file is open
    QString leaf_;
    int fd_ = -1;
    int dirFd_ = -1;
    qint64 size_ = 0;
    qint64 pieceSize_ = 1;
    quint64 generation_ = 0;
    std::map<qint64, const PeerLink*> expected_;
    std::map<const PeerLink*, std::set<std::pair<QString, qint64>>> draining_;
};

// The writer of each share, by share id; any thread.
class SyncWriters {
public:
    std::shared_ptr<SyncWriter> get(const QUuid& id);
    void remove(const QUuid& id);

private:
    std::mutex lock_;
    QHash<QUuid, std::shared_ptr<SyncWriter>> table_;
};
