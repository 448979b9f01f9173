#pragma once

#include <QString>
#include <QUuid>
#include <optional>

// Stored settings that many parts read. Nothing is kept in memory: every call
// sees the current environment and stored values. Main thread.
namespace Prefs {

inline constexpr quint16 defaultPort = 8460;
inline const QString installIDKey = QStringLiteral("kestrove.installID");
inline const QString portKey = QStringLiteral("kestrove.port");
inline const QString receiveFolderKey = QStringLiteral("kestrove.receiveFolder");

// The test home folder named by KESTROVE_HOME (when set and not empty): it then
// holds the state file, the install id and the settings.
std::optional<QString> home();
// KESTROVE_SELFTEST is set (any value).
bool selfTest();

// This computer's install id, made and stored on first use.
QUuid installID();
// The TCP port to listen on and publish: a valid KESTROVE_PORT, else in
// self-test mode a free port of the system's choosing, else the stored port
// clamped to 1…65535 (8460 when unset).
quint16 port();
// Where received transfers go when the user chose nothing else: the stored
// folder, else "Kestrove" in the Downloads folder (not created here).
QString receiveFolder();

} // namespace Prefs
