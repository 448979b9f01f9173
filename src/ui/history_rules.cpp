/*
 * Turns stored history entries, together with the transfers the two engines still hold, into what
 * a history list displays: which rows, which texts, whether a package can still be had, and which
 * menu items. A stored entry and its live transfer share one id, and much here rests on looking
 * that id up in the outgoing or incoming list. All access to the outside goes through the
 * functions in `sources_`, which forModel() fills from the application. rows() filters and then
 * searches; menu() starts from picked(), which puts a set of ids back into history order.
 */
#include "history_rules.h"

#include "app/transfer_status.h"
#include "model/cloud_provider.h"
#include "model/format.h"
#include "model/history.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "service/links.h"

#include <QFileInfo>
#include <QLocale>

namespace {

constexpr double kDay = 86'400;

// The order of month, day and year is fixed by the pattern; the month's name follows the default
// locale.
QString abbreviatedDate(platform::Date d)
{
    return QLocale().toString(d.toQDateTime().date(), QStringLiteral("MMM d, yyyy"));
}

// The name of a provider letter; none for any other text.
std::optional<QString> providerName(const std::optional<QString>& via)
{
    if (!via)
        return std::nullopt;
    if (const auto p = cloudProviderFromRawValue(*via))
        return name(*p);
    return std::nullopt;
}

QString untilText(const HistoryEntry& entry)
{
    return entry.cloudUntil ? abbreviatedDate(*entry.cloudUntil) : QStringLiteral("?");
}

// Spaces and tabs only; a line break stays part of the query.
QString trimSpacesAndTabs(const QString& s)
{
    // The first loop stops at the end of the text, so a string of blanks alone leaves `from` equal
    // to `to` and gives an empty result, which passesSearch() lets everything through on.
    qsizetype from = 0;
    qsizetype to = s.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (from < to && blank(s.at(from)))
        ++from;
    while (to > from && blank(s.at(to - 1)))
        --to;
    return s.mid(from, to - from);
}

// Expects a query already in lower case, as rows() prepares it: the texts are lowered here and
// then compared case-sensitively, so a capital in the query would never match.
bool passesSearch(const HistoryEntry& e, const QString& query)
{
    if (query.isEmpty())
        return true;
    QStringList names;
    // The names are joined by spaces into one text, so a query with a space in it can also match
    // the end of one name and the start of the next.
    for (const HistoryDownload& d : e.downloads)
        names << d.name;
    const QString texts[] = {
        e.project.toLower(),
        e.who.toLower(),
        e.link ? Links::pretty(*e.link).toLower() : QString(),
        e.link ? e.link->toLower() : QString(),
        names.join(u' ').toLower(),
    };
    for (const QString& t : texts)
        if (t.contains(query, Qt::CaseSensitive))
            return true;
    return false;
}

// The source functions return references, so the fallback list has to outlive the call. A static
// one does, while a local or temporary vector would leave the caller with a dangling reference.
// The next two functions serve the same end.
const std::vector<OutgoingTransfer>& noOutgoing()
{
    static const std::vector<OutgoingTransfer> none;
    return none;
}

const std::vector<IncomingTransfer>& noIncoming()
{
    static const std::vector<IncomingTransfer> none;
    return none;
}

const std::vector<HistoryEntry>& noEntries()
{
    static const std::vector<HistoryEntry> none;
    return none;
}

} // namespace

QString HistoryRules::rawValue(Filter filter)
{
    switch (filter) {
    case Filter::all:
        return QStringLiteral("All");
    case Filter::sent:
        return QStringLiteral("Sent");
    case Filter::received:
        return QStringLiteral("Received");
    case Filter::cloud:
        return QStringLiteral("In the Cloud");
    }
    // Reached just for a value outside the enumeration, for instance one cast from a stray
    // integer.
    return {};
}

// Inverts rawValue() by trying each filter, so the two cannot drift apart. The match is exact:
// "Sent" is found, "sent" gives none.
std::optional<HistoryRules::Filter> HistoryRules::filterFromRawValue(const QString& raw)
{
    for (Filter f : filters)
        if (rawValue(f) == raw)
            return f;
    return std::nullopt;
}

HistoryRules::HistoryRules(Sources sources)
    : sources_(std::move(sources))
{
}

