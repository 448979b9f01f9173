#pragma once

#include "platform/clock.h"

#include <QString>
#include <QStringList>
#include <optional>

// The stored settings of background running: the welcome answer, the tray
// icon and a pause of every synced folder (its end and the shares it paused).
// Main thread.
namespace BackgroundPrefs {

inline const QString menuBarIconKey = QStringLiteral("kestrove.menuBarIcon");
inline const QString syncPausedUntilKey = QStringLiteral("kestrove.syncPausedUntil");
inline const QString syncPausedIDsKey = QStringLiteral("kestrove.syncPausedIDs");
inline const QString welcomedBackgroundKey = QStringLiteral("kestrove.welcomedBackground");

// A stored Bool; `fallback` when nothing is stored or the value is no Bool.
bool storedBool(const QString& key, bool fallback);

// Keep the tray icon: false in the test home; else the stored Bool, true
// when absent.
bool menuBarIcon();
void setMenuBarIcon(bool on);

// The person has answered the welcome question (login launch and tray
// icon); false until then. Nothing is registered at login before it.
bool welcomed();
void setWelcomed();

// The end of the current pause of all synced folders; none when not paused
// or the stored value is no date.
std::optional<platform::Date> syncPausedUntil();
void setSyncPausedUntil(const std::optional<platform::Date>& until);

// Ids (upper-case UUID texts) of the shares the current pause paused.
QStringList syncPausedIDs();
void setSyncPausedIDs(const QStringList& ids);

} // namespace BackgroundPrefs
