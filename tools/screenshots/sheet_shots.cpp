// Shots of the receive sheet, the welcome sheet and the tray panel.
#include "app/app_model.h"
#include "shots.h"
#include "ui/menu_bar_content.h"
#include "ui/receive_sheet.h"
#include "ui/tray_icon.h"
#include "ui/welcome_sheet.h"

#include <QLineEdit>
#include <QWidget>

namespace {

// Takes pictures of three small surfaces, changing one live object between saves where a surface
// has more than one state. The receive sheet is driven through its own code field and through the
// model's error. The tray panel is first shown as the model has it, then given a source that lays
// sample activities over the model's state. The helper builds the common part of such an activity,
// and the shot adds rates, remaining amounts and the stalled flag itself.
ActivityList::Activity activity(const QString& title, bool upload, double fraction)
{
    ActivityList::Activity a;
    a.id = QUuid::createUuid();
    a.upload = upload;
    a.title = title;
    a.fraction = fraction;
    return a;
}

const Shots::Add receive(QStringLiteral("receive-sheet"), [](AppModel& model, Shots::Out& out) {
    ReceiveSheet sheet(model);
    out.save(&sheet, QStringLiteral("empty"));
    sheet.codeField()->setText(QStringLiteral("abcd efgh jkmn"));
    out.save(&sheet, QStringLiteral("code"));
    // The error is set on the model and not on the sheet. The sheet object stays the same, and
    // nothing here empties the code field first.
    model.setOpenError(
        QStringLiteral("That link has expired or was removed by its sender. Ask them to send a new one."));
    out.save(&sheet, QStringLiteral("error"));
});

const Shots::Add welcome(QStringLiteral("welcome-sheet"), [](AppModel& model, Shots::Out& out) {
    WelcomeSheet sheet(model);
    // With no variant the picture is named after the shot alone, welcome-sheet.png.
    out.save(&sheet);
});

const Shots::Add tray(QStringLiteral("tray-panel"), [](AppModel& model, Shots::Out& out) {
    TrayIcon icon(model, {});
    icon.showPopup(QRect(600, 0, 22, 22));
    out.save(icon.popup(), QStringLiteral("idle"));

    // Something moving: a send with a receiver waiting behind it, a stalled
    // download, and the sync rows of a signed-in user with synced folders.
    auto sending = activity(QStringLiteral("Brand Guide → Bo Lind"), true, 0.42);
    sending.rate = 2'400'000;
    // Rate and remaining are chosen as a pair: 180'000'000 divided by 2'400'000 is 75. Change one
    // and the ratio between them moves too.
    sending.remaining = 180'000'000;
    sending.next = QStringLiteral("Covers → Cy Moss");
    auto stalled = activity(QStringLiteral("Site Photos ← Ann Berg"), false, 0.07);
    stalled.stalled = true;
    stalled.rate = 0;
    auto sync = activity(QStringLiteral("⇄ Studio"), false, 0.8);
    sync.rate = 350'000;
    sync.remaining = 1'200'000;
    sync.next = QStringLiteral("3 files to sync");
    // The lambda captures the activities and the model by reference, so it may only be called
    // while this function's locals exist. It starts from the model's real state and replaces just
    // the summary, the activities and the sync rows flag.
    icon.content()->setSource([&] {
        MenuBarContent::State s = MenuBarContent::stateOf(model);
        s.summary = QStringLiteral("Listening · 1 sync folder · 2 receiving links");
        s.activities = { sending, stalled, sync };
        s.syncRows = true;
        return s;
    });
    icon.showPopup(QRect(600, 0, 22, 22));
    out.save(icon.popup(), QStringLiteral("busy"));
});

} // namespace