HistoryRules HistoryRules::forModel(AppModel& model)
{
    Sources s;
    // The lambdas may be called after the model has been destroyed; the QPointer then reads as
    // null and they answer with the empty lists.
    QPointer<AppModel> m(&model);
    // The written return type matters: without it the lambda would return a copy of the list, and
    // the reference passed on would point to a destroyed temporary.
    s.entries = [m]() -> const std::vector<HistoryEntry>& {
        return m && m->history() ? m->history()->entries() : noEntries();
    };
    s.outgoing = [m]() -> const std::vector<OutgoingTransfer>& {
        return m && m->sender() ? m->sender()->transfers() : noOutgoing();
    };
    s.incoming = [m]() -> const std::vector<IncomingTransfer>& {
        return m && m->receiver() ? m->receiver()->transfers() : noIncoming();
    };
    s.exists = [](const QString& path) { return !path.isEmpty() && QFileInfo::exists(path); };
    s.keepDaysSetting = [] {
        // A stored value that does not read as a whole number is treated like a missing one: it
        // gives 0, which keepDays() turns into 15.
        bool ok = false;
        const qint64 days = platform::UserDefaults::value(QStringLiteral("kestrove.cloudKeepDays")).toLongLong(&ok);
        return ok ? days : 0;
    };
    s.incomingStatus = [](const IncomingTransfer& t) { return TransferStatus::incoming(t); };
    return HistoryRules(std::move(s));
}

qint64 HistoryRules::keepDays() const
{
    // A source left unset counts as 0 too. So 0 and -3 both give 15, while 1 and 30 stand as they
    // are.
    const qint64 days = sources_.keepDaysSetting ? sources_.keepDaysSetting() : 0;
    return days < 1 ? 15 : days;
}

// The result points into the engine's own list, so use it at once and do not keep it: a change to
// that list can leave it dangling. Null means the engine no longer holds the transfer.
const OutgoingTransfer* HistoryRules::liveOutgoing(const QUuid& id) const
{
    for (const OutgoingTransfer& t : sources_.outgoing())
        if (t.id == id)
            return &t;
    return nullptr;
}

const IncomingTransfer* HistoryRules::liveIncoming(const QUuid& id) const
{
    for (const IncomingTransfer& t : sources_.incoming())
        if (t.id == id)
            return &t;
    return nullptr;
}

// The first matching case wins, so the order of the tests is part of the result. Sent entries are
// settled entirely within the first block; what follows it deals with received ones.
HistoryRules::Availability HistoryRules::availability(const HistoryEntry& entry) const
{
    const platform::Date now = platform::Clock::now();
    if (entry.sent) {
        const OutgoingTransfer* t = liveOutgoing(entry.id);
        // For a sent entry the live transfer decides. Once it is gone or cancelled, the dates
        // stored in the entry no longer count, and `removed` changes just the wording.
        if (!t || t->state == OutgoingTransfer::State::cancelled)
            return { entry.removed ? QStringLiteral("No longer available (removed)")
                                   : QStringLiteral("No longer available"),
                false };
        if (!t->cloud)
            return { QStringLiteral("From this computer, while Kestrove is open"), true };
        const CloudCopy& copy = *t->cloud;
        if (copy.deleted.value_or(false))
            return { QStringLiteral("Cloud copy deleted"), false };
        if (!copy.ready())
            return { copy.problem ? QStringLiteral("Upload stopped") : QStringLiteral("Uploading to ") + copy.place(),
                true };
        // Comes before the expiry test, so a copy with `hostedBy` set is not measured against the
        // keep-days setting.
        if (copy.hostedBy)
            return { (t->state == OutgoingTransfer::State::done ? QStringLiteral("Delivered via ")
                                                                : QStringLiteral("In "))
                    + copy.place(),
                true };
        // Expiry is counted from the upload with the setting as it stands now, so changing the
        // setting moves it for existing copies. With 15 days, 15 * 86,400 = 1,296,000 seconds are
        // added to the upload time.
        if (copy.uploadedAt->adding(double(keepDays()) * kDay) < now)
            return { QStringLiteral("Cloud copy expired"), false };
        return { QStringLiteral("On ") + name(copy.provider) + QStringLiteral(" until ") + untilText(entry), true };
    }

    const IncomingTransfer* t = liveIncoming(entry.id);
    // An unfinished transfer speaks for itself through its status, and counts as unavailable once
    // stopped or failed. A finished one falls through to the folder test, as does an entry whose
    // transfer is gone.
    if (t && t->state != IncomingTransfer::State::done) {
        const bool over = t->state == IncomingTransfer::State::stopped || t->state == IncomingTransfer::State::failed;
        const QString status
            = sources_.incomingStatus ? sources_.incomingStatus(*t) : IncomingTransfer::rawValue(t->state);
        return { status, !over };
    }
    // Tested before the provider, so files still on this computer win over a cloud copy that may
    // also exist.
    if (entry.folder && sources_.exists(*entry.folder))
        return { entry.removed ? QStringLiteral("In its folder (removed from list)") : QStringLiteral("In its folder"),
            true };
    // Needs a known provider letter and an end date still ahead; if either is lacking, the entry
    // counts as no longer available.
    const auto provider = providerName(entry.via);
    if (provider && entry.cloudUntil && *entry.cloudUntil > now)
        return { QStringLiteral("Files moved; still on their ") + *provider + QStringLiteral(" until ")
                + untilText(entry),
            true };
    return { QStringLiteral("No longer available"), false };
}

