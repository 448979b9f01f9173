/*
 * Passes notifications to the desktop server and routes clicks back: one with a path goes to
 * reveal_, one without becomes showMainWindowRequested. notifications_ stays null unless attach()
 * has run; post() then only writes its log line.
 */
#include "notifier.h"

#include "platform/debug_log.h"
#include "platform/desktop.h"

Notifier::Notifier(QObject* parent)
    : QObject(parent)
{
    if (platform::runsAsApplication())
        attach(QStringLiteral("org.freedesktop.Notifications"));
}

Notifier::Notifier(const QString& service, QObject* parent)
    : QObject(parent)
{
    attach(service);
}

Notifier::~Notifier() = default;

void Notifier::attach(const QString& service)
{
    // Only the default; setRevealer can replace it later, because clicked() looks at reveal_ on
    // each click.
    reveal_ = [](const QString& path) { platform::revealInFileManager(path); };
    notifications_ = new platform::DesktopNotifications(this, service);
    connect(notifications_, &platform::DesktopNotifications::clicked, this,
        [this](const std::optional<QString>& reveal) { clicked(reveal); });
}

void Notifier::post(const QString& title, const QString& body, const std::optional<QString>& reveal)
{
    // Scripts driving two instances follow what the user would have been told.
    debugLog(QStringLiteral("notify: ") + title + QStringLiteral(" | ") + body);
    if (!notifications_)
        return;
    notifications_->post(title, body, reveal);
}

void Notifier::clicked(const std::optional<QString>& reveal)
{
    if (reveal) {
        // Calling an empty std::function would throw, so without a revealer the click does
        // nothing.
        if (reveal_)
            reveal_(*reveal);
        return;
    }
    emit showMainWindowRequested();
}
