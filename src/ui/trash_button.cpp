/*
 * Draws an icon button whose look depends on one hover flag and on keyboard focus. The enter and
 * leave events set the flag and schedule a repaint, and painting reads it; a click runs the
 * callback given at construction.
 */
#include "trash_button.h"

#include "ui/theme.h"

#include <QEnterEvent>
#include <QPainter>

TrashButton::TrashButton(const QString& help, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent)
{
    setToolTip(help);
    setAccessibleName(help);
    setFixedSize(22, 22);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
}

void TrashButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // About 13-point type: the symbol fills a little over half the frame.
    const int glyph = 14;
    const QPixmap symbol = Theme::symbolPixmap(hover_ ? QStringLiteral("trash.fill") : QStringLiteral("trash"), glyph,
        hover_ ? Theme::red() : Theme::secondary());
    p.drawPixmap(QPointF((width() - glyph) / 2.0, (height() - glyph) / 2.0), symbol);
    if (hasFocus()) {
        p.setPen(QPen(Theme::lightBlue(), 1.5));
        // The stroke reaches 0.75 beyond its path, so an inset of 1 keeps the whole outline inside
        // the widget, outside which painting is clipped.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
}

void TrashButton::enterEvent(QEnterEvent* event)
{
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void TrashButton::leaveEvent(QEvent* event)
{
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}
