#pragma once

#include "model/file_state.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QUuid>
#include <optional>

// The header records of the folder-sync messages, read and written with the
// same strictness as the transfer headers.

// syncHello: the first message between the two sides of a share.
struct SyncHelloHeader {
    QUuid peerID;
    QString name;
    std::optional<QString> email;
    // The version of the link proof (syncPair) the guest takes part in; none
    // from a guest that proves nothing.
    std::optional<int> pair;

    QJsonObject toJson() const;
    static std::optional<SyncHelloHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const SyncHelloHeader&, const SyncHelloHeader&) = default;
};

// syncInfo: the hosting side describes the share.
struct SyncInfoHeader {
    QString name;
    bool readWrite = false;
    QString hostName;
    std::optional<QString> company;

    QJsonObject toJson() const;
    static std::optional<SyncInfoHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const SyncInfoHeader&, const SyncInfoHeader&) = default;
};

// syncList: one side's files, by path relative to the shared folder. On the
// wire "files" is one object with a member per path.
struct WireMessage;
struct SyncListHeader {
    QMap<QString, FileState> files;

    // A list of 100,000 files is some 7 MB of JSON: these write and read the
    // common form of it directly, without a JSON document of 100,000
    // objects, and hand anything else to the JSON reader and writer. The
    // text and the result are those of WireMessage(syncList, header) and
    // decode<SyncListHeader>().
    static WireMessage message(const QMap<QString, FileState>& files);
    static std::optional<SyncListHeader> read(const WireMessage& message);
    // The same, for a list of at most `maxFiles` entries: a longer one is
    // not made into a map at all, and sets *tooMany.
    static std::optional<SyncListHeader> read(const WireMessage& message, qsizetype maxFiles, bool* tooMany);

    QJsonObject toJson() const;
    static std::optional<SyncListHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const SyncListHeader&, const SyncListHeader&) = default;
};

// syncPair: the proof that a link joins the two computers a share was
// linked between, sent by both sides before anything else is acted on. The
// first carries the sender's fresh challenge (`nonce`, Base64) and, from a
// host not yet linked with any guest, the pair secret it offers (`secret`,
// Base64); the second carries the sender's `proof` (Base64) over both
// challenges.
struct SyncPairHeader {
    std::optional<QString> nonce;
    std::optional<QString> secret;
    std::optional<QString> proof;

    QJsonObject toJson() const;
    static std::optional<SyncPairHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const SyncPairHeader&, const SyncPairHeader&) = default;
};

// syncGet: asks for one piece of a file in the state the asker expects.
struct SyncGetHeader {
    QString path;
    FileState state;
    qint64 index = 0;
    qint64 pieceSize = 0;

    QJsonObject toJson() const;
    static std::optional<SyncGetHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const SyncGetHeader&, const SyncGetHeader&) = default;
};

// syncPiece: the answer to one syncGet; ok false comes with an empty payload.
struct SyncPieceHeader {
    QString path;
    qint64 index = 0;
    bool ok = false;

    QJsonObject toJson() const;
    static std::optional<SyncPieceHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const SyncPieceHeader&, const SyncPieceHeader&) = default;
};
