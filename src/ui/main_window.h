#pragma once

#include "app/app_model.h"

#include <QMainWindow>
#include <QPointer>
#include <functional>

class AppDelegate;
class MainView;
class QAction;
class QDialog;
class QLabel;
class QToolBar;

// The window "Kestrove": the menus with the application's commands, the
// toolbar, the main view, and the sheets the model's flags ask for. It tells
// the model while it is on screen and opens again on the model's request.
// Closing it leaves the application running in the tray. Main thread.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // The four sheets, each raised by its model flag.
    enum class Sheet { receive, sync, links, welcome };
    using SheetMaker = std::function<QDialog*(AppModel& model, QWidget* parent)>;
    static void provideSheet(Sheet sheet, SheetMaker maker);

    // The single top-level windows beside the main window.
    enum class Window { history, settings };
    using WindowMaker = std::function<QWidget*(AppModel& model)>;
    static void provideWindow(Window window, WindowMaker maker);

    // Registers a sheet or window from the file that defines it, at start-up.
    struct Provide {
        Provide(Sheet sheet, SheetMaker maker) { MainWindow::provideSheet(sheet, std::move(maker)); }
        Provide(Window window, WindowMaker maker) { MainWindow::provideWindow(window, std::move(maker)); }
    };

    // `delegate` takes the quit and "Check for Updates…" commands; it outlives the window.
    MainWindow(AppModel& model, AppDelegate& delegate, QWidget* parent = nullptr);
    ~MainWindow() override;

    MainView* view() const { return view_; }
    // The dialog presented for a sheet, null while it is down.
    QDialog* sheet(Sheet sheet) const;
    // Opens (or raises) the history or settings window.
    void openWindow(Window window);
    QWidget* window(Window window) const;

    // The welcome sheet is due on a window's appearance until the person
    // confirmed it once, and never in the test home.
    static bool welcomeDue();

    // Shows the window in front, also after it was closed.
    void bringForward();

    QAction* action(const QString& text) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    void buildToolbar();
    void syncSheets();
    void lowerFlag(Sheet sheet);
    void updateLogo();

    AppModel& model_;
    AppDelegate& delegate_;
    MainView* view_;
    QToolBar* toolbar_ = nullptr;
    QAction* logoAction_ = nullptr;
    QLabel* logo_ = nullptr;
    QList<QAction*> actions_;
    QPointer<QDialog> sheets_[4];
    QPointer<QWidget> windows_[2];
};
