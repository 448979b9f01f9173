#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Ed25519 signing keys and detached signatures over OpenSSL, for update
// archives: the release tool signs, the application verifies with the public
// key built into it. Files are hashed in a stream (SHA-512) and the signature
// covers a fixed label plus that digest, so an archive never has to sit in
// memory whole. Pure functions, safe from any thread.
namespace platform::Ed25519 {

// 32-byte raw keys.
struct KeyPair {
    QByteArray privateKey;
    QByteArray publicKey;
};

KeyPair generate();
// The public half of a raw private key; none when it is not 32 bytes.
std::optional<QByteArray> publicKeyOf(const QByteArray& privateKey);

// The key's fingerprint: lowercase hex SHA-256 of the raw public key. This is
// what two copies compare to tell whether they come from the same signer.
QString fingerprint(const QByteArray& publicKey);

// SHA-512 of a file read in blocks; none when it cannot be read.
std::optional<QByteArray> fileDigest(const QString& path);

// A 64-byte signature over the file's digest; none when the file cannot be
// read or the key is unusable.
std::optional<QByteArray> signFile(const QByteArray& privateKey, const QString& path);
bool verifyFile(const QByteArray& publicKey, const QString& path, const QByteArray& signature);

// A detached signature file: the fingerprint of the signer's key (its
// "team") and the signature, as JSON.
struct Detached {
    QString team;
    QByteArray signature;

    // Needs both as texts and a 64-byte Base64 signature.
    static std::optional<Detached> fromJson(const QByteArray& body);
    QByteArray toJson() const;
};

} // namespace platform::Ed25519
