#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

// One file of a transfer: its number within the transfer, its path relative to
// the transfer ("/"-joined) and its length. Both transfer records and the
// manifest message carry it; requests and pieces name the file by `index`.
struct FileEntry {
    qint64 index = 0;
    QString path;
    qint64 size = 0;

    QJsonObject toJson() const;
    static std::optional<FileEntry> fromJson(const QJsonObject& o);

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

size_t qHash(const FileEntry& e, size_t seed = 0) noexcept;

template <> struct std::hash<FileEntry> {
    size_t operator()(const FileEntry& e) const noexcept { return qHash(e); }
};
