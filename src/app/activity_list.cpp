/*
 * Turns one snapshot of engine state into display rows, reading everything from the Input and
 * keeping nothing between calls. Both row builders walk the outgoing transfers, then the incoming
 * ones, then the synced folders, but each has its own rule for what belongs in its list. The tray
 * title is derived from the first list, so the order in which rows are appended there decides what
 * the title shows. Both builders rely on the same test for whether a cloud upload is still
 * running.
 */
#include "activity_list.h"

#include "model/format.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "model/sync_share.h"

#include <algorithm>

namespace {

const QString rightArrow = QStringLiteral(" → ");
const QString leftArrow = QStringLiteral(" ← ");

QString syncTitle(const SyncShare& s)
{
    return QStringLiteral("⇄ ") + s.name;
}

// Returns 0 for an empty batch, which avoids a division by zero, and caps the result at 1 when
// more bytes are counted than the batch holds: 30 of 120 gives 0.25, 130 of 120 gives 1.
double batchFraction(const ActivityList::ShareStatus& st)
{
    if (st.batchBytes < 1)
        return 0;
    return std::min(double(st.batchDone) / double(st.batchBytes), 1.0);
}

// Two kinds of absence become one: no readout at all, and a readout that has no rate yet, both
// give none.
std::optional<double> rateOf(const std::optional<Readout>& r)
{
    return r ? r->rate : std::nullopt;
}

} // namespace

std::optional<double> ActivityList::cloudUploadFraction(const OutgoingTransfer& t)
{
    if (!t.cloud)
        return std::nullopt;
    const CloudCopy& c = *t.cloud;
    // An upload counts as complete only when it has both its time and its manifest; with the time
    // alone it is still reported as running.
    if ((c.uploadedAt && c.manifest) || c.deleted.value_or(false) || c.problem || c.held.value_or(false)
        || t.state == OutgoingTransfer::State::cancelled)
        return std::nullopt;
    const qint64 total = t.totalBytes();
    // A transfer of no bytes gives 0 rather than none, so callers still list it as an upload.
    if (total < 1)
        return 0.0;
    return std::min(double(c.uploadedBytes) / double(total), 1.0);
}

