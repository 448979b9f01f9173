/*
 * Small factories and helpers that give labels, buttons and progress bars one common look, with
 * colours taken from the theme. Text passed in is shown literally, so names containing markup or
 * ampersands appear as written. The functions create widgets under the parent they are given,
 * which then owns them. The shortened label keeps its full text apart from what it shows, so
 * setElidedText() must be used to change it.
 */
#include "look.h"

#include "ui/theme.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>

namespace Look {

QColor color(Tone tone)
{
    switch (tone) {
    case Tone::primary:
        // Read from the application's palette on each call, so it follows the desktop's present
        // colours.
        return QGuiApplication::palette().color(QPalette::WindowText);
    case Tone::secondary:
        return Theme::secondary();
    case Tone::yellow:
        return Theme::yellow();
    case Tone::red:
        return Theme::red();
    case Tone::orange:
        return Theme::orange();
    case Tone::green:
        return Theme::green();
    case Tone::lightBlue:
        return Theme::lightBlue();
    }
    // Reached only for a value outside the enum; the result is an invalid colour.
    return {};
}

QIcon symbol(const QString& name, Tone tone)
{
    // Neutral symbols may come from the desktop's icon theme; coloured ones
    // are our own drawings in the tone.
    if (tone == Tone::secondary || tone == Tone::primary)
        return Theme::icon(name);
    return Theme::icon(name, color(tone));
}

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette p = widget->palette();
    // Labels draw with WindowText and input fields with Text, so setting both roles lets one
    // helper serve either.
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // Set before the text, so a name such as “<b>x</b>” is not detected as rich text and rendered.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QString plainToolTip(const QString& text)
{
    // An empty tip must stay empty: wrapped in a paragraph it would no longer count as having no
    // tooltip.
    if (text.isEmpty())
        return {};
    // Qt guesses whether a tooltip is rich text. Making it rich on purpose and escaping the
    // content shows “a<b” as typed, and pre-wrap keeps line breaks while letting long lines wrap.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString buttonText(const QString& text)
{
    QString out = text;
    // A single ampersand in a button marks a shortcut letter and is not shown. “R&D” becomes
    // “R&&D”, which is drawn as “R&D”.
    out.replace(QLatin1Char('&'), QLatin1String("&&"));
    return out;
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setWordWrap(true);
    setTextColor(l, color);
    return l;
}

QHBoxLayout* sheetTitle(const QString& symbol, const QString& title, const QFont& font, QWidget* parent)
{
    // The row is returned without a parent, so the caller must add it to a layout; the labels in
    // it belong to parent already.
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* glyph = new QLabel(parent);
    glyph->setPixmap(Theme::symbolPixmap(symbol, QFontMetrics(font).height(), Theme::accent()));
    row->addWidget(glyph);
    row->addWidget(textLabel(title, font, Theme::text(), parent), 1);
    return row;
}

QPushButton* linkButton(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(buttonText(text), parent);
    b->setFlat(true);
    // In a dialog, push buttons are otherwise candidates for the Return key.
    b->setAutoDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    // The accessible name takes the original text, without the doubled ampersands.
    b->setAccessibleName(text);
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 2px; color: %1; }"
                                    "QPushButton:hover { text-decoration: underline; }")
                         .arg(Theme::lightBlue().name()));
    return b;
}

void segmented(const QList<QPushButton*>& buttons)
{
    const QString edge = QStringLiteral("rgba(255, 255, 255, 40)");
    for (int i = 0; i < buttons.size(); ++i) {
        // Only the outer corners are rounded. Of three buttons the first gets 6 pixels on the
        // left, the middle none and the last 6 on the right; a single button is both first and
        // last and gets all four.
        const bool first = i == 0, last = i == buttons.size() - 1;
        const QString radii = QStringLiteral("border-top-left-radius: %1px; border-bottom-left-radius: %1px;"
                                             "border-top-right-radius: %2px; border-bottom-right-radius: %2px;")
                                  .arg(first ? 6 : 0)
                                  .arg(last ? 6 : 0);
        buttons[i]->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; %4 %5 padding: 4px 12px; }"
                           "QPushButton:checked { background: %6; color: white; border-color: %6; }"
                           "QPushButton:focus { border-color: %7; }"
                           "QPushButton:disabled { color: rgba(255, 255, 255, 77); }")
                .arg(Theme::card().name(), Theme::text().name(), edge, radii,
                    first ? QString() : QStringLiteral("border-left: none;"), Theme::accent().name(),
                    Theme::lightBlue().name()));
    }
}

QProgressBar* smallProgress(QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    // An empty range makes the bar show activity without a known end.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(40, 6);
    return bar;
}

namespace {

// Shortens its full text in the middle whenever its width changes.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    QString full;
    void apply()
    {
        // Before the first layout the width can be close to zero; at least 20 pixels are assumed.
        const int width = std::max(contentsRect().width(), 20);
        setText(fontMetrics().elidedText(full, Qt::ElideMiddle, width));
    }
    // Lets a layout squeeze the label down to 20 pixels, where a plain label would insist on the
    // width of its text.
    QSize minimumSizeHint() const override { return QSize(20, QLabel::minimumSizeHint().height()); }
    QSize sizeHint() const override
    {
        // Measured from the full text, not the shortened one; otherwise a label once shortened
        // would never ask for its space back.
        return QSize(fontMetrics().horizontalAdvance(full) + 4, QLabel::sizeHint().height());
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        apply();
    }
};

} // namespace

QLabel* elidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* l = new ElidedLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    // The layout ignores the preferred width, so a long text cannot widen the window.
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextColor(l, color);
    // Comes after the font is set, because shortening measures the text with the label's font.
    setElidedText(l, text);
    return l;
}

void setElidedText(QLabel* label, const QString& text)
{
    // A label of another kind simply gets the whole text, without shortening or a tooltip.
    if (auto* e = dynamic_cast<ElidedLabel*>(label)) {
        e->full = text;
        e->setToolTip(plainToolTip(text));
        e->updateGeometry();
        // A new text need not change the label's size, so waiting for a resize could leave the old
        // text on screen.
        e->apply();
    } else {
        label->setText(text);
    }
}

} // namespace Look
