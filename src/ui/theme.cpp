/*
 * Gives the widgets one dark look: fixed colours, a palette and style installed once on the
 * application, fonts scaled from the desktop's own, and icons looked up by symbol name. The
 * palette, the card painting and the untinted icons all draw on the same colour functions, so
 * changing one colour carries through to each of them. An icon is sought in the desktop's theme
 * first and in the compiled-in drawings second, unless a tint is asked for, which reverses that
 * order. Nothing here is mutable shared state apart from the application's own style and palette.
 */
#include "theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>

// Outside any namespace, as the resource macro needs.
static void initIcons()
{
    // Registers the compiled-in icons by hand, because a linker may drop the automatic
    // registration when the resource sits in a static library. Repeated calls do no harm, so every
    // path that needs the drawings can simply call it.
    Q_INIT_RESOURCE(icons);
}

namespace {

// Components run from 0 to 1, not from 0 to 255, and alpha defaults to opaque.
QColor rgb(double r, double g, double b, double a = 1.0)
{
    return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}

// Symbol names of the views and the icon-theme names standing for them.
// Every symbol here also has a drawing of ours in icons.qrc.
const QHash<QString, QString>& iconTable()
{
    // Built on the first call and shared from then on. Several symbols can share one theme name,
    // as the four paperplane ones share mail-send, so the table cannot be read backwards. A new
    // row also shows up in symbols().
    static const QHash<QString, QString> table {
        { QStringLiteral("paperplane"), QStringLiteral("mail-send") },
        { QStringLiteral("paperplane.fill"), QStringLiteral("mail-send") },
        { QStringLiteral("paperplane.circle"), QStringLiteral("mail-send") },
        { QStringLiteral("paperplane.circle.fill"), QStringLiteral("mail-send") },
        { QStringLiteral("tray.and.arrow.down"), QStringLiteral("folder-download") },
        { QStringLiteral("tray.and.arrow.down.fill"), QStringLiteral("folder-download") },
        { QStringLiteral("macwindow"), QStringLiteral("window-new") },
        { QStringLiteral("arrow.left.arrow.right"), QStringLiteral("network-transmit-receive") },
        { QStringLiteral("clock.arrow.circlepath"), QStringLiteral("document-open-recent") },
        { QStringLiteral("questionmark.circle"), QStringLiteral("help-browser") },
        { QStringLiteral("pause.circle"), QStringLiteral("media-playback-pause") },
        { QStringLiteral("pause.fill"), QStringLiteral("media-playback-pause") },
        { QStringLiteral("play.circle"), QStringLiteral("media-playback-start") },
        { QStringLiteral("play.fill"), QStringLiteral("media-playback-start") },
        { QStringLiteral("moon"), QStringLiteral("weather-clear-night") },
        { QStringLiteral("link"), QStringLiteral("insert-link") },
        { QStringLiteral("checkmark"), QStringLiteral("object-select") },
        { QStringLiteral("envelope.fill"), QStringLiteral("mail-message-new") },
        { QStringLiteral("message.fill"), QStringLiteral("internet-group-chat") },
        { QStringLiteral("trash"), QStringLiteral("user-trash") },
        { QStringLiteral("trash.fill"), QStringLiteral("user-trash-full") },
        { QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("dialog-warning") },
        { QStringLiteral("arrow.up.circle.fill"), QStringLiteral("go-up") },
        { QStringLiteral("arrow.down.circle.fill"), QStringLiteral("go-down") },
        { QStringLiteral("gearshape"), QStringLiteral("preferences-system") },
        { QStringLiteral("power"), QStringLiteral("application-exit") },
        { QStringLiteral("plus"), QStringLiteral("list-add") },
        { QStringLiteral("folder"), QStringLiteral("folder") },
        { QStringLiteral("doc"), QStringLiteral("text-x-generic") },
        { QStringLiteral("xmark.circle.fill"), QStringLiteral("process-stop") },
        { QStringLiteral("checkmark.circle.fill"), QStringLiteral("emblem-ok") },
        { QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("view-refresh") },
        { QStringLiteral("person.crop.circle"), QStringLiteral("avatar-default") },
        { QStringLiteral("person.crop.circle.badge.plus"), QStringLiteral("contact-new") },
        { QStringLiteral("circle"), QStringLiteral("media-record") },
        { QStringLiteral("arrow.down.circle"), QStringLiteral("go-down") },
        { QStringLiteral("square.and.arrow.up"), QStringLiteral("document-send") },
        { QStringLiteral("clock"), QStringLiteral("appointment-soon") },
        { QStringLiteral("tray.full"), QStringLiteral("mail-folder-inbox") },
        { QStringLiteral("person.badge.shield.checkmark"), QStringLiteral("security-high") },
        { QStringLiteral("network"), QStringLiteral("network-workgroup") },
        { QStringLiteral("icloud"), QStringLiteral("folder-cloud") },
        { QStringLiteral("icloud.and.arrow.up"), QStringLiteral("folder-cloud") },
        { QStringLiteral("icloud.and.arrow.up.fill"), QStringLiteral("folder-cloud") },
        { QStringLiteral("checkmark.icloud.fill"), QStringLiteral("folder-cloud") },
        { QStringLiteral("icloud.slash"), QStringLiteral("network-offline") },
        { QStringLiteral("photo"), QStringLiteral("image-x-generic") },
        { QStringLiteral("infinity"), QStringLiteral("media-playlist-repeat") },
        { QStringLiteral("folder.fill"), QStringLiteral("folder") },
        { QStringLiteral("plus.circle.fill"), QStringLiteral("list-add") },
        { QStringLiteral("folder.badge.questionmark"), QStringLiteral("folder") },
        { QStringLiteral("externaldrive.badge.icloud"), QStringLiteral("drive-harddisk") },
        { QStringLiteral("shippingbox"), QStringLiteral("package-x-generic") },
        { QStringLiteral("arrow.triangle.2.circlepath.circle.fill"), QStringLiteral("view-refresh") },
        { QStringLiteral("hourglass"), QStringLiteral("appointment-soon") },
        { QStringLiteral("arrow.up"), QStringLiteral("go-up") },
        { QStringLiteral("arrow.down"), QStringLiteral("go-down") },
        { QStringLiteral("arrow.down.doc"), QStringLiteral("document-import") },
        { QStringLiteral("link.badge.plus"), QStringLiteral("insert-link") },
        { QStringLiteral("list.number"), QStringLiteral("view-list-details") },
        { QStringLiteral("minus.circle"), QStringLiteral("list-remove") },
        { QStringLiteral("xmark.circle"), QStringLiteral("process-stop") },
        { QStringLiteral("icloud.and.arrow.down"), QStringLiteral("folder-cloud") },
        { QStringLiteral("arrowshape.turn.up.right.fill"), QStringLiteral("mail-forward") },
        { QStringLiteral("envelope"), QStringLiteral("mail-message-new") },
        { QStringLiteral("message"), QStringLiteral("internet-group-chat") },
        { QStringLiteral("folder.badge.plus"), QStringLiteral("folder-new") },
    };
    return table;
}

// Text sizes of the styles for a 13-point body, scaled to the desktop's body.
double pointsFor(Theme::TextStyle style)
{
    // There is no default label, so a compiler that checks enum switches can report a style left
    // out here. The return after the switch covers values outside the enum.
    switch (style) {
    case Theme::TextStyle::title:
        return 22;
    case Theme::TextStyle::title2:
        return 17;
    case Theme::TextStyle::title3:
        return 15;
    // A headline has the size of body text and stands out by its weight, which font() sets.
    case Theme::TextStyle::headline:
    case Theme::TextStyle::body:
        return 13;
    case Theme::TextStyle::callout:
        return 12;
    case Theme::TextStyle::caption:
    case Theme::TextStyle::caption2:
        return 10;
    }
    return 13;
}

// Fusion leaves a push button's text about four pixels from its border,
// which reads as touching it: bordered buttons get room around their text.
// Flat buttons (links, titles) keep their own measure.
class RoomyButtons : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    // The style underneath measures first and the padding is added to its answer, so its own
    // margins still count. Controls other than push buttons pass through unchanged.
    QSize sizeFromContents(
        ContentsType type, const QStyleOption* option, const QSize& size, const QWidget* widget) const override
    {
        QSize out = QProxyStyle::sizeFromContents(type, option, size, widget);
        if (type == CT_PushButton) {
            // The cast gives null when the option is missing or of another type, hence the check
            // before its features are read.
            const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            // With a padding of 6 this adds 12 pixels to the width and 4 to the height: a button
            // measured at 80 by 24 becomes 92 by 28.
            if (button && !(button->features & QStyleOptionButton::Flat))
                out += QSize(2 * Theme::buttonPadding, 4);
        }
        return out;
    }
};

} // namespace

