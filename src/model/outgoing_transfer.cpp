/*
 * Computes a transfer's progress, fills its file lists and carries the record to JSON, back again
 * and into a hash. toJson and fromJson share one set of keys, with the state passing through
 * rawValue on the way out and stateFromRawValue on the way in. The defaulted equality picks up a
 * new field by itself, but toJson, fromJson and qHash each name their fields by hand, so a new one
 * must be added to all three.
 */
#include "outgoing_transfer.h"

#include "picked_file.h"
#include "platform/wire_json.h"
#include "record_hasher.h"

#include <algorithm>

qint64 OutgoingTransfer::totalBytes() const
{
    qint64 sum = 0;
    for (const auto& f : files)
        sum += f.size;
    return sum;
}

double OutgoingTransfer::fraction() const
{
    const qint64 whole = totalBytes();
    // The check keeps a division by zero out when there are no files or only empty ones. With 200
    // bytes in all, 50 sent gives 0.25, and 250 sent gives 1.0 through the cap.
    if (whole > 0)
        return std::min(double(sentBytes) / double(whole), 1.0);
    return state == State::done ? 1.0 : 0.0;
}

void OutgoingTransfer::setPicked(const std::vector<PickedFile>& picked)
{
    // Both lists are emptied and refilled in the same loop, which keeps position i of one matching
    // position i of the other. Nothing else in the record changes, so sentBytes and state keep
    // their values.
    files.clear();
    paths.clear();
    for (size_t i = 0; i < picked.size(); ++i) {
        files.push_back(FileEntry { qint64(i), picked[i].relativePath, picked[i].size });
        paths.append(picked[i].id());
    }
}

QString OutgoingTransfer::rawValue(State s)
{
    switch (s) {
    case State::waiting:
        return QStringLiteral("waiting");
    case State::queued:
        return QStringLiteral("queued");
    case State::sending:
        return QStringLiteral("sending");
    case State::done:
        return QStringLiteral("done");
    case State::cancelled:
        return QStringLiteral("cancelled");
    }
    // Reached only by a value outside the enum, since each state returns above.
    return {};
}

std::optional<OutgoingTransfer::State> OutgoingTransfer::stateFromRawValue(const QString& raw)
{
    // Comparing against rawValue keeps the spellings in one place. A new state must join this list
    // too, or records saved with it no longer load.
    for (State s : { State::waiting, State::queued, State::sending, State::done, State::cancelled })
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

QJsonObject OutgoingTransfer::toJson() const
{
    JsonWriter w;
    w.put("id", id)
        .put("linkID", linkID)
        .put("secret", secret)
        .put("fromName", fromName)
        .put("company", company)
        .put("fromEmail", fromEmail)
        .put("project", project)
        .put("details", details)
        .put("recipients", recipients)
        .putList("files", files)
        .put("paths", paths)
        .put("created", created)
        .put("state", rawValue(state))
        .put("sentBytes", sentBytes)
        .put("receiverName", receiverName)
        .put("completed", completed)
        .put("paused", paused)
        .put("notice", notice)
        .put("dropTo", dropTo)
        .put("dropDelivered", dropDelivered)
        .put("dropName", dropName);
    // Without a cloud copy the key is left out altogether.
    if (cloud)
        w.put("cloud", cloud->toJson());
    return w.object();
}

std::optional<OutgoingTransfer> OutgoingTransfer::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    OutgoingTransfer t;
    t.id = r.uuid("id");
    t.linkID = r.text("linkID");
    t.secret = r.text("secret");
    t.fromName = r.text("fromName");
    t.company = r.text("company");
    t.fromEmail = r.optText("fromEmail");
    t.project = r.text("project");
    t.details = r.text("details");
    t.recipients = r.texts("recipients");
    t.files = r.list<FileEntry>("files");
    t.paths = r.texts("paths");
    t.created = r.date("created");
    // Held apart from the record until the check below: an unknown state text refuses the whole
    // record instead of leaving it at the default, waiting.
    const auto state = stateFromRawValue(r.text("state"));
    t.sentBytes = r.int64("sentBytes");
    t.receiverName = r.optText("receiverName");
    t.completed = r.optDate("completed");
    t.paused = r.optFlag("paused");
    t.notice = r.optText("notice");
    t.dropTo = r.optText("dropTo");
    t.dropDelivered = r.optFlag("dropDelivered");
    t.dropName = r.optText("dropName");
    t.cloud = r.optRecord<CloudCopy>("cloud");
    // The reader is asked once, after every field has been read, so no half-filled record gets
    // out.
    if (!r.ok() || !state)
        return std::nullopt;
    t.state = *state;
    return t;
}

size_t qHash(const OutgoingTransfer& t, size_t seed) noexcept
{
    return RecordHasher(seed)
        .add(t.id)
        .add(t.linkID)
        .add(t.secret)
        .add(t.fromName)
        .add(t.company)
        .add(t.fromEmail)
        .add(t.project)
        .add(t.details)
        .add(t.recipients)
        .add(t.files)
        .add(t.paths)
        .add(t.created)
        .add(OutgoingTransfer::rawValue(t.state))
        .add(t.sentBytes)
        .add(t.receiverName)
        .add(t.completed)
        .add(t.paused)
        .add(t.notice)
        .add(t.dropTo)
        .add(t.dropDelivered)
        .add(t.dropName)
        .add(t.cloud)
        .value();
}
