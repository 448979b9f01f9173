#include "file_picking.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

namespace FilePicking {

namespace {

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
        if (entry.isSymLink())
            continue;
        const QString path = QDir::cleanPath(entry.filePath());
        if (entry.isDir()) {
            walk(path, base, found, depth + 1);
            continue;
        }
        if (!entry.isFile())
            continue;
        const QString prefix = base.endsWith(u'/') ? base : base + u'/';
        const QString relative = path.startsWith(prefix) ? path.mid(prefix.size()) : path;
        found.push_back(PickedFile { QUrl::fromLocalFile(path), relative, std::max<qint64>(entry.size(), 0) });
    }
}

} // namespace

int compareNames(const QString& a, const QString& b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ie = i, je = j;
            while (ie < a.size() && a[ie].isDigit())
                ++ie;
            while (je < b.size() && b[je].isDigit())
                ++je;
            // Compare the runs by value: without leading zeros, the longer is
            // larger; equal lengths compare digit by digit.
            qsizetype is = i, js = j;
            while (is + 1 < ie && a[is] == u'0')
                ++is;
            while (js + 1 < je && b[js] == u'0')
                ++js;
            if (ie - is != je - js)
                return ie - is < je - js ? -1 : 1;
            for (qsizetype k = 0; k < ie - is; ++k)
                if (a[is + k] != b[js + k])
                    return a[is + k] < b[js + k] ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        const QChar ca = a[i].toCaseFolded();
        const QChar cb = b[j].toCaseFolded();
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

std::vector<PickedFile> expand(const QList<QUrl>& urls)
{
    std::vector<PickedFile> result;
    for (const QUrl& url : urls) {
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
        std::stable_sort(found.begin(), found.end(),
            [](const PickedFile& x, const PickedFile& y) { return compareNames(x.relativePath, y.relativePath) < 0; });
        result.insert(result.end(), found.begin(), found.end());
    }
    return result;
}

} // namespace FilePicking
