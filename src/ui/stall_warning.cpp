/*
 * Shows one red row, a warning triangle beside a fixed sentence, styled once in the constructor,
 * so an owner only has to show or hide it; text() feeds both the label and the accessible name.
 */
#include "stall_warning.h"

#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>

StallWarning::StallWarning(QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    const QFont font = Theme::font(Theme::TextStyle::callout, QFont::DemiBold);
    // The symbol takes the font's line height, so it scales with the sentence beside it.
    const int glyph = QFontMetrics(font).height();
    auto* symbol = new QLabel(this);
    symbol->setPixmap(Theme::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), glyph, Theme::red()));
    auto* label = new QLabel(text(), this);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette red = label->palette();
    red.setColor(QPalette::WindowText, Theme::red());
    label->setPalette(red);
    row->addWidget(symbol);
    row->addWidget(label);
    row->addStretch(1);
    setAccessibleName(text());
}

QString StallWarning::text()
{
    return QStringLiteral("0 MB/s being shared — checking again every 10 seconds");
}
