#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

// One entry of a user's callback list: a dial-back request (the requester's
// addresses and port) or a notice whose first host is a marker beginning "@".
struct CallbackRequest {
    // Canonical UUID text of the transfer, share or receiving link concerned.
    QString share;
    // Dial-back: addresses in order of preference. Notice: the marker, then its values.
    QStringList hosts;
    quint16 port = 0;
    // Time of posting, seconds since 1970.
    double at = 0;

    enum class Kind { done, notice, plain };
    // "@done" exactly, another "@" marker, or a dial-back request.
    Kind kind() const;

    QJsonObject toJson() const;
    static std::optional<CallbackRequest> fromJson(const QJsonObject& o);

    friend bool operator==(const CallbackRequest&, const CallbackRequest&) = default;
};
