/*
 * Picks the receiving folder by asking the file system afresh on each call, so an answer holds
 * only for that moment. usable() joins the directory test with fits(), and folder() applies it to
 * the primary before the secondary.
 */
#include "folder_choice.h"

#include "format.h"
#include "receive_box.h"

#include <QFileInfo>
#include <QStorageInfo>
#include <limits>

namespace FolderChoice {

bool fits(qint64 bytes, std::optional<qint64> capacity)
{
    const qint64 available = capacity.value_or(std::numeric_limits<qint64>::max());
    // A count from a peer so large the margin cannot be added never fits.
    if (bytes > std::numeric_limits<qint64>::max() - margin)
        return false;
    // A package of 1,000,000,000 bytes needs more than 1,500,000,000 available; exactly that many
    // is refused.
    return bytes + margin < available;
}

std::optional<qint64> capacity(const QString& path)
{
    const QStorageInfo info(path);
    if (!info.isValid() || !info.isReady())
        return std::nullopt;
    const qint64 available = info.bytesAvailable();
    if (available < 0)
        return std::nullopt;
    return available;
}

namespace {
bool writableDirectory(const QFileInfo& info)
{
    return info.isDir() && info.isWritable();
}
} // namespace

bool usable(const QString& path, qint64 bytes)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // The directory test comes first, so the volume is not queried for a path that cannot take
    // files anyway.
    return writableDirectory(info) && fits(bytes, capacity(path));
}

std::optional<QString> folder(const ReceiveBox& box, qint64 bytes)
{
    if (usable(box.primary, bytes))
        return box.primary;
    if (box.secondary && usable(*box.secondary, bytes))
        return *box.secondary;
    return std::nullopt;
}

QString describe(const QString& path)
{
    const QFileInfo info(path);
    // The tests run from the worst state to the best, so the first one that applies names the
    // status.
    if (path.isEmpty() || !info.isDir())
        return QStringLiteral("Offline");
    if (!info.isWritable())
        return QStringLiteral("Can’t write here");
    if (const auto free = capacity(path))
        return Format::byteCount(*free) + QStringLiteral(" free");
    return QStringLiteral("Ready");
}

} // namespace FolderChoice