namespace Theme {

QColor base()
{
    return rgb(0.106, 0.125, 0.161);
}
QColor sidebar()
{
    return rgb(0.071, 0.09, 0.133);
}
QColor card()
{
    return rgb(0.149, 0.176, 0.231);
}
// Translucent rather than a fixed grey, so the edge lightens whatever fill lies beneath it, tinted
// cards included.
QColor cardEdge()
{
    return rgb(1, 1, 1, 0.07);
}
QColor accent()
{
    return rgb(0.204, 0.42, 0.89);
}
QColor accentSoft()
{
    // Derived from accent(), so the two stay the same hue. The factor scales the accent's own
    // alpha: 1.0 becomes 0.22.
    QColor c = accent();
    c.setAlphaF(c.alphaF() * 0.22f);
    return c;
}
QColor text()
{
    return rgb(1, 1, 1);
}
QColor lightBlue()
{
    return rgb(0.55, 0.74, 1.0);
}
QColor muted()
{
    return rgb(0.66, 0.71, 0.8);
}
QColor secondary()
{
    return rgb(1, 1, 1, 0.55);
}
QColor red()
{
    return rgb(1.0, 0.27, 0.23);
}
QColor green()
{
    return rgb(0.2, 0.78, 0.35);
}
QColor orange()
{
    return rgb(1.0, 0.62, 0.04);
}
QColor yellow()
{
    return rgb(1.0, 0.8, 0.0);
}

// Needs a live application object. Widgets that set no palette or style of their own take theirs
// from here.
void apply(QApplication& app)
{
    initIcons();
    // The application takes ownership of the proxy style and the proxy that of the Fusion style
    // inside it, so neither is deleted here.
    app.setStyle(new RoomyButtons(QStyleFactory::create(QStringLiteral("Fusion"))));

    QPalette p;
    const QColor white = text();
    const QColor disabled = rgb(1, 1, 1, 0.3);
    p.setColor(QPalette::Window, base());
    p.setColor(QPalette::WindowText, white);
    // Fields and check boxes a shade lighter than the window, as cards are.
    p.setColor(QPalette::Base, card());
    p.setColor(QPalette::AlternateBase, sidebar());
    p.setColor(QPalette::ToolTipBase, card());
    p.setColor(QPalette::ToolTipText, white);
    p.setColor(QPalette::PlaceholderText, secondary());
    p.setColor(QPalette::Text, white);
    p.setColor(QPalette::Button, card());
    p.setColor(QPalette::ButtonText, white);
    p.setColor(QPalette::BrightText, red());
    // Light to Shadow are the tones a style uses for bevels and outlines. They are derived from
    // the card and sidebar colours, so the relief follows when those change.
    p.setColor(QPalette::Light, card().lighter(150));
    p.setColor(QPalette::Midlight, card().lighter(120));
    p.setColor(QPalette::Mid, sidebar());
    p.setColor(QPalette::Dark, sidebar().darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, accent());
    p.setColor(QPalette::HighlightedText, white);
    p.setColor(QPalette::Link, lightBlue());
    p.setColor(QPalette::LinkVisited, lightBlue());
    // Setting a colour without naming a group writes it to all groups, the disabled one included.
    // These overrides must therefore stay after the general colours, or they would be overwritten.
    for (auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText })
        p.setColor(QPalette::Disabled, role, disabled);
    // A disabled button takes the window's colour and so sinks into the background, and a disabled
    // selection loses the accent.
    p.setColor(QPalette::Disabled, QPalette::Button, base());
    p.setColor(QPalette::Disabled, QPalette::Highlight, card());
    app.setPalette(p);
}

