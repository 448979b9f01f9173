/*
 * Draws a thin rounded progress bar that turns from the accent colour to a pulsing red while
 * stalled. A looping animation feeds the pulse and asks for repaints; it is started only while the
 * bar is both stalled and visible, so a hidden bar costs no timer work.
 */
#include "transfer_progress.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <numbers>

TransferProgress::TransferProgress(double value, bool stalled, QWidget* parent)
    : QWidget(parent)
    , value_(std::clamp(value, 0.0, 1.0))
    , stalled_(stalled)
    , animation_(new QVariantAnimation(this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(6);
    // One period is a fade in and a fade out, each eased at both ends.
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(2200);
    animation_->setLoopCount(-1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& t) {
        // Runs from 0 at t = 0 to 1 at t = 0.5 and back to 0 at t = 1, so one loop joins the next
        // without a jump.
        pulse_ = (1.0 - std::cos(2.0 * std::numbers::pi * t.toDouble())) / 2.0;
        update();
    });
}

void TransferProgress::setValue(double value)
{
    value = std::clamp(value, 0.0, 1.0);
    // Compared after clamping, so 1.2 on a full bar is no change.
    if (value == value_)
        return;
    value_ = value;
    update();
}

void TransferProgress::setStalled(bool stalled)
{
    if (stalled == stalled_)
        return;
    stalled_ = stalled;
    animate();
}

bool TransferProgress::pulsing() const
{
    return animation_->state() == QAbstractAnimation::Running;
}

QColor TransferProgress::tintFor(bool stalled)
{
    return stalled ? Theme::red() : Theme::accent();
}

double TransferProgress::opacityFor(bool stalled, double pulse)
{
    // A stalled bar never fades out completely: pulse 0 gives 0.3, pulse 0.5 gives 0.65.
    return stalled ? 0.3 + 0.7 * std::clamp(pulse, 0.0, 1.0) : 1.0;
}

void TransferProgress::animate()
{
    animation_->stop();
    pulse_ = 0;
    if (stalled_ && isVisible())
        animation_->start();
    update();
}

void TransferProgress::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Picks up a stall that was set while the bar was hidden.
    animate();
}

void TransferProgress::hideEvent(QHideEvent* event)
{
    animation_->stop();
    QWidget::hideEvent(event);
}

void TransferProgress::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(rect());
    const double r = track.height() / 2;
    QColor groove = Theme::text();
    groove.setAlphaF(0.12f);
    p.setPen(Qt::NoPen);
    p.setBrush(groove);
    p.drawRoundedRect(track, r, r);
    if (value_ <= 0)
        return;
    // Set after the groove is drawn, so only the filled part pulses.
    p.setOpacity(opacity());
    p.setBrush(tint());
    // The fill is never narrower than it is high: 1% of a 200-pixel bar would be 2 pixels, but a
    // round dot of 6 is drawn.
    p.drawRoundedRect(
        QRectF(track.topLeft(), QSizeF(std::max(track.height(), track.width() * value_), track.height())), r, r);
}
