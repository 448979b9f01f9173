/*
 * Checks desktop notifications, the keep-awake lock and the autostart entry apart from the real
 * desktop: the first two talk over the session bus to fakes under a per-process service name, the
 * last writes into a temporary config folder. A posted notification reaches the fake's Notify,
 * which records it and returns an id; the test sends a click signal with that id and watches what
 * is reported as clicked. A keep-awake request reaches Inhibit, which answers with a pipe end, so
 * the pipe shows whether the lock is still held. The bus tests skip when there is no session bus.
 */
#include "platform/desktop.h"
#include "support/wait_for.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QVariantMap>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

// A notification server on its own bus connection, recording what it is sent.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Connection names are shared by the whole process, and connectToBus hands back an existing
    // connection of the same name. So one such fake lives at a time, and the destructor drops the
    // name for the next test.
    explicit FakeNotificationServer(bool markup)
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notifications")))
        , markup_(markup)
    {
        // The object is registered before the name is claimed, so a caller that can see the
        // service also finds its slots. Only slots are exported; click() is a plain method and
        // can't be called over the bus.
        bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots);
        registered_ = bus_.registerService(service());
    }
    ~FakeNotificationServer() override
    {
        bus_.unregisterService(service());
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }
    bool registered() const { return registered_; }
    // A name of this process alone, so test processes running side by side
    // never take each other's server.
    static QString service()
    {
        return QStringLiteral("org.kestrove.test.Notifications%1").arg(QCoreApplication::applicationPid());
    }

    void click(uint id, const QString& action)
    {
        // The signal carries no destination, so it goes to whoever listens on the bus, and a
        // client has to tell its own notifications by their id.
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
        signal << id << action;
        bus_.send(signal);
    }

    // One Notify call as it arrived. The id is the one returned to the caller, so a test can click
    // exactly this entry.
    struct Shown {
        uint id;
        QString summary, body;
        QStringList actions;
    };
    QList<Shown> shown;

public slots:
    QStringList GetCapabilities()
    {
        // The two answers differ only in body-markup, which decides whether the body is expected
        // to arrive escaped.
        return markup_
            ? QStringList { QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions") }
            : QStringList { QStringLiteral("body"), QStringLiteral("actions") };
    }
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
        const QStringList& actions, const QVariantMap&, int)
    {
        // Counts up before use, so ids run 1, 2, 3 and 0 is never given out. The caller's id of a
        // notification to replace is ignored: each call makes a new entry.
        shown.append({ ++next_, summary, body, actions });
        return next_;
    }

private:
    QDBusConnection bus_;
    bool markup_;
    bool registered_ = false;
    uint next_ = 0;
};

bool haveSessionBus()
{
    return QDBusConnection::sessionBus().isConnected();
}

// A logind on its own thread and bus connection (the keep-awake request
// blocks the asking thread), recording each Inhibit call and handing out the
// write end of a pipe whose read end sees the lock released.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    FakeLogind()
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-logind")))
    {
        // Slots called over the bus run in the thread the object belongs to, so the move comes
        // before the registration. Inhibit can then answer while the test's thread is blocked.
        moveToThread(&thread_);
        thread_.start();
        bus_.registerObject(QStringLiteral("/org/freedesktop/login1"), this, QDBusConnection::ExportAllSlots);
        registered_ = bus_.registerService(service());
    }
    ~FakeLogind() override
    {
        // The object and its name leave the bus first, so no new call comes in; the thread is
        // joined before the pipe end is closed and the members that Inhibit uses are destroyed.
        bus_.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        bus_.unregisterService(service());
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
        thread_.quit();
        thread_.wait();
        if (readEnd_ >= 0)
            ::close(readEnd_);
    }
    bool registered() const { return registered_; }
    static QString service()
    {
        return QStringLiteral("org.kestrove.test.login%1").arg(QCoreApplication::applicationPid());
    }
    QStringList lastCall() const
    {
        // Inhibit writes this on thread_ while the test reads it from its own thread.
        std::lock_guard lock(mutex_);
        return last_;
    }
    // True once every holder of the lock let go of it.
    bool released() const
    {
        std::lock_guard lock(mutex_);
        char byte;
        // The pipe is non-blocking and nothing is written to it: while a write end is open, read
        // returns -1 at once; when the last copy is closed it returns 0, end of file. Before the
        // first Inhibit there is no pipe and the answer is false.
        return readEnd_ >= 0 && ::read(readEnd_, &byte, 1) == 0;
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        std::lock_guard lock(mutex_);
        last_ = { what, who, why, mode };
        int fds[2];
        // Close-on-exec keeps a child process from inheriting a write end, which would make the
        // lock look held after its holder let go.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return {};
        readEnd_ = fds[0];
        // The original write end has to be closed once it is wrapped, or this process would itself
        // keep the pipe open and released() could not turn true.
        QDBusUnixFileDescriptor held(fds[1]); // holds its own copy
        ::close(fds[1]);
        return held;
    }

