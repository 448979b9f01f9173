#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// A note in someone's inbox about a package they should fetch: its link id
// and what the owner is told before the link is even looked up.
struct InboxItem {
    // Link id, never a long code.
    QString link;
    // The sender's name (a shared folder's host).
    QString from;
    std::optional<QString> company;
    // The project, or the shared folder's name.
    QString project;
    std::optional<QString> details;
    // 0 for a shared folder.
    qint64 bytes = 0;
    qint64 files = 0;
    // Seconds since 1970.
    double created = 0;
    // The package's sender, when known.
    std::optional<QString> email;
    // Who passed a received package on.
    std::optional<QString> via;

    QJsonObject toJson() const;
    static std::optional<InboxItem> fromJson(const QJsonObject& o);

    friend bool operator==(const InboxItem&, const InboxItem&) = default;
};
