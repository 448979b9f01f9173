#pragma once

#include "net/wire_message.h"
#include "platform/kestrove_error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUuid>
#include <array>
#include <optional>

// An AES-256 key.
using SymmetricKey = std::array<unsigned char, 32>;

// The transfer id and the AES-256-GCM key of one transfer (or sync share, or
// receiving link). An immutable value, copied into every link, table and task
// that needs it; seal() and open() share no state between calls and run on any
// thread at once.
//
// Frame (big-endian): N (u32, the bytes that follow), the 16 bytes of the
// transfer id in clear, then the sealed box in combined form: 12-byte nonce,
// ciphertext as long as the plaintext, 16-byte tag. N = plaintext + 44.
class WireCrypto {
public:
    // A failure of the cipher itself: a box that does not authenticate (wrong
    // key, altered bytes) or an encryption the library refused.
    class CipherError : public KestroveError {
    public:
        using KestroveError::KestroveError;
    };

    static constexpr qsizetype idSize = 16;
    static constexpr qsizetype nonceSize = 12;
    static constexpr qsizetype tagSize = 16;
    // Frame body bytes beyond the plaintext: id, nonce and tag.
    static constexpr qsizetype overhead = idSize + nonceSize + tagSize;
    // Bounds a reader accepts for N: at least a one-byte plaintext, and at
    // most 32 MiB less one, which keeps a peer from making us buffer more.
    static constexpr quint32 minFrameBody = overhead + 1;
    static constexpr quint32 maxFrameBody = (1u << 25) - 1;

    WireCrypto(const QUuid& transferID, const SymmetricKey& key)
        : transferID_(transferID)
        , key_(key)
    {
    }

    const QUuid& transferID() const { return transferID_; }
    const SymmetricKey& key() const { return key_; }

    // SHA-256 of a fixed 20-byte label followed by the secret's decoded bytes.
    static SymmetricKey key(QByteArrayView secret);
    // A new transfer secret: 16 random bytes as standard Base64 (24 characters).
    static QString newSecret();
    // `size` random bytes as standard Base64; receiving links use 32.
    static QString newSecret(qsizetype size);
    // The bytes of a stored secret text when it is standard Base64 holding at
    // least 16 bytes; none otherwise, and then there is no key to derive.
    static std::optional<QByteArray> decodeSecret(const QString& text);

    // The whole frame, length field included, ready for the socket. Throws
    // CipherError when the cipher fails, KestroveError "Could not encrypt
    // message" when the frame would not fit a 32-bit length.
    QByteArray seal(const WireMessage& message) const;

    // A frame built around its payload before it is sealed, so the payload
    // can be written straight into the buffer that goes to the socket (a
    // piece read from disk with one positional read) and then be encrypted
    // where it lies: no second buffer, no copy. Until sealed, the plaintext
    // (kind, header length, header, payload) sits where the ciphertext will.
    class Unsealed {
    public:
        WireKind kind() const { return kind_; }
        // Where the payload's bytes go, and how many there must be.
        char* payload() { return frame_.data() + payloadOffset_; }
        qsizetype payloadSize() const { return payloadSize_; }

    private:
        friend class WireCrypto;
        WireKind kind_ = WireKind::piece;
        QByteArray frame_;
        qsizetype payloadOffset_ = 0;
        qsizetype payloadSize_ = 0;
    };

    // A frame of that kind and header with room for a payload of that size.
    // Throws KestroveError "Could not encrypt message" when it would not fit a
    // 32-bit length.
    static Unsealed unsealed(WireKind kind, QByteArrayView header, qsizetype payloadSize);
    // Seals the frame in place and gives the finished frame, the same bytes
    // seal() makes of that message. Throws CipherError when the cipher fails.
    QByteArray seal(Unsealed frame) const;

    // Opens a frame body (transfer id and box; the id is not looked at, the
    // caller checks it first). Throws CipherError for a box that does not
    // authenticate and KestroveError "Malformed message" for a plaintext that
    // is not a message.
    WireMessage open(QByteArrayView body) const;

    friend bool operator==(const WireCrypto&, const WireCrypto&) = default;

private:
    QUuid transferID_;
    SymmetricKey key_;
};

// The first 16 bytes of data, in standard order, as a UUID; none when the
// data holds fewer.
std::optional<QUuid> uuidFromData(QByteArrayView data);
