#pragma once

#include "net/wire_crypto.h"

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// AES-256-GCM boxes of the cloud layer, in the combined form (12-byte nonce,
// ciphertext as long as the plaintext, 16-byte tag), under the transfer key.
// Every box's authenticated data begins with one fixed label: a piece's goes
// on with "<file>:<piece>", the manifest's with a word, so no box opens as
// the other kind or as another piece. Stateless; any thread.
//
// A part object is the boxes of its pieces back to back, nothing between
// them; every piece but a file's last is full-sized, so a piece is found by
// its number alone and fetched with one ranged read.
namespace CloudSeal {

// Bytes a box adds to what it seals.
inline constexpr qsizetype overhead = WireCrypto::nonceSize + WireCrypto::tagSize;

// Largest piece size a reader takes from a link code or manifest: a reader
// holds one whole piece, and copies are made with 4 MiB pieces.
inline constexpr qint64 maxPieceSize = qint64(64) << 20;

// A fresh random nonce per box. None when the cipher fails.
std::optional<QByteArray> seal(QByteArrayView plaintext, const SymmetricKey& key, QByteArrayView aad);
// The same into `box`, which has room for plaintext + overhead bytes; false
// when the cipher fails.
bool sealInto(QByteArrayView plaintext, const SymmetricKey& key, QByteArrayView aad, char* box);
// None for a box too short to hold a nonce and a tag, or one that does not
// authenticate under the key and aad.
std::optional<QByteArray> open(QByteArrayView box, const SymmetricKey& key, QByteArrayView aad);

// The authenticated data of piece `piece` of file `file`.
QByteArray aad(qint64 file, qint64 piece);
// The authenticated data of the manifest box.
const QByteArray& manifestAAD();

// Where one piece lies in a copy: part `part` of its file, from byte `offset`
// of that part object, `length` bytes (the box, overhead included).
struct PieceSpan {
    qint64 part = 0;
    qint64 offset = 0;
    qint64 length = 0;
    friend bool operator==(const PieceSpan&, const PieceSpan&) = default;
};

// Sizes and counts come from link codes and manifests, so each is checked
// before any arithmetic: a piece size outside 1 … maxPieceSize, pieces per
// part below 1, a negative file size or piece number, a piece beyond the
// file's last, or a result beyond 64 bits gives none.

// Pieces of a file of `fileSize` bytes (0 for an empty file).
std::optional<qint64> pieceCount(qint64 pieceSize, qint64 fileSize);
// Part objects of such a file.
std::optional<qint64> partCount(qint64 pieceSize, qint64 piecesPerPart, qint64 fileSize);
// The bytes of part `part`: its plain bytes plus one overhead per piece.
std::optional<qint64> partLength(qint64 pieceSize, qint64 piecesPerPart, qint64 fileSize, qint64 part);
// Where piece `piece` lies.
std::optional<PieceSpan> pieceSpan(qint64 pieceSize, qint64 piecesPerPart, qint64 fileSize, qint64 piece);

} // namespace CloudSeal
