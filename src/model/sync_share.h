#pragma once

#include "file_state.h"
#include "platform/clock.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

// Which folder a share's files were listed in: the file system's device and
// id and the folder's inode. An unmounted volume's mount point, or another
// volume mounted there, has another identity than the folder the files were
// agreed in, even at the same path.
struct FolderIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    // The file system's own id (statfs f_fsid); 0 where it has none.
    quint64 fileSystem = 0;

    // Whether `other` is this folder. Device numbers of some file systems
    // change from one mount to the next, so where both sides know the file
    // system's id it decides in their place; a device number alone would
    // take two volumes mounted in turn from one device node for one.
    bool sameFolder(const FolderIdentity& other) const;
    // "device:inode:fileSystem" in decimal: inode numbers use all 64 bits,
    // beyond what a JSON number holds exactly.
    QString text() const;
    static std::optional<FolderIdentity> fromText(const QString& text);
    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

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
    // The folder the files were last listed in. Kept with the share so that
    // an empty folder found after a pause or a restart can be told apart
    // from a volume that is not mounted. Records saved before it was kept
    // have none.
    std::optional<FolderIdentity> folderID;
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
