/*
 * Builds the history by merging the live transfer lists into the stored entries, so an entry
 * outlasts its transfer. update() refreshes each entry whose transfer is listed, stamps the others
 * as removed and sorts the result. Every change prepares a new vector, hands it to setEntries(),
 * which signals only on a real difference, and then calls write(). That in turn skips the disk
 * when the encoded bytes equal the last ones read or written.
 */
#include "history.h"

#include "incoming_transfer.h"
#include "link_payload.h"
#include "outgoing_transfer.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "saved_state.h"
#include "state_file.h"

#include <QDir>
#include <QHash>
#include <algorithm>
#include <cmath>

namespace {

constexpr double kDay = 86'400;
// Reports of one download by a receiver arrive more than once; within a
// minute they count as the same download.
constexpr double kSameDownload = 60;

qint64 cloudKeepDays()
{
    // A setting that does not parse as a number, or is not positive, gives 15 days.
    bool ok = false;
    const qint64 days = platform::UserDefaults::value(QStringLiteral("kestrove.cloudKeepDays")).toLongLong(&ok);
    return ok && days > 0 ? days : 15;
}

void addDownload(HistoryEntry& entry, const QString& name, platform::Date at)
{
    for (const HistoryDownload& d : entry.downloads) {
        // The time already stored is kept. Reports 59 seconds apart are one download, 60 seconds
        // apart are two.
        if (d.name == name && std::abs(d.at.since(at)) < kSameDownload)
            return;
    }
    entry.downloads.push_back(HistoryDownload { name, at });
}

bool finite(platform::Date d)
{
    return std::isfinite(d.seconds);
}

bool finite(const std::optional<platform::Date>& d)
{
    return !d || finite(*d);
}

// JSON has no form for an infinite or undefined time.
bool encodable(const HistoryEntry& e)
{
    return finite(e.created) && finite(e.completed) && finite(e.cloudUntil) && finite(e.removed)
        && std::all_of(e.downloads.begin(), e.downloads.end(), [](const HistoryDownload& d) { return finite(d.at); });
}

} // namespace

History::History(std::optional<QString> url, QObject* parent)
    : QObject(parent)
    , url_(std::move(url))
{
    const QString path = this->url();
    bool unreadable = false;
    const auto bytes = StateFile::read(path, &unreadable);
    if (bytes) {
        std::vector<HistoryEntry> read;
        bool ok = false;
        if (const auto array = wirejson::parseArray(*bytes)) {
            // An empty array is a valid history; a single bad element makes the whole file count
            // as unreadable.
            ok = true;
            for (const QJsonValue& v : *array) {
                const auto e = v.isObject() ? HistoryEntry::fromJson(v.toObject()) : std::nullopt;
                if (!e) {
                    ok = false;
                    break;
                }
                read.push_back(*e);
            }
        }
        if (ok) {
            entries_ = std::move(read);
            // Remembering the bytes as read lets the first write() skip the disk if nothing has
            // changed since.
            saved_ = *bytes;
            return;
        }
        unreadable = true;
    }
    // Starting empty must not destroy a history that may still be recovered.
    if (unreadable && StateFile::setAside(path).isEmpty())
        keepFile_ = true;
}

QString History::url() const
{
    return url_ ? *url_ : QDir(SavedState::folder()).filePath(QStringLiteral("history.json"));
}

void History::setEntries(std::vector<HistoryEntry> entries)
{
    Q_ASSERT(onMainThread());
    if (entries == entries_)
        return;
    entries_ = std::move(entries);
    emit changed();
}

