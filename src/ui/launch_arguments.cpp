/*
 * Sorts launch arguments in one pass into texts to open, files to send and the login flag. The
 * first test that fits wins, so the order of the tests matters.
 */
#include "launch_arguments.h"

#include "platform/user_defaults.h"
#include "service/links.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

LaunchArguments LaunchArguments::parse(const QStringList& arguments, const QString& workingFolder)
{
    LaunchArguments out;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // "-kestrove.webBase https://…": the value is a setting, not a link.
        if (platform::UserDefaults::isArgumentKey(argument)) {
            // Skips the value as well; if the key came last, the loop simply ends.
            ++i;
            continue;
        }
        if (argument == QLatin1String("--login")) {
            out.login = true;
            continue;
        }
        // A file whose name starts with a dash must be given as ./-name to get past this.
        if (argument.startsWith(QLatin1String("-")) || argument.trimmed().isEmpty())
            continue;
        if (argument.startsWith(QLatin1String("kestrove:"), Qt::CaseInsensitive)
            || argument.startsWith(QLatin1String("ks1:"))) {
            out.open << argument;
            continue;
        }
        // A file manager hands files as paths or file:// addresses.
        const QUrl url(argument);
        const QString path = url.isLocalFile() ? url.toLocalFile() : argument;
        // An absolute path ignores the working folder.
        const QFileInfo info(QDir(workingFolder), path);
        if (info.exists()) {
            out.files << info.absoluteFilePath();
            continue;
        }
        // Tested last, so an existing file wins over a link.
        if (Links::id(argument))
            out.open << argument;
    }
    return out;
}
