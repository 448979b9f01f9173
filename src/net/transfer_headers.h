#pragma once

#include "model/file_entry.h"
#include "platform/clock.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>
#include <vector>

// The header records of a one-off transfer's messages. Plain values; each
// writes itself as one JSON object and reads one back strictly: a required key
// missing or of another type refuses the record (the reason in *why), an
// optional key missing or null reads as absent, unknown keys are ignored.

// hello: the receiver's first message to a sender.
struct HelloHeader {
    QUuid receiverID;
    QString name;
    std::optional<QString> email;
    qint64 version = 1;

    QJsonObject toJson() const;
    static std::optional<HelloHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const HelloHeader&, const HelloHeader&) = default;
};

// manifest: the sender's description of the transfer.
struct ManifestHeader {
    QUuid transferID;
    QString fromName;
    QString company;
    std::optional<QString> fromEmail;
    QString project;
    QString details;
    std::vector<FileEntry> files;
    platform::Date created;
    std::optional<QByteArray> logo;

    // The sum of the files' sizes; saturates rather than wrap on a list no
    // real transfer could hold.
    qint64 totalBytes() const;

    QJsonObject toJson() const;
    static std::optional<ManifestHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const ManifestHeader&, const ManifestHeader&) = default;
};

// queued: the receiver's place in the sender's line, counted from 0.
struct QueuedHeader {
    qint64 position = 0;
    std::optional<QString> current;

    QJsonObject toJson() const;
    static std::optional<QueuedHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const QueuedHeader&, const QueuedHeader&) = default;
};

// request: a batch of pieces of one file, in the order they should come.
struct RequestHeader {
    qint64 file = 0;
    std::vector<qint64> indices;
    qint64 pieceSize = 0;

    QJsonObject toJson() const;
    static std::optional<RequestHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    // The header's compact JSON, written and read without the general JSON
    // coder: one travels for every piece asked for.
    QByteArray compactJson() const;
    static std::optional<RequestHeader> fromCompactJson(QByteArrayView text);
    friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

// The bytes piece `index` covers in a file of `fileSize` bytes: from
// index × pieceSize up to the smaller of the next piece's start and the end.
// None for a piece starting at or beyond the end (a file of size 0 has none),
// and for numbers from a peer that describe no piece at all (a negative index
// or size, a piece size of 0 or less, offsets past 64 bits).
struct PieceSpan {
    qint64 offset = 0;
    qint64 length = 0;
    friend bool operator==(const PieceSpan&, const PieceSpan&) = default;
};
std::optional<PieceSpan> pieceSpan(qint64 fileSize, qint64 pieceSize, qint64 index);

// piece: its payload is the piece's bytes.
struct PieceHeader {
    qint64 file = 0;
    qint64 index = 0;

    QJsonObject toJson() const;
    static std::optional<PieceHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    QByteArray compactJson() const;
    static std::optional<PieceHeader> fromCompactJson(QByteArrayView text);
    friend bool operator==(const PieceHeader&, const PieceHeader&) = default;
};

// progress: how far the receiver is; skipped files are left out of the totals.
struct ProgressHeader {
    qint64 receivedBytes = 0;
    qint64 totalBytes = 0;
    qint64 filesDone = 0;
    qint64 filesTotal = 0;
    std::optional<double> bytesPerSecond;

    QJsonObject toJson() const;
    static std::optional<ProgressHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const ProgressHeader&, const ProgressHeader&) = default;
};

// stopped: one side paused (paused true) or ended the transfer.
struct StoppedHeader {
    bool bySender = false;
    std::optional<QString> name;
    std::optional<bool> paused;

    QJsonObject toJson() const;
    static std::optional<StoppedHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const StoppedHeader&, const StoppedHeader&) = default;
};

// ping: a keep-alive, or (bulk) the first message of an extra piece connection.
struct PingHeader {
    bool bulk = false;
    std::optional<QUuid> receiverID;

    QJsonObject toJson() const;
    static std::optional<PingHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const PingHeader&, const PingHeader&) = default;
};

// dialBack: asks the peer to open `count` more connections to these addresses.
struct DialBackHeader {
    qint64 count = 0;
    QStringList hosts;
    quint16 port = 0;

    QJsonObject toJson() const;
    static std::optional<DialBackHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const DialBackHeader&, const DialBackHeader&) = default;
};

// dropOffer: a sender offers one of its outgoing transfers to a receiving link.
struct DropOfferHeader {
    // The long code of the sender's own transfer, from which the owner reaches it.
    QString code;
    std::optional<QString> linkID;
    QString from;
    QString project;
    qint64 bytes = 0;
    qint64 files = 0;

    QJsonObject toJson() const;
    static std::optional<DropOfferHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const DropOfferHeader&, const DropOfferHeader&) = default;
};

// dropAck: the owner of a receiving link takes (ok) or refuses an offer.
struct DropAckHeader {
    bool ok = false;
    // Why it was refused, shown to the sender.
    std::optional<QString> message;

    QJsonObject toJson() const;
    static std::optional<DropAckHeader> fromJson(const QJsonObject& o, QString* why = nullptr);
    friend bool operator==(const DropAckHeader&, const DropAckHeader&) = default;
};