QFont font(TextStyle style, QFont::Weight weight)
{
    QFont f = QApplication::font();
    // The point size is -1 when the font was set in pixels; 10 points then stands in, so the
    // scaling never works from a negative size.
    const double body = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    // The table assumes a 13-point body, so sizes are scaled by the ratio to it. With a 10-point
    // desktop font a title gets 10 * 22 / 13, about 16.9 points, and body text stays at 10.
    f.setPointSizeF(body * pointsFor(style) / 13.0);
    // Normal is also the default argument, so it counts as no choice made: a headline then becomes
    // DemiBold. Any other weight is kept as given, and a headline of Normal weight cannot be had
    // through this function.
    f.setWeight(style == TextStyle::headline && weight == QFont::Normal ? QFont::DemiBold : weight);
    return f;
}

QFont monospaced(TextStyle style, QFont::Weight weight)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Only the size is taken from font(). The weight is used exactly as passed, so a monospaced
    // headline stays Normal unless the caller asks for more.
    f.setPointSizeF(font(style).pointSizeF());
    f.setWeight(weight);
    return f;
}

QString iconName(const QString& symbol)
{
    // An unknown symbol yields an empty string, which icon() takes as having no theme name to try.
    return iconTable().value(symbol);
}

QStringList symbols()
{
    // A hash returns its keys in no fixed order, which can differ between runs; sorting makes the
    // list stable.
    QStringList all = iconTable().keys();
    all.sort();
    return all;
}

