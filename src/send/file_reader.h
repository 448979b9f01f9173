#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

// The sending engine's cache of read-only descriptors of served files, one per
// path, so a large file is opened once rather than once per piece.
//
// Called from any thread: the engine closes paths on the main thread while
// pool threads read. The lock guards only the map; reads run outside it. A
// descriptor is shared by reference count and closed when the last reader
// lets go, so closing a path never closes a descriptor another thread is still
// reading through (whose number the system could otherwise hand to a newly
// opened file).
//
// The cache holds at most `limit` descriptors: a tree of a hundred thousand
// files would otherwise keep every one of them open until the transfer ends
// and run into the process's descriptor limit. The least recently read path
// is let go first; reading it again opens it again.
class FileReader {
public:
    static constexpr qsizetype defaultLimit = 256;

    explicit FileReader(qsizetype limit = defaultLimit)
        : limit_(std::max<qsizetype>(limit, 1))
    {
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Exactly `length` bytes of the file at `offset`, read with one positional
    // read into a buffer of that size; none when the file cannot be opened, the
    // offset is negative or the read comes back short.
    std::optional<QByteArray> read(const QString& path, qint64 offset, qsizetype length);
    // The same read into memory the caller owns (the payload room of the
    // frame the piece travels in); true only when all `length` bytes came.
    bool read(const QString& path, qint64 offset, qsizetype length, char* into);

    // Forgets the descriptors of these paths; paths never read are skipped.
    void close(const QStringList& paths);

    // How many paths hold a descriptor now.
    qsizetype openCount() const;

private:
    struct Descriptor;
    struct Entry {
        std::shared_ptr<Descriptor> file;
        std::list<QString>::iterator use; // its place in `recent_`
    };

    const qsizetype limit_;
    mutable std::mutex lock_;
    QHash<QString, Entry> fds_;
    std::list<QString> recent_; // most recently read first
};
