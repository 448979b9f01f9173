#pragma once

#include "file_state.h"
#include "platform/clock.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

// One folder kept in step with one other computer; the same `id` on both
// sides. Owned by the folder-sync engine, saved with the state. `local` and
// `remote` are the baselines (relative path to file state) last agreed for
// this side and the other side.
struct SyncShare {
    enum class Role { host, guest };

    QUuid id;
    Role role = Role::host;
    bool readWrite = false;
    QString name;
    // Base64 text of the 16 random bytes the share key is derived from.
    QString secret;
    std::optional<QString> linkID;
    // Guest only: the long code of the payload that was opened.
    std::optional<QString> code;
    std::optional<QString> folder;
    QString hostName;
    std::optional<QString> company;
    // Host only: the addresses the share was offered to.
    QStringList recipients;
    // Host only: the install id of the one guest the share is linked with.
    std::optional<QUuid> peerID;
    std::optional<QString> peerName;
    bool accepted = false;
    bool paused = false;
    platform::Date created;
    std::optional<platform::Date> lastSynced;
    // Guest only: the host address that worked last.
    std::optional<QString> lastHost;
    QMap<QString, FileState> local;
    QMap<QString, FileState> remote;
    // Base64 of the secret only the two linked computers hold, made by the
    // host when the guest first links and proven on every link since. None
    // before the first link, and in a share saved before links were proven.
    std::optional<QString> pairSecret;

    static QString rawValue(Role r);
    static std::optional<Role> roleFromRawValue(const QString& raw);

    QJsonObject toJson() const;
    static std::optional<SyncShare> fromJson(const QJsonObject& o);

    friend bool operator==(const SyncShare&, const SyncShare&) = default;
};

size_t qHash(const SyncShare& s, size_t seed = 0) noexcept;