bool HistoryRules::inCloud(const HistoryEntry& entry) const
{
    if (!entry.via)
        return false;
    if (entry.cloudDeleted.value_or(false))
        return false;
    // A missing end date counts as not in the cloud, and so does one equal to the present moment.
    if (!entry.cloudUntil || !(*entry.cloudUntil > platform::Clock::now()))
        return false;
    if (!entry.sent)
        return true;
    // The stored date is enough for a received entry, but a sent one also needs its live transfer,
    // not cancelled and with a copy that is ready.
    for (const OutgoingTransfer& t : sources_.outgoing())
        if (t.id == entry.id && t.cloud && t.cloud->ready() && t.state != OutgoingTransfer::State::cancelled)
            return true;
    return false;
}

std::vector<HistoryEntry> HistoryRules::rows(Filter filter, const QString& search) const
{
    // Prepared once for all entries, in the form passesSearch() needs: "  Blue Box " becomes "blue
    // box".
    const QString query = trimSpacesAndTabs(search).toLower();
    std::vector<HistoryEntry> out;
    for (const HistoryEntry& e : sources_.entries()) {
        bool keep = true;
        switch (filter) {
        case Filter::all:
            break;
        case Filter::sent:
            keep = e.sent;
            break;
        case Filter::received:
            keep = !e.sent;
            break;
        case Filter::cloud:
            keep = inCloud(e);
            break;
        }
        if (keep && passesSearch(e, query))
            out.push_back(e);
    }
    return out;
}

bool HistoryRules::historyEmpty() const
{
    return sources_.entries().empty();
}

QString HistoryRules::projectText(const HistoryEntry& entry)
{
    return entry.project.isEmpty() ? QStringLiteral("Untitled") : entry.project;
}

QString HistoryRules::whoText(const HistoryEntry& entry)
{
    return (entry.sent ? QStringLiteral("To ") : QStringLiteral("From ")) + entry.who;
}

QString HistoryRules::codeText(const HistoryEntry& entry)
{
    return entry.link ? Links::pretty(*entry.link) : QStringLiteral("—");
}

QString HistoryRules::dateText(const HistoryEntry& entry)
{
    const QDateTime at = entry.created.toQDateTime();
    return abbreviatedDate(entry.created) + QStringLiteral(" at ")
        + QLocale().toString(at.time(), QLocale::ShortFormat);
}

QString HistoryRules::sizeText(const HistoryEntry& entry)
{
    return Format::byteCount(entry.bytes) + QStringLiteral(", ") + QString::number(entry.files)
        + (entry.files == 1 ? QStringLiteral(" file") : QStringLiteral(" files"));
}

QString HistoryRules::downloadedBy(const HistoryEntry& entry)
{
    // For a received entry the stored state is compared as text, and anything but "done" shows a
    // dash.
    if (!entry.sent)
        return entry.state == QLatin1String("done") ? QStringLiteral("You") : QStringLiteral("—");
    if (entry.downloads.empty())
        return QStringLiteral("—");
    QStringList parts;
    for (const HistoryDownload& d : entry.downloads)
        parts << d.name + QStringLiteral(" (") + QLocale().toString(d.at.toQDateTime().date(), QStringLiteral("MMM d"))
                + u')';
    return parts.join(QStringLiteral(", "));
}

