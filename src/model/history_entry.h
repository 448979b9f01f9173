#pragma once

#include "platform/clock.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>
#include <vector>

// Someone fetched a sent package, and when.
struct HistoryDownload {
    QString name;
    platform::Date at;

    QJsonObject toJson() const;
    static std::optional<HistoryDownload> fromJson(const QJsonObject& o);

    friend bool operator==(const HistoryDownload&, const HistoryDownload&) = default;
};

// One package this computer sent or received, kept after the transfer has
// left the saved state.
struct HistoryEntry {
    // The transfer's id.
    QUuid id;
    bool sent = false;
    QString project;
    // The other side as the history window shows it.
    QString who;
    // Link id, without grouping dashes.
    std::optional<QString> link;
    // Provider letter when the package travels through a cloud copy.
    std::optional<QString> via;
    // For a received package the bytes and files actually wanted.
    qint64 bytes = 0;
    qint64 files = 0;
    platform::Date created;
    std::optional<platform::Date> completed;
    std::vector<HistoryDownload> downloads;
    // Where a received package went.
    std::optional<QString> folder;
    std::optional<platform::Date> cloudUntil;
    std::optional<bool> cloudDeleted;
    // Raw value of the transfer's state at the last update.
    QString state;
    // When the transfer was first missing from both transfer lists.
    std::optional<platform::Date> removed;

    QJsonObject toJson() const;
    static std::optional<HistoryEntry> fromJson(const QJsonObject& o);

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};
