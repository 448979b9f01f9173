#include "look.h"

#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

namespace Look {

QColor color(Tone tone)
{
    switch (tone) {
    // The two text tones follow the palette, so they read on any theme.
    case Tone::primary:
        return QGuiApplication::palette().color(QPalette::WindowText);
    case Tone::secondary:
        return QGuiApplication::palette().color(QPalette::PlaceholderText);
    case Tone::yellow:
        return QColor(255, 204, 0);
    case Tone::red:
        return QColor(255, 69, 58);
    case Tone::orange:
        return QColor(255, 159, 10);
    case Tone::green:
        return QColor(48, 209, 88);
    case Tone::lightBlue:
        return QColor::fromRgbF(0.55f, 0.74f, 1.0f);
    }
    return {};
}

namespace {

// Freedesktop icon names for the symbols the shell uses.
const QHash<QString, QString>& themeNames()
{
    static const QHash<QString, QString> names {
        { QStringLiteral("paperplane"), QStringLiteral("document-send") },
        { QStringLiteral("paperplane.fill"), QStringLiteral("document-send") },
        { QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("view-refresh") },
        { QStringLiteral("tray.and.arrow.down"), QStringLiteral("mail-receive") },
        { QStringLiteral("tray.and.arrow.down.fill"), QStringLiteral("mail-receive") },
        { QStringLiteral("link.badge.plus"), QStringLiteral("insert-link") },
        { QStringLiteral("folder.badge.plus"), QStringLiteral("folder-new") },
        { QStringLiteral("arrow.up"), QStringLiteral("go-up") },
        { QStringLiteral("arrow.down"), QStringLiteral("go-down") },
        { QStringLiteral("arrow.up.circle.fill"), QStringLiteral("go-up") },
        { QStringLiteral("arrow.down.circle.fill"), QStringLiteral("go-down") },
        { QStringLiteral("icloud.and.arrow.up"), QStringLiteral("folder-cloud") },
        { QStringLiteral("icloud.and.arrow.up.fill"), QStringLiteral("folder-cloud") },
        { QStringLiteral("pause.fill"), QStringLiteral("media-playback-pause") },
        { QStringLiteral("play.fill"), QStringLiteral("media-playback-start") },
        { QStringLiteral("trash"), QStringLiteral("user-trash") },
        { QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("dialog-warning") },
        { QStringLiteral("chevron.right"), QStringLiteral("go-next") },
    };
    return names;
}

// A plain glyph in the tone's colour where the icon theme has nothing.
QIcon drawn(const QString& name, Tone tone)
{
    static const QHash<QString, QString> glyphs {
        { QStringLiteral("paperplane"), QStringLiteral("➤") },
        { QStringLiteral("paperplane.fill"), QStringLiteral("➤") },
        { QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("⇄") },
        { QStringLiteral("tray.and.arrow.down"), QStringLiteral("⤓") },
        { QStringLiteral("tray.and.arrow.down.fill"), QStringLiteral("⤓") },
        { QStringLiteral("link.badge.plus"), QStringLiteral("+") },
        { QStringLiteral("folder.badge.plus"), QStringLiteral("+") },
        { QStringLiteral("arrow.up"), QStringLiteral("↑") },
        { QStringLiteral("arrow.down"), QStringLiteral("↓") },
        { QStringLiteral("arrow.up.circle.fill"), QStringLiteral("↑") },
        { QStringLiteral("arrow.down.circle.fill"), QStringLiteral("↓") },
        { QStringLiteral("icloud.and.arrow.up"), QStringLiteral("☁") },
        { QStringLiteral("icloud.and.arrow.up.fill"), QStringLiteral("☁") },
        { QStringLiteral("pause.fill"), QStringLiteral("❚❚") },
        { QStringLiteral("play.fill"), QStringLiteral("▶") },
        { QStringLiteral("trash"), QStringLiteral("✕") },
        { QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("⚠") },
        { QStringLiteral("chevron.right"), QStringLiteral("›") },
    };
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(color(tone));
    QFont font = painter.font();
    font.setPixelSize(22);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, glyphs.value(name, QStringLiteral("•")));
    painter.end();
    return QIcon(pixmap);
}

} // namespace

QIcon symbol(const QString& name, Tone tone)
{
    // Tinted rows need the tone, which theme icons do not carry: those are
    // drawn; neutral ones come from the theme when it has them.
    if (tone == Tone::secondary || tone == Tone::primary) {
        const QString themed = themeNames().value(name);
        if (!themed.isEmpty() && QIcon::hasThemeIcon(themed))
            return QIcon::fromTheme(themed);
    }
    return drawn(name, tone);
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

} // namespace Look
