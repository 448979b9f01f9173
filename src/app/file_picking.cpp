/*
 * Expands the picked locations one after another into a single list. A file is added directly; a
 * folder is collected by walk into a list of its own, sorted, and then appended, so the order of
 * picking survives and the contents of two folders never interleave.
 */
#include "file_picking.h"

#include "platform/numeric_order.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

namespace FilePicking {

namespace {

// `base` is the parent of the picked folder and stays the same at every depth: picking /data/Pics
// gives the base /data, and /data/Pics/a/1.jpg becomes "Pics/a/1.jpg".
void walk(const QString& folder, const QString& base, std::vector<PickedFile>& found, int depth)
{
    // Deep enough for any real tree; stops a loop of bind mounts.
    if (depth > 256)
        return;
    // Hidden entries are neither listed nor entered; fifos, sockets and
    // dangling links are not listed at all.
    const QFileInfoList entries
        = QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // Skipping links also keeps a link to a parent folder from being walked in circles.
        if (entry.isSymLink())
            continue;
        const QString path = QDir::cleanPath(entry.filePath());
        if (entry.isDir()) {
            walk(path, base, found, depth + 1);
            continue;
        }
        if (!entry.isFile())
            continue;
        // For a folder directly under the root the base is "/" already; a second slash would match
        // no path.
        const QString prefix = base.endsWith(u'/') ? base : base + u'/';
        const QString relative = path.startsWith(prefix) ? path.mid(prefix.size()) : path;
        found.push_back(PickedFile { QUrl::fromLocalFile(path), relative, std::max<qint64>(entry.size(), 0) });
    }
}

} // namespace

std::vector<PickedFile> expand(const QList<QUrl>& urls)
{
    std::vector<PickedFile> result;
    for (const QUrl& url : urls) {
        // Empty for an address that is not a local file, which is then skipped.
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        if (path.isEmpty() || !info.exists())
            continue;
        if (!info.isDir()) {
            result.push_back(
                PickedFile { url, QFileInfo(QDir::cleanPath(path)).fileName(), std::max<qint64>(info.size(), 0) });
            continue;
        }
        const QString folder = QDir::cleanPath(path);
        const QString base = QFileInfo(folder).path();
        std::vector<PickedFile> found;
        walk(folder, base, found, 0);
        // Stable, so paths that compare as equal keep the order of the walk.
        std::stable_sort(found.begin(), found.end(), [](const PickedFile& x, const PickedFile& y) {
            return platform::compareNumeric(x.relativePath, y.relativePath, Qt::CaseInsensitive) < 0;
        });
        result.insert(result.end(), found.begin(), found.end());
    }
    return result;
}

} // namespace FilePicking
