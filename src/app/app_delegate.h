#pragma once

#include "app/app_face.h"
#include "app/updater.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

class AppModel;

// Answers the application's life events: when launching has finished it
// brings the login entry in line with the stored choice (once the welcome
// question has been answered); before the process quits (a quit request, or
// SIGTERM, SIGINT or SIGHUP from the session) it saves. Every transfer
// resumes from the saved state at the next start. It asks and tells the
// person through the face the windows give it (HeadlessFace without them),
// and the windows reach the application's quit and update check through it.
// Made by KestroveApp before the model, which it then holds weakly; lives
// until the process ends. Main thread.
class AppDelegate : public QObject, public Updater::App {
    Q_OBJECT

public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The one model, given once it is made (after the signal handlers are up).
    void setModel(AppModel* model);
    AppModel* model() const { return model_; }
    // The windows, for as long as they exist; null gives HeadlessFace.
    void setFace(AppFace* face);
    AppFace& face() override;

    // Also schedules the quiet update check when one is due.
    void didFinishLaunching();
    static bool quietUpdateCheckDue();
    static constexpr double quietUpdateCheckDelaySeconds = 5.0;
    void willTerminate();

    static QString quitInformativeText();
    // The question's message while files move, none when nothing moves:
    // sending is named first, also when files arrive at the same time.
    static std::optional<QString> busyMessage(const AppModel& model);

    enum class Reply { terminateNow, cancel };
    // Saves first, whatever the answer; then asks the face while files move
    // (never once quitting to install an update).
    Reply shouldTerminate();
    // A quit chosen by the user (Ctrl+Q, the tray's Quit): quits unless the
    // question was answered "Keep Running". The session ending does not come
    // here: it saves and quits without asking.
    void requestQuit();
    // Ends the process's event loop now, whatever windows are open; the
    // state is saved on the way out (willTerminate).
    static void terminate();

    // "Check for Updates…": a loud check whose outcome the face shows.
    void checkForUpdates();
    // The update's side of the application: the model's save, and a quit
    // that never asks, so the swap can run.
    void save() override;
    void quitToInstall() override;

    // True when this launch came from the session's autostart.
    bool launchedAtLogin() const { return launchedAtLogin_; }

private:
    void installSignalHandlers();

    QPointer<AppModel> model_;
    // Owned by the windows, which take it back before they go.
    AppFace* face_ = nullptr;
    HeadlessFace headless_;
    // Set just before quitting to install an update: quitting never asks then.
    bool skipQuitWarning_ = false;
    bool launchedAtLogin_ = false;
};
