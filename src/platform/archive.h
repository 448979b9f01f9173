#pragma once

#include <QString>
#include <functional>
#include <optional>

// Unpacks tar archives (plain or gzip), read with libarchive, into a folder
// without ever writing outside it: entries with absolute paths, ".." or a
// path through a link of the archive are refused, as are links that lead out
// of the folder (links are made last, after every file, so nothing is written
// through one). Only files, folders and symbolic links are taken; files get
// at most rwxr-xr-x. Memory stays bounded whatever sizes the archive
// announces: file data streams through a fixed buffer. Pure functions, any
// thread.
namespace platform::Archive {

struct Problem {
    enum class Kind {
        unreadable, // not a tar archive, a bad header checksum, cut short
        absolutePath,
        parentPath, // a ".." component
        linkOutside, // a symbolic link that leads out of the folder
        throughLink, // an entry (or a link's target) below a link of the archive
        unsupportedEntry, // hard links, devices, pipes, sparse files
        collision, // an entry the folder already holds
        writeFailed,
    };
    Kind kind;
    QString entry; // the entry's name as the archive gives it, when there is one
};

// Reads up to `size` bytes into `data`: the count read, 0 at the end, -1 on error.
using Reader = std::function<long long(char* data, long long size)>;

// Unpacks into `folder`, which must exist. On a problem whatever was written
// stays in the folder; the caller throws the folder away.
std::optional<Problem> unpack(const Reader& read, const QString& folder);
std::optional<Problem> unpackFile(const QString& archivePath, const QString& folder);

} // namespace platform::Archive
