#include "app/kestrove_app.h"
#include "selftest/test_mode.h"

#include <QApplication>
#include <QCoreApplication>
#include <malloc.h>
#include <memory>

namespace {

// Runs without a graphical session when asked to, in self-test mode, and
// when there is no display to open (a server, a container).
bool headless()
{
    if (qEnvironmentVariableIsSet("KESTROVE_HEADLESS") || qEnvironmentVariableIsSet("KESTROVE_SELFTEST"))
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
    std::unique_ptr<QCoreApplication> app;
    if (headless())
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kestrove"));
    // Closing the last window leaves the application listening.
    if (auto* gui = qobject_cast<QApplication*>(app.get()))
        gui->setQuitOnLastWindowClosed(false);

    KestroveApp kestrove;
    TestMode::start(kestrove.model());
    return app->exec();
}
