#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace platform {

// Generic-password items, one per service name: the system keychain (the
// Secret Service, through QtKeychain, never its plain-text fallback), or,
// with KESTROVE_HOME set, a store file "keychain.json" of mode 0600 inside
// that test home, so tests never touch the user's keychain. A self-test
// (KESTROVE_SELFTEST) without a test home stores nothing and reads nothing.
// Main thread. Each call is a coroutine: a system keychain job is answered
// through the event loop, and the caller waits at most two minutes for it
// while the thread goes on with everything else. The test store (and the
// self-test's none) answers before the call returns. Jobs of the system
// keychain run one after another in the order they were asked for.
namespace Keychain {

// The secret stored for `service`; none when there is none or it cannot be
// read.
QCoro::Task<std::optional<QByteArray>> read(QString service);
// Replaces the secret of `service`; false when it could not be stored.
QCoro::Task<bool> write(QString service, QString label, QByteArray secret);
// Removes the secret of `service`; true when none is left.
QCoro::Task<bool> remove(QString service);

// The store file in use, or empty when the system keychain is used.
QString storeFile();

} // namespace Keychain

} // namespace platform
