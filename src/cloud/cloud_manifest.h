#pragma once

#include "net/transfer_headers.h"
#include "net/wire_crypto.h"

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>
#include <optional>
#include <vector>

// The record stored, sealed, as the manifest object beside the parts of a
// cloud copy: the transfer's manifest header exactly as peers receive it and
// the references of every part. A plain value.
struct CloudManifest {
    ManifestHeader header;
    // Always written empty; older copies named one whole object per file here.
    QStringList files;
    // Per file of the header, in its order, the references of its parts.
    std::optional<std::vector<QStringList>> parts;
    // Pieces per part.
    std::optional<qint64> y;

    // What a reader accepts: one "parts" entry (or "files" entry when there
    // are no parts) per file of the header, and a positive "y" when present.
    bool usable() const;

    QJsonObject toJson() const;
    static std::optional<CloudManifest> fromJson(const QJsonObject& o);

    // The manifest object: one box under the transfer key. None when the
    // cipher fails.
    std::optional<QByteArray> seal(const SymmetricKey& key) const;
    // Opens and decodes a manifest object; none when the box does not open
    // under the key, or its JSON is not a manifest. Usability is the
    // reader's call (usable()).
    static std::optional<CloudManifest> open(QByteArrayView object, const SymmetricKey& key);

    friend bool operator==(const CloudManifest&, const CloudManifest&) = default;
};
