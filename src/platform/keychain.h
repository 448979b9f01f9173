#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace platform {

// Generic-password items, one per service name: the system keychain (the
// Secret Service, through QtKeychain, never its plain-text fallback), or,
// with KESTROVE_HOME set, a store file "keychain.json" of mode 0600 inside
// that test home, so tests never touch the user's keychain. A self-test
// (KESTROVE_SELFTEST) without a test home stores nothing and reads nothing.
// Main thread: keychain jobs are answered through the event loop, which is
// spun while one runs, for at most two minutes.
namespace Keychain {

// The secret stored for `service`; none when there is none or it cannot be
// read.
std::optional<QByteArray> read(const QString& service);
// Replaces the secret of `service`; false when it could not be stored.
bool write(const QString& service, const QString& label, const QByteArray& secret);
// Removes the secret of `service`; true when none is left.
bool remove(const QString& service);

// The store file in use, or empty when the system keychain is used.
QString storeFile();

} // namespace Keychain

} // namespace platform
