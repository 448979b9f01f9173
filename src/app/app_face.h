#pragma once

#include <QString>

class QUrl;

// What the application asks of the windows that show it: the question before
// quitting while files move, the update check's alerts and offer, and the
// browser. The windowed application (DesktopApp) implements it; without
// windows HeadlessFace stands in; tests record what they are asked. Given to
// the application's delegate at start-up, never kept in a process-wide slot.
// Main thread.
class AppFace {
public:
    virtual ~AppFace() = default;

    // The question before quitting while files move, with the buttons "Keep
    // Running" and "Quit": true when "Quit" was chosen.
    virtual bool askToQuit(const QString& message, const QString& informative) = 0;

    // An alert with one button.
    enum class Alert {
        news, // a check found nothing new
        failure, // a check or an install failed
    };
    virtual void alert(Alert kind, const QString& message, const QString& informative) = 0;

    // The offer of a newer build.
    enum class Offer {
        install, // "Install and Restart"
        later, // "Later": quiet checks leave this build alone
        notAsked, // nobody to ask: nothing is installed or put off
    };
    virtual Offer offerUpdate(const QString& message, const QString& informative) = 0;

    // Opens a web address in the browser.
    virtual void openSite(const QUrl& url) = 0;
};

// The face of the application without windows (headless, self-tests): it
// shows nothing and asks nothing, so quitting never waits on a question and
// no update is offered.
class HeadlessFace final : public AppFace {
public:
    bool askToQuit(const QString& message, const QString& informative) override;
    void alert(Alert kind, const QString& message, const QString& informative) override;
    Offer offerUpdate(const QString& message, const QString& informative) override;
    void openSite(const QUrl& url) override;
};
