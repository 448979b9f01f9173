/*
 * Every logo takes the same way in: readImage decodes it, pngData redraws it within 256 pixels,
 * and writeAtomically puts it in the folder given by dir(). setOwn and store share these steps but
 * differ in file name and in how they report failure. On the way out, own() reads the user's logo
 * back, and applyFolderIcon has folderIcon paint a logo onto baseFolderIcon, saves the result and
 * points gio at that file.
 */
#include "branding.h"

#include "model/prefs.h"
#include "platform/wire_json.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <cmath>

namespace Branding {

namespace {

const QString ownName = QStringLiteral("my-logo.png");
constexpr double logoSide = 256;
constexpr qsizetype maxLogoBytes = 2'000'000;
// Decoding may allocate at most this much; a logo needs a tiny fraction of it,
// and a photo of some thirty megapixels still fits.
constexpr int decodeLimitMB = 128;

QImage readFrom(QImageReader& reader)
{
    // The static initialiser runs once, on the first read. Qt keeps this limit for the whole
    // process, so it also governs image readers used elsewhere.
    static const bool limited = [] {
        QImageReader::setAllocationLimit(decodeLimitMB);
        return true;
    }();
    Q_UNUSED(limited);
    // Applies the orientation recorded in a photo. pngData keeps only pixels, so a turned photo
    // would otherwise be stored sideways.
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Formats that can decode scaled down do so, so a large photo never needs
    // its full-size bitmap.
    if (size.isValid() && reader.supportsOption(QImageIOHandler::ScaledSize)
        && std::max(size.width(), size.height()) > 2 * logoSide) {
        // A photo of 4000 × 3000 is decoded at 512 × 384, which leaves pngData twice the pixels it
        // needs for a smooth reduction to 256. A picture of exactly 512 is read as it is.
        reader.setScaledSize(size.scaled(int(2 * logoSide), int(2 * logoSide), Qt::KeepAspectRatio));
    }
    return reader.read();
}

bool writeAtomically(const QString& path, const QByteArray& bytes, QString* error = nullptr)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure
    // leaves the previous file whole. Comparing the byte count catches a short write.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    if (error)
        *error = file.errorString();
    file.cancelWriting();
    return false;
}

// The desktop's folder icon when a graphical session provides one, else a
// plain folder drawn here, so headless runs produce an icon too.
QImage baseFolderIcon(int side)
{
    // Pixmaps need a QGuiApplication; under a plain QCoreApplication the theme lookup must not be
    // tried.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QIcon icon = QIcon::fromTheme(QStringLiteral("folder"));
        if (!icon.isNull()) {
            // The pixmap can come back in another size than asked for. folderIcon places the logo
            // by `side`, so the image is brought to exactly that size.
            QImage image = icon.pixmap(side, side).toImage();
            if (!image.isNull())
                return image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        }
    }
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double s = side;
    QPainterPath tab;
    tab.addRoundedRect(QRectF(0.08 * s, 0.16 * s, 0.36 * s, 0.16 * s), 0.03 * s, 0.03 * s);
    p.fillPath(tab, QColor(0x4a, 0x8f, 0xd9));
    // The body starts at 0.24 of the height and the tab ends at 0.32, so drawing the body second
    // hides the tab's lower rounded corners.
    QPainterPath body;
    body.addRoundedRect(QRectF(0.08 * s, 0.24 * s, 0.84 * s, 0.62 * s), 0.04 * s, 0.04 * s);
    p.fillPath(body, QColor(0x6c, 0xab, 0xeb));
    return image;
}

} // namespace

QString dir()
{
    QString folder;
    if (const auto home = Prefs::home())
        folder = QDir(*home).filePath(QStringLiteral("Logos"));
    else
        folder = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                     .filePath(QStringLiteral("Kestrove/Logos"));
    QDir().mkpath(folder);
    return folder;
}

QString path(const QUuid& id)
{
    return QDir(dir()).filePath(wirejson::uuidText(id) + QStringLiteral(".png"));
}

QImage readImage(const QString& filePath)
{
    QImageReader reader(filePath);
    return readFrom(reader);
}

QImage readImage(const QByteArray& data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readFrom(reader);
}