private:
    QThread thread_;
    QDBusConnection bus_;
    bool registered_ = false;
    mutable std::mutex mutex_;
    QStringList last_;
    int readEnd_ = -1;
};

} // namespace

TEST(DesktopNotifications, PeerTextIsShownAsPlainTextAndClicksReportTheFile)
{
    if (!haveSessionBus())
        GTEST_SKIP() << "no session bus (./test runs the suite under dbus-run-session)";
    FakeNotificationServer server(/*markup=*/true);
    ASSERT_TRUE(server.registered());

    platform::DesktopNotifications notifications(nullptr, FakeNotificationServer::service());
    // The outer optional says whether a click was reported, the inner one which file it names; a
    // notification posted without a file gives a set outer and an empty inner.
    std::optional<std::optional<QString>> clicked;
    QObject::connect(&notifications, &platform::DesktopNotifications::clicked,
        [&](const std::optional<QString>& reveal) { clicked = reveal; });

    notifications.post(QStringLiteral("Files arrived"), QStringLiteral("<a href=\"x\">Bob</a> & co"),
        QStringLiteral("/tmp/folder/Transfer Info.txt"));
    notifications.post(QStringLiteral("Files arrived"), QStringLiteral("<a href=\"x\">Bob</a> & co"), std::nullopt);
    ASSERT_TRUE(testsupport::waitFor([&] { return server.shown.size() == 2; }));
    EXPECT_EQ(server.shown[0].body, QStringLiteral("&lt;a href=&quot;x&quot;&gt;Bob&lt;/a&gt; &amp; co"));
    EXPECT_NE(server.shown[0].id, server.shown[1].id);
    EXPECT_TRUE(server.shown[0].actions.contains(QStringLiteral("reveal")));

    // The server answered both posts before it sends a click, on the same
    // connection, so the ids are known by the time a click arrives.
    server.click(server.shown[0].id, QStringLiteral("default"));
    ASSERT_TRUE(testsupport::waitFor([&] { return clicked.has_value(); }));
    EXPECT_EQ(*clicked, std::optional<QString>(QStringLiteral("/tmp/folder/Transfer Info.txt")));

    // Without the reset the next wait would pass at once on the first click.
    clicked.reset();
    server.click(server.shown[1].id, QStringLiteral("default"));
    ASSERT_TRUE(testsupport::waitFor([&] { return clicked.has_value(); }));
    EXPECT_EQ(*clicked, std::optional<QString>());

    // A click on a notification that is not ours is ignored: the click on
    // ours sent after it arrives after it, and is the only one reported.
    notifications.post(QStringLiteral("Files arrived"), QStringLiteral("again"), QStringLiteral("/tmp/last"));
    ASSERT_TRUE(testsupport::waitFor([&] { return server.shown.size() == 3; }));
    // Keeps every click, where clicked holds just the latest, so a report for the foreign id would
    // show as an extra entry. Ids so far are 1 to 3, so 9999 belongs to no post.
    std::vector<std::optional<QString>> clicks;
    QObject::connect(&notifications, &platform::DesktopNotifications::clicked,
        [&](const std::optional<QString>& reveal) { clicks.push_back(reveal); });
    server.click(9999, QStringLiteral("default"));
    server.click(server.shown[2].id, QStringLiteral("default"));
    ASSERT_TRUE(testsupport::waitFor([&] { return !clicks.empty() && clicks.back() == QStringLiteral("/tmp/last"); }));
    EXPECT_EQ(clicks, (std::vector<std::optional<QString>> { QStringLiteral("/tmp/last") }));
}

