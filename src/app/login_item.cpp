#include "login_item.h"

#include "background_prefs.h"
#include "model/prefs.h"
#include "platform/debug_log.h"
#include "platform/desktop.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>

namespace LoginItem {

bool eligible()
{
    return !Prefs::home() && platform::runsAsApplication();
}

bool isOn()
{
    return BackgroundPrefs::storedBool(openAtLoginKey, true);
}

void set(bool on)
{
    platform::UserDefaults::setValue(openAtLoginKey, on);
    if (!eligible())
        return;
    apply(on, QCoreApplication::applicationFilePath());
}

bool launchedAtLogin()
{
    return platform::Autostart::launchedAtLogin(QCoreApplication::arguments());
}

std::optional<QString> apply(bool on, const QString& executable)
{
    std::optional<QString> error;
    // An entry left by a copy that has since moved would start nothing (or
    // the old copy): it is written again for this one.
    if (on && !platform::Autostart::isRegisteredFor(executable))
        error = platform::Autostart::registerEntry(executable);
    else if (!on && platform::Autostart::isRegistered())
        error = platform::Autostart::unregisterEntry();
    if (error)
        debugLog(QStringLiteral("login item: ") + *error);
    return error;
}

} // namespace LoginItem
