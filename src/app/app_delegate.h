#pragma once

#include <QObject>
#include <QPointer>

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

    void didFinishLaunching();
    void willTerminate();

    // True when this launch came from the session's autostart.
    bool launchedAtLogin() const { return launchedAtLogin_; }

private:
    void installSignalHandlers();

    bool launchedAtLogin_ = false;
};
