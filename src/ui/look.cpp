#include "look.h"

#include "ui/theme.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>

namespace Look {

QColor color(Tone tone)
{
    switch (tone) {
    case Tone::primary:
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

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QString plainToolTip(const QString& text)
{
    if (text.isEmpty())
        return {};
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString buttonText(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('&'), QLatin1String("&&"));
    return out;
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setWordWrap(true);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    return l;
}

QHBoxLayout* sheetTitle(const QString& symbol, const QString& title, const QFont& font, QWidget* parent)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* glyph = new QLabel(parent);
    glyph->setPixmap(Theme::symbolPixmap(symbol, QFontMetrics(font).height(), Theme::accent()));
    row->addWidget(glyph);
    row->addWidget(textLabel(title, font, Theme::text(), parent), 1);
    return row;
}

} // namespace Look
