#pragma once

#include "cloud_provider.h"
#include "platform/clock.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>

// One of the user's receiving links: the permanent one or a project link.
// Others drop packages into `primary` (or `secondary` when the primary folder
// cannot take them). Kept by the receiving links, saved with the state.
struct ReceiveBox {
    enum class Kind { permanent, project };

    // Also the transfer id of the link's key.
    QUuid id;
    Kind kind = Kind::permanent;
    // For a project link, the project.
    QString name;
    // 32 random bytes as standard Base64 text.
    QString secret;
    QString linkID;
    QString primary;
    std::optional<QString> secondary;
    platform::Date created;
    qint64 received = 0;
    std::optional<platform::Date> lastReceived;
    // The owner's cloud storage that takes hosted uploads for this link.
    std::optional<CloudProvider> cloud;

    static QString rawValue(Kind k);
    static std::optional<Kind> kindFromRawValue(const QString& raw);

    QJsonObject toJson() const;
    static std::optional<ReceiveBox> fromJson(const QJsonObject& o);

    friend bool operator==(const ReceiveBox&, const ReceiveBox&) = default;
};

size_t qHash(const ReceiveBox& b, size_t seed = 0) noexcept;
