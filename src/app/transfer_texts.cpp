/*
 * Formats dates, file counts and folder paths for display. Dates are shown in local time and by
 * the default locale; paths are compared as plain text without touching the disk.
 */
#include "transfer_texts.h"

#include <QDir>
#include <QLocale>

namespace TransferTexts {

QString separator()
{
    return QStringLiteral("  \u00B7  ");
}

QString date(platform::Date at)
{
    const QDateTime local = at.toQDateTime().toLocalTime();
    const QLocale locale;
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(" at ")
        + locale.toString(local.time(), QLocale::ShortFormat);
}

QString fileCount(qint64 count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" file") : QStringLiteral(" files"));
}

QString homeShortened(const QString& path, const QString& home)
{
    QString root = home;
    // Trailing slashes go first, so "/home/me/" and "/home/me" behave alike. One character is
    // kept, so "/" survives for the next test.
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    if (root.isEmpty() || root == QStringLiteral("/"))
        return path;
    if (path == root)
        return QStringLiteral("~");
    // The added slash makes the match end at a folder boundary.
    if (path.startsWith(root + QLatin1Char('/')))
        return QStringLiteral("~") + path.mid(root.size());
    return path;
}

QString homeShortened(const QString& path)
{
    return homeShortened(path, QDir::homePath());
}

} // namespace TransferTexts
