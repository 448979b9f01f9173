/*
 * Composes the messages, subjects and clipboard texts for passing on a transfer or shared folder,
 * and for asking someone to send files. The longer bodies are built as a list of lines joined with
 * line feeds at the end, so an empty entry in the list becomes a blank line. Small helpers shared
 * by the bodies keep names, plurals and the "Already have" line worded alike. The functions change
 * nothing in the records they read, and links come from Links, so the bodies and the plain
 * clipboard text use the same address for the same link id.
 */
#include "share_texts.h"

#include "model/format.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "model/sync_share.h"
#include "service/links.h"

#include <optional>

namespace ShareTexts {

namespace {

// How many files an invitation lists before it only counts the rest.
constexpr int listedFiles = 15;

// Gives the suffix for "file": 1 yields nothing, any other count an "s", so 0 reads "0 files".
QString plural(qint64 count)
{
    return count == 1 ? QString() : QStringLiteral("s");
}

// An absent company and an empty one are treated alike, so empty brackets never follow the name.
QString who(const QString& name, const std::optional<QString>& company)
{
    if (company && !company->isEmpty())
        return name + QStringLiteral(" (") + *company + QStringLiteral(")");
    return name;
}

QString alreadyHaveLine(const QString& linkID)
{
    const QString id = Links::pretty(linkID);
    return QStringLiteral("Already have Kestrove? Click kestrove://get/") + id + QStringLiteral(" or paste the code ")
        + id + QStringLiteral(" into Kestrove ▸ Receive.");
}

// Empty parts are skipped, so "  Ada Lovelace" gives "Ada" and not an empty word. A name that is
// empty or only spaces falls back to "the sender", which still fits before "’s computer".
QString firstWord(const QString& name)
{
    const QStringList words = name.split(u' ', Qt::SkipEmptyParts);
    return words.isEmpty() ? QStringLiteral("the sender") : words.first();
}

} // namespace

// Lines go out in reading order: sender and project, optional details, the file list, the web
// link, then the line for people who have the application. Names and paths are joined with + and
// not put into a template, so a "%1" inside them stays as typed.
QString emailBody(const OutgoingTransfer& t)
{
    QStringList lines;
    lines << QStringLiteral("From:     ") + who(t.fromName, t.company);
    lines << QStringLiteral("Project:  ") + t.project;
    if (!t.details.isEmpty())
        lines << QString() << t.details;
    lines << QString();
    const qint64 count = qint64(t.files.size());
    // The first arg() fills %1; the second call takes both remaining values at once, so neither
    // can be mistaken for a marker. One file gives "1 file, " and the size, two give "2 files, ".
    lines << QStringLiteral("%1 file%2, %3:").arg(count).arg(plural(count), Format::byteCount(t.totalBytes()));
    // The loop stops at the shorter of the list and the limit: 20 files show 15 paths and then
    // "…and 5 more", while exactly 15 show all paths and no such line.
    for (qsizetype i = 0; i < qsizetype(t.files.size()) && i < listedFiles; ++i)
        lines << QStringLiteral("  ") + t.files[size_t(i)].path + QStringLiteral("  (")
                + Format::byteCount(t.files[size_t(i)].size) + QStringLiteral(")");
    if (count > listedFiles)
        lines << QStringLiteral("  …and %1 more").arg(count - listedFiles);
    lines << QString();
    lines << QStringLiteral("Get the files: ") + Links::webLink(t.linkID);
    lines << QString();
    lines << alreadyHaveLine(t.linkID);
    lines << QStringLiteral("Files come straight from ") + firstWord(t.fromName)
            + QStringLiteral("’s computer, encrypted, as fast as both connections allow.");
    return lines.join(u'\n');
}

QString emailSubject(const OutgoingTransfer& t)
{
    return t.fromName + QStringLiteral(" sent you ") + t.project;
}

// Without a link id there is nothing to link to, so the result is an empty string and callers must
// expect one. The early return is also what makes the later dereferences of linkID valid.
QString syncBody(const SyncShare& share)
{
    if (!share.linkID)
        return {};
    const QString mode = share.readWrite ? QStringLiteral("read & write: changes on either side go to the other")
                                         : QStringLiteral("read only: you get their changes");
    QStringList lines;
    lines << who(share.hostName, share.company) + QStringLiteral(" is sharing the folder “") + share.name
            + QStringLiteral("” with you, kept in sync with Kestrove (") + mode + QStringLiteral(").");
    lines << QString();
    lines << QStringLiteral("Link the folder: ") + Links::webLink(*share.linkID);
    lines << QString();
    lines << alreadyHaveLine(*share.linkID);
    return lines.join(u'\n');
}

QString syncSubject(const SyncShare& share)
{
    return share.hostName + QStringLiteral(" shared the folder ") + share.name + QStringLiteral(" with you");
}

QString forwardBody(const IncomingTransfer& t)
{
    QStringList lines;
    // A total below 1 byte leaves the size out together with its comma, so the sentence ends after
    // the file count.
    const QString sizePart = t.totalBytes >= 1 ? QStringLiteral(", ") + Format::byteCount(t.totalBytes) : QString();
    // Here arg() applies only to the literal with the count, not to the joined sentence, so a
    // project named "50%1" is left alone.
    lines << QStringLiteral("Passing this on: “") + t.project + QStringLiteral("” from ") + who(t.fromName, t.company)
            + QStringLiteral(", %1 file%2").arg(t.fileCount).arg(plural(t.fileCount)) + sizePart + QStringLiteral(".");
    // The link id decides the way in: with one, the text has the web link and the application
    // line; without one, the transfer's own code is all the receiver can use.
    if (t.linkID) {
        lines << QString() << QStringLiteral("Get the files: ") + Links::webLink(*t.linkID) << QString()
              << alreadyHaveLine(*t.linkID);
    } else {
        lines << QString() << QStringLiteral("Paste this code into Kestrove ▸ Receive:") << t.code;
    }
    return lines.join(u'\n');
}

QString forwardSubject(const IncomingTransfer& t)
{
    return QStringLiteral("Fwd: ") + t.project + QStringLiteral(" from ") + t.fromName;
}

QString forwardPlain(const IncomingTransfer& t)
{
    return t.linkID ? Links::webLink(*t.linkID) : t.code;
}

QString requestFilesBody(const QString& email, const QString& displayName)
{
    QString site = Links::webBase();
    // Turns the base for links into the address of the site itself by dropping the "get" part; a
    // base without "/get/" stays unchanged.
    site.replace(QStringLiteral("/get/"), QStringLiteral("/"));
    QStringList lines;
    lines << QStringLiteral("Hi,") << QString();
    lines << QStringLiteral("Could you send me the files with Kestrove? It sends straight from your computer to mine, "
                            "encrypted, with no size limit up to 1 TB.");
    lines << QString();
    lines << QStringLiteral("Get Kestrove: ") + site;
    // An empty address, as when signed out, makes the sentence end in "send to me".
    lines << QStringLiteral("Then click New Transfer and send to ") + (email.isEmpty() ? QStringLiteral("me") : email)
            + QStringLiteral(".");
    lines << QString() << QStringLiteral("Thanks,") << displayName;
    return lines.join(u'\n');
}

QString requestFilesSubject()
{
    return QStringLiteral("Please send me the files with Kestrove");
}

} // namespace ShareTexts
