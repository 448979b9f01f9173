#pragma once

#include "cloud_copy.h"
#include "file_entry.h"
#include "platform/clock.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>
#include <vector>

struct PickedFile;

// One package this computer sends. The sending engine owns the list of them;
// each record carries everything needed to carry on after a restart, the
// transfer secret included (so the state file holding it is private).
struct OutgoingTransfer {
    enum class State { waiting, queued, sending, done, cancelled };

    QUuid id;
    QString linkID;
    // 16 random bytes as standard Base64 text; both sides derive the transfer key from it.
    QString secret;
    QString fromName;
    QString company;
    std::optional<QString> fromEmail;
    QString project;
    QString details;
    QStringList recipients;
    std::vector<FileEntry> files;
    // The local path of each entry of `files`, at the same position.
    QStringList paths;
    platform::Date created;
    State state = State::waiting;
    qint64 sentBytes = 0;
    std::optional<QString> receiverName;
    std::optional<platform::Date> completed;
    std::optional<bool> paused;
    std::optional<QString> notice;
    // Long code of another user's receiving link this package is delivered into.
    std::optional<QString> dropTo;
    std::optional<bool> dropDelivered;
    std::optional<QString> dropName;
    std::optional<CloudCopy> cloud;

    qint64 totalBytes() const;
    // Progress in 0…1: sentBytes over totalBytes, capped at 1; with no bytes at all, 1 only when done.
    double fraction() const;

    // Fills `files` and `paths` from the picked list: entry i becomes file i.
    void setPicked(const std::vector<PickedFile>& picked);

    static QString rawValue(State s);
    static std::optional<State> stateFromRawValue(const QString& raw);

    QJsonObject toJson() const;
    static std::optional<OutgoingTransfer> fromJson(const QJsonObject& o);

    friend bool operator==(const OutgoingTransfer&, const OutgoingTransfer&) = default;
};

size_t qHash(const OutgoingTransfer& t, size_t seed = 0) noexcept;
