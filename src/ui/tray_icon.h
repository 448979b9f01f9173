#pragma once

#include "ui/menu_bar_content.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <optional>

class AppModel;
class QSystemTrayIcon;
class QWidget;

// What the tray icon shows, apart from drawing it.
namespace TrayRules {

// Present while the tray icon setting is on or something moves.
bool visible(bool menuBarIcon, bool moving);
// The symbol of the resting icon: a pause sign while synced folders are paused.
QString symbol(bool syncPaused);
// The tooltip: the tray title while something moves, else the name.
QString tooltip(const QString& menuBarTitle);
// The progress ring: the first activity's part done; none when nothing moves.
std::optional<double> ring(const std::vector<ActivityList::Activity>& activities);

} // namespace TrayRules

// The tray icon of the windowed application: shows the title in its tooltip
// and a progress ring while something moves, and opens the tray panel
// (MenuBarContent) in a frameless popup beside the tray when activated. Made
// once by the application, on the main thread, after the model.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    TrayIcon(AppModel& model, MenuBarContent::Actions actions, QObject* parent = nullptr);
    ~TrayIcon() override;

    // The desktop shows tray icons. Where it does not, closing the main
    // window must minimise it instead of hiding it, or the running
    // application would be out of reach.
    static bool available();

    // The icon image: `symbol` drawn in white, with a ring around it showing
    // `ring` (0 to 1) in light blue when given.
    static QImage drawIcon(const QString& symbol, std::optional<double> ring, int size);

    QSystemTrayIcon* icon() const { return icon_; }
    QWidget* popup() const { return popup_; }
    MenuBarContent* content() const { return content_; }

    // Opens the panel beside `anchor` (the tray icon's place), kept on screen.
    void showPopup(const QRect& anchor);
    void hidePopup();

private:
    void refresh();

    AppModel& model_;
    QSystemTrayIcon* icon_;
    QWidget* popup_;
    MenuBarContent* content_;
    // What the icon image was last drawn from, so progress that moves less
    // than a percent does not redraw it.
    QString drawnKey_;
};