TEST(DesktopNotifications, ServersWithoutMarkupGetTheTextUnchanged)
{
    if (!haveSessionBus())
        GTEST_SKIP() << "no session bus";
    FakeNotificationServer server(/*markup=*/false);
    ASSERT_TRUE(server.registered());
    platform::DesktopNotifications notifications(nullptr, FakeNotificationServer::service());
    notifications.post(QStringLiteral("T"), QStringLiteral("a < b & c"), std::nullopt);
    ASSERT_TRUE(testsupport::waitFor([&] { return server.shown.size() == 1; }));
    // Escaped here, the text would show its entities literally, as in "a &lt; b &amp; c".
    EXPECT_EQ(server.shown[0].body, QStringLiteral("a < b & c"));
}

TEST(KeepAwake, HoldsOffIdleSleepOnlyAndLetsGoWhenEnded)
{
    if (!haveSessionBus())
        GTEST_SKIP() << "no session bus (./test runs the suite under dbus-run-session)";
    FakeLogind logind;
    ASSERT_TRUE(logind.registered());
    {
        platform::KeepAwake awake(QStringLiteral("fake-logind"), FakeLogind::service());
        ASSERT_TRUE(awake.begin(QStringLiteral("Kestrove is moving files")));
        EXPECT_TRUE(awake.held());
        // "idle" alone, never "sleep": a suspend the person asks for is not blocked.
        EXPECT_EQ(logind.lastCall(),
            (QStringList { QStringLiteral("idle"), QStringLiteral("Kestrove"),
                QStringLiteral("Kestrove is moving files"), QStringLiteral("block") }));
        EXPECT_FALSE(logind.released());
        // Asking again while held asks logind nothing.
        EXPECT_TRUE(awake.begin(QStringLiteral("again")));
        // Index 2 is the reason; "again" there would mean that a second Inhibit call went out.
        EXPECT_EQ(logind.lastCall().value(2), QStringLiteral("Kestrove is moving files"));
        awake.end();
        EXPECT_FALSE(awake.held());
        EXPECT_TRUE(logind.released());
    }
    // Without a logind to answer, nothing is held.
    platform::KeepAwake nobody(QStringLiteral("fake-logind"), FakeLogind::service() + QStringLiteral("x"));
    // The added "x" makes a service name that nobody has registered, so the request fails.
    EXPECT_FALSE(nobody.begin(QStringLiteral("Kestrove is moving files")));
    EXPECT_FALSE(nobody.held());
}

TEST(Autostart, EntryCarriesLoginFlagAndQuotesTheExecutable)
{
    QTemporaryDir home;
    // Points the entry at a temporary folder, so the autostart entry of whoever runs the test
    // stays untouched.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    EXPECT_FALSE(platform::Autostart::isRegistered());
    // The returned optional carries a failure; nullopt means the entry was written.
    ASSERT_EQ(platform::Autostart::registerEntry(QStringLiteral("/opt/my apps/kestrove$x")), std::nullopt);
    EXPECT_TRUE(platform::Autostart::isRegistered());
    EXPECT_TRUE(platform::Autostart::entryPath().startsWith(home.path()));

    QFile file(platform::Autostart::entryPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The space calls for the double quotes and the dollar sign gets a backslash. In the file the
    // line reads Exec="/opt/my apps/kestrove\$x" --login, with the flag outside the quotes.
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"/opt/my apps/kestrove\\$x\" --login\n"))) << text.toStdString();

    ASSERT_EQ(platform::Autostart::unregisterEntry(), std::nullopt);
    EXPECT_FALSE(platform::Autostart::isRegistered());
    EXPECT_EQ(platform::Autostart::unregisterEntry(), std::nullopt); // already gone is fine
    qunsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, OnlyTheLoginFlagMarksALaunchAtLogin)
{
    EXPECT_TRUE(platform::Autostart::launchedAtLogin({ QStringLiteral("kestrove"), QStringLiteral("--login") }));
    // However soon after boot: a start by hand shows its window.
    EXPECT_FALSE(platform::Autostart::launchedAtLogin({ QStringLiteral("kestrove") }));
    EXPECT_FALSE(platform::Autostart::launchedAtLogin(
        { QStringLiteral("kestrove"), QStringLiteral("kestrove://get/ABCD-EFGH-JKMN") }));
}

#include "desktop_test.moc"
