#include "transfer_paths.h"

#include <QDir>
#include <sys/stat.h>

namespace {

// Control characters, line and paragraph separators, and the embedding,
// override and isolate marks that reorder what follows them on screen: with
// those, "txt.exe" can show as "exe.txt".
bool isControl(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || (u >= 0x202a && u <= 0x202e)
        || (u >= 0x2066 && u <= 0x2069);
}

int utf8Bytes(const QString& s)
{
    return int(s.toUtf8().size());
}

// The UTF-8 length of valid UTF-16 text, without converting it.
qsizetype utf8Length(QStringView s)
{
    qsizetype n = 0;
    for (const QChar c : s) {
        const char16_t u = c.unicode();
        // A surrogate pair is 4 bytes: 2 for each half.
        n += u < 0x80 ? 1 : (u < 0x800 || c.isSurrogate()) ? 2 : 3;
    }
    return n;
}

// Clips to at most `bytes` of UTF-8 without splitting a character.
QString clipUtf8(const QString& s, int bytes)
{
    QString out;
    int used = 0;
    for (int i = 0; i < s.size(); ++i) {
        const int len = (s[i].isHighSurrogate() && i + 1 < s.size()) ? 2 : 1;
        const QString ch = s.mid(i, len);
        const int n = utf8Bytes(ch);
        if (used + n > bytes)
            break;
        out += ch;
        used += n;
        i += len - 1;
    }
    return out;
}

QString trimSpacesAndTabs(const QString& s)
{
    int b = 0;
    int e = int(s.size());
    while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b].category() == QChar::Separator_Space))
        ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1].category() == QChar::Separator_Space))
        --e;
    return s.mid(b, e - b);
}

} // namespace

std::optional<QString> TransferPaths::problem(const QString& relativePath)
{
    // Called for every name of a folder scan and every path of a file list:
    // the shown form is made only for a path that has a problem.
    const auto shownPath = [&] { return shown(relativePath); };
    if (!relativePath.isValidUtf16())
        return QStringLiteral("“%1” is not valid text").arg(shownPath());
    for (const QChar c : relativePath) {
        if (isControl(c))
            return QStringLiteral("“%1” contains control characters").arg(shownPath());
    }
    if (relativePath.startsWith(u'/'))
        return QStringLiteral("“%1” is an absolute path").arg(shownPath());
    if (utf8Length(relativePath) > maxPathBytes)
        return QStringLiteral("“%1” is too long").arg(shownPath());
    const qsizetype suffixBytes = utf8Length(partialSuffix);
    bool any = false;
    for (const QStringView part : QStringView(relativePath).tokenize(u'/')) {
        if (part == u"..")
            return QStringLiteral("“%1” leads out of the transfer’s folder").arg(shownPath());
        if (part.isEmpty() || part == u".")
            continue;
        any = true;
        if (utf8Length(part) + suffixBytes > maxNameBytes)
            return QStringLiteral("“%1” is too long").arg(shownPath());
    }
    if (!any)
        return QStringLiteral("a file has no name");
    return std::nullopt;
}

QStringList TransferPaths::components(const QString& relativePath)
{
    QStringList out;
    for (const QString& part : relativePath.split(u'/')) {
        if (part.isEmpty() || part == u"." || part == u"..")
            continue;
        out.append(part);
    }
    return out;
}

QString TransferPaths::leafName(const QString& relativePath)
{
    const QStringList parts = components(relativePath);
    return parts.isEmpty() ? relativePath : parts.last();
}

QString TransferPaths::finalPath(const QString& folder, const QString& relativePath)
{
    QString path = folder;
    for (const QString& part : components(relativePath)) {
        if (!path.endsWith(u'/'))
            path += u'/';
        path += part;
    }
    return path;
}

QString TransferPaths::folderPiece(const QString& text)
{
    QString s = text;
    s.replace(u'/', u'-');
    s.replace(u':', u'-');
    for (QChar& c : s) {
        if (isControl(c))
            c = u' ';
    }
    // Room for both pieces, the time and the separators within one entry.
    const QString piece = trimSpacesAndTabs(clipUtf8(trimSpacesAndTabs(s), 100));
    // A piece that names the folder itself or its parent is no name at all.
    if (piece == u"." || piece == u"..")
        return QString();
    return piece;
}

QString TransferPaths::folderName(const QString& project, const QString& sender, const QDateTime& at)
{
    QStringList pieces;
    for (const QString& raw : { project, sender }) {
        const QString piece = folderPiece(raw);
        if (!piece.isEmpty())
            pieces.append(piece);
    }
    pieces.append(at.toString(QStringLiteral("yyyy-MM-dd HH.mm")));
    return pieces.join(QStringLiteral(" - "));
}

bool TransferPaths::occupied(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString TransferPaths::numbered(const QString& name, int n)
{
    const int dot = int(name.lastIndexOf(u'.'));
    if (dot <= 0)
        return QStringLiteral("%1 %2").arg(name).arg(n);
    return QStringLiteral("%1 %2.%3").arg(name.left(dot)).arg(n).arg(name.mid(dot + 1));
}

QString TransferPaths::unique(const QString& path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    const int slash = int(trimmed.lastIndexOf(u'/'));
    const QString folder = slash >= 0 ? trimmed.left(slash + 1) : QString();
    const QString name = trimmed.mid(slash + 1);
    for (int n = 2; n <= 9999; ++n) {
        const QString candidate = folder + numbered(name, n);
        if (!occupied(candidate))
            return candidate;
    }
    return path;
}

QString TransferPaths::shown(const QString& text)
{
    QString s = text.left(120);
    for (QChar& c : s) {
        if (isControl(c))
            c = QChar(0xfffd);
    }
    if (text.size() > 120)
        s += u'…';
    return s;
}
