#pragma once

#include "app/app_face.h"

#include <QObject>
#include <QStringList>
#include <memory>

class AppDelegate;
class AppModel;
class MainWindow;
class SingleInstance;
class TrayIcon;

// The windowed application around the model: the main window, the tray icon,
// the session's end, the launches handed over by later copies, and the face
// the application asks and tells the person through (the quit question, the
// update alerts). Made by the process entry after the model when there is a
// display; gives `delegate` its face for as long as it lives. Main thread.
class DesktopApp : public QObject, public AppFace {
    Q_OBJECT

public:
    // `instance` already listens (it took no copy to hand over to).
    DesktopApp(
        AppModel& model, AppDelegate& delegate, std::unique_ptr<SingleInstance> instance, QObject* parent = nullptr);
    ~DesktopApp() override;

    AppModel& model() const { return model_; }
    MainWindow& window() const { return *window_; }
    TrayIcon& tray() const { return *tray_; }
    SingleInstance* instance() const { return instance_.get(); }

    // Acts on a launch's arguments: texts are opened as codes or links, files
    // go to the new-transfer form, and a plain launch brings the window
    // forward. A launch at login with nothing to do keeps the window closed.
    void handle(const QStringList& arguments, const QString& workingFolder, bool first);

    // Shows the window unless this is a login launch (outside the test home).
    void start(const QStringList& arguments);

    // The face: message boxes over the main window when it shows.
    bool askToQuit(const QString& message, const QString& informative) override;
    void alert(Alert kind, const QString& message, const QString& informative) override;
    Offer offerUpdate(const QString& message, const QString& informative) override;
    void openSite(const QUrl& url) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // Files a launch asked to send, for the new-transfer form.
    void filesToSend(const QStringList& paths);

private:
    AppModel& model_;
    AppDelegate& delegate_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<MainWindow> window_;
    // Owned as a child of this object, made after the window.
    TrayIcon* tray_ = nullptr;
};
