#include "desktop_app.h"

#include "app/app_delegate.h"
#include "app/app_model.h"
#include "ui/launch_arguments.h"
#include "ui/main_window.h"
#include "ui/new_transfer_form.h"
#include "ui/single_instance.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSessionManager>
#include <vector>

namespace {

std::vector<DesktopApp::ExtensionMaker>& extensions()
{
    static std::vector<DesktopApp::ExtensionMaker> list;
    return list;
}

bool askToQuit(MainWindow* window, const QString& message, const QString& informative)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrove"), message, QMessageBox::NoButton,
        window && window->isVisible() ? window : nullptr);
    box.setObjectName(QStringLiteral("quitQuestion"));
    box.setInformativeText(informative);
    QPushButton* keep = box.addButton(QStringLiteral("Keep Running"), QMessageBox::RejectRole);
    QPushButton* quit = box.addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == quit;
}

} // namespace

DesktopApp::Extension::Extension(ExtensionMaker maker)
{
    extensions().push_back(std::move(maker));
}

DesktopApp::DesktopApp(AppModel& model, std::unique_ptr<SingleInstance> instance, QObject* parent)
    : QObject(parent)
    , model_(model)
    , instance_(std::move(instance))
    , window_(std::make_unique<MainWindow>(model))
{
    AppDelegate::askToQuit = [this](const QString& message, const QString& informative) {
        return askToQuit(window_.get(), message, informative);
    };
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
    for (const ExtensionMaker& make : extensions())
        make(*this);
}

bool DesktopApp::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit)
        window_->setProperty("closeForGood", true);
    return QObject::eventFilter(watched, event);
}

DesktopApp::~DesktopApp()
{
    AppDelegate::askToQuit = nullptr;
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
