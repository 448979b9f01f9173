#include "update_alerts.h"

#include "app/app_delegate.h"
#include "app/updater.h"
#include "ui/desktop_app.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextLayout>
#include <algorithm>

namespace UpdateAlerts {

int unbrokenWidth(const QString& text, const QFont& font, int from, int upTo)
{
    static const QRegularExpression address(QStringLiteral("\\S+://\\S+"));
    QStringList addresses;
    for (auto m = address.globalMatch(text); m.hasNext();)
        addresses << m.next().captured();
    const QFontMetrics metrics(font);
    int width = from;
    for (const QString& a : addresses)
        width = std::max(width, metrics.horizontalAdvance(a) + 2);
    for (; width < upTo; width += 8) {
        QTextLayout layout(text, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        bool whole = true;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            const int start = line.textStart(), end = start + line.textLength();
            for (auto m = address.globalMatch(text); m.hasNext();) {
                const auto found = m.next();
                // An address that starts on this line must end on it.
                if (found.capturedStart() >= start && found.capturedStart() < end && found.capturedEnd() > end)
                    whole = false;
            }
        }
        layout.endLayout();
        if (whole)
            break;
    }
    return std::min(width, upTo);
}

std::unique_ptr<QMessageBox> make(const QString& message, const QString& informative, Kind kind, QWidget* parent)
{
    const bool offer = kind == Kind::offer;
    auto box = std::make_unique<QMessageBox>(kind == Kind::failure ? QMessageBox::Warning : QMessageBox::Information,
        QStringLiteral("Kestrove"), message, QMessageBox::NoButton, parent);
    box->setObjectName(offer ? QStringLiteral("updateOffer") : QStringLiteral("updateAlert"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(informative);
    // The texts name the site's address, which a wrapped label breaks after
    // any "/" (or anywhere, were it longer than a line). The label takes the
    // narrowest width from a comfortable one up at which no address is
    // broken.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setFixedWidth(UpdateAlerts::unbrokenWidth(informative, label->font(), 320, 640));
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
