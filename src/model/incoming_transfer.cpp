/*
 * Works out the progress of a received package and converts its record to and from JSON. toJson()
 * and encoded() both take most members from toJsonWithout() and add the file list and the finished
 * files themselves, the first as JSON values, the second as ready text. fromJson() reads back what
 * they write and gives none if a member is refused or the state is unknown. A member added to the
 * struct needs a place in toJsonWithout(), fromJson() and qHash().
 */
#include "incoming_transfer.h"

#include "json_forms.h"
#include "record_hasher.h"

#include <QJsonArray>
#include <algorithm>

namespace {
// stateFromRawValue() searches this list, so a state missing here could be written but not read
// back, and fromJson() would refuse its record.
constexpr IncomingTransfer::State allStates[] = {
    IncomingTransfer::State::connecting,
    IncomingTransfer::State::needsAccept,
    IncomingTransfer::State::waitingForSender,
    IncomingTransfer::State::queued,
    IncomingTransfer::State::receiving,
    IncomingTransfer::State::done,
    IncomingTransfer::State::stopped,
    IncomingTransfer::State::failed,
    IncomingTransfer::State::paused,
};
} // namespace

qint64 IncomingTransfer::wantedBytes() const
{
    if (!skipped || skipped->empty())
        return totalBytes;
    // Walks the manifest's files, not the skipped set, so a skipped index without a file takes
    // nothing off. With files of 100, 200 and 300 bytes, a total of 600 and the second one
    // skipped, 400 remain.
    qint64 skippedBytes = 0;
    for (const auto& f : files)
        if (skipped->count(f.index))
            skippedBytes += f.size;
    return totalBytes - skippedBytes;
}

double IncomingTransfer::fraction() const
{
    const qint64 whole = wantedBytes();
    // 300 bytes received of 400 wanted give 0.75, and 450 of 400 are capped at 1. The test also
    // keeps the division from a zero divisor.
    if (whole > 0)
        return std::min(double(receivedBytes) / double(whole), 1.0);
    return state == State::done ? 1.0 : 0.0;
}

// These texts are what saved records hold, so changing one makes records that carry the old text
// unreadable.
QString IncomingTransfer::rawValue(State s)
{
    switch (s) {
    case State::connecting:
        return QStringLiteral("connecting");
    case State::needsAccept:
        return QStringLiteral("needsAccept");
    case State::waitingForSender:
        return QStringLiteral("waitingForSender");
    case State::queued:
        return QStringLiteral("queued");
    case State::receiving:
        return QStringLiteral("receiving");
    case State::done:
        return QStringLiteral("done");
    case State::stopped:
        return QStringLiteral("stopped");
    case State::failed:
        return QStringLiteral("failed");
    case State::paused:
        return QStringLiteral("paused");
    }
    return {};
}

