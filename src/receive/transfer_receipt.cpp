/*
 * Builds the receipt as a list of lines and joins them at the end, so each section only appends to
 * the list. The set of skipped file indexes steers three parts: the file count, the list of files
 * received and the list of those left out. Nothing is written to disk here; the caller gets the
 * finished string.
 */
#include "transfer_receipt.h"

#include "model/format.h"

#include <QSysInfo>

namespace {

bool isNewline(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == 0x0b || c == 0x0c || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Splits at every newline character, keeping empty pieces.
QStringList lines(const QString& text)
{
    QStringList out;
    QString current;
    for (const QChar c : text) {
        if (isNewline(c.unicode())) {
            out.append(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last piece is added even when empty: "a\n" gives "a" and "", and an empty text gives one
    // empty piece.
    out.append(current);
    return out;
}

QString when(const platform::Date& d, const QLocale& locale, const QTimeZone& zone)
{
    return locale.toString(d.toQDateTime().toTimeZone(zone), QLocale::LongFormat);
}

} // namespace

QString TransferReceipt::text(const IncomingTransfer& t, const QString& receiverName, const QString& computer,
    const QLocale& locale, const QTimeZone& zone)
{
    // A transfer without a skipped set is treated as one with nothing left out, so all its files
    // are counted and listed.
    const std::set<qint64> skipped = t.skipped.value_or(std::set<qint64> {});
    QString who = t.fromName;
    if (t.company && !t.company->isEmpty())
        who += QStringLiteral(", ") + *t.company;
    if (t.fromEmail)
        who += QStringLiteral(" <") + *t.fromEmail + u'>';

    QStringList out;
    out << QStringLiteral("Kestrove transfer") << QString();
    out << QStringLiteral("From:       ") + who;
    out << QStringLiteral("Project:    ") + t.project;
    if (t.details && !t.details->isEmpty()) {
        out << QStringLiteral("Message:");
        // Each line of the message is indented by itself, which keeps a message of several lines
        // apart from the labels at the left margin.
        for (const QString& line : lines(*t.details))
            out << QStringLiteral("  ") + line;
    }
    out << QStringLiteral("Received by: ") + receiverName + QStringLiteral(" on ") + computer;
    if (t.started)
        out << QStringLiteral("Started:    ") + when(*t.started, locale, zone);
    if (t.completed)
        out << QStringLiteral("Completed:  ") + when(*t.completed, locale, zone);

    // The count is worked out here from the skipped set while the bytes come from wantedBytes(),
    // so both must agree on which files are left out.
    qint64 count = 0;
    for (const FileEntry& f : t.files) {
        if (!skipped.count(f.index))
            ++count;
    }
    const qint64 wanted = t.wantedBytes();
    // A count of 1 leaves %2 empty and reads "1 file"; 0 and 2 read "files".
    out << QStringLiteral("Total:      %1 file%2, %3 (%4 bytes)")
               .arg(count)
               .arg(count == 1 ? QString() : QStringLiteral("s"))
               .arg(Format::byteCount(wanted))
               .arg(wanted);
    out << QString() << QStringLiteral("Files:");
    for (const FileEntry& f : t.files) {
        if (!skipped.count(f.index))
            out << QStringLiteral("  ") + f.path + QStringLiteral("    ") + Format::byteCount(f.size);
    }
    bool anySkipped = false;
    // Looks for listed files that were skipped instead of testing the set for emptiness, so an
    // index that matches no file does not produce a heading with nothing under it.
    for (const FileEntry& f : t.files)
        anySkipped = anySkipped || skipped.count(f.index);
    if (anySkipped) {
        out << QString() << QStringLiteral("Not downloaded (unticked):");
        for (const FileEntry& f : t.files) {
            if (skipped.count(f.index))
                out << QStringLiteral("  ") + f.path + QStringLiteral("    ") + Format::byteCount(f.size);
        }
    }
    // The empty last element makes join end the text with a newline.
    out << QString();
    return out.join(u'\n');
}

QString TransferReceipt::computerName()
{
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("this computer") : name;
}
