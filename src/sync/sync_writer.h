#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUuid>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

class PeerLink;

// The partial files of the files a share is fetching. Pieces go straight
// from the link that received them to their offset in "<name>.kspart" beside
// the file's destination.
//
// The main thread begins and ends files and mirrors the requests it sends
// (expect/forget); link threads call write(). `lock_` guards everything and
// is held for the whole of one positional write, so writes of one share never
// overlap and a descriptor is never closed under a write.
//
// A write is taken only when it answers a request of an open file, on the
// link that carried it, with exactly the length its index must have.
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

    // A complete partial file handed over for flushing elsewhere; its
    // descriptors belong to whoever holds it until flush() closes them.
    struct Detached {
        int fd = -1;
        int dirFd = -1;
        qint64 size = 0;
        QByteArray partName;
        // Which file it is, so that once its descriptors are closed it is
        // deleted only while its name still holds it.
        quint64 device = 0;
        quint64 inode = 0;
    };

    ~SyncWriter();

    // Main thread. Opens (creating or truncating) the partial file of
    // `relative` below `root`, making its folders, without following a
    // symbolic link on the way. A file of that path still open is abandoned
    // first. `generation` tells this file apart from earlier ones of the path.
    bool begin(const QString& root, const QString& relative, qint64 size, qint64 pieceSize, QString* error,
        quint64* generation = nullptr);
    // The generation of the open file of `relative`, 0 when none is open.
    quint64 generation(const QString& relative) const;
    // How many files are open.
    int openFiles() const;

    void expect(const QString& relative, qint64 index, const PeerLink* link);
    void forget(const QString& relative, qint64 index);

    // Link threads.
    Result write(const PeerLink* link, const QString& relative, qint64 index, bool ok, const QByteArray& data,
        quint64* generation);

    // Main thread. Flushes the partial file to stable storage, checks its
    // size and closes it. Requests still out are drained.
    Ended end(const QString& relative);
    // Main thread. Takes the open file out of the writer unflushed, for
    // flush() on another thread; requests still out are drained.
    std::optional<Detached> detach(const QString& relative);
    // Any thread. Flushes a detached file to stable storage, checks its size
    // and closes its descriptors; a partial file that did not all reach the
    // disk is deleted.
    static Ended flush(Detached& file);
    // Main thread. Ends the file and deletes its partial file.
    void abandon(const QString& relative);
    // Any thread. Closes every open file and deletes its partial file: a
    // partial file is never taken up again (the next fetch of its file
    // starts it afresh), so none is left in the folder.
    void abandonAll();
    // Any thread. Closes a detached file's descriptors and deletes its
    // partial file, unflushed.
    static void discard(Detached& file);
    // Any thread. Deletes the partial file at `path` of a detached file
    // whose descriptors are closed, while the name still holds that file.
    static void removePartial(const QString& path, const Detached& file);

    // Whether answers of an abandoned file of `relative` are still due on `link`.
    bool draining(const PeerLink* link, const QString& relative) const;
    // The link closed: nothing more arrives on it.
    void linkClosed(const PeerLink* link);

private:
    struct Open {
        int fd = -1;
        int dirFd = -1;
        qint64 size = 0;
        qint64 pieceSize = 1;
        quint64 generation = 0;
        QString leaf;
        quint64 device = 0;
        quint64 inode = 0;
        std::map<qint64, const PeerLink*> expected;
    };
    // Drains the file's requests and forgets it; its descriptors stay open.
    Open takeLocked(const QString& relative);

    mutable std::mutex lock_;
    std::map<QString, Open> open_;
    quint64 generation_ = 0;
    std::map<const PeerLink*, std::set<std::pair<QString, qint64>>> draining_;
};

// The writer of each share, by share id; any thread.
class SyncWriters {
public:
    std::shared_ptr<SyncWriter> get(const QUuid& id);
    // The share's writer, none when it has none (a removed share).
    std::shared_ptr<SyncWriter> find(const QUuid& id);
    void remove(const QUuid& id);

private:
    std::mutex lock_;
    QHash<QUuid, std::shared_ptr<SyncWriter>> table_;
};
