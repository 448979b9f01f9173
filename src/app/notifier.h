#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace platform {
class DesktopNotifications;
}

// Posts the application's user notifications (a transfer finished, a package
// arrived, …) through the desktop's notification server and answers clicks:
// one that names a file shows it in the file manager, any other asks for the
// main window. Only the application itself posts, so command-line and test
// runs stay silent. Titles and bodies often carry peer-supplied names; they are
// always shown as plain text. Owned by the central model; main thread.
class Notifier : public QObject {
    Q_OBJECT

public:
    // Posts only when this process is the application.
    explicit Notifier(QObject* parent = nullptr);
    // Tests: post to the server at `service` whatever the process is.
    Notifier(const QString& service, QObject* parent);
    ~Notifier() override;

    bool enabled() const { return notifications_ != nullptr; }

    // One notification; `reveal` is a path to show when it is clicked. Two
    // equal posts make two notifications.
    void post(const QString& title, const QString& body, const std::optional<QString>& reveal = std::nullopt);

    // What a click on a notification with a file does; the file manager by
    // default.
    void setRevealer(std::function<void(const QString&)> reveal) { reveal_ = std::move(reveal); }

signals:
    // A notification without a file was clicked: bring the main window forward.
    void showMainWindowRequested();

private:
    void attach(const QString& service);
    void clicked(const std::optional<QString>& reveal);

    platform::DesktopNotifications* notifications_ = nullptr;
    std::function<void(const QString&)> reveal_;
};
