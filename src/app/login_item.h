#pragma once

#include <QString>
#include <optional>

// Opening at login: the user's choice, and the XDG autostart entry that
// carries it out. Only the `kestrove` application itself outside the test
// home registers; test runners and tools store the choice and touch nothing
// else. Main thread.
namespace LoginItem {

inline const QString openAtLoginKey = QStringLiteral("kestrove.openAtLogin");

// This process may register itself: the application, outside the test home.
bool eligible();
// The stored choice; true when nothing (or no Bool) is stored.
bool isOn();
// Stores the choice and, when eligible, brings the autostart entry in line.
void set(bool on);
// This launch was made by the session's autostart.
bool launchedAtLogin();

// The registration step of set(), for an explicit executable: registers when
// on and no entry starts `executable` (none yet, or one for a copy that
// moved), unregisters when off and registered. Failures are
// only logged ("login item: …"); the reason is also answered.
std::optional<QString> apply(bool on, const QString& executable);

} // namespace LoginItem
