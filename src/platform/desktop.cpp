/*
 * Connects the program to the Linux desktop over D-Bus and through the autostart folder.
 * Notifications wait in a queue until the server has said whether it renders markup; the ids it
 * then hands out tie later clicks to the file to reveal. Notification and reveal calls are
 * asynchronous, with the answer handled in a lambda, while taking the idle inhibitor blocks for a
 * bounded time. The login entry is a desktop file, and its Exec line comes from one helper, so
 * writing and checking it use the same text.
 */
#include "desktop.h"

#include "config.h"
#include "debug_log.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <QVariantMap>
#include <unistd.h>

namespace platform {

namespace {
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kNotifyInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kRevealAction = QStringLiteral("reveal");
const QString kDefaultAction = QStringLiteral("default");
} // namespace

bool runsAsApplication()
{
    // The self-test runs the application's own executable, but as a test: it
    // must neither stall on the session's services nor leave a login entry
    // pointing at whatever build it ran from.
    if (Config::current()->selfTest)
        return false;
    // The name must match exactly: a copy of the executable under another name counts as a tool
    // and gets false.
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName() == QStringLiteral("kestrove");
}

DesktopNotifications::DesktopNotifications(QObject* parent, const QString& service)
    : QObject(parent)
    , service_(service)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Connected before any post, so no click on an own notification is missed. The server's
    // signals also cover other programs' notifications; the slots sort those out through pending_.
    bus.connect(service_, kNotifyPath, kNotifyInterface, QStringLiteral("ActionInvoked"), this,
        SLOT(onActionInvoked(uint, QString)));
    bus.connect(service_, kNotifyPath, kNotifyInterface, QStringLiteral("NotificationClosed"), this,
        SLOT(onClosed(uint, uint)));
}

void DesktopNotifications::post(const QString& title, const QString& body, const std::optional<QString>& reveal)
{
    // Queued even when the answer is already known, so there is one way out and posts keep their
    // order.
    queued_.append({ title, body, reveal });
    // Tests whether the answer is in, not what it was: a stored false flushes too.
    if (markup_) {
        flush();
        return;
    }
    // The answer under way will flush this post too: three posts in quick succession cost one
    // GetCapabilities call and then go out in order.
    if (askingCapabilities_)
        return;
    // Ask once, without blocking: a hung notification server must never
    // freeze the application.
    askingCapabilities_ = true;
    QDBusMessage call
        = QDBusMessage::createMethodCall(service_, kNotifyPath, kNotifyInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        askingCapabilities_ = false;
        // After an error or the 5 s timeout the reply is invalid, yet markup_ still gets a value,
        // so the queue goes out and the question is not repeated.
        QDBusReply<QStringList> caps = *watcher;
        // An unknown server gets escaped text: the safe side.
        markup_ = !caps.isValid() || caps.value().contains(QStringLiteral("body-markup"));
        flush();
    });
}

void DesktopNotifications::flush()
{
    const auto posts = std::exchange(queued_, {});
    for (const Post& p : posts)
        send(p);
}

// Reads markup_ unchecked, so it may run only once the server's answer, or its failure, has set
// it.
void DesktopNotifications::send(const Post& p)
{
    // The summary is never markup; the body is, on servers that say so.
    const QString shownBody = *markup_ ? p.body.toHtmlEscaped() : p.body;
    // The list alternates key and label. With a file to show, the default action and the button
    // share one label, since both end in the same clicked() signal.
    QStringList actions { kDefaultAction, QStringLiteral("Open") };
    if (p.reveal)
        actions = QStringList { kDefaultAction, QStringLiteral("Show in Folder"), kRevealAction,
            QStringLiteral("Show in Folder") };
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kestrove"));
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));

    QDBusMessage call
        = QDBusMessage::createMethodCall(service_, kNotifyPath, kNotifyInterface, QStringLiteral("Notify"));
    // The arguments are matched by type as well as order. The unsigned 0 asks for a new
    // notification instead of replacing one, and -1 leaves the display time to the server.
    call << QStringLiteral("Kestrove") << uint(0) << QStringLiteral("kestrove") << p.title << shownBody << actions
         << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000), this);
    // Copied because p refers to an element of the list in flush(), which is gone when the reply
    // arrives.
    const std::optional<QString> reveal = p.reveal;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, reveal] {
        watcher->deleteLater();
        QDBusReply<uint> reply = *watcher;
        if (!reply.isValid()) {
            debugLog(QStringLiteral("notification not shown: %1").arg(reply.error().message()));
            return;
        }
        // The id exists only from this reply on. A notification without a file is stored as well,
        // with an empty value, so its click is still recognised as ours.
        pending_.insert(reply.value(), reveal);
    });
}

void DesktopNotifications::onActionInvoked(uint id, const QString& action)
{
    auto it = pending_.find(id);
    if (it == pending_.end())
        return; // another application's notification
    const std::optional<QString> reveal = *it;
    // Erased before the signal goes out, so a second action on the same id reports nothing. The
    // value was copied first, as erasing ends the iterator.
    pending_.erase(it);
    Q_UNUSED(action);
    emit clicked(reveal);
}

