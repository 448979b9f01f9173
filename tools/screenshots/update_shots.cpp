// Shots of the updater's alerts.
#include "shots.h"
#include "ui/update_alerts.h"

#include <QMessageBox>

namespace {

// Builds each update alert through UpdateAlerts::make and saves it under its own variant name,
// without checking for or installing anything. The model is not used. A local lambda joins the
// making and the saving, so the calls below it differ only in their texts and kind.
const Shots::Add alerts(QStringLiteral("update-alerts"), [](AppModel&, Shots::Out& out) {
    const auto save
        = [&out](const QString& variant, const QString& message, const QString& informative, UpdateAlerts::Kind kind) {
              // The box has no parent; this local owns it, and it is deleted when the call ends,
              // after the picture is written.
              auto box = UpdateAlerts::make(message, informative, kind, nullptr);
              out.save(box.get(), variant);
          };
    save(QStringLiteral("offer"), QStringLiteral("A new version of Kestrove is available"),
        QStringLiteral("Version 10 (you have 9). Install it now? Kestrove restarts; transfers pick up where they left "
                       "off."),
        UpdateAlerts::Kind::offer);
    save(QStringLiteral("up-to-date"), QStringLiteral("Kestrove is up to date"),
        QStringLiteral("You have the latest version (9)."), UpdateAlerts::Kind::news);
    save(QStringLiteral("check-failed"), QStringLiteral("Couldn’t check for updates"),
        QStringLiteral("Is this computer online? You can also download the latest version from https://kestrove.app/."),
        UpdateAlerts::Kind::failure);
    // Same kind as the failed check above, so these two differ only in wording.
    save(QStringLiteral("install-failed"), QStringLiteral("Couldn’t install the update"),
        QStringLiteral("The new version isn’t signed like this one, so it wasn’t installed. You can download it from "
                       "https://kestrove.app/."),
        UpdateAlerts::Kind::failure);
});

} // namespace
