/*
 * Turns the state of a transfer into one short line of text. For sent transfers, an unfinished
 * cloud upload is reported ahead of the transfer's own state. The place in line is not stored in
 * the sent transfer but looked up in the sender's waiting list, while a received transfer carries
 * its own position.
 */
#include "transfer_status.h"

#include "app/app_model.h"
#include "app/transfer_texts.h"
#include "model/format.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"

namespace TransferStatus {

namespace {

using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;

// An upload counts as finished only when both the upload time and the manifest are present; with
// just one of them it is still running. Cancelling the transfer or deleting the cloud copy ends it
// too.
bool uploading(const OutgoingTransfer& t)
{
    if (!t.cloud || t.state == Out::cancelled)
        return false;
    const CloudCopy& c = *t.cloud;
    return (!c.uploadedAt || !c.manifest) && !c.deleted.value_or(false);
}

} // namespace

QString outgoing(const OutgoingTransfer& t, const std::vector<Sender::Session>& waiting)
{
    if (uploading(t)) {
        if (t.cloud->problem)
            return QStringLiteral("Upload stopped");
        const qint64 total = t.totalBytes();
        // The guard avoids dividing by zero for a transfer of empty files. Dividing as double
        // keeps the fraction: 50 of 200 bytes gives 0.25, where integer division would give 0.
        const double u = total >= 1 ? double(t.cloud->uploadedBytes) / double(total) : 0.0;
        return QStringLiteral("Uploading, ") + Format::percent(u);
    }
    switch (t.state) {
    case Out::waiting:
        if (t.paused.value_or(false))
            return QStringLiteral("Paused");
        if (t.notice)
            return *t.notice;
        return QStringLiteral("Waiting for the receiver");
    case Out::queued:
        // The index starts at 0, so index 0 is "Next in line" and index 2 is "Number 3 in line". A
        // transfer that is not in the list gets the plain "In line" below.
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].transferID != t.id)
                continue;
            if (i == 0)
                return QStringLiteral("Next in line");
            return QStringLiteral("Number ") + QString::number(i + 1) + QStringLiteral(" in line");
        }
        return QStringLiteral("In line");
    case Out::sending:
        return Format::percent(t.fraction()) + QStringLiteral(" sent");
    case Out::done:
        return QStringLiteral("Delivered ") + (t.completed ? TransferTexts::date(*t.completed) : QString());
    case Out::cancelled:
        return QStringLiteral("Cancelled");
    }
    return {};
}

// The list matters only for a queued transfer, so other states get an empty one. A model without a
// sender takes the same path, and a queued transfer then reads "In line".
QString outgoing(const OutgoingTransfer& t, const AppModel& model)
{
    if (t.state != Out::queued || !model.sender())
        return outgoing(t, std::vector<Sender::Session> {});
    return outgoing(t, model.sender()->waiting());
}

QString incoming(const IncomingTransfer& t)
{
    switch (t.state) {
    case In::connecting:
        return QStringLiteral("Connecting\u2026");
    case In::needsAccept:
        return QStringLiteral("Waiting for you to accept");
    case In::waitingForSender:
        return t.accepted ? QStringLiteral("Waiting for Sender Availability")
                          : QStringLiteral("Sender offline \u2014 you can accept now");
    case In::queued:
        // The position counts from 1, unlike the index used for sent transfers: 1 is next, and 3
        // means "2 ahead in line". No position yet reads as starting.
        if (!t.queuePosition)
            return QStringLiteral("Starting\u2026");
        if (*t.queuePosition == 1)
            return QStringLiteral("Next in line");
        return QString::number(*t.queuePosition - 1) + QStringLiteral(" ahead in line");
    case In::receiving:
        return Format::percent(t.fraction()) + QStringLiteral(" received");
    case In::done:
        return QStringLiteral("Received ") + (t.completed ? TransferTexts::date(*t.completed) : QString());
    case In::stopped:
        // The transfer's own note, when present, replaces the general word.
        return t.note.value_or(QStringLiteral("Stopped"));
    case In::failed:
        return t.note.value_or(QStringLiteral("Failed"));
    case In::paused:
        return QStringLiteral("Paused");
    }
    return {};
}

} // namespace TransferStatus
