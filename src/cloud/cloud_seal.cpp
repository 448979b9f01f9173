/*
 * Seals and opens boxes with AES-256-GCM and computes where they lie in a stored copy. A box is
 * nonce, ciphertext and tag in that order, and opens only with the key and authenticated data it
 * was sealed with. A file is cut into pieces, each piece becomes one box, and consecutive boxes
 * form a part. The layout functions build on pieceCount(), whose checks on sizes also keep their
 * later products in range.
 */
#include "cloud_seal.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

// Begins the authenticated data of every cloud box. Copies are opened on
// other installations and years later, so these bytes never change.
constexpr char cloudLabel[] = "kestrove-cloud:";
// Stops the build if the label's length changes; other letters of the same length would pass.
static_assert(sizeof(cloudLabel) - 1 == 15);
// The manifest's label continues the cloud label with a word, never a digit.
constexpr char manifestWord[] = "manifest";
static_assert(sizeof(manifestWord) - 1 == 8);

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newContext()
{
    return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

bool fitsInt(qsizetype n)
{
    return n >= 0 && n <= INT_MAX;
}

// Feeds `data` in slices an int can count.
bool update(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, qsizetype size)
{
    while (size > 0) {
        const int chunk = int(std::min<qsizetype>(size, INT_MAX / 2));
        int written = 0;
        // GCM gives out as many bytes as it takes in, so any other count is a failure.
        if (EVP_CipherUpdate(ctx, out, &written, in, chunk) != 1 || written != chunk)
            return false;
        // A null `out` tells OpenSSL that the input is authenticated data, so it must stay null
        // for every slice.
        if (out)
            out += chunk;
        in += chunk;
        size -= chunk;
    }
    return true;
}

bool addAad(EVP_CIPHER_CTX* ctx, QByteArrayView aad)
{
    return update(ctx, nullptr, reinterpret_cast<const unsigned char*>(aad.data()), aad.size());
}

} // namespace

std::optional<QByteArray> CloudSeal::seal(QByteArrayView plaintext, const SymmetricKey& key, QByteArrayView aad)
{
    // Keeps the size of the box from overflowing.
    if (plaintext.size() > std::numeric_limits<qsizetype>::max() - overhead)
        return std::nullopt;
    QByteArray box(plaintext.size() + overhead, Qt::Uninitialized);
    if (!sealInto(plaintext, key, aad, box.data()))
        return std::nullopt;
    return box;
}

// The caller provides plaintext.size() + overhead bytes at `box`; after a false return their
// content is unusable.
bool CloudSeal::sealInto(QByteArrayView plaintext, const SymmetricKey& key, QByteArrayView aad, char* box)
{
    if (!fitsInt(aad.size()))
        return false;
    auto* out = reinterpret_cast<unsigned char*>(box);
    // Each box gets a fresh random nonce, stored at its front for open(). Reusing one under the
    // same key would break GCM's secrecy and authentication.
    if (RAND_bytes(out, WireCrypto::nonceSize) != 1)
        return false;
    const CipherCtx ctx = newContext();
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), out, nullptr) != 1)
        return false;
    // GCM takes the authenticated data before the first byte of text, here and in open().
    if (!addAad(ctx.get(), aad))
        return false;
    unsigned char* cipher = out + WireCrypto::nonceSize;
    if (!update(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()))
        return false;
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + plaintext.size(), &tail) != 1 || tail != 0)
        return false;
    // The tag exists only once the final call has succeeded.
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, WireCrypto::tagSize, cipher + plaintext.size()) == 1;
}

std::optional<QByteArray> CloudSeal::open(QByteArrayView box, const SymmetricKey& key, QByteArrayView aad)
{
    // A box of exactly `overhead` bytes is valid and holds an empty plaintext.
    if (box.size() < overhead || !fitsInt(aad.size()))
        return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(box.data());
    const qsizetype plainSize = box.size() - overhead;
    const CipherCtx ctx = newContext();
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), in, nullptr) != 1)
        return std::nullopt;
    if (!addAad(ctx.get(), aad))
        return std::nullopt;
    QByteArray plain(plainSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (!update(ctx.get(), out, in + WireCrypto::nonceSize, plainSize))
        return std::nullopt;
    unsigned char tag[WireCrypto::tagSize];
    // Copied because the OpenSSL call takes a non-const pointer.
    std::copy_n(in + box.size() - WireCrypto::tagSize, WireCrypto::tagSize, tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, WireCrypto::tagSize, tag) != 1)
        return std::nullopt;
    int tail = 0;
    // The tag is compared here: until this succeeds the decrypted bytes are unverified and must
    // not leave the function.
    if (EVP_DecryptFinal_ex(ctx.get(), out + plainSize, &tail) != 1)
        return std::nullopt;
    return plain;
}