QString iconFile(const QString& symbol)
{
    // Makes the lookup work even when apply() has not run; without the registration the drawings
    // would seem not to exist.
    initIcons();
    const QString file = QStringLiteral(":/icons/") + symbol + QStringLiteral(".svg");
    return QFile::exists(file) ? file : QString();
}

QPixmap symbolPixmap(const QString& symbol, int size, const QColor& tint)
{
    const QString file = iconFile(symbol);
    if (file.isEmpty())
        return {};
    // On a high-density screen the pixmap holds more pixels than asked for: size 16 at a ratio of
    // 2 comes back as 32 by 32 pixels.
    QPixmap shape = QIcon(file).pixmap(size, size);
    if (shape.isNull())
        return {};
    // The copy has the same pixel count and ratio as the drawing, so the two line up one to one.
    QPixmap out(shape.size());
    out.setDevicePixelRatio(shape.devicePixelRatio());
    // A new pixmap has undefined contents, and leftovers would show through around the shape.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.drawPixmap(0, 0, shape);
    // From here on, painting keeps the new colour only where the shape already has coverage. The
    // drawing's own colours are lost and its alpha alone decides the result, smooth edges
    // included.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The size is in device pixels while the painter works in logical ones. At a ratio of 2 the
    // rectangle is thus twice as large as needed, and the surplus is clipped.
    painter.fillRect(QRect(QPoint(0, 0), out.size()), tint);
    return out;
}

QIcon icon(const QString& symbol, std::optional<QColor> tint)
{
    const QString file = iconFile(symbol);
    // A tint with no drawing to fill falls through to the theme icon, which keeps its own colours.
    if (tint && !file.isEmpty()) {
        QIcon tinted;
        // QIcon scales its pixmaps down but not up, so a spread of sizes keeps small icons crisp,
        // and 64 is the largest it can deliver.
        for (int size : { 16, 24, 32, 48, 64 })
            tinted.addPixmap(symbolPixmap(symbol, size, *tint));
        return tinted;
    }
    const QString name = iconName(symbol);
    // Asking first matters: a name the desktop's theme lacks must lead on to our drawing rather
    // than to an empty icon.
    if (!name.isEmpty() && QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    // This check also ends the recursion below. The second call has both a tint and a file, so it
    // returns from the tinted branch.
    if (file.isEmpty())
        return {};
    // Our drawings are white; the secondary grey of the palette on dark.
    return icon(symbol, text());
}

void paintCard(QPainter& painter, const QRectF& rect, double radius, std::optional<QColor> tint)
{
    // Paired with the restore at the end, so the caller's pen, brush and render hints come back
    // unchanged.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath fill;
    fill.addRoundedRect(rect, radius, radius);
    painter.fillPath(fill, tint.value_or(card()));
    // Stroked half a pixel inside, so the whole edge stays within the card.
    QPen edge(cardEdge(), 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    edge.setMiterLimit(10);
    painter.setPen(edge);
    painter.setBrush(Qt::NoBrush);
    // The edge runs half a pixel further in, so its radius shrinks by as much to stay parallel to
    // the fill: 8 becomes 7.5. The lower bound keeps a square card, radius 0, from getting a
    // negative one.
    const double inner = std::max(0.0, radius - 0.5);
    painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), inner, inner);
    painter.restore();
}

} // namespace Theme

ThemedCard::ThemedCard(double radius, std::optional<QColor> tint, QWidget* parent)
    : QFrame(parent)
    , radius_(radius)
    , tint_(std::move(tint))
{
    // Neither the frame nor a style sheet background is wanted from Qt, since paintEvent() draws
    // the whole card.
    setFrameShape(QFrame::NoFrame);
    setAttribute(Qt::WA_StyledBackground, false);
}

// Passing no tint returns the card to the default fill. The repaint is only scheduled here, so
// several changes in a row can be drawn as one.
void ThemedCard::setTint(std::optional<QColor> tint)
{
    tint_ = std::move(tint);
    update();
}

// The base class is not called, so no QFrame border is drawn. The corners outside the rounding are
// left unpainted and show the parent's background; child widgets are painted afterwards, on top.
void ThemedCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    Theme::paintCard(painter, QRectF(rect()), radius_, tint_);
}
