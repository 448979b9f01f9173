#pragma once

#include "cloud_info.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

// Everything a receiver needs to dial a sender (or a receiving link, or a
// sync share) and derive the transfer key. Travels inside link records and
// as the long code "ks1:" + unpadded base64url of its JSON, hence the
// one- and two-letter keys.
struct LinkPayload {
    // Transfer, receiving-link or share id: the id the key is registered under.
    QUuid t;
    // The transfer secret, standard Base64.
    QString s;
    // Addresses to dial, best first.
    QStringList h;
    // Listening port.
    quint16 p = 0;
    // The port mapped on the sender's router.
    std::optional<quint16> q;
    // The sender's user id: where dial-back requests and notices go.
    std::optional<QString> u;
    // The sender's install id.
    std::optional<QUuid> d;
    // The sender's display name (a receiving link's owner, a share's host).
    QString n;
    std::optional<QString> c;
    // Project of a transfer, name of a project link or share; empty for a permanent link.
    QString j;
    std::optional<qint64> b;
    std::optional<qint64> f;
    // Absent for a transfer; "sync", "drop" or "dropProject".
    std::optional<QString> k;
    // A sync share's guest may write.
    std::optional<bool> rw;
    // Where the package can be fetched from cloud storage.
    std::optional<CloudInfo> o;
    // Provider letter of a receiving link that takes uploads into its owner's cloud.
    std::optional<QString> r;

    QJsonObject toJson() const;
    static std::optional<LinkPayload> fromJson(const QJsonObject& o);

    // The long code of this payload.
    QString code() const;
    // The payload of a long code; none for anything that is not exactly one
    // (prefix in another case, inner white space, bad Base64, bad JSON).
    static std::optional<LinkPayload> fromCode(const QString& code);

    friend bool operator==(const LinkPayload&, const LinkPayload&) = default;
};