std::optional<IncomingTransfer::State> IncomingTransfer::stateFromRawValue(const QString& raw)
{
    // Comparing with rawValue() itself keeps both directions in step; the match is exact, case
    // included.
    for (State s : allStates)
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

QJsonObject IncomingTransfer::toJson() const
{
    QJsonObject o = toJsonWithout(nullptr);
    QJsonArray list;
    for (const FileEntry& f : files)
        list.append(f.toJson());
    o.insert(QLatin1String("files"), list);
    o.insert(QLatin1String("filesDone"), jsonforms::intSet(filesDone));
    return o;
}

QJsonObject IncomingTransfer::toJsonWithout(bool* ok) const
{
    JsonWriter w;
    w.put("id", id)
        .put("linkID", linkID)
        .put("code", code)
        .put("fromName", fromName)
        .put("company", company)
        .put("fromEmail", fromEmail)
        .put("project", project)
        .put("details", details)
        .put("totalBytes", totalBytes)
        .put("fileCount", fileCount)
        .put("state", rawValue(state))
        .put("accepted", accepted)
        .put("folder", folder)
        .put("receivedBytes", receivedBytes)
        .put("partial", jsonforms::intSetMap(partial))
        .put("pieceSize", pieceSize)
        .put("lastHost", lastHost)
        .put("queuePosition", queuePosition)
        .put("note", note)
        .put("warn", warn)
        .put("hasLogo", hasLogo)
        .put("box", box)
        .put("added", added)
        .put("started", started)
        .put("completed", completed)
        .put("viaCloud", viaCloud)
        .put("cloudFailed", cloudFailed);
    // An empty set is still written, as [], so that fromJson() can tell it from no set at all.
    if (skipped)
        w.put("skipped", jsonforms::intSet(*skipped));
    if (!finalNames.empty())
        w.put("finalNames", jsonforms::intTextMap(finalNames));
    if (ok)
        *ok = w.ok();
    return w.object();
}

std::optional<QByteArray> IncomingTransfer::encoded() const
{
    // toJson() less its two large members, which go in as text of their own;
    // those hold only whole numbers and texts.
    bool ok = true;
    const QJsonObject o = toJsonWithout(&ok);
    if (!ok)
        return std::nullopt;
    QByteArray out;
    const QByteArray& list = files.json();
    // An estimate to avoid regrowing: seven bytes hold an index of up to six digits and its comma,
    // and 1024 are left for the other members.
    out.reserve(list.size() + qsizetype(filesDone.size()) * 7 + 1024);
    // The text is joined by hand: finished files 3 and 5 give "filesDone":[3,5], and the comma
    // after it leads into the remaining members, whose closing brace also ends the whole object.
    out += "{\"files\":";
    out += list;
    out += ",\"filesDone\":[";
    bool first = true;
    for (const qint64 i : filesDone) {
        if (!first)
            out += ',';
        first = false;
        out += QByteArray::number(i);
    }
    out += "],";
    out += wirejson::encode(o).mid(1); // "{" dropped; never empty, "id" is always there
    return out;
}

std::optional<IncomingTransfer> IncomingTransfer::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    IncomingTransfer t;
    t.id = r.uuid("id");
    t.linkID = r.optText("linkID");
    t.code = r.text("code");
    t.fromName = r.text("fromName");
    t.company = r.optText("company");
    t.fromEmail = r.optText("fromEmail");
    t.project = r.text("project");
    t.details = r.optText("details");
    t.files = r.list<FileEntry>("files");
    t.totalBytes = r.int64("totalBytes");
    t.fileCount = r.int64("fileCount");
    // The reader accepts any text here, so an unknown state has to be checked apart from ok()
    // below.
    const auto state = stateFromRawValue(r.text("state"));
    t.accepted = r.flag("accepted");
    t.folder = r.optText("folder");
    t.receivedBytes = r.int64("receivedBytes");
    // Required: a missing or malformed set fails the reader, and the empty fallback is then thrown
    // away with the record.
    t.filesDone
        = jsonforms::read<std::set<qint64>>(r, "filesDone", true, jsonforms::toIntSet).value_or(std::set<qint64> {});
    t.partial = jsonforms::read<std::map<qint64, std::set<qint64>>>(r, "partial", true, jsonforms::toIntSetMap)
                    .value_or(std::map<qint64, std::set<qint64>> {});
    // May be missing, since an empty map is not written; a malformed one still refuses the record.
    t.finalNames = jsonforms::read<std::map<qint64, QString>>(r, "finalNames", false, jsonforms::toIntTextMap)
                       .value_or(std::map<qint64, QString> {});
    t.pieceSize = r.optInt64("pieceSize");
    t.lastHost = r.optText("lastHost");
    t.queuePosition = r.optInt64("queuePosition");
    t.note = r.optText("note");
    t.warn = r.optFlag("warn");
    t.hasLogo = r.optFlag("hasLogo");
    t.box = r.optText("box");
    t.added = r.date("added");
    t.started = r.optDate("started");
    t.completed = r.optDate("completed");
    t.viaCloud = r.optText("viaCloud");
    t.cloudFailed = r.optFlag("cloudFailed");
    t.skipped = jsonforms::read<std::set<qint64>>(r, "skipped", false, jsonforms::toIntSet);
    if (!r.ok() || !state)
        return std::nullopt;
    t.state = *state;
    return t;
}

// Covers the same members as operator==; one left out would let records that differ only in it
// hash alike.
size_t qHash(const IncomingTransfer& t, size_t seed) noexcept
{
    return RecordHasher(seed)
        .add(t.id)
        .add(t.linkID)
        .add(t.code)
        .add(t.fromName)
        .add(t.company)
        .add(t.fromEmail)
        .add(t.project)
        .add(t.details)
        .add(t.files.entries())
        .add(t.totalBytes)
        .add(t.fileCount)
        .add(IncomingTransfer::rawValue(t.state))
        .add(t.accepted)
        .add(t.folder)
        .add(t.receivedBytes)
        .add(t.filesDone)
        .add(t.partial)
        .add(t.finalNames)
        .add(t.pieceSize)
        .add(t.lastHost)
        .add(t.queuePosition)
        .add(t.note)
        .add(t.warn)
        .add(t.hasLogo)
        .add(t.box)
        .add(t.added)
        .add(t.started)
        .add(t.completed)
        .add(t.viaCloud)
        .add(t.cloudFailed)
        .add(t.skipped)
        .value();
}
