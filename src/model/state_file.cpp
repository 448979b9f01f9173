/*
 * Reads, moves aside and replaces whole files by path, with no state kept between calls. read()
 * tells a missing file from one that will not open, so a caller can start empty in the first case
 * and call setAside() before its next write() in the second.
 */
#include "state_file.h"

#include "platform/clock.h"
#include "platform/debug_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace StateFile {

std::optional<QByteArray> read(const QString& path, bool* unreadable)
{
    if (unreadable)
        *unreadable = false;
    QFile f(path);
    // A dangling symlink fails exists() but does not count as missing: it goes on to open(), which
    // fails and sets *unreadable.
    if (!f.exists() && !QFileInfo(path).isSymLink())
        return std::nullopt;
    if (!f.open(QIODevice::ReadOnly)) {
        if (unreadable)
            *unreadable = true;
        return std::nullopt;
    }
    return f.readAll();
}

QString setAside(const QString& path)
{
    const QString stamp = platform::Clock::now().toQDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    // A second move within the same second gets "-2", the next "-3".
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = path + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
    if (QFile::rename(path, target)) {
        debugLog(QStringLiteral("moved the unreadable %1 aside to %2")
                     .arg(QFileInfo(path).fileName(), QFileInfo(target).fileName()));
        return target;
    }
    debugLog(QStringLiteral("could not move the unreadable %1 aside").arg(QFileInfo(path).fileName()));
    return {};
}

bool write(const QString& path, const QByteArray& bytes, Access access)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile out(path);
    const bool opened = out.open(QIODevice::WriteOnly);
    // Narrowed before the bytes go in, not after.
    if (opened && access == Access::ownerOnly)
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Without commit() the temporary file is dropped and the old one stays.
    if (!opened || out.write(bytes) != bytes.size() || !out.commit()) {
        debugLog(QStringLiteral("could not write %1").arg(QFileInfo(path).fileName()));
        return false;
    }
    return true;
}

} // namespace StateFile
