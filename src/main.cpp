#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

// The `kestrove` executable. Until the application core lands it only starts
// the Qt application object and reports that there is nothing to run yet.
int main(int argc, char** argv)
{
    const bool headless = std::getenv("KESTROVE_HEADLESS") != nullptr || std::getenv("KESTROVE_SELFTEST") != nullptr;
    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kestrove"));
    std::fprintf(stderr, "Kestrove: the application core is not built yet; nothing to run.\n");
    return 0;
}
