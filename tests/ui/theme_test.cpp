#include "ui/theme.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <gtest/gtest.h>

namespace {

QImage render(QWidget& w)
{
    QImage image(w.size(), QImage::Format_ARGB32);
    image.fill(Theme::base());
    w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

QString describe(QRgb c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)).arg(qAlpha(c));
}

} // namespace

TEST(Theme, ApplicationIsFusionOnTheDarkBase)
{
    // Fusion, under the proxy that gives bordered buttons room.
    const auto* proxy = qobject_cast<const QProxyStyle*>(QApplication::style());
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->baseStyle()->name().toLower(), QStringLiteral("fusion"));
    const QPalette p = QApplication::palette();
    EXPECT_EQ(p.color(QPalette::Window), Theme::base());
    EXPECT_EQ(p.color(QPalette::Highlight), Theme::accent());
    EXPECT_EQ(p.color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_LT(p.color(QPalette::Window).lightness(), 60);
}

TEST(Theme, EverySymbolOfTheTableHasAThemeNameAndOurOwnDrawing)
{
    // The symbols the tray, the sheets and the shared widgets show, and every other the table has.
    QStringList symbols = { "paperplane", "paperplane.circle.fill", "tray.and.arrow.down", "tray.and.arrow.down.fill",
        "macwindow", "clock.arrow.circlepath", "questionmark.circle", "pause.circle", "play.circle", "moon", "link",
        "checkmark", "envelope.fill", "message.fill", "paperplane.fill", "trash", "trash.fill",
        "exclamationmark.triangle.fill", "arrow.up.circle.fill", "arrow.down.circle.fill" };
    symbols += Theme::symbols();
    for (const QString& symbol : symbols) {
        SCOPED_TRACE(symbol.toStdString());
        EXPECT_FALSE(Theme::iconName(symbol).isEmpty());
        ASSERT_FALSE(Theme::iconFile(symbol).isEmpty());
        // Offscreen there is no icon theme: the icon is our drawing, and it draws.
        const QImage image = Theme::icon(symbol).pixmap(32, 32).toImage();
        ASSERT_FALSE(image.isNull());
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                opaque += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(opaque, 20);
    }
    EXPECT_TRUE(Theme::iconFile(QStringLiteral("no.such.symbol")).isEmpty());
    EXPECT_TRUE(Theme::icon(QStringLiteral("no.such.symbol")).isNull());
}

