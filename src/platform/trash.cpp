#include "trash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Makes `path` and any missing parents, each new one private to the user:
// the trash holds what the user deleted.
bool makePrivatePath(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    if (!clean.startsWith(QLatin1Char('/')))
        return false;
    QString at;
    for (const QString& part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        at += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(at);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(QFile::encodeName(clean).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A trash folder's "files": the home trash's, or a volume's
// ($topdir/.Trash/$uid or $topdir/.Trash-$uid), the only places QFile puts
// an item when all goes well.
bool inTrashFolder(const QString& trashed)
{
    const QFileInfo info(trashed);
    const QDir files = info.dir();
    if (files.dirName() != QLatin1String("files"))
        return false;
    QDir trash = files;
    if (!trash.cdUp() || !QFileInfo(trash.filePath(QStringLiteral("info"))).isDir())
        return false;
    if (QDir::cleanPath(trash.absolutePath()) == QDir::cleanPath(Trash::homeTrash()))
        return true;
    const QString uid = QString::number(::getuid());
    if (trash.dirName() == QStringLiteral(".Trash-") + uid)
        return true;
    QDir shared = trash;
    return trash.dirName() == uid && shared.cdUp() && shared.dirName() == QLatin1String(".Trash");
}

} // namespace

QString Trash::homeTrash()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        return QString();
    return QDir::cleanPath(data + QStringLiteral("/Trash"));
}

Trash::Outcome Trash::moveToTrash(const QString& path, QString* trashedAt)
{
    const QString home = homeTrash();
    if (home.isEmpty() || !makePrivatePath(home + QStringLiteral("/files"))
        || !makePrivatePath(home + QStringLiteral("/info")))
        return Outcome::noTrash;
    QFile file(path);
    if (!file.moveToTrash())
        return Outcome::failed;
    const QString moved = file.fileName();
    if (inTrashFolder(moved)) {
        if (trashedAt)
            *trashedAt = moved;
        return Outcome::trashed;
    }
    // Somewhere that is no trash: put it back, and drop the note written
    // next to it.
    const QFileInfo at(moved);
    QFile::remove(QDir::cleanPath(at.absolutePath() + QStringLiteral("/../info/") + at.fileName())
        + QStringLiteral(".trashinfo"));
    ::rename(QFile::encodeName(moved).constData(), QFile::encodeName(path).constData());
    return Outcome::failed;
}

} // namespace platform