std::vector<ActivityList::Activity> ActivityList::activities(const Input& in)
{
    std::vector<Activity> rows;

    // Cloud uploads come first, so while one runs it is the row the tray title describes. The
    // transfer's state matters here only if it is cancelled; a done transfer whose copy is still
    // uploading keeps its row.
    for (const OutgoingTransfer& t : in.outgoing) {
        const auto fraction = cloudUploadFraction(t);
        if (!fraction || !t.cloud)
            continue;
        Activity a;
        a.id = t.id;
        a.upload = true;
        a.title = t.project + rightArrow + t.cloud->place();
        a.fraction = *fraction;
        // Without a measured speed the rate stays none, which differs from a rate of zero.
        if (in.cloudSpeed.contains(t.id))
            a.rate = in.cloudSpeed.value(t.id);
        a.remaining = t.totalBytes() - t.cloud->uploadedBytes;
        rows.push_back(a);
    }

    // A transfer that is uploading to the cloud and being sent directly at the same time gets a
    // second row here with the same id, so ids are not unique in this list.
    if (in.activeTransfer && in.active) {
        const OutgoingTransfer& t = *in.activeTransfer;
        Activity a;
        a.id = t.id;
        a.stalled = in.stalled.contains(t.id);
        a.upload = true;
        a.title = t.project + rightArrow + in.active->receiverName;
        a.fraction = in.activeFraction.value_or(0);
        a.rate = rateOf(in.sendReadout);
        // The readout's figure is preferred; before there is one, the bytes not yet sent stand in.
        a.remaining = in.sendReadout ? in.sendReadout->remaining : t.totalBytes() - t.sentBytes;
        if (!in.waiting.empty()) {
            const Session& first = in.waiting.front();
            const auto it = std::find_if(in.outgoing.begin(), in.outgoing.end(),
                [&](const OutgoingTransfer& o) { return o.id == first.transferID; });
            // A session in line whose transfer is not in the outgoing list has no project to show,
            // so the row names nothing as next.
            if (it != in.outgoing.end())
                a.next = it->project + rightArrow + first.receiverName;
        }
        rows.push_back(a);
    }

    using In = IncomingTransfer::State;
    for (const IncomingTransfer& t : in.incoming) {
        // Waiting for the sender counts only once the transfer has been accepted.
        const bool selected
            = t.state == In::receiving || t.state == In::queued || (t.state == In::waitingForSender && t.accepted);
        if (!selected)
            continue;
        Activity a;
        a.id = t.id;
        a.stalled = in.stalled.contains(t.id);
        a.title = t.project + leftArrow + t.fromName;
        a.fraction = t.fraction();
        const auto readout = in.readouts.constFind(t.id);
        if (readout != in.readouts.constEnd()) {
            a.rate = readout->rate;
            a.remaining = readout->remaining;
        } else {
            a.remaining = t.wantedBytes() - t.receivedBytes;
        }
        if (t.state == In::waitingForSender) {
            a.next = QStringLiteral("Waiting for Sender Availability");
        } else if (t.state == In::queued) {
            // The position counts from 1, so the number ahead is one less: position 3 reads "2
            // ahead in line". No position means the turn has come.
            if (!t.queuePosition)
                a.next = QStringLiteral("Starting…");
            else if (*t.queuePosition == 1)
                a.next = QStringLiteral("You’re next in line");
            else
                a.next = QStringLiteral("%1 ahead in line").arg(*t.queuePosition - 1);
        }
        rows.push_back(a);
    }

    for (const SyncShare& s : in.shares) {
        const auto it = in.shareStatus.constFind(s.id);
        // A batch of zero bytes has no meaningful fraction, so the folder is left out even when
        // files are pending.
        if (it == in.shareStatus.constEnd() || !it->hasFilesToMove() || it->batchBytes < 1)
            continue;
        Activity a;
        a.id = s.id;
        a.stalled = in.stalled.contains(s.id);
        a.title = syncTitle(s);
        a.fraction = batchFraction(*it);
        a.rate = rateOf(it->readout);
        a.remaining = it->readout ? it->readout->remaining : it->batchBytes - it->batchDone;
        a.next = QStringLiteral("%1 file%2 to sync")
                     .arg(it->pendingFiles)
                     .arg(it->pendingFiles == 1 ? QString() : QStringLiteral("s"));
        rows.push_back(a);
    }
    return rows;
}

// Direction and percentage come from the first row alone, while the warning sign appears if any
// row has stalled, even one the title does not otherwise show.
QString ActivityList::menuBarTitle(const Input& in)
{
    const std::vector<Activity> rows = activities(in);
    if (rows.empty())
        return {};
    const bool anyStalled = std::any_of(rows.begin(), rows.end(), [](const Activity& a) { return a.stalled; });
    QString title = anyStalled ? QStringLiteral("⚠︎ ") : QString();
    title += rows.front().upload ? QStringLiteral("↑ ") : QStringLiteral("↓ ");
    title += Format::percent(rows.front().fraction);
    // Waiting receivers take precedence over further rows: with two waiting and three rows the
    // title ends in "2 next", and only with none waiting does it end in "+2".
    if (!in.waiting.empty())
        title += QStringLiteral(" · %1 next").arg(in.waiting.size());
    else if (rows.size() > 1)
        title += QStringLiteral(" · +%1").arg(rows.size() - 1);
    return title;
}