namespace {

// The symbol names the interface's sources name: every dotted lower-case
// literal ("arrow.down.doc"), and every one-word literal on a line that deals
// in symbols or icons ("envelope" in a menu item's table). File names,
// settings keys and bus names are left out.
QMap<QString, QString> symbolsNamedInTheSources()
{
    static const QRegularExpression literal(QStringLiteral("\"([a-z][a-z0-9]*(?:\\.[a-z0-9]+)*)\""));
    static const QRegularExpression symbolLine(
        QStringLiteral("symbol|icon|glyph|ViewLine|Item::|helpLine|row\\("), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression notSymbol(
        QStringLiteral("\\.(h|json|txt|svg|desktop|conf|png|html)$|^(kestrove|org|com|www)\\.|^symbol$|^icon$"));
    QMap<QString, QString> found; // name -> where
    for (const char* folder : { "/../src/ui", "/../src/app" }) {
        QDirIterator it(QStringLiteral(KESTROVE_TESTS_DIR) + QLatin1String(folder), { QStringLiteral("*.cpp") });
        while (it.hasNext()) {
            QFile file(it.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            int number = 0;
            for (const QByteArray& raw : file.readAll().split('\n')) {
                ++number;
                const QString line = QString::fromUtf8(raw);
                if (line.startsWith(QLatin1String("#include")) || line.contains(QLatin1String("ObjectName"))
                    || line.contains(QLatin1String("findChild")))
                    continue;
                for (auto m = literal.globalMatch(line); m.hasNext();) {
                    const QString name = m.next().captured(1);
                    if (notSymbol.match(name).hasMatch()
                        || (!name.contains(u'.') && !symbolLine.match(line).hasMatch()))
                        continue;
                    found.insert(name, QFileInfo(file.fileName()).fileName() + u':' + QString::number(number));
                }
            }
        }
    }
    return found;
}

} // namespace

// A symbol without a drawing shows as nothing at all: every name the views
// use must be in the table, with our own drawing as the fallback.
TEST(Theme, EverySymbolTheViewsNameHasADrawing)
{
    const QMap<QString, QString> named = symbolsNamedInTheSources();
    // The scan sees the views' symbols, among them those of the rules classes.
    for (const char* known : { "arrow.up", "arrow.down", "envelope", "message", "list.number", "link.badge.plus" })
        EXPECT_TRUE(named.contains(QString::fromLatin1(known))) << known;
    QStringList missing;
    for (auto it = named.begin(); it != named.end(); ++it)
        if (Theme::iconFile(it.key()).isEmpty() || Theme::iconName(it.key()).isEmpty())
            missing << it.key() + QStringLiteral(" (") + it.value() + u')';
    EXPECT_EQ(missing, QStringList());
}

TEST(Theme, BorderedButtonsKeepRoomAroundTheirText)
{
    for (const QString& text :
        { QStringLiteral("Show in Folder"), QStringLiteral("Stop Syncing"), QStringLiteral("Pause Sending") }) {
        SCOPED_TRACE(text.toStdString());
        QPushButton bordered(text);
        const int textWidth = bordered.fontMetrics().horizontalAdvance(text);
        // The style's few pixels of margin and frame, and the room on each side.
        EXPECT_GE(bordered.sizeHint().width(), textWidth + 2 * (4 + Theme::buttonPadding));
        QPushButton flat(text);
        flat.setFlat(true);
        EXPECT_EQ(bordered.sizeHint().width() - flat.sizeHint().width(), 2 * Theme::buttonPadding);
    }
}

TEST(Theme, TintedSymbolTakesTheTintWhereItIsDrawn)
{
    const QImage image = Theme::symbolPixmap(QStringLiteral("arrow.up.circle.fill"), 32, Theme::orange()).toImage();
    ASSERT_FALSE(image.isNull());
    const QRgb centreLeft = image.pixel(4, image.height() / 2);
    EXPECT_EQ(qAlpha(centreLeft), 255) << describe(centreLeft).toStdString();
    EXPECT_EQ(QColor(centreLeft).rgb(), Theme::orange().rgb());
}

TEST(ThemedCard, NoTintIsTheCardColourAndTheEdgeStaysInside)
{
    ThemedCard plain(10);
    ThemedCard carded(10, Theme::card());
    for (ThemedCard* c : { &plain, &carded })
        c->resize(120, 60);
    const QImage a = render(plain);
    EXPECT_EQ(a, render(carded));

    // The middle is the card's fill; every side's outermost pixel row is the
    // edge over the fill, a little lighter, never the background outside.
    const QRgb fill = a.pixel(60, 30);
    EXPECT_EQ(QColor(fill).rgb(), Theme::card().rgb()) << describe(fill).toStdString();
    const QPoint edges[] = { { 60, 0 }, { 60, 59 }, { 0, 30 }, { 119, 30 } };
    for (const QPoint& p : edges) {
        SCOPED_TRACE(describe(a.pixel(p)).toStdString());
        const QColor edge(a.pixel(p));
        EXPECT_GT(edge.lightness(), Theme::card().lightness());
        EXPECT_LT(edge.lightness(), Theme::card().lightness() + 30);
    }
    // One pixel in, the fill again: the edge is one pixel wide.
    EXPECT_EQ(QColor(a.pixel(60, 1)).rgb(), Theme::card().rgb());
    // Rounded: the corner pixel shows the background.
    EXPECT_EQ(QColor(a.pixel(0, 0)).rgb(), Theme::base().rgb());
}

TEST(ThemedCard, SoftAccentOverTheBaseIsTranslucentBlue)
{
    ThemedCard soft(10, Theme::accentSoft());
    soft.resize(80, 40);
    const QColor mixed(render(soft).pixel(40, 20));
    EXPECT_NE(mixed.rgb(), Theme::accent().rgb());
    EXPECT_NE(mixed.rgb(), Theme::base().rgb());
    EXPECT_GT(mixed.blue(), Theme::base().blue() + 20);
    EXPECT_GT(mixed.blue(), mixed.red() + 40);
    EXPECT_LT(mixed.blue(), Theme::accent().blue());
}