void DesktopNotifications::onClosed(uint id, uint)
{
    // After a click the id is already gone and this does nothing; otherwise it keeps pending_ from
    // growing with notifications nobody clicked.
    pending_.remove(id);
}

void setLauncherCount(int count)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/kestrove"),
        QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    QVariantMap props;
    props.insert(QStringLiteral("count"), qint64(count));
    // Zero or a negative count hides the badge through this flag; the number itself is sent either
    // way.
    props.insert(QStringLiteral("count-visible"), count > 0);
    signal << QStringLiteral("application://kestrove.desktop") << props;
    QDBusConnection::sessionBus().send(signal);
}

void revealInFileManager(const QString& path)
{
    // Fully encoded, so a space in the name travels as %20 and the URI stays in one piece.
    const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("ShowItems"));
    call << QStringList { uri } << QString();
    // The watcher has no parent, so the handler below must free it. The path is captured by value,
    // as the caller's string may be gone by then.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, path] {
        watcher->deleteLater();
        if (!watcher->isError())
            return;
        // No file manager on the bus: open the folder that holds the file. The
        // path goes as one argument, never through a shell.
        QProcess::startDetached(QStringLiteral("xdg-open"), { QFileInfo(path).absolutePath() });
    });
}

KeepAwake::KeepAwake(const QString& connection, const QString& service)
    : connection_(connection)
    , service_(service)
{
}

KeepAwake::~KeepAwake()
{
    end();
}

bool KeepAwake::begin(const QString& why)
{
    // An inhibitor already held is kept, along with the reason given first. Calls don't add up:
    // one end() releases it after any number of begin() calls.
    if (fd_ >= 0)
        return true;
    QDBusMessage call = QDBusMessage::createMethodCall(service_, QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    // Only idle sleep is held off. Blocking "sleep" as well would refuse the
    // suspend the person asks for while files move; a transfer resumes after
    // waking anyway.
    call << QStringLiteral("idle") << QStringLiteral("Kestrove") << why << QStringLiteral("block");
    // logind answers at once; the bound keeps a broken system bus from
    // stalling the stall check that calls this.
    QDBusConnection bus = connection_.isEmpty() ? QDBusConnection::systemBus() : QDBusConnection(connection_);
    QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 2000);
    if (!reply.isValid() || !reply.value().isValid()) {
        debugLog(QStringLiteral("keep-awake unavailable: %1").arg(reply.error().message()));
        return false;
    }
    // The reply object closes its own descriptor when it goes out of scope, so this duplicate is
    // what keeps the lock after the return.
    fd_ = ::dup(reply.value().fileDescriptor());
    return fd_ >= 0;
}

void KeepAwake::end()
{
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second end() harmless, the destructor's included: the old number may belong to
        // another open file by then.
        fd_ = -1;
    }
}

SleepWatcher::SleepWatcher(QObject* parent)
    : QObject(parent)
{
    QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
}

void SleepWatcher::onPrepareForSleep(bool starting)
{
    // logind sends this signal twice, with true before the sleep and false after it; only the
    // second is passed on.
    if (!starting)
        emit woke();
}

namespace Autostart {

QString entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/kestrove.desktop");
}

bool isRegistered()
{
    // Looks at existence alone; an entry that starts another executable counts here but not in
    // isRegisteredFor().
    return QFileInfo::exists(entryPath());
}

namespace {
// Quotes one argument of a desktop entry's Exec line.
QString execQuoted(const QString& arg)
{
    QString escaped = arg;
    // The backslash comes first: done later, it would double the backslashes just put before
    // quotes and dollar signs.
    for (const char* c : { "\\", "\"", "`", "$" })
        escaped.replace(QLatin1String(c), QLatin1String("\\") + QLatin1String(c));
    // A percent sign starts a field code in an Exec line, so /opt/50%/kestrove is written as
    // /opt/50%%/kestrove.
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}
} // namespace

namespace {
// Shared by registerEntry() and isRegisteredFor(). After a change to this text, entries written
// earlier no longer match.
QString execLine(const QString& executable)
{
    return QStringLiteral("Exec=") + execQuoted(executable) + QStringLiteral(" --login");
}
} // namespace

bool isRegisteredFor(const QString& executable)
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString wanted = execLine(executable);
    for (const QByteArray& line : file.readAll().split('\n'))
        if (QString::fromUtf8(line).trimmed() == wanted)
            return true;
    return false;
}

std::optional<QString> registerEntry(const QString& executable)
{
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("could not create %1").arg(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failure leaves
    // an earlier entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Kestrove\n"
                                        "Comment=Send files and keep folders in step\n%1\n"
                                        "Icon=kestrove\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
                             .arg(execLine(executable));
    file.write(text.toUtf8());
    // Also reports a failed write(), which is why that result is not looked at above.
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

std::optional<QString> unregisterEntry()
{
    QFile file(entryPath());
    // A missing entry counts as success, so this can be called twice.
    if (file.exists() && !file.remove())
        return file.errorString();
    return std::nullopt;
}

bool launchedAtLogin(const QStringList& arguments)
{
    return arguments.contains(QStringLiteral("--login"));
}

} // namespace Autostart

} // namespace platform
