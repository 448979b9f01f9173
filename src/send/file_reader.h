#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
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
class FileReader {
public:
    FileReader() = default;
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

    mutable std::mutex lock_;
    QHash<QString, std::shared_ptr<Descriptor>> fds_;
};
