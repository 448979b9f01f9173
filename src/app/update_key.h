#pragma once

#include <QByteArray>
#include <optional>

// The public key this build trusts for updates, set when the build is
// configured (KESTROVE_UPDATE_PUBLIC_KEY, 64 hex digits). A build without one
// installs no update.
namespace UpdateKey {

std::optional<QByteArray> builtIn();

} // namespace UpdateKey
