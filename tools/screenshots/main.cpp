// kestrove-screenshots OUT [NAME…]: renders every registered view into PNG
// files offscreen, each over a fresh model in a private test home, so the
// interface can be looked at without running the application.
#include "app/app_model.h"
#include "platform/config.h"
#include "shots.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdio>
#include <map>

namespace Shots {

namespace {

// A static inside the function is created on first use, so the Add objects of other source files
// can register in whatever order their initialisation runs. The map also makes shots run sorted by
// name.
std::map<QString, Shot>& registry()
{
    static std::map<QString, Shot> shots;
    return shots;
}

} // namespace

Add::Add(const QString& name, Shot shot)
{
    // emplace keeps an existing entry, so with two shots of the same name the first registered
    // wins.
    registry().emplace(name, std::move(shot));
}

Out::Out(QString folder, QString name)
    : folder_(std::move(folder))
    , name_(std::move(name))
{
}

bool Out::save(QWidget* widget, const QString& variant)
{
    widget->show();
    widget->ensurePolished();
    // Views redraw a little after a change; let them settle.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // "history-window" with the variant "empty" becomes history-window-empty.png; an empty variant
    // leaves just the name.
    const QString file = QDir(folder_).filePath(
        variant.isEmpty() ? name_ + QStringLiteral(".png") : name_ + u'-' + variant + QStringLiteral(".png"));
    const bool ok = widget->grab().save(file);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(file));
    // Main adds up the failures per shot, so one failed picture does not stop the others.
    ++(ok ? written_ : failed_);
    return ok;
}

} // namespace Shots

int main(int argc, char** argv)
{
    // QApplication picks its platform when constructed, so this must come first. A value already
    // in the environment wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrove"));
    // Windows are closed after every shot, which must not ask the application to quit.
    app.setQuitOnLastWindowClosed(false);
    Theme::apply(app);
    QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: kestrove-screenshots OUT [NAME…]\n");
        return 2;
    }
    const QString out = args[1];
    const QStringList wanted = args.mid(2);
    QDir().mkpath(out);

    // Read once before the loop, since every shot installs a changed copy of it.
    const platform::Config given = platform::Config::fromEnvironment();
    int failed = 0;
    for (const auto& [name, shot] : Shots::registry()) {
        if (!wanted.isEmpty() && !wanted.contains(name))
            continue;
        // Declared outside the inner block so that the model is destroyed before its home
        // directory is removed.
        QTemporaryDir home;
        platform::Config config = given;
        config.home = home.path();
        config.port = QStringLiteral("0");
        platform::Config::install(std::move(config));
        {
            AppModel model;
            Shots::Out target(out, name);
            shot(model, target);
            failed += target.failed();
            // Closes windows the shot has left open, so they cannot carry over into the next one.
            for (QWidget* w : QApplication::topLevelWidgets())
                w->close();
        }
        // No event loop is running here, so objects given to deleteLater would otherwise stay
        // around; they go before the next shot starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return failed == 0 ? 0 : 1;
}
