/*
 * Turns a share and its sync status into plain values for a view to draw: which blocks are
 * visible, the sentences of the header and the accept box, the headline with its symbol, and the
 * progress line. The functions keep no state and read only their arguments, so they can be called
 * in any order.
 */
#include "sync_view_rules.h"

#include "model/format.h"
#include "service/links.h"

namespace SyncViewRules {

Blocks blocks(const SyncShare& share)
{
    Blocks b;
    const bool host = share.role == SyncShare::Role::host;
    // Accept box and status box are exact opposites. A host never gets the accept box, even while
    // accepted is false.
    b.acceptBox = !host && !share.accepted;
    b.statusBox = !b.acceptBox;
    b.shareBox = host && share.linkID.has_value() && !share.paused;
    b.showFolder = share.folder.has_value();
    // Both buttons need an accepted share and then split on paused, so at most one of them is
    // shown.
    b.resume = share.accepted && share.paused;
    b.pause = share.accepted && !share.paused;
    return b;
}

QString mode(const SyncShare& share)
{
    if (share.readWrite)
        return QStringLiteral("Read & Write");
    return share.role == SyncShare::Role::host ? QStringLiteral("Read only (they get your changes)")
                                               : QStringLiteral("Read only (you get their changes)");
}

QString otherSide(const SyncShare& share)
{
    if (share.role == SyncShare::Role::guest) {
        QString text = QStringLiteral("From ") + share.hostName;
        if (share.company && !share.company->isEmpty())
            text += QStringLiteral(", ") + *share.company;
        return text;
    }
    // Only a host gets this far. A linked peer's name wins over the list of recipients.
    if (share.peerName)
        return QStringLiteral("Linked with ") + *share.peerName;
    if (!share.recipients.isEmpty())
        return QStringLiteral("Sent to ") + share.recipients.join(QStringLiteral(", "));
    return QStringLiteral("Not linked yet");
}

QString invitation(const SyncShare& share)
{
    return share.hostName + QStringLiteral(" wants to keep the folder “") + share.name
        + QStringLiteral("” in sync with this computer (")
        + (share.readWrite ? QStringLiteral("read & write") : QStringLiteral("read only")) + QStringLiteral(").");
}

Headline headline(const Syncer::Status& status)
{
    using Kind = Syncer::Status::Kind;
    Headline h;
    h.text = status.kind == Kind::starting ? QStringLiteral("Starting…") : status.text;
    // Files to move decide the symbol before the kind does, while green follows the kind alone: a
    // linked status with files to move shows the arrows in green.
    if (status.hasFilesToMove())
        h.symbol = QStringLiteral("arrow.triangle.2.circlepath");
    else
        h.symbol = status.kind == Kind::linked ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("hourglass");
    h.green = status.kind == Kind::linked;
    return h;
}

std::optional<Progress> progress(const Syncer::Status& status)
{
    // The check on batchBytes also keeps the division below from dividing by zero.
    if (!status.hasFilesToMove() || status.batchBytes < 1)
        return std::nullopt;
    Progress p;
    // 400 of 1000 bytes gives 0.4; a count beyond the batch size is held at 1.
    p.value = std::min(1.0, double(status.batchDone) / double(status.batchBytes));
    p.line = Format::percent(p.value) + QStringLiteral("  ·  ") + QString::number(status.pendingFiles)
        + (status.pendingFiles == 1 ? QStringLiteral(" file") : QStringLiteral(" files")) + QStringLiteral(" to go");
    if (status.readout)
        p.readout = status.readout->text();
    return p;
}

QString webLink(const QString& linkID)
{
    return Links::webLink(linkID);
}

} // namespace SyncViewRules
