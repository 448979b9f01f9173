/*
 * Builds a scroll area around a holder whose row centres a width-limited content widget, and
 * callers stack their widgets in that widget's column. To rebuild, they call clear and fill the
 * same column again; the frame around it stays. The Look helpers make small widgets for such a
 * column.
 */
#include "detail_column.h"

#include "ui/theme.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

DetailColumn::DetailColumn(int spacing, QWidget* parent)
    : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    // The holder follows the viewport's width, so text wraps instead of running off sideways where
    // no bar would reach it.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes from control to control; the wheel and the bar scroll.
    scroll_->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll_);

    auto* holder = new QWidget(scroll_);
    auto* centre = new QHBoxLayout(holder);
    centre->setContentsMargins(24, 24, 24, 24);
    content_ = new QWidget(holder);
    content_->setMaximumWidth(760);
    centre->addStretch(0);
    // The content takes the spare width until it reaches its maximum, then the two stretches share
    // the rest. In a 1000 wide viewport, 952 remain inside the insets: 760 for the content and 96
    // on each side.
    centre->addWidget(content_, 1);
    centre->addStretch(0);
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(spacing);
    // Keeps a short column at the top rather than spread over the full height.
    column_->setAlignment(Qt::AlignTop);
    scroll_->setWidget(holder);
}

void DetailColumn::clear()
{
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the tree at once, deleted later: the rebuild may run
            // inside a click on one of these widgets.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt hands the item over to the caller, and deleting it does not delete the widget it
        // held.
        delete item;
    }
}

namespace Look {

QWidget* line(const QString& symbol, const QString& text, Tone tone, const QFont& font, QWidget* parent)
{
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // Without a symbol no glyph is added, so the text starts at the left edge.
    if (!symbol.isEmpty()) {
        auto* glyph = new QLabel(w);
        glyph->setTextFormat(Qt::PlainText);
        glyph->setPixmap(Theme::symbolPixmap(symbol, QFontMetrics(font).height(), color(tone)));
        glyph->setAlignment(Qt::AlignTop);
        row->addWidget(glyph, 0, Qt::AlignTop);
    }
    auto* label = textLabel(text, font, color(tone), w);
    label->setObjectName(QStringLiteral("lineText"));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(label, 1);
    w->setAccessibleName(text);
    return w;
}

QWidget* placeholder(const QString& text, QWidget* parent)
{
    auto* w = new QWidget(parent);
    auto* column = new QVBoxLayout(w);
    auto* label = textLabel(text, Theme::font(Theme::TextStyle::body), Theme::secondary(), w);
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    return w;
}

} // namespace Look