std::optional<QByteArray> pngData(const QImage& image, double maxSide)
{
    const double w = image.width();
    const double h = image.height();
    if (image.isNull() || !(w > 0 && h > 0))
        return std::nullopt;
    // The cap of 1.0 prevents enlarging. With maxSide 256, a 1000 × 500 picture gets the factor
    // 0.256 and becomes 256 × 128, while 100 × 50 stays as it is.
    const double s = std::min(maxSide / std::max(w, h), 1.0);
    const long pw = std::lround(w * s);
    const long ph = std::lround(h * s);
    // A very thin picture can round away: 2000 × 1 would be 256 × 0.128, so its height becomes 0
    // and it is refused.
    if (pw <= 0 || ph <= 0)
        return std::nullopt;
    QImage bitmap(int(pw), int(ph), QImage::Format_ARGB32);
    if (bitmap.isNull())
        return std::nullopt;
    bitmap.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the bitmap is saved.
        QPainter painter(&bitmap);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QRectF(0, 0, double(pw), double(ph)), image);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!bitmap.save(&buffer, "PNG") || png.isEmpty())
        return std::nullopt;
    return png;
}

// The existing logo is replaced only by the last step, so an unreadable or unconvertible picture
// leaves it in place.
std::optional<QString> setOwn(const QString& filePath)
{
    const QImage image = readImage(filePath);
    if (image.isNull())
        return QStringLiteral("That file isn’t a picture Kestrove can read.");
    const auto png = pngData(image, logoSide);
    if (!png)
        return QStringLiteral("Couldn’t convert that picture.");
    QString error;
    if (!writeAtomically(QDir(dir()).filePath(ownName), *png, &error))
        return error;
    return std::nullopt;
}

void removeOwn()
{
    QFile::remove(QDir(dir()).filePath(ownName));
}

QImage own()
{
    // Most users have no logo: asking the image reader would first load and
    // probe its format plugins, a cost paid on every start.
    const QString file = QDir(dir()).filePath(ownName);
    if (!QFileInfo::exists(file))
        return {};
    return readImage(file);
}

// What lands on disk is the redrawn PNG, not the bytes received. A second logo for the same id
// replaces the first.
bool store(const QByteArray& data, const QUuid& id)
{
    if (data.size() >= maxLogoBytes)
        return false;
    const QImage image = readImage(data);
    if (image.isNull())
        return false;
    const auto png = pngData(image, logoSide);
    return png && writeAtomically(path(id), *png);
}

void forget(const QUuid& id)
{
    QFile::remove(path(id));
}

QImage folderIcon(const QImage& logo, int side)
{
    QImage icon = baseFolderIcon(side);
    const double lw = logo.width();
    const double lh = logo.height();
    if (logo.isNull() || lw <= 0 || lh <= 0)
        return icon;
    // The folder's front face: 24 % in from the left, 20 % up from the
    // bottom, 52 % wide and 42 % high.
    const QRectF area(0.24 * side, side - (0.2 + 0.42) * side, 0.52 * side, 0.42 * side);
    // The smaller ratio makes the whole logo fit, and here it may also be enlarged. At side 512
    // the area is 266.24 × 215.04; a 256 × 128 logo gets min(1.68, 1.04) = 1.04 and is drawn
    // 266.24 × 133.12, centred.
    const double k = std::min(area.height() / lh, area.width() / lw);
    const QSizeF drawn(lw * k, lh * k);
    const QRectF target(area.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(target, logo);
    return icon;
}

QString folderIconFile(const QString& folderPath)
{
    // Cleaning the path first gives "/a/b" and "/a/b/" the same key. The key depends on the path
    // alone, so a later icon for the same folder overwrites the earlier one.
    const QByteArray key
        = QCryptographicHash::hash(QDir::cleanPath(folderPath).toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return QDir(dir()).filePath(QStringLiteral("Folder Icons/") + QString::fromLatin1(key) + QStringLiteral(".png"));
}

void applyFolderIcon(const QString& folderPath, const QImage& logo)
{
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        return;
    const QString iconFile = folderIconFile(folderPath);
    // dir() creates only the logos folder, so the "Folder Icons" level has to be made here. The
    // icon must be on disk before gio runs, since the metadata merely names the file.
    QDir().mkpath(QFileInfo(iconFile).path());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!folderIcon(logo).save(&buffer, "PNG") || !writeAtomically(iconFile, png))
        return;
    // Locations go as file: addresses, never through a shell, so no path can
    // read as an option or a command.
    QProcess::startDetached(gio,
        { QStringLiteral("set"), QUrl::fromLocalFile(folderPath).toString(QUrl::FullyEncoded),
            QStringLiteral("metadata::custom-icon"), QUrl::fromLocalFile(iconFile).toString(QUrl::FullyEncoded) });
}

} // namespace Branding
