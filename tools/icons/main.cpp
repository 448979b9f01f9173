// Draws the application icon into PNG files at the sizes desktops look for
// (OUT/NxN/kestrove.png), the same drawing as data/kestrove.svg, with Qt's
// painter: no SVG renderer is needed at build time.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

// On a 256-unit canvas: a rounded tile in two blues and a white paper plane.
QImage draw(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);
    QLinearGradient fill(0, 16, 0, 240);
    fill.setColorAt(0, QColor(0x2f, 0x8c, 0xff));
    fill.setColorAt(1, QColor(0x12, 0x46, 0xb4));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(16, 16, 224, 224), 52, 52);

    QPainterPath plane;
    plane.moveTo(56, 124);
    plane.lineTo(200, 60);
    plane.lineTo(152, 200);
    plane.lineTo(120, 148);
    plane.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(plane);
    QPainterPath fold;
    fold.moveTo(120, 148);
    fold.lineTo(200, 60);
    fold.lineTo(112, 176);
    fold.closeSubpath();
    p.setBrush(QColor(0xcf, 0xe2, 0xff));
    p.drawPath(fold);
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    // Run during the build, where no display may exist.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: kestrove-icons OUT\n");
        return 2;
    }
    for (int size : { 16, 22, 24, 32, 48, 64, 128, 256, 512 }) {
        const QString folder = QStringLiteral("%1/%2x%2").arg(args[1]).arg(size);
        if (!QDir().mkpath(folder) || !draw(size).save(folder + QStringLiteral("/kestrove.png"))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
