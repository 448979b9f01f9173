/*
 * Checks how logos are scaled, stored, refused and painted onto a folder icon. Pictures are made
 * in memory as real PNG bytes; setOwn() gets them as a file in the temporary home, store() gets
 * the bytes and an id. Most results are read back as images or looked up on disk, so a test sees
 * what was really kept and not just the answer of the call.
 */
#include "app/branding.h"
#include "support/test_config.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The buffer writes straight into bytes, so the array is complete once save() returns. The fill is
// needed because a new QImage has undefined pixels.
QByteArray pngOf(int w, int h, QColor colour = Qt::red)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class BrandingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::configure([this](platform::Config& c) { c.home = home.path(); });
        // Files put in the usual data location would land under this folder, where the first test
        // looks for them.
        qputenv("XDG_DATA_HOME", QDir(home.path()).filePath(QStringLiteral("data")).toUtf8());
    }
    void TearDown() override { qunsetenv("XDG_DATA_HOME"); }
    // The file is closed when f goes out of scope, so its content is written out before the caller
    // uses the path.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = QDir(home.path()).filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    QTemporaryDir home;
};

} // namespace

TEST_F(BrandingTest, LogosLiveInTheTestHome)
{
    EXPECT_EQ(Branding::dir(), QDir(home.path()).filePath(QStringLiteral("Logos")));
    EXPECT_TRUE(QFileInfo(Branding::dir()).isDir());
    EXPECT_FALSE(QFileInfo::exists(QDir(home.path()).filePath(QStringLiteral("data/Kestrove"))));
}