// The ideal widths add up to 1090 and the minimums to 790, so the columns can give up 300 between
// them. The first column has equal values in both tables and therefore never shrinks. A new column
// needs a value in each table, at the same position.
std::array<int, 8> HistoryRules::columnWidths(int available)
{
    // Direction (fixed), project, to / from, code, date, size, downloaded by, available.
    static constexpr std::array<int, 8> minimum { 20, 120, 110, 110, 110, 80, 100, 140 };
    static constexpr std::array<int, 8> ideal { 20, 170, 160, 130, 130, 110, 150, 220 };
    int total = 0, slack = 0;
    for (size_t c = 0; c < ideal.size(); ++c) {
        total += ideal[c];
        slack += ideal[c] - minimum[c];
    }
    std::array<int, 8> widths = ideal;
    // Capped at the slack: below 790 pixels the columns stay at their minimums and together are
    // wider than `available`. For 1040 pixels `over` is 50, and the columns after the first give
    // up 9, 9, 4, 4, 5, 9 and 14, leaving 1036. Rounding down would take 48 and end at 1042, which
    // is too wide.
    const int over = std::min(total - available, slack);
    if (over <= 0)
        return widths;
    // Rounded up per column, so the sum never stays above what fits.
    for (size_t c = 0; c < ideal.size(); ++c)
        widths[c] -= std::min(ideal[c] - minimum[c], (over * (ideal[c] - minimum[c]) + slack - 1) / slack);
    return widths;
}

QString HistoryRules::countText(size_t rows)
{
    return QString::number(rows) + (rows == 1 ? QStringLiteral(" package") : QStringLiteral(" packages"));
}

// `rows` is the number shown after filter and search, so zero alone does not mean an empty
// history; the history itself is asked to choose between the two texts.
std::optional<QString> HistoryRules::emptyText(size_t rows) const
{
    if (rows > 0)
        return std::nullopt;
    return historyEmpty() ? QStringLiteral("Packages you send and receive are listed here.")
                          : QStringLiteral("Nothing matches.");
}

std::optional<QString> HistoryRules::webLink(const HistoryEntry& entry)
{
    if (!entry.link)
        return std::nullopt;
    return Links::webLink(*entry.link);
}

// Walks the history and not the set, since a QSet has no order. Ids whose entries have left the
// history simply drop out.
std::vector<HistoryEntry> HistoryRules::picked(const QSet<QUuid>& ids) const
{
    std::vector<HistoryEntry> out;
    for (const HistoryEntry& e : sources_.entries())
        if (ids.contains(e.id))
            out.push_back(e);
    return out;
}

std::vector<HistoryRules::MenuItem> HistoryRules::menu(const QSet<QUuid>& ids) const
{
    using A = MenuItem::Action;
    const std::vector<HistoryEntry> entries = picked(ids);
    std::vector<MenuItem> items;
    if (entries.empty())
        return items;
    // Items about one package appear for a single entry alone. Three picked rows get just "Remove
    // from History", without a divider.
    if (entries.size() == 1) {
        const HistoryEntry& e = entries.front();
        items.push_back({ A::show, QStringLiteral("Show") });
        if (e.link) {
            items.push_back({ A::copyCode, QStringLiteral("Copy Code") });
            items.push_back({ A::copyLink, QStringLiteral("Copy Link") });
        }
        if (!e.sent && e.folder && sources_.exists(*e.folder))
            items.push_back({ A::showInFolder, QStringLiteral("Show in Folder") });
        // Offered once the receiver no longer holds the transfer; while it does, "Show" can lead
        // to it.
        if (!e.sent && e.link && !liveIncoming(e.id))
            items.push_back({ A::downloadAgain, QStringLiteral("Download Again…") });
        items.push_back({ A::divider, QString() });
    }
    items.push_back({ A::remove, QStringLiteral("Remove from History") });
    return items;
}

// Uses the same lookups as availability(), with the outgoing list asked first.
std::optional<AppModel::Pane> HistoryRules::paneFor(const QUuid& id) const
{
    if (liveOutgoing(id))
        return AppModel::Pane::outgoing(id);
    if (liveIncoming(id))
        return AppModel::Pane::incoming(id);
    return std::nullopt;
}
