/*
 * Draws round gradient buttons with a caption beneath, and lines up a row of them for sharing.
 * Each bubble paints itself from its size, colours and its hover, pressed and focus state. The row
 * connects clicks to the actions it was given; the copy bubble also drives a feedback object,
 * which calls showFeedback to swap that bubble's symbol and title and swaps them back through a
 * scheduled reset.
 */
#include "share_buttons.h"

#include "ui/theme.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>

namespace {

QColor rgb(double r, double g, double b)
{
    return QColor::fromRgbF(float(r), float(g), float(b));
}

} // namespace

ShareBubble::ShareBubble(const QString& icon, const QString& title, QList<QColor> colors, int size, QWidget* parent)
    : QAbstractButton(parent)
    , icon_(icon)
    , colors_(std::move(colors))
    , size_(size)
{
    // Painting takes the last colour for the shadow, so an empty list would fail there. The check
    // reads the member because the parameter has been moved from.
    Q_ASSERT(!colors_.isEmpty());
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setTitle(title);
}

void ShareBubble::setSymbol(const QString& icon)
{
    icon_ = icon;
    update();
}

void ShareBubble::setTitle(const QString& title)
{
    setText(title);
    setToolTip(title);
    setAccessibleName(title);
    // The preferred width depends on the title, so the layout must be told when it changes, for
    // example when the copy bubble shows its feedback.
    updateGeometry();
    update();
}

QSize ShareBubble::sizeHint() const
{
    const QFontMetrics caption(Theme::font(Theme::TextStyle::caption));
    // Room for the hover lift and the shadow beneath the circle.
    const int circle = int(size_ * 1.08) + 6;
    // At size 40 the circle part is 43 + 6 = 49, so the bubble is at least 49 wide, or wider for a
    // long title.
    return { std::max(circle, caption.horizontalAdvance(text()) + 4), circle + 4 + caption.height() };
}

void ShareBubble::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics caption(Theme::font(Theme::TextStyle::caption));
    const double columnHeight = size_ + 4 + caption.height();
    // The column is drawn about the widget's centre: pressing shrinks all of
    // it, hovering lifts only the circle.
    p.translate(width() / 2.0, height() / 2.0);
    if (isDown())
        p.scale(0.92, 0.92);
    // Moves the origin to the circle's centre. With size 40 and a 14 px caption the column is 58
    // high, so the centre lies 9 px above the middle of the widget.
    p.translate(0, -columnHeight / 2.0 + size_ / 2.0);
    const double d = size_ * (hover_ ? 1.08 : 1.0);
    const QRectF circle(-d / 2, -d / 2, d, d);
    // Shadow in the last colour, 2 px down: stronger while hovered.
    QColor shadow = colors_.last();
    const int spread = hover_ ? 8 : 4;
    // Stacks translucent ellipses from large to small, so the shadow fades outwards. Dividing by
    // the count keeps each layer faint: 0.3 / 4 = 0.075 at rest. The pen stays off afterwards,
    // which leaves the circle without an outline.
    for (int i = spread; i > 0; --i) {
        shadow.setAlphaF(float((hover_ ? 0.55 : 0.3) / spread));
        p.setPen(Qt::NoPen);
        p.setBrush(shadow);
        p.drawEllipse(circle.translated(0, 2).adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0));
    }
    QLinearGradient fill(circle.topLeft(), circle.bottomRight());
    // Spreads the colours evenly: three land at 0, 0.5 and 1. A single colour is handled apart,
    // because the division would be by zero.
    for (int i = 0; i < colors_.size(); ++i)
        fill.setColorAt(colors_.size() == 1 ? 0 : double(i) / (colors_.size() - 1), colors_[i]);
    p.setBrush(fill);
    p.drawEllipse(circle);
    const int glyph = std::max(8, int(d * 0.4));
    const QPixmap symbol = Theme::symbolPixmap(icon_, glyph, Qt::white);
    p.drawPixmap(QPointF(-glyph / 2.0, -glyph / 2.0), symbol);
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Theme::lightBlue(), 2));
        p.drawEllipse(circle.adjusted(-2, -2, 2, 2));
    }

    p.setFont(Theme::font(Theme::TextStyle::caption));
    p.setPen(Theme::secondary());
    // Placed from the resting size, not the hovered one, so the caption stays still while the
    // circle grows.
    const QRectF label(-width() / 2.0, size_ / 2.0 + 4, width(), caption.height());
    p.drawText(label, Qt::AlignHCenter | Qt::AlignTop, text());
}

void ShareBubble::enterEvent(QEnterEvent* event)
{
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ShareBubble::leaveEvent(QEvent* event)
{
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

ShareButtons::ShareButtons(Actions actions, int size, CopyFeedback::Schedule schedule, QWidget* parent)
    : QWidget(parent)
    , actions_(std::move(actions))
    , feedback_(schedule ? std::move(schedule) : CopyFeedback::Schedule([this](auto delay, auto reset) {
        QTimer::singleShot(delay, this, std::move(reset));
    }),
          [this] { showFeedback(); })
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    // An empty action still gets a bubble, whose click then does nothing.
    auto add = [&](const QString& icon, const QString& title, QList<QColor> colors, std::function<void()> action) {
        auto* bubble = new ShareBubble(icon, title, std::move(colors), size, this);
        connect(bubble, &QAbstractButton::clicked, this, [action = std::move(action)] {
            if (action)
                action();
        });
        row->addWidget(bubble, 0, Qt::AlignVCenter);
        bubbles_.append(bubble);
    };
    // Has to be added first, since showFeedback takes the bubble at index 0 as the copy one. The
    // feedback runs after the copy action, even when that action is empty.
    add(feedback_.symbol(), feedback_.title(), copyColors(), [this] {
        if (actions_.copy)
            actions_.copy();
        feedback_.click();
    });
    add(QStringLiteral("envelope.fill"), QStringLiteral("Email"), emailColors(), actions_.email);
    add(QStringLiteral("message.fill"), QStringLiteral("Message"), messageColors(), actions_.message);
    // Unlike the others, this bubble exists only when an action was supplied.
    if (actions_.push)
        add(QStringLiteral("paperplane.fill"), QStringLiteral("Push"), pushColors(), *actions_.push);
    row->addStretch(1);
}

void ShareButtons::showFeedback()
{
    // Gives null while the list is still empty, so an early callback is ignored.
    ShareBubble* copy = bubbles_.value(0);
    if (!copy)
        return;
    copy->setSymbol(feedback_.symbol());
    copy->setTitle(feedback_.title());
}

// In each of these pairs the first colour starts the gradient at the top left; the second ends it
// and also tints the shadow.
QList<QColor> ShareButtons::copyColors()
{
    return { rgb(0.25, 0.8, 1.0), rgb(0.2, 0.45, 1.0) };
}
QList<QColor> ShareButtons::emailColors()
{
    return { rgb(1.0, 0.62, 0.3), rgb(1.0, 0.35, 0.45) };
}
QList<QColor> ShareButtons::messageColors()
{
    return { rgb(0.35, 0.9, 0.5), rgb(0.15, 0.7, 0.4) };
}
QList<QColor> ShareButtons::pushColors()
{
    return { rgb(0.75, 0.45, 1.0), rgb(0.45, 0.25, 0.95) };
}
