#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class AppModel;

// Answers the application's life events: when launching has finished it
// brings the login entry in line with the stored choice (once the welcome
// question has been answered); before the process quits (a quit request, or
// SIGTERM, SIGINT or SIGHUP from the session) it saves. Every transfer
// resumes from the saved state at the next start. Windows and the tray join
// with the interface. Main thread.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The one model, for callbacks that arrive without one in hand.
    static QPointer<AppModel> model;

    // Also schedules the quiet update check when one is due.
    void didFinishLaunching();
    static bool quietUpdateCheckDue();
    static constexpr int quietUpdateCheckDelayMs = 5000;
    void willTerminate();

    // Set just before quitting to install an update: quitting never asks then.
    static bool skipQuitWarning;
    // The question asked before quitting while files move, installed by the
    // windows: shows the message and the informative text with the buttons
    // "Keep Running" and "Quit"; true when "Quit" was chosen. Without it
    // (headless) quitting never asks.
    static std::function<bool(const QString& message, const QString& informative)> askToQuit;
    static QString quitInformativeText();
    // The question's message while files move, none when nothing moves:
    // sending is named first, also when files arrive at the same time.
    static std::optional<QString> busyMessage(const AppModel& model);

    enum class Reply { terminateNow, cancel };
    // Saves first, whatever the answer; then asks while files move.
    static Reply shouldTerminate();
    // A quit chosen by the user (Ctrl+Q, the tray's Quit): quits unless the
    // question was answered "Keep Running". The session ending does not come
    // here: it saves and quits without asking.
    static void requestQuit();
    // Ends the process's event loop now, whatever windows are open; the
    // state is saved on the way out (willTerminate).
    static void terminate();

    // True when this launch came from the session's autostart.
    bool launchedAtLogin() const { return launchedAtLogin_; }

private:
    void installSignalHandlers();

    bool launchedAtLogin_ = false;
};
