#pragma once

#include "cloud_provider.h"

#include <QJsonObject>
#include <QString>
#include <optional>

// The cloud part of a link payload: what a receiver needs to find and open a
// ready cloud copy. Travels inside link codes, hence the one-letter keys.
struct CloudInfo {
    // Raw value of the provider; a receiver that cannot map it cannot use the copy.
    QString v;
    // Reference of the copy's sealed manifest.
    QString m;
    // Seconds since 1970 until which the copy may be fetched.
    double x = 0;
    // The copy's piece size in plain bytes.
    qint64 z = 0;
    // True for a hosted copy, fetched with the receiver's own token; absent otherwise.
    std::optional<bool> a;

    std::optional<CloudProvider> provider() const { return cloudProviderFromRawValue(v); }

    QJsonObject toJson() const;
    static std::optional<CloudInfo> fromJson(const QJsonObject& o);

    friend bool operator==(const CloudInfo&, const CloudInfo&) = default;
};