QByteArray CloudSeal::aad(qint64 file, qint64 piece)
{
    // File 2, piece 17 gives "kestrove-cloud:2:17"; the second colon keeps file 1, piece 23 apart
    // from file 12, piece 3.
    return QByteArray(cloudLabel) + QByteArray::number(file) + ':' + QByteArray::number(piece);
}

const QByteArray& CloudSeal::manifestAAD()
{
    static const QByteArray label = QByteArray(cloudLabel) + manifestWord;
    return label;
}

std::optional<qint64> CloudSeal::pieceCount(qint64 pieceSize, qint64 fileSize)
{
    // An empty file passes and has 0 pieces, hence 0 parts.
    if (pieceSize < 1 || pieceSize > maxPieceSize || fileSize < 0)
        return std::nullopt;
    // Rounded up without forming fileSize + pieceSize.
    return fileSize / pieceSize + (fileSize % pieceSize != 0 ? 1 : 0);
}

std::optional<qint64> CloudSeal::partCount(qint64 pieceSize, qint64 piecesPerPart, qint64 fileSize)
{
    const auto pieces = pieceCount(pieceSize, fileSize);
    if (!pieces || piecesPerPart < 1)
        return std::nullopt;
    return *pieces / piecesPerPart + (*pieces % piecesPerPart != 0 ? 1 : 0);
}

std::optional<qint64> CloudSeal::partLength(qint64 pieceSize, qint64 piecesPerPart, qint64 fileSize, qint64 part)
{
    const auto parts = partCount(pieceSize, piecesPerPart, fileSize);
    if (!parts || part < 0 || part >= *parts)
        return std::nullopt;
    const qint64 pieces = *pieceCount(pieceSize, fileSize);
    // part < parts, so part × piecesPerPart < pieces: no overflow.
    const qint64 first = part * piecesPerPart;
    // The last part may hold fewer pieces. With 10 bytes, pieces of 4 and 2 per part, part 1
    // starts at piece 2, so count is 1, rest is 2 and its length is 2 + overhead.
    const qint64 count = std::min(piecesPerPart, pieces - first);
    const qint64 rest = fileSize - first * pieceSize; // first piece starts inside the file
    qint64 plain = rest;
    // A product too large for qint64 is surely above `rest`, so `rest` is the answer then.
    if (!__builtin_mul_overflow(count, pieceSize, &plain))
        plain = std::min(plain, rest);
    else
        plain = rest;
    qint64 bytes = 0;
    if (__builtin_mul_overflow(count, qint64(overhead), &bytes) || __builtin_add_overflow(bytes, plain, &bytes))
        return std::nullopt;
    return bytes;
}

std::optional<CloudSeal::PieceSpan> CloudSeal::pieceSpan(
    qint64 pieceSize, qint64 piecesPerPart, qint64 fileSize, qint64 piece)
{
    const auto pieces = pieceCount(pieceSize, fileSize);
    if (!pieces || piecesPerPart < 1 || piece < 0 || piece >= *pieces)
        return std::nullopt;
    // piece < pieces, so piece × pieceSize < fileSize.
    const qint64 plain = std::min(pieceSize, fileSize - piece * pieceSize);
    PieceSpan span;
    span.part = piece / piecesPerPart;
    span.length = plain + overhead;
    // Only the file's last piece can be short, so every box before this one in the part is full
    // size. In the same 10-byte file, piece 1 lies in part 0 at offset 4 + overhead.
    if (__builtin_mul_overflow(piece % piecesPerPart, pieceSize + overhead, &span.offset))
        return std::nullopt;
    return span;
}
