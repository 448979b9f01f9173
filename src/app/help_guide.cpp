/*
 * Finds the user guide and hands it to the desktop. open() asks localCopy first and turns to
 * webCopy, built from Links::webBase(), only when no local file is found.
 */
#include "help_guide.h"

#include "service/links.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

namespace HelpGuide {

namespace {

const QString fileName = QStringLiteral("Kestrove Help.pdf");

} // namespace

std::optional<QString> localCopy(const QString& executableFolder)
{
    const QDir dir(executableFolder);
    for (const QString& candidate :
        { dir.filePath(fileName), dir.filePath(QStringLiteral("../share/kestrove/") + fileName) }) {
        const QFileInfo info(candidate);
        // Resolves the ".." of the second candidate: from /opt/k/bin it gives a path under
        // /opt/k/share/kestrove.
        if (info.isFile())
            return info.canonicalFilePath();
    }
    return std::nullopt;
}

std::optional<QUrl> webCopy(const QString& webBase)
{
    const QUrl base(webBase);
    if (!base.isValid() || base.host().isEmpty())
        return std::nullopt;
    // Only host and port are carried over. A base with http, port 8080 and the path /x gives
    // https, port 8080 and /Kestrove-Help.pdf.
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(base.host());
    if (base.port() != -1)
        url.setPort(base.port());
    url.setPath(QStringLiteral("/Kestrove-Help.pdf"));
    return url;
}

void open()
{
    if (const auto local = localCopy(QCoreApplication::applicationDirPath())) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(*local));
        return;
    }
    if (const auto web = webCopy(Links::webBase()))
        QDesktopServices::openUrl(*web);
}

} // namespace HelpGuide
