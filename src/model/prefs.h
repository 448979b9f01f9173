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
// The TCP port to listen on and publish: a valid KESTROVE_PORT, else the
// stored port clamped to 1…65535 (8460 when unset). KESTROVE_PORT=0, and the
// self-test without a KESTROVE_PORT, leave the choice to the system: the port
// is then the one the listener was given (0 until it is bound). The self-test
// talks only to itself, and the stored port may be held by the running
// application.
quint16 port();
// Whether port() is the system's choice rather than a number given.
bool systemPicksPort();
// Called by the listener's owner with the port the system gave it, and with 0
// when that listener stops. Any thread.
void setPickedPort(quint16 port);
// Where received transfers go when the user chose nothing else: the stored
// folder, else "Kestrove" in the Downloads folder (not created here).
QString receiveFolder();

} // namespace Prefs
