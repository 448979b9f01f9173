#pragma once

#include "cloud_provider.h"
#include "platform/clock.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// The cloud copy of one outgoing transfer: where it lies, how far its upload
// came, what went wrong and, for a hosted copy (uploaded into the receiver's
// own cloud through a receiving link), the slots that receiver granted. Held in
// the outgoing transfer record and saved with it.
struct CloudCopy {
    // Plain bytes per piece of every copy made.
    static constexpr qint64 standardPieceSize = 4'194'304;

    CloudProvider provider = CloudProvider::google;
    qint64 pieceSize = standardPieceSize;
    std::optional<QString> folder;
    // Always written empty; kept so that stored copies keep decoding.
    QStringList files;
    // Per file, the references of its parts in order; "" for a part not uploaded yet.
    std::optional<std::vector<QStringList>> parts;
    std::optional<QString> manifest;
    qint64 uploadedBytes = 0;
    std::optional<platform::Date> uploadedAt;
    std::optional<QString> problem;
    std::optional<bool> deleted;
    std::optional<bool> held;
    // The share method to run once the upload is complete ("copy", "email", "message", "push", "drop").
    std::optional<QString> then;
    std::optional<QString> hostedBy;
    // JSON key "slots" (a reserved word of Qt's meta-object compiler in C++).
    std::optional<QMap<QString, QString>> uploadSlots;
    std::optional<QMap<QString, QString>> slotLocs;
    std::optional<qint64> hostDays;

    // Uploaded, its manifest known and not deleted: only then may it be announced.
    bool ready() const;
    bool hosted() const { return hostedBy.has_value(); }
    // Where the copy lies, for display: "Dropbox", or "Ann’s Dropbox" for a hosted copy.
    QString place() const;

    QJsonObject toJson() const;
    static std::optional<CloudCopy> fromJson(const QJsonObject& o);

    friend bool operator==(const CloudCopy&, const CloudCopy&) = default;
};

size_t qHash(const CloudCopy& c, size_t seed = 0) noexcept;
