#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

// Small layers over the Linux desktop in place of the other platform's
// services: notifications, the launcher badge, revealing files, keep-awake,
// wake from sleep and the login (autostart) entry. Main thread only.
namespace platform {

// True when this process is the Kestrove application itself (the `kestrove`
// executable), not a test runner, a tool or a self-test run: only then are
// notifications posted and the login entry touched, so command-line and test
// runs stay silent.
bool runsAsApplication();

// Posts notifications through org.freedesktop.Notifications on the session bus
// and reports clicks. A click on a notification that names a file reports that
// path; any other click reports none.
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    // `service` is the bus name of the notification server; tests point it at
    // a fake of their own.
    explicit DesktopNotifications(
        QObject* parent = nullptr, const QString& service = QStringLiteral("org.freedesktop.Notifications"));

    // Title and body are shown as plain text: when the server renders markup
    // the texts are escaped, so text from a peer can never format or link.
    void post(const QString& title, const QString& body, const std::optional<QString>& reveal);

signals:
    void clicked(const std::optional<QString>& reveal);

private slots:
    void onActionInvoked(uint id, const QString& action);
    void onClosed(uint id, uint reason);

private:
    struct Post {
        QString title, body;
        std::optional<QString> reveal;
    };
    void flush();
    void send(const Post& p);

    QString service_;
    std::optional<bool> markup_; // the server renders body markup; known after its first answer
    bool askingCapabilities_ = false;
    QList<Post> queued_;
    QHash<uint, std::optional<QString>> pending_;
};

// The count shown on the launcher entry (com.canonical.Unity.LauncherEntry);
// 0 hides it.
void setLauncherCount(int count);

// Selects the file in the file manager (org.freedesktop.FileManager1), falling
// back to opening its parent folder.
void revealInFileManager(const QString& path);

// Holds systemd-logind's "idle" inhibitor while data moves: the computer
// does not fall asleep by itself, but a suspend the person asks for (the lid,
// the menu, the power button) happens at once. The lock is the file
// descriptor logind hands out; closing it ends the inhibition.
class KeepAwake {
public:
    // `connection` names a D-Bus connection made with
    // QDBusConnection::connectToBus and `service` the logind to ask; tests
    // point them at a fake of their own. Empty: the system bus.
    explicit KeepAwake(
        const QString& connection = {}, const QString& service = QStringLiteral("org.freedesktop.login1"));
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // True when the inhibitor is held afterwards (false without logind).
    bool begin(const QString& why);
    void end();
    bool held() const { return fd_ >= 0; }

private:
    QString connection_;
    QString service_;
    int fd_ = -1;
};

// Reports the end of a system sleep (logind PrepareForSleep(false)).
class SleepWatcher : public QObject {
    Q_OBJECT
public:
    explicit SleepWatcher(QObject* parent = nullptr);

signals:
    void woke();

private slots:
    void onPrepareForSleep(bool starting);
};

// The XDG autostart entry that stands in for a login item. Its Exec line
// carries --login so a launch by the session can be told from one by the user.
namespace Autostart {

QString entryPath(); // ~/.config/autostart/kestrove.desktop (XDG_CONFIG_HOME honoured)
bool isRegistered();
// The entry exists and starts `executable` (it moves when the application is
// reinstalled elsewhere or updated into a new folder).
bool isRegisteredFor(const QString& executable);
// Writes the entry for `executable`; on failure returns the reason.
std::optional<QString> registerEntry(const QString& executable);
std::optional<QString> unregisterEntry();
// This launch was made by the session: --login among the arguments, which
// only the entry passes. Time since boot says nothing: a person may start the
// application by hand a minute after logging in.
bool launchedAtLogin(const QStringList& arguments);

} // namespace Autostart

} // namespace platform
