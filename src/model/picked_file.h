#pragma once

#include <QHashFunctions>
#include <QString>
#include <QUrl>

// A file chosen for sending, before it becomes part of an outgoing transfer.
// Not stored.
struct PickedFile {
    QUrl url;
    // The path inside the package: a chosen folder's name and the path inside
    // it, or the file's own name.
    QString relativePath;
    qint64 size = 0;

    // The local path of `url`; a picked list holds each path once.
    QString id() const { return url.path(QUrl::FullyDecoded); }

    friend bool operator==(const PickedFile&, const PickedFile&) = default;
};

inline size_t qHash(const PickedFile& p, size_t seed = 0) noexcept
{
    return qHashMulti(seed, p.url, p.relativePath, p.size);
}
