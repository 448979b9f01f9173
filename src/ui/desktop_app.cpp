#include "desktop_app.h"

#include "app/app_delegate.h"
#include "app/app_model.h"
#include "app/help_guide.h"
#include "ui/launch_arguments.h"
#include "ui/main_window.h"
#include "ui/new_transfer_form.h"
#include "ui/single_instance.h"
#include "ui/tray_icon.h"
#include "ui/update_alerts.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSessionManager>

namespace {

// Every alert comes to the front first, over the main window when it shows.
QWidget* frontWindow(MainWindow* window)
{
    if (window && window->isVisible()) {
        window->raise();
        window->activateWindow();
        return window;
    }
    return nullptr;
}

} // namespace

DesktopApp::DesktopApp(
    AppModel& model, AppDelegate& delegate, std::unique_ptr<SingleInstance> instance, QObject* parent)
    : QObject(parent)
    , model_(model)
    , delegate_(delegate)
    , instance_(std::move(instance))
    , window_(std::make_unique<MainWindow>(model, delegate))
{
    // Logging out saves and never asks: nobody would be there to answer.
    // Files a launch asked to send join the new-transfer form.
    connect(this, &DesktopApp::filesToSend, this,
        [this](const QStringList& paths) { NewTransferForm::of(model_).addPaths(paths); });
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { model_.save(); });
    if (instance_)
        connect(instance_.get(), &SingleInstance::received, this,
            [this](const QStringList& arguments, const QString& workingFolder) {
                handle(arguments, workingFolder, false);
            });
    // A quit first asks every window to close; the main window, which only
    // minimises where there is no tray, must then let go.
    QCoreApplication::instance()->installEventFilter(this);
    // The windowed application has a tray icon for as long as it runs.
    MainWindow* window = window_.get();
    tray_ = new TrayIcon(model_,
        MenuBarContent::Actions {
            [window] { window->openWindow(MainWindow::Window::history); },
            [] { HelpGuide::open(); },
            [window] { window->openWindow(MainWindow::Window::settings); },
            [&delegate] { delegate.requestQuit(); },
        },
        this);
    delegate_.setFace(this);
}

bool DesktopApp::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit)
        window_->setProperty("closeForGood", true);
    return QObject::eventFilter(watched, event);
}

DesktopApp::~DesktopApp()
{
    delegate_.setFace(nullptr);
}

bool DesktopApp::askToQuit(const QString& message, const QString& informative)
{
    MainWindow* window = window_.get();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrove"), message, QMessageBox::NoButton,
        window->isVisible() ? window : nullptr);
    box.setObjectName(QStringLiteral("quitQuestion"));
    box.setInformativeText(informative);
    QPushButton* keep = box.addButton(QStringLiteral("Keep Running"), QMessageBox::RejectRole);
    QPushButton* quit = box.addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == quit;
}

void DesktopApp::alert(Alert kind, const QString& message, const QString& informative)
{
    const auto shown = kind == Alert::news ? UpdateAlerts::Kind::news : UpdateAlerts::Kind::failure;
    auto box = UpdateAlerts::make(message, informative, shown, frontWindow(window_.get()));
    box->exec();
}

AppFace::Offer DesktopApp::offerUpdate(const QString& message, const QString& informative)
{
    auto box = UpdateAlerts::make(message, informative, UpdateAlerts::Kind::offer, frontWindow(window_.get()));
    box->exec();
    return box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole ? Offer::install : Offer::later;
}

void DesktopApp::openSite(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

void DesktopApp::start(const QStringList& arguments)
{
    handle(arguments, QDir::currentPath(), true);
}

void DesktopApp::handle(const QStringList& arguments, const QString& workingFolder, bool first)
{
    const LaunchArguments launch = LaunchArguments::parse(arguments, workingFolder);
    // A login launch lives in the tray until asked; the test home always
    // shows its window.
    const bool quiet = first && launch.login && !model_.testHome() && launch.open.isEmpty() && launch.files.isEmpty();
    if (!quiet)
        model_.showMainWindow();
    for (const QString& text : launch.open)
        model_.open(text);
    if (!launch.files.isEmpty()) {
        model_.setPane(AppModel::Pane::newTransfer());
        emit filesToSend(launch.files);
    }
}
