#pragma once

#include "file_entry.h"
#include "index_set.h"
#include "platform/clock.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <map>
#include <optional>
#include <set>
#include <vector>

// One package this computer receives. The receiving engine owns the list of
// them; `filesDone`, `partial` and `pieceSize` let it resume after a restart.
// Integers in `filesDone`, `skipped` and the keys of `partial` are
// `FileEntry::index` values; piece indexes count pieces of `pieceSize` bytes.
struct IncomingTransfer {
    enum class State { connecting, needsAccept, waitingForSender, queued, receiving, done, stopped, failed, paused };

    QUuid id;
    std::optional<QString> linkID;
    // The long code of the sender's link payload, kept to reach the sender again.
    QString code;
    QString fromName;
    std::optional<QString> company;
    std::optional<QString> fromEmail;
    QString project;
    std::optional<QString> details;
    // Empty until the manifest has arrived.
    FileList files;
    qint64 totalBytes = 0;
    qint64 fileCount = 0;
    State state = State::connecting;
    bool accepted = false;
    std::optional<QString> folder;
    qint64 receivedBytes = 0;
    IndexSet filesDone;
    // For each file index, the pieces already written into its partial file.
    std::map<qint64, std::set<qint64>> partial;
    // For each file index whose finished partial file is about to take its
    // final name, that name within the file's folder. Saved before the rename,
    // so a restart that finds the partial file gone can tell the finished file
    // from one that was there before. Written only while not empty.
    std::map<qint64, QString> finalNames;
    std::optional<qint64> pieceSize;
    std::optional<QString> lastHost;
    std::optional<qint64> queuePosition;
    std::optional<QString> note;
    std::optional<bool> warn;
    std::optional<bool> hasLogo;
    // Name of the own receiving link the package came in through.
    std::optional<QString> box;
    platform::Date added;
    std::optional<platform::Date> started;
    std::optional<platform::Date> completed;
    // Raw value of the cloud provider whose copy the package comes from.
    std::optional<QString> viaCloud;
    std::optional<bool> cloudFailed;
    std::optional<std::set<qint64>> skipped;

    // totalBytes less the sizes of the skipped files that the manifest lists.
    qint64 wantedBytes() const;
    // Progress in 0…1: receivedBytes over wantedBytes, capped at 1; with nothing wanted, 1 only when done.
    double fraction() const;

    static QString rawValue(State s);
    static std::optional<State> stateFromRawValue(const QString& raw);

    QJsonObject toJson() const;
    // The same JSON as toJson() as compact text, made faster: the file list's
    // text is made once per list, the set of finished files written directly.
    // None when a number in it has no JSON form.
    std::optional<QByteArray> encoded() const;
    static std::optional<IncomingTransfer> fromJson(const QJsonObject& o);

    friend bool operator==(const IncomingTransfer&, const IncomingTransfer&) = default;

private:
    // Everything but "files" and "filesDone"; *ok false when a number has no JSON form.
    QJsonObject toJsonWithout(bool* ok) const;
};

size_t qHash(const IncomingTransfer& t, size_t seed = 0) noexcept;
