#include "app_delegate.h"

#include "app/app_model.h"
#include "app/background_prefs.h"
#include "app/login_item.h"
#include "model/incoming_transfer.h"
#include "platform/clock_timer.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "receive/receiver.h"
#include "send/sender.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The write end of the pipe a signal handler may touch: writing one byte is
// all it does, the quit happens on the main thread.
int signalWrite = -1;

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalWrite, &byte, 1);
}

} // namespace

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
{
    installSignalHandlers();
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::willTerminate);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::setModel(AppModel* model)
{
    model_ = model;
}

void AppDelegate::setFace(AppFace* face)
{
    face_ = face;
}

AppFace& AppDelegate::face()
{
    return face_ ? *face_ : headless_;
}

void AppDelegate::installSignalHandlers()
{
    int fds[2];
    if (signalWrite >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    signalWrite = fds[0];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [fd = fds[1]] {
        char byte;
        [[maybe_unused]] const auto n = ::read(fd, &byte, 1);
        terminate();
    });
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : { SIGTERM, SIGINT, SIGHUP })
        ::sigaction(sig, &action, nullptr);
}

void AppDelegate::didFinishLaunching()
{
    startupStep(QStringLiteral("launch finished"));
    // The stored choice defaults to on; before the person has answered the
    // welcome question that default is no consent, so nothing is registered.
    if (LoginItem::eligible()) {
        if (BackgroundPrefs::welcomed())
            LoginItem::set(LoginItem::isOn());
        else
            debugLog(QStringLiteral("login item: left alone until the welcome question is answered"));
    }
    launchedAtLogin_ = LoginItem::launchedAtLogin();
    startupStep(QStringLiteral("login item checked"));
    if (quietUpdateCheckDue())
        ClockTimer::after(this, quietUpdateCheckDelaySeconds, [this] {
            if (!Updater::checking())
                Updater::check(*this, true);
        });
}

bool AppDelegate::quietUpdateCheckDue()
{
    // Self-tests never look for updates; a test home only when a test asks.
    const auto config = platform::Config::current();
    if (config->selfTest)
        return false;
    return !config->home || config->updateTest;
}

void AppDelegate::willTerminate()
{
    save();
}

void AppDelegate::save()
{
    if (model_)
        model_->save();
}

QString AppDelegate::quitInformativeText()
{
    return QStringLiteral("If you quit, the transfer pauses and picks up where it left off the next time Kestrove is "
                          "open on both computers.");
}

std::optional<QString> AppDelegate::busyMessage(const AppModel& model)
{
    if (model.sender() && model.sender()->active())
        return QStringLiteral("Files are still being sent");
    if (model.receiver())
        for (const IncomingTransfer& t : model.receiver()->transfers())
            if (t.state == IncomingTransfer::State::receiving)
                return QStringLiteral("Files are still arriving");
    return std::nullopt;
}

AppDelegate::Reply AppDelegate::shouldTerminate()
{
    if (!model_)
        return Reply::terminateNow;
    model_->save();
    if (skipQuitWarning_)
        return Reply::terminateNow;
    const std::optional<QString> message = busyMessage(*model_);
    if (!message)
        return Reply::terminateNow;
    return face().askToQuit(*message, quitInformativeText()) ? Reply::terminateNow : Reply::cancel;
}

void AppDelegate::requestQuit()
{
    if (shouldTerminate() == Reply::terminateNow)
        terminate();
}

void AppDelegate::checkForUpdates()
{
    Updater::check(*this, false);
}

void AppDelegate::quitToInstall()
{
    skipQuitWarning_ = true;
    terminate();
}

void AppDelegate::terminate()
{
    // Not quit(): with windows, that first asks each one to close and any
    // window that refuses (the welcome sheet, which only "Continue" closes)
    // cancels it. Every event loop ends, nested ones (an open alert)
    // included, and the application's loop then saves on its way out.
    QCoreApplication::exit(0);
}
