#include "app/kestrove_app.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "platform/process_limits.h"
#include "platform/system_proxy.h"
#include "platform/user_defaults.h"
#include "selftest/test_mode.h"
#include "ui/desktop_app.h"
#include "ui/single_instance.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <malloc.h>
#include <memory>

namespace {

// Runs without a graphical session when asked to, in self-test mode, and
// when there is no display to open (a server, a container).
bool headless(const platform::Config& config)
{
    if (config.headless || config.selfTest)
        return true;
    return !qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv)
{
    // Pieces travel in buffers of 1 to 16 MiB. Keep such blocks in the heap
    // for reuse instead of mapping and unmapping one per piece, which costs
    // page faults on every piece. Two arenas: every pool and link thread would
    // otherwise keep piece-sized blocks free in an arena of its own.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_ARENA_MAX, 2);
    // The environment is read here once; everything after sees this value.
    platform::Config::install(platform::Config::fromEnvironment());
    const auto config = platform::Config::current();
    // Before the first socket: every link and listener holds a descriptor.
    platform::raiseOpenFileLimit();
    startStallWatch();
    startupStep(QStringLiteral("main"));
    if (headless(*config)) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Kestrove"));
        platform::UserDefaults::setArguments(QCoreApplication::arguments());
        platform::useSystemProxy();
        startupStep(QStringLiteral("application object made"));
        KestroveApp kestrove;
        startupStep(QStringLiteral("test drivers starting"));
        TestMode::start(kestrove.model(), *config);
        startupStep(QStringLiteral("entering the event loop"));
        return app.exec();
    }

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kestrove"));
    platform::UserDefaults::setArguments(QCoreApplication::arguments());
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVE_VERSION));
    platform::useSystemProxy();
    Theme::apply(app);
    // Closing the last window leaves the application listening.
    app.setQuitOnLastWindowClosed(false);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    // A second launch hands what it was asked to open to the running copy,
    // before it makes a model that would compete for the port and the state.
    auto instance = std::make_unique<SingleInstance>();
    if (instance->handOver(arguments))
        return 0;
    KestroveApp kestrove;
    DesktopApp desktop(kestrove.model(), kestrove.delegate(), std::move(instance));
    TestMode::start(kestrove.model(), *config);
    desktop.start(arguments);
    return app.exec();
}
