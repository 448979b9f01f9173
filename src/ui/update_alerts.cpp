#include "update_alerts.h"

#include "app/app_delegate.h"
#include "app/updater.h"
#include "ui/desktop_app.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace UpdateAlerts {

std::unique_ptr<QMessageBox> make(const QString& message, const QString& informative, Kind kind, QWidget* parent)
{
    const bool offer = kind == Kind::offer;
    auto box = std::make_unique<QMessageBox>(kind == Kind::failure ? QMessageBox::Warning : QMessageBox::Information,
        QStringLiteral("Kestrove"), message, QMessageBox::NoButton, parent);
    box->setObjectName(offer ? QStringLiteral("updateOffer") : QStringLiteral("updateAlert"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(informative);
    if (offer) {
        QPushButton* install = box->addButton(QStringLiteral("Install and Restart"), QMessageBox::AcceptRole);
        QPushButton* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        box->setDefaultButton(install);
        box->setEscapeButton(later);
    } else {
        box->setStandardButtons(QMessageBox::Ok);
    }
    return box;
}

} // namespace UpdateAlerts

namespace {

QWidget* frontWindow(MainWindow* window)
{
    // Every alert comes to the front first, over the main window when it shows.
    if (window && window->isVisible()) {
        window->raise();
        window->activateWindow();
        return window;
    }
    return nullptr;
}

const bool menuCommand = [] {
    MainWindow::checkForUpdates() = [] { Updater::check(false); };
    return true;
}();

const DesktopApp::Extension alerts([](DesktopApp& app) {
    QPointer<MainWindow> window = &app.window();
    Updater::Face& face = Updater::face();
    face.inform = [window](const QString& message, const QString& informative) {
        auto box = UpdateAlerts::make(message, informative, UpdateAlerts::Kind::news, frontWindow(window));
        box->exec();
    };
    face.warn = [window](const QString& message, const QString& informative) {
        auto box = UpdateAlerts::make(message, informative, UpdateAlerts::Kind::failure, frontWindow(window));
        box->exec();
    };
    face.offer = [window](const QString& message, const QString& informative) {
        auto box = UpdateAlerts::make(message, informative, UpdateAlerts::Kind::offer, frontWindow(window));
        box->exec();
        return box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole;
    };
    face.openSite = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    face.quit = [] {
        AppDelegate::skipQuitWarning = true;
        AppDelegate::terminate();
    };
    QObject::connect(&app, &QObject::destroyed, [] { Updater::face() = {}; });
});

} // namespace
