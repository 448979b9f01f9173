#pragma once

#include "cloud/cloud_http.h"
#include "model/cloud_provider.h"
#include "net/wire_crypto.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

class QJsonValue;

// The stateless provider operations that put a cloud copy into storage: the
// copy's folder (on Google Drive inside one "Kestrove" top folder), the
// account's free space, deletion, the streamed and sealed part upload, small
// whole-object uploads with their public links, and upload slots that let
// another user's application write one object into this account. The rules
// all providers share are kept here; each provider's requests are its
// CloudBackEnd's. Every operation is a coroutine that may run on any thread
// with an event loop; none holds state beyond the top folder's id in the
// user defaults.
namespace CloudUpload {

// Yields a current access token; called before each request that needs one.
using TokenSource = std::function<QCoro::Task<QString>()>;

// The waits between tries of a Drive chunk and the test provider's
// slow-down, on platform::Clock (tests step it). `stop` ends it early;
// throws CloudHTTP::Stopped when it was set.
QCoro::Task<> sleep(double seconds, CloudHTTP::Stop stop = {});

// Bytes per request of a streamed upload.
inline constexpr qint64 chunkSize = qint64(16) << 20;

// Pieces per part: KESTROVE_CLOUD_PART_PIECES when it holds a whole number
// (values below 2 give 1), else 64; read once per process.
int partPieces();
// The same rule on a given value (none: the variable is not set).
int partPiecesFrom(const std::optional<QString>& value);

// The folder of a copy: a Drive folder inside the top folder (`name` used
// there only), "/<ID>" on Dropbox (nothing is sent), a new directory in the
// test folder.
QCoro::Task<QString> makeFolder(CloudProvider provider, QString name, QUuid id, QString token);
// Free bytes; none when unlimited, unknown or unreadable. Never throws.
QCoro::Task<std::optional<qint64>> freeSpace(CloudProvider provider, QString token);
// A quota figure: a JSON integer or a decimal text within 64 bits.
std::optional<qint64> quotaNumber(const QJsonValue& value);
// Deletes a copy's folder with everything in it; one already gone is done.
QCoro::Task<> deleteFolder(CloudProvider provider, QString folder, QString token);

// One part of a file: pieces firstPiece … firstPiece + pieces − 1 of the file
// at `path`, each sealed under `key` as piece (fileIndex, k), streamed as one
// object named `name` into `folder`, or into `slot` when one was minted.
struct Part {
    CloudProvider provider = CloudProvider::google;
    QString path;
    qint64 fileSize = 0;
    qint64 fileIndex = 0;
    qint64 firstPiece = 0;
    qint64 pieces = 0;
    QString name;
    QString folder;
    SymmetricKey key {};
    qint64 piece = 0;
    TokenSource token;
    std::optional<QString> slot;
    std::optional<QString> slotLoc;
    // Plain bytes of the part read and sealed so far, after the provider
    // accepted a chunk; never goes down. Called on the uploading thread.
    std::function<void(qint64)> progress;
    // Set to give the part up: its request under way ends within a fraction
    // of a second, no later step starts, and uploadPart throws
    // CloudHTTP::Stopped. Nothing of the part reaches the provider after
    // uploadPart has ended.
    CloudHTTP::Stop stop;
};

// Where a part lies in its file; none when the numbers (which come from
// records) are out of range: a piece size outside 1 … 64 MiB, no pieces, a
// negative index or size, a start past the file's end, or a total past 64
// bits.
struct PartLayout {
    qint64 start = 0;
    qint64 plainLength = 0;
    qint64 pieceCount = 0;
    qint64 sealedLength = 0;
    friend bool operator==(const PartLayout&, const PartLayout&) = default;
};
std::optional<PartLayout> partLayout(qint64 fileSize, qint64 firstPiece, qint64 pieces, qint64 piece);

// Uploads one part; returns its reference (Drive file id made public to
// holders of the id, Dropbox direct link, test file path, or what the slot
// upload returns).
QCoro::Task<QString> uploadPart(Part part);

// Stores one small object whole and makes it reachable (the manifest).
QCoro::Task<QString> uploadSmall(
    CloudProvider provider, QByteArray data, QString name, QString folder, QString token, CloudHTTP::Stop stop = {});
// A public direct-download link of a stored Dropbox object.
QCoro::Task<QString> dropboxShare(QString path, QString token, CloudHTTP::Stop stop = {});

// An upload slot: where the sender writes, and the reference the object will
// have when the provider fixes it in advance.
struct Slot {
    QString slot;
    std::optional<QString> loc;
    friend bool operator==(const Slot&, const Slot&) = default;
};
QCoro::Task<Slot> mintSlot(CloudProvider provider, QString name, QString folder, QString token);

// Whether the object `ref` lies directly inside `folder` of this account:
// the owner's check that a reference a sender handed over names an object of
// the folder minted for that sender, and nothing else of the owner's storage.
// Drive is asked for the file's parents (with the owner's token); Dropbox
// and test references are paths. Throws when Drive cannot be asked.
QCoro::Task<bool> liesIn(CloudProvider provider, QString ref, QString folder, QString token);

// Writes one object into a slot. `next` hands the object's bytes in order and
// an empty chunk at the end; it may throw. `progress` runs each time the
// provider confirmed more bytes.
using NextChunk = std::function<QByteArray()>;
QCoro::Task<QString> uploadToSlot(CloudProvider provider, QString slot, std::optional<QString> loc, qint64 size,
    NextChunk next, std::function<void()> progress, CloudHTTP::Stop stop = {});

} // namespace CloudUpload
