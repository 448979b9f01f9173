#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <functional>
#include <optional>

// The state of one synced file: its length and modification time (seconds
// since 1970, fractions kept). Two states are equal only when both fields are
// exactly equal; the looser "same file" test of the sync engine is its own.
struct FileState {
    qint64 size = 0;
    double mtime = 0;

    QJsonObject toJson() const;
    static std::optional<FileState> fromJson(const QJsonObject& o);

    friend bool operator==(const FileState&, const FileState&) = default;
};

size_t qHash(const FileState& s, size_t seed = 0) noexcept;

template <> struct std::hash<FileState> {
    size_t operator()(const FileState& s) const noexcept { return qHash(s); }
};