TEST_F(BrandingTest, PicturesAreScaledDownNeverUp)
{
    struct Case {
        const char* name;
        QSize in;
        std::optional<QSize> out;
    };
    // The longer side is brought to 256 and the other follows: 3 × 0.256 is 0.768 and rounds to 1,
    // while 1 × 0.256 rounds to 0, which leaves no picture to encode.
    const Case cases[] = {
        { "wide", { 1024, 512 }, QSize(256, 128) },
        { "small stays", { 100, 40 }, QSize(100, 40) },
        { "thin rounds up to one pixel", { 3, 1000 }, QSize(1, 256) },
        { "thinner rounds to nothing", { 1, 1000 }, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage image(c.in, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        const auto png = Branding::pngData(image, 256);
        ASSERT_EQ(png.has_value(), c.out.has_value());
        if (png) {
            const QImage back = QImage::fromData(*png, "PNG");
            EXPECT_EQ(back.size(), *c.out);
        }
    }
    EXPECT_FALSE(Branding::pngData(QImage(), 256));
}

TEST_F(BrandingTest, OwnLogoIsStoredAsPngAndRemoved)
{
    ASSERT_EQ(Branding::setOwn(write(QStringLiteral("big.png"), pngOf(600, 300))), std::nullopt);
    EXPECT_EQ(Branding::own().size(), QSize(256, 128));

    EXPECT_EQ(Branding::setOwn(write(QStringLiteral("notes.txt"), "just words")),
        QStringLiteral("That file isn’t a picture Kestrove can read."));
    EXPECT_EQ(Branding::setOwn(QDir(home.path()).filePath(QStringLiteral("missing.png"))),
        QStringLiteral("That file isn’t a picture Kestrove can read."));
    EXPECT_EQ(Branding::own().size(), QSize(256, 128)); // a refused picture leaves the old logo

    Branding::removeOwn();
    EXPECT_TRUE(Branding::own().isNull());
    Branding::removeOwn(); // nothing there: no complaint
}

TEST_F(BrandingTest, SendersLogosAreCheckedBeforeKeeping)
{
    const QUuid id = QUuid::createUuid();
    EXPECT_TRUE(Branding::store(pngOf(512, 512), id));
    EXPECT_EQ(QImage(Branding::path(id)).size(), QSize(256, 256));
    EXPECT_TRUE(Branding::path(id).endsWith(id.toString(QUuid::WithoutBraces).toUpper() + ".png"));

    // Size limit: refused unread at 2,000,000 bytes, read below it.
    QByteArray padded = pngOf(10, 10);
    padded.append(QByteArray(1'999'999 - padded.size(), '\0')); // bytes after the image end are ignored
    EXPECT_TRUE(Branding::store(padded, QUuid::createUuid()));
    padded.append('\0');
    const QUuid refused = QUuid::createUuid();
    EXPECT_FALSE(Branding::store(padded, refused));
    EXPECT_FALSE(QFileInfo::exists(Branding::path(refused)));

    EXPECT_FALSE(Branding::store("not a picture", QUuid::createUuid()));

    Branding::forget(id);
    EXPECT_FALSE(QFileInfo::exists(Branding::path(id)));
}

TEST_F(BrandingTest, PictureClaimingAHugeSizeIsRefusedWithoutDecoding)
{
    // A valid PNG header that declares 60000 × 60000 pixels: decoding it would
    // need some 14 GB.
    QByteArray png = pngOf(8, 8);
    // In a PNG header the type is followed by width, height and five more bytes, then the
    // checksum. Counted from the type text, width is at +4, height at +8 and the checksum at +17.
    const int ihdr = png.indexOf("IHDR");
    ASSERT_GT(ihdr, 0);
    // PNG stores numbers with the high byte first: 60000 is 0xEA60, so the four bytes become 00 00
    // EA 60.
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = char((v >> (24 - 8 * i)) & 0xff);
    };
    put32(ihdr + 4, 60000);
    put32(ihdr + 8, 60000);
    // Fix the header's checksum so only the size is unusual.
    quint32 crc = 0xffffffffu;
    // The checksum covers the 4 type bytes and 13 data bytes, not the length before them, so it is
    // computed after both sizes are in place.
    for (int i = ihdr; i < ihdr + 4 + 13; ++i) {
        // Where char is signed, a byte such as 0xEA would be widened with ones and disturb the
        // upper bits without this cast.
        crc ^= quint8(png[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    put32(ihdr + 17, crc ^ 0xffffffffu);
    const QUuid id = QUuid::createUuid();
    EXPECT_FALSE(Branding::store(png, id));
    EXPECT_FALSE(QFileInfo::exists(Branding::path(id)));
}

TEST_F(BrandingTest, LogoSitsOnTheFolderFront)
{
    struct Case {
        const char* name;
        QSize logo;
        QRectF drawn;
    };
    const double s = 512;
    // The logo area is 0.52 s wide and 0.42 s high and starts 0.38 s from the top, at 194.56. The
    // square logo grows to 215.04 on each side; the 400 × 100 one is limited by the width and
    // becomes 266.24 × 66.56.
    const double areaTop = s - 0.62 * s;
    const Case cases[] = {
        // Square: as high as the area, centred in it.
        { "square", { 100, 100 }, QRectF(256 - 0.21 * s, areaTop, 0.42 * s, 0.42 * s) },
        // Wide: as wide as the area, centred vertically.
        { "wide", { 400, 100 }, QRectF(0.24 * s, areaTop + 0.21 * s - 0.065 * s, 0.52 * s, 0.13 * s) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage logo(c.logo, QImage::Format_ARGB32);
        logo.fill(QColor(1, 2, 3));
        const QImage icon = Branding::folderIcon(logo, 512);
        ASSERT_EQ(icon.size(), QSize(512, 512));
        // Pixels well inside the drawn rectangle are the logo's; just outside are not.
        const QRectF inner = c.drawn.adjusted(3, 3, -3, -3);
        // Edges can fall between pixels, such as 148.48 at the left of the square, so the samples
        // stay three pixels away from blended ones.
        const QRectF outer = c.drawn.adjusted(-3, -3, 3, 3);
        for (const QPointF& p : { inner.topLeft(), inner.bottomRight(), inner.center() })
            EXPECT_EQ(icon.pixelColor(p.toPoint()), QColor(1, 2, 3)) << p.x() << "," << p.y();
        for (const QPointF& p : { outer.topLeft(), outer.bottomRight() })
            EXPECT_NE(icon.pixelColor(p.toPoint()), QColor(1, 2, 3)) << p.x() << "," << p.y();
    }
    // A logo without a size leaves the plain folder.
    EXPECT_EQ(Branding::folderIcon(QImage(), 64), Branding::folderIcon(QImage(), 64));
    // Two blank images would be equal as well; a pixel that is not transparent shows that a folder
    // was drawn.
    EXPECT_NE(Branding::folderIcon(QImage(), 64).pixelColor(32, 40).alpha(), 0);
}

TEST_F(BrandingTest, FolderIconFileIsWrittenWhereGioIsPresent)
{
    const QString folder = QDir(home.path()).filePath(QStringLiteral("Received"));
    QDir().mkpath(folder);
    QImage logo(50, 50, QImage::Format_ARGB32);
    logo.fill(Qt::green);
    // This runs before the look for gio, so a machine without it still goes through the call.
    Branding::applyFolderIcon(folder, logo);
    if (QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty())
        GTEST_SKIP() << "no gio here: the icon is skipped silently";
    const QImage written(Branding::folderIconFile(folder));
    EXPECT_EQ(written.size(), QSize(512, 512));
    EXPECT_TRUE(Branding::folderIconFile(folder).startsWith(Branding::dir()));
}
