#include "ui/theme.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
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
    EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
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
