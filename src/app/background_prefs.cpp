/*
 * Reads and writes the settings directly in platform::UserDefaults and keeps no copy here, so each
 * getter asks the store again. A getter that finds nothing, or a value of another type, answers
 * with a default instead of failing. The end of a pause and the ids it paused lie under separate
 * keys, and neither setter touches the other's.
 */
#include "background_prefs.h"

#include "model/prefs.h"
#include "platform/user_defaults.h"

#include <QDateTime>
#include <QVariant>

namespace BackgroundPrefs {

bool storedBool(const QString& key, bool fallback)
{
    const QVariant v = platform::UserDefaults::value(key);
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // Settings files keep Bools as the words "true" and "false".
    if (v.typeId() == QMetaType::QString) {
        // The match is exact: "True" or "1" gives the fallback.
        if (v.toString() == QLatin1String("true"))
            return true;
        if (v.toString() == QLatin1String("false"))
            return false;
    }
    return fallback;
}

bool menuBarIcon()
{
    if (Prefs::home())
        return false;
    return storedBool(menuBarIconKey, true);
}

void setMenuBarIcon(bool on)
{
    platform::UserDefaults::setValue(menuBarIconKey, on);
}

bool welcomed()
{
    return storedBool(welcomedBackgroundKey, false);
}

void setWelcomed()
{
    platform::UserDefaults::setValue(welcomedBackgroundKey, true);
}

std::optional<platform::Date> syncPausedUntil()
{
    const QVariant v = platform::UserDefaults::value(syncPausedUntilKey);
    // An end that has already passed is still returned; comparing it with the clock is left to the
    // caller.
    if (v.typeId() != QMetaType::QDateTime || !v.toDateTime().isValid())
        return std::nullopt;
    return platform::Date::fromQDateTime(v.toDateTime());
}

void setSyncPausedUntil(const std::optional<platform::Date>& until)
{
    if (until)
        platform::UserDefaults::setValue(syncPausedUntilKey, until->toQDateTime());
    else
        platform::UserDefaults::remove(syncPausedUntilKey);
}

QStringList syncPausedIDs()
{
    return platform::UserDefaults::stringList(syncPausedIDsKey).value_or(QStringList());
}

void setSyncPausedIDs(const QStringList& ids)
{
    platform::UserDefaults::setStringList(syncPausedIDsKey, ids);
}

} // namespace BackgroundPrefs
