/*
 * Keeps a system tray icon in step with the model and toggles a popup panel beside it. Each change
 * signal leads to refresh, which gets visibility, tooltip, symbol and ring from the TrayRules
 * functions and redraws the image only when its key differs. One popup widget serves every
 * opening; its content is rebuilt just before it is placed and shown.
 */
#include "tray_icon.h"

#include "app/app_model.h"
#include "ui/theme.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <cmath>

namespace TrayRules {

bool visible(bool menuBarIcon, bool moving)
{
    return menuBarIcon || moving;
}

QString symbol(bool syncPaused)
{
    return syncPaused ? QStringLiteral("pause.circle") : QStringLiteral("paperplane.circle");
}

QString tooltip(const QString& menuBarTitle)
{
    return menuBarTitle.isEmpty() ? QStringLiteral("Kestrove") : menuBarTitle;
}

std::optional<double> ring(const std::vector<ActivityList::Activity>& activities)
{
    if (activities.empty())
        return std::nullopt;
    // A fraction outside the range is cut to it, so 1.3 gives a full ring and not more than one
    // turn.
    return std::clamp(activities.front().fraction, 0.0, 1.0);
}

} // namespace TrayRules

TrayIcon::TrayIcon(AppModel& model, MenuBarContent::Actions actions, QObject* parent)
    : QObject(parent)
    , model_(model)
    , icon_(new QSystemTrayIcon(this))
    , popup_(new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint))
{
    // The same widget is shown again later, so closing it must not delete it and leave popup_
    // dangling.
    popup_->setAttribute(Qt::WA_DeleteOnClose, false);
    popup_->setAccessibleName(QStringLiteral("Kestrove"));
    popup_->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(popup_);
    layout->setContentsMargins(0, 0, 0, 0);
    content_ = new MenuBarContent(model_, std::move(actions), popup_);
    content_->beforeAction = [this] { hidePopup(); };
    layout->addWidget(content_);

    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason) {
        if (popup_->isVisible()) {
            hidePopup();
            return;
        }
        const QRect place = icon_->geometry();
        showPopup(place.isValid() ? place : QRect(QCursor::pos(), QSize(1, 1)));
    });
    connect(&model_, &AppModel::changed, this, &TrayIcon::refresh);
    refresh();
}

TrayIcon::~TrayIcon()
{
    // The popup has no parent to delete it. The panel is its child and goes with it.
    delete popup_;
}

bool TrayIcon::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QImage TrayIcon::drawIcon(const QString& symbol, std::optional<double> ring, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (!ring) {
        p.drawPixmap(0, 0, Theme::symbolPixmap(symbol, size, Qt::white));
        return image;
    }
    // While something moves: the symbol smaller, inside a ring that fills
    // clockwise from the top.
    const double width = std::max(2.0, size / 8.0);
    // A pen paints half its width on each side of the path. At size 64 the width is 8, so an inset
    // of 4 lets the stroke just reach the edge.
    const QRectF circle = QRectF(0, 0, size, size).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QColor track = Qt::white;
    track.setAlphaF(0.3f);
    p.setPen(QPen(track, width));
    p.drawEllipse(circle);
    p.setPen(QPen(Theme::lightBlue(), width, Qt::SolidLine, Qt::FlatCap));
    // Qt measures arcs in sixteenths of a degree and a negative span runs clockwise: 0.25 gives
    // -1440, a quarter turn from the top.
    const int span = -int(std::lround(*ring * 360.0 * 16.0));
    if (span != 0)
        p.drawArc(circle, 90 * 16, span);
    const int inner = int(size * 0.5);
    p.drawPixmap((size - inner) / 2, (size - inner) / 2, Theme::symbolPixmap(symbol, inner, Qt::white));
    return image;
}

void TrayIcon::showPopup(const QRect& anchor)
{
    content_->rebuild();
    popup_->adjustSize();
    const QSize size = popup_->sizeHint();
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect room = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size);
    // Below a tray at the top of the screen, above one at the bottom.
    QPoint at(anchor.center().x() - size.width() / 2, anchor.bottom() + 4);
    if (at.y() + size.height() > room.bottom())
        at.setY(anchor.top() - 4 - size.height());
    // The inner max keeps the bounds in order when the popup is larger than the room, as
    // std::clamp requires; the left edge then wins.
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - size.width())));
    // With an anchor top at 1060, a room from 0 to 1039 and a height of 300, the place above is
    // 756, which this pulls up to 739.
    at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() - size.height())));
    popup_->move(at);
    popup_->show();
    popup_->activateWindow();
}

void TrayIcon::hidePopup()
{
    popup_->hide();
}

void TrayIcon::refresh()
{
    const std::vector<ActivityList::Activity> activities = model_.activities();
    icon_->setVisible(TrayRules::visible(model_.menuBarIcon(), !activities.empty()));
    icon_->setToolTip(TrayRules::tooltip(model_.menuBarTitle()));
    const auto ring = TrayRules::ring(activities);
    const QString symbol = TrayRules::symbol(model_.syncPausedUntil().has_value());
    // Fractions 0.256 and 0.259 both give 25 and share a key. Without a ring the part after the
    // bar is empty, which differs from a ring at 0.
    const QString key = symbol + u'|' + (ring ? QString::number(int(*ring * 100)) : QString());
    if (key == drawnKey_)
        return;
    drawnKey_ = key;
    QIcon image;
    for (int size : { 16, 22, 24, 32, 48, 64 })
        image.addPixmap(QPixmap::fromImage(drawIcon(symbol, ring, size)));
    icon_->setIcon(image);
}