void History::update(const std::vector<OutgoingTransfer>& sent, const std::vector<IncomingTransfer>& received)
{
    Q_ASSERT(onMainThread());
    // The table keeps the order entries were first seen in, so equal creation
    // times sort the same way every time.
    std::vector<HistoryEntry> table;
    QHash<QUuid, size_t> index;
    for (const HistoryEntry& e : entries_) {
        // If an id occurs twice among the stored entries, the first one wins and the later one is
        // dropped.
        if (!index.contains(e.id)) {
            index.insert(e.id, table.size());
            table.push_back(e);
        }
    }
    // Finds the entry of a transfer or appends a new one. The reference points into the table and
    // may dangle after the next call, which can make the vector grow, so each loop uses it only
    // within its own pass.
    auto entryFor = [&](const QUuid& id, auto makeNew) -> HistoryEntry& {
        if (const auto it = index.constFind(id); it != index.constEnd())
            return table[*it];
        index.insert(id, table.size());
        table.push_back(makeNew());
        return table.back();
    };
    QSet<QUuid> seen;
    const platform::Date now = platform::Clock::now();
    const qint64 keepDays = cloudKeepDays();

    for (const OutgoingTransfer& t : sent) {
        // A transfer without files gets no entry, and is not marked as seen either.
        if (t.files.empty())
            continue;
        seen.insert(t.id);
        HistoryEntry& e = entryFor(t.id, [&] {
            HistoryEntry n;
            n.id = t.id;
            n.sent = true;
            n.created = t.created;
            return n;
        });
        // From here on the fields follow the transfer at every update; id, direction and creation
        // time were set once, when the entry was made.
        e.project = t.project;
        if (t.dropName)
            e.who = *t.dropName + QStringLiteral("’s receiving link");
        else if (!t.recipients.isEmpty())
            e.who = t.recipients.join(QStringLiteral(", "));
        else
            e.who = QStringLiteral("Link");
        e.link = t.linkID;
        e.via = t.cloud ? std::optional(rawValue(t.cloud->provider)) : std::nullopt;
        e.bytes = t.totalBytes();
        e.files = qint64(t.files.size());
        // Assigned only when present, so a completion time noted earlier survives a transfer that
        // no longer carries one.
        if (t.completed)
            e.completed = t.completed;
        // Upload time plus the days to keep, in seconds: 15 days add 1,296,000. It is worked out
        // anew each time, so a changed setting moves the date of listed transfers.
        e.cloudUntil = t.cloud && t.cloud->uploadedAt
            ? std::optional(t.cloud->uploadedAt->adding(double(keepDays) * kDay))
            : std::nullopt;
        e.cloudDeleted = t.cloud ? t.cloud->deleted : std::nullopt;
        e.state = OutgoingTransfer::rawValue(t.state);
        // The transfer is in the list, so a removal stamped earlier no longer holds.
        e.removed = std::nullopt;
        // A done transfer passes here at every update; as long as its completion time stays the
        // same, addDownload() finds the earlier record and adds nothing.
        if (t.state == OutgoingTransfer::State::done && t.receiverName)
            addDownload(e, *t.receiverName, t.completed.value_or(now));
    }

    for (const IncomingTransfer& t : received) {
        seen.insert(t.id);
        HistoryEntry& e = entryFor(t.id, [&] {
            HistoryEntry n;
            n.id = t.id;
            n.sent = false;
            n.created = t.added;
            return n;
        });
        const auto payload = LinkPayload::fromCode(t.code);
        const std::optional<CloudInfo> cloud = payload ? payload->o : std::nullopt;
        e.project = t.project;
        e.who = t.fromName;
        if (t.company && !t.company->isEmpty())
            e.who += QStringLiteral(", ") + *t.company;
        e.link = t.linkID;
        // The cloud recorded on the transfer comes first. After a failed cloud the entry names
        // none, and otherwise it shows the one the link's code carries.
        if (t.viaCloud)
            e.via = t.viaCloud;
        else if (t.cloudFailed.value_or(false))
            e.via = std::nullopt;
        else
            e.via = cloud ? std::optional(cloud->v) : std::nullopt;
        // With the file list known, only what is wanted counts: ten files with two skipped give 8.
        // Before that, the announced totals stand in.
        if (!t.files.empty()) {
            e.bytes = t.wantedBytes();
            e.files = qint64(t.files.size()) - qint64(t.skipped ? t.skipped->size() : 0);
        } else {
            e.bytes = t.totalBytes;
            e.files = t.fileCount;
        }
        if (t.completed)
            e.completed = t.completed;
        e.folder = t.folder;
        e.cloudUntil = cloud ? std::optional(platform::Date { cloud->x }) : std::nullopt;
        e.state = IncomingTransfer::rawValue(t.state);
        e.removed = std::nullopt;
    }

    for (HistoryEntry& e : table) {
        // Stamped once only, so the entry keeps the time its absence was first noticed and not
        // that of the latest update.
        if (!seen.contains(e.id) && !e.removed)
            e.removed = now;
    }
    std::stable_sort(
        table.begin(), table.end(), [](const HistoryEntry& a, const HistoryEntry& b) { return a.created > b.created; });
    setEntries(std::move(table));
    // Called even if setEntries() found no difference, which gives an earlier failed write another
    // try.
    write();
}

void History::noteDownload(const QUuid& id, const QString& name, platform::Date at)
{
    Q_ASSERT(onMainThread());
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return e.id == id; });
    if (it == entries_.end())
        return;
    std::vector<HistoryEntry> entries = entries_;
    // The position found in entries_ is valid in the copy too, as both hold the same elements in
    // the same order.
    addDownload(entries[size_t(it - entries_.begin())], name, at);
    setEntries(std::move(entries));
    write();
}

void History::forget(const QSet<QUuid>& ids)
{
    Q_ASSERT(onMainThread());
    std::vector<HistoryEntry> entries = entries_;
    // This lasts only for transfers that are gone: one still in the lists given to update() gets a
    // new entry there, without its earlier downloads.
    std::erase_if(entries, [&](const HistoryEntry& e) { return ids.contains(e.id); });
    setEntries(std::move(entries));
    write();
}

void History::write()
{
    Q_ASSERT(onMainThread());
    if (keepFile_) {
        debugLog(QStringLiteral("history not saved: the unreadable history file is kept"));
        return;
    }
    QJsonArray array;
    for (const HistoryEntry& e : entries_) {
        // One entry with a time that is not finite cancels the whole write, so the file keeps its
        // last content instead of losing that entry.
        if (!encodable(e))
            return;
        array.append(e.toJson());
    }
    const QByteArray bytes = wirejson::encode(array);
    if (bytes == saved_)
        return;
    // Only a write that reached the disk counts: after a failure the same
    // content is tried again at the next change or update.
    if (StateFile::write(url(), bytes, StateFile::Access::ownerOnly))
        saved_ = bytes;
}
