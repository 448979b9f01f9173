#include "app/notifier.h"
#include "support/wait_for.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <gtest/gtest.h>

namespace {

// A notification server on a bus connection of its own, recording what it is
// sent and able to report clicks.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // A named connection separate from the default session bus makes the server a bus peer of its
    // own. Two servers alive at once in one process would share it, since Qt hands back the
    // existing connection for a known name.
    FakeNotificationServer()
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notifier-server")))
    {
        bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots);
        registered_ = bus_.registerService(service());
    }
    ~FakeNotificationServer() override
    {
        bus_.unregisterService(service());
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifier-server"));
    }
    bool registered() const { return registered_; }
    static QString service()
    {
        // The process id in the name keeps test programs running at the same time on one bus from
        // claiming the same service.
        return QStringLiteral("org.kestrove.test.Notifier%1").arg(QCoreApplication::applicationPid());
    }
    void click(uint id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        bus_.send(signal);
    }

    struct Shown {
        uint id;
        QString summary, body;
    };
    QList<Shown> shown;

public slots:
    QStringList GetCapabilities()
    {
        return { QStringLiteral("body"), QStringLiteral("body-markup"), QStringLiteral("actions") };
    }
    // D-Bus calls are matched to slots by name and argument types, so the unnamed parameters must
    // stay even though only summary and body are recorded.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body, const QStringList&,
        const QVariantMap&, int)
    {
        // The counter rises before use, so the first notification gets id 1 and 0 is not handed
        // out at the start.
        shown.append({ ++next_, summary, body });
        return next_;
    }

private:
    QDBusConnection bus_;
    bool registered_ = false;
    uint next_ = 0;
};

} // namespace

TEST(Notifier, TestRunsStaySilent)
{
    Notifier notifier;
    EXPECT_FALSE(notifier.enabled());
    notifier.post(QStringLiteral("t"), QStringLiteral("b")); // nothing to post to, nothing happens
}

TEST(Notifier, PeerNamesArePlainTextAndClicksRevealOrOpenTheWindow)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus (./test runs the suite under dbus-run-session)";
    FakeNotificationServer server;
    ASSERT_TRUE(server.registered());

    Notifier notifier(FakeNotificationServer::service(), nullptr);
    ASSERT_TRUE(notifier.enabled());
    QStringList revealed;
    int windowAsked = 0;
    notifier.setRevealer([&](const QString& path) { revealed << path; });
    QObject::connect(&notifier, &Notifier::showMainWindowRequested, [&] { ++windowAsked; });

    // A sender may call itself anything; its name must not become markup.
    const QString sender = QStringLiteral("<a href=\"https://x.example\">Ann</a> <b>&</b>");
    // Only this post carries a path, which decides what its click does later. The next post is the
    // same text without one.
    notifier.post(QStringLiteral("Files received"), sender + QStringLiteral(" sent “Spring”."),
        QStringLiteral("/home/u/Kestrove/Spring"));
    notifier.post(QStringLiteral("Files received"), sender + QStringLiteral(" sent “Spring”."));
    // The slots run from the event loop, so the recorded list has to be waited for before it is
    // read.
    ASSERT_TRUE(testsupport::waitFor([&] { return server.shown.size() == 2; }));
    // The whole body is escaped, including quotes and the ampersand, because this server
    // advertises body-markup.
    EXPECT_EQ(server.shown[0].body,
        QStringLiteral(
            "&lt;a href=&quot;https://x.example&quot;&gt;Ann&lt;/a&gt; &lt;b&gt;&amp;&lt;/b&gt; sent “Spring”."));
    EXPECT_NE(server.shown[0].id, server.shown[1].id); // equal posts are two notifications

    // The server answered both posts before it sends a click, on the same
    // connection, so the ids are known by the time a click arrives.
    server.click(server.shown[0].id);
    ASSERT_TRUE(testsupport::waitFor([&] { return !revealed.isEmpty(); }));
    EXPECT_EQ(revealed, QStringList({ "/home/u/Kestrove/Spring" }));
    EXPECT_EQ(windowAsked, 0);

    server.click(server.shown[1].id);
    ASSERT_TRUE(testsupport::waitFor([&] { return windowAsked == 1; }));
    // The click without a path asked for the window and left the list of revealed paths at the one
    // entry from before.
    EXPECT_EQ(revealed.size(), 1);
}

#include "notifier_test.moc"