std::vector<ActivityList::BarItem> ActivityList::barItems(const Input& in)
{
    std::vector<BarItem> rows;
    using Out = OutgoingTransfer::State;
    for (const OutgoingTransfer& t : in.outgoing) {
        // This test runs before the cloud check, so a done transfer has no bar row even while its
        // copy is still uploading.
        if (t.state == Out::done || t.state == Out::cancelled)
            continue;
        BarItem b;
        b.id = t.id;
        b.kind = BarItem::Kind::outgoing;
        b.total = t.totalBytes();
        const auto cloudFraction = cloudUploadFraction(t);
        if (cloudFraction && t.cloud) {
            b.title = t.project + rightArrow + t.cloud->place();
            b.fraction = *cloudFraction;
            b.moving = true;
            if (in.cloudSpeed.contains(t.id))
                b.rate = in.cloudSpeed.value(t.id);
            b.remaining = t.totalBytes() - t.cloud->uploadedBytes;
            b.status = QStringLiteral("Uploading to ") + t.cloud->place();
            b.cloud = true;
            rows.push_back(b);
            // One row per transfer: a running upload replaces the direct row, so a direct send of
            // the same transfer is not shown until the upload ends. This row also leaves canPause
            // false.
            continue;
        }
        // The most specific name wins: the receiver, then the drop name, then the first recipient,
        // and "link" when none is known.
        QString whoTo = QStringLiteral("link");
        if (t.receiverName)
            whoTo = *t.receiverName;
        else if (t.dropName)
            whoTo = *t.dropName;
        else if (!t.recipients.isEmpty())
            whoTo = t.recipients.first();
        b.title = t.project + rightArrow + whoTo;
        // Sending state alone is not enough; the active session must belong to this transfer. The
        // live fraction, readout and stall mark describe that session and would be wrong on
        // another row.
        b.moving = in.active && in.active->transferID == t.id && t.state == Out::sending;
        b.fraction = b.moving ? in.activeFraction.value_or(t.fraction()) : t.fraction();
        b.paused = t.paused.value_or(false);
        b.stalled = b.moving && in.stalled.contains(t.id);
        b.rate = b.moving ? rateOf(in.sendReadout) : std::nullopt;
        b.remaining = b.moving && in.sendReadout ? in.sendReadout->remaining : t.totalBytes() - t.sentBytes;
        // A pause hides any notice, and a notice hides the computed text. The callback is tested
        // first because calling an empty std::function throws.
        if (b.paused)
            b.status = QStringLiteral("Paused");
        else if (t.notice)
            b.status = *t.notice;
        else if (in.outgoingStatus)
            b.status = in.outgoingStatus(t);
        b.canPause = true;
        rows.push_back(b);
    }

    using In = IncomingTransfer::State;
    for (const IncomingTransfer& t : in.incoming) {
        if (t.state == In::done || t.state == In::stopped || t.state == In::failed)
            continue;
        const bool warn = t.warn.value_or(false);
        BarItem b;
        b.id = t.id;
        b.kind = BarItem::Kind::incoming;
        b.title = t.project + leftArrow + t.fromName;
        b.fraction = t.fraction();
        b.total = t.wantedBytes();
        b.moving = t.state == In::receiving;
        // A transfer waiting for its sender shows as paused only when it carries a warning.
        b.paused = t.state == In::paused || (warn && t.state == In::waitingForSender);
        b.stalled = b.moving && in.stalled.contains(t.id);
        const auto readout = in.readouts.constFind(t.id);
        const bool hasReadout = readout != in.readouts.constEnd();
        b.rate = b.moving && hasReadout ? readout->rate : std::nullopt;
        // Unlike the rate, the remaining amount is taken from a readout even when the transfer is
        // not moving.
        b.remaining = hasReadout ? readout->remaining : t.wantedBytes() - t.receivedBytes;
        if (warn)
            b.status = t.note.value_or(QStringLiteral("Paused"));
        else if (in.incomingStatus)
            b.status = in.incomingStatus(t);
        b.canPause = t.state != In::needsAccept;
        rows.push_back(b);
    }

    for (const SyncShare& s : in.shares) {
        const auto it = in.shareStatus.constFind(s.id);
        // Points into the input's hash, which stays unchanged while the rows are built; null means
        // no status has been reported for this folder.
        const ShareStatus* st = it != in.shareStatus.constEnd() ? &*it : nullptr;
        // A paused folder stays listed with no status or nothing to move, so the lines below must
        // cope with a null status and fall back to zeros and empty text.
        if (!s.accepted || !(s.paused || (st && st->hasFilesToMove())))
            continue;
        BarItem b;
        b.id = s.id;
        b.kind = BarItem::Kind::sync;
        b.title = syncTitle(s);
        b.fraction = st ? batchFraction(*st) : 0;
        b.total = st ? st->batchBytes : 0;
        b.moving = st && st->hasFilesToMove();
        b.paused = s.paused;
        b.stalled = in.stalled.contains(s.id);
        b.rate = st ? rateOf(st->readout) : std::nullopt;
        b.remaining = st ? (st->readout ? st->readout->remaining : st->batchBytes - st->batchDone) : 0;
        b.status = s.paused ? QStringLiteral("Paused") : (st ? st->text : QString());
        b.canPause = true;
        rows.push_back(b);
    }
    return rows;
}
