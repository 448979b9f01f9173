/*
 * Works out what the sidebar's rows and menus hold, as plain data without widgets, and carries out
 * the actions on transfers. entries() fixes the order of the rows, each a kind with an index into
 * the list of that kind, and paneOf() leads from such an entry to the pane it shows. The menu
 * builders tag their items with actions; those of transfers go to the run() overloads, while the
 * sidebar handles those of shares and boxes itself. The one thing stored from here is whether the
 * group is open, in the user defaults.
 */
#include "sidebar_rows.h"

#include "app/sharing.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "model/receive_box.h"
#include "model/sync_share.h"
#include "platform/desktop.h"
#include "platform/user_defaults.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "service/links.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QStorageInfo>
#include <QUrl>
#include <algorithm>

namespace SidebarRows {

namespace {

const QString openKey = QStringLiteral("kestrove.syncedFoldersOpen");
// Half a decimal gigabyte. The comparison is strict, so a volume with exactly this much left
// counts as full.
constexpr qint64 minimumFreeBytes = 500'000'000;

using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;

// Adds the Forward submenu as a flat run between two markers. The sidebar opens a submenu at the
// first and leaves it at the second, so without forwardEnd the items after it would land in the
// submenu too.
std::vector<MenuItem> forwardItems(std::vector<MenuItem> items)
{
    items.push_back({ Action::forwardSubmenu, QStringLiteral("Forward") });
    items.push_back({ Action::emailForward, QStringLiteral("Email…") });
    items.push_back({ Action::messageForward, QStringLiteral("Message…") });
    items.push_back({ Action::copyForward, QStringLiteral("Copy Link") });
    items.push_back({ Action::forwardEnd, {} });
    return items;
}

} // namespace

QString shownTitle(const TransferRowData& row)
{
    return row.title.isEmpty() ? QStringLiteral("Untitled") : row.title;
}

// An icon set by the row wins, as for shares and cloud uploads; other transfers get the arrow of
// their direction.
QString shownIcon(const TransferRowData& row)
{
    if (!row.icon.isEmpty())
        return row.icon;
    return row.upload ? QStringLiteral("arrow.up.circle.fill") : QStringLiteral("arrow.down.circle.fill");
}

// The folder tests come first, so a path on a disk that is not there fails before its volume is
// asked for free space.
bool folderUsable(const QString& path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isDir() || !info.isWritable())
        return false;
    const QStorageInfo volume(path);
    return volume.isValid() && volume.bytesAvailable() > minimumFreeBytes;
}

BoxRowData boxRow(const ReceiveBox& box, const std::function<bool(const QString&)>& usable)
{
    BoxRowData row;
    const bool permanent = box.kind == ReceiveBox::Kind::permanent;
    row.icon = permanent ? QStringLiteral("tray.and.arrow.down.fill") : QStringLiteral("folder.badge.plus");
    row.title = permanent ? QStringLiteral("Permanent Link") : box.name;
    row.code = QStringLiteral("Code ") + Links::pretty(box.linkID);
    // Warns only if no folder can take files. A full primary folder with a usable secondary gives
    // no warning; without a secondary the primary alone decides. The secondary is checked only
    // when the primary fails.
    row.warning = !usable(box.primary) && !(box.secondary && usable(*box.secondary));
    return row;
}

TransferRowData shareRow(const SyncShare& share, const std::optional<ActivityList::ShareStatus>& status)
{
    TransferRowData row;
    row.title = share.name;
    // Names the other side: the host sees its peer, or "not linked yet" while there is none, and
    // the other role sees the host.
    QString who;
    if (share.role == SyncShare::Role::host)
        who = share.peerName.value_or(QStringLiteral("not linked yet"));
    else
        who = share.hostName;
    row.subtitle = (share.readWrite ? QStringLiteral("Read & Write") : QStringLiteral("Read only"))
        + QStringLiteral(" · ") + who;
    // Requiring at least one byte rules out a division by zero, and the cap holds the bar at full
    // if more was moved than the batch announced: 30 of 120 bytes give 0.25, 130 of 120 give 1.0.
    if (status && status->batchBytes >= 1)
        row.fraction = std::min(double(status->batchDone) / double(status->batchBytes), 1.0);
    row.status = status ? status->text : QString();
    row.active = status && status->hasFilesToMove();
    row.upload = false;
    row.paused = share.paused;
    row.icon = QStringLiteral("arrow.triangle.2.circlepath");
    row.tinted = true;
    return row;
}

// A cloud fraction, when given, replaces the transfer's own, makes the row active whatever the
// state, and changes the icon.
TransferRowData sentRow(const OutgoingTransfer& t, std::optional<double> cloudFraction, const QString& shortStatus)
{
    TransferRowData row;
    row.title = t.project;
    // The name of a link the files were dropped on comes before the recipients, and "Link" is left
    // when there are neither. Two recipients are joined as "To Ann, Ben".
    if (t.dropName)
        row.subtitle = QStringLiteral("To ") + *t.dropName + QStringLiteral("’s link");
    else if (!t.recipients.isEmpty())
        row.subtitle = QStringLiteral("To ") + t.recipients.join(QStringLiteral(", "));
    else
        row.subtitle = QStringLiteral("Link");
    row.fraction = cloudFraction.value_or(t.fraction());
    row.status = shortStatus;
    row.active = t.state == Out::sending || cloudFraction.has_value();
    row.upload = true;
    // A notice makes the row look paused even if the transfer itself is not.
    row.paused = t.paused.value_or(false) || t.notice.has_value();
    if (cloudFraction)
        row.icon = QStringLiteral("icloud.and.arrow.up.fill");
    row.trashHelp = QStringLiteral("Remove from Kestrove (the link stops working)");
    row.hasTrash = true;
    return row;
}

TransferRowData receivedRow(const IncomingTransfer& t, const QString& shortStatus)
{
    TransferRowData row;
    row.title = t.project;
    row.subtitle = QStringLiteral("From ") + t.fromName;
    row.fraction = t.fraction();
    const bool warn = t.warn.value_or(false);
    // The note takes the status's place only while the warning is set. A warning without a note
    // keeps the short status but still marks the row as paused.
    row.status = warn && t.note ? *t.note : shortStatus;
    row.active = t.state == In::receiving;
    row.upload = false;
    row.paused = t.state == In::paused || warn;
    row.trashHelp = QStringLiteral("Remove from Kestrove (an unfinished download goes to the Trash)");
    row.hasTrash = true;
    return row;
}

std::vector<MenuItem> receivedMenu(const IncomingTransfer& t)
{
    std::vector<MenuItem> items;
    // Paused, stopped and failed transfers share the resume action under two names, and a transfer
    // that is done or waits to be accepted offers neither pause nor resume. There is no default,
    // so a compiler can warn when a new state is not handled.
    switch (t.state) {
    case In::receiving:
    case In::queued:
    case In::waitingForSender:
    case In::connecting:
        items.push_back({ Action::pause, QStringLiteral("Pause"), QStringLiteral("pause.fill") });
        break;
    case In::paused:
        items.push_back({ Action::resume, QStringLiteral("Resume"), QStringLiteral("play.fill") });
        break;
    case In::stopped:
    case In::failed:
        items.push_back({ Action::resume, QStringLiteral("Try Again"), QStringLiteral("play.fill") });
        break;
    case In::needsAccept:
    case In::done:
        break;
    }
    items = forwardItems(std::move(items));
    if (t.folder)
        items.push_back({ Action::showInFolder, QStringLiteral("Show in Folder") });
    items.push_back({ Action::separator, {} });
    items.push_back({ Action::remove, QStringLiteral("Delete"), {}, true });
    return items;
}

std::vector<MenuItem> sentMenu(const OutgoingTransfer& t)
{
    std::vector<MenuItem> items;
    // Pausing is offered only in the states before sending has ended. Being paused is a flag
    // beside the state here, and an unset flag counts as not paused.
    if (t.state == Out::waiting || t.state == Out::queued || t.state == Out::sending) {
        if (t.paused.value_or(false))
            items.push_back({ Action::resumeSending, QStringLiteral("Resume Sending"), QStringLiteral("play.fill") });
        else
            items.push_back({ Action::pauseSending, QStringLiteral("Pause Sending"), QStringLiteral("pause.fill") });
    }
    items = forwardItems(std::move(items));
    items.push_back({ Action::separator, {} });
    items.push_back({ Action::remove, QStringLiteral("Delete"), {}, true });
    return items;
}

// The sidebar carries these actions out itself, as stopping asks first. Without a folder the
// separator comes first, and QMenu by default hides a leading one.
std::vector<MenuItem> shareMenu(const SyncShare& share)
{
    std::vector<MenuItem> items;
    if (share.folder)
        items.push_back({ Action::showInFolder, QStringLiteral("Show in Folder") });
    items.push_back({ Action::separator, {} });
    items.push_back({ Action::stopSyncing, QStringLiteral("Stop Syncing…"), {}, true });
    return items;
}

std::vector<MenuItem> boxMenu(const ReceiveBox&)
{
    return { { Action::copyLink, QStringLiteral("Copy Link") },
        { Action::showFolder, QStringLiteral("Show Folder in File Manager") } };
}

// Only a closed group has a count, as its rows are not there to be seen: 2 boxes and 3 shares give
// "5". The sidebar's row keys follow this rule and must change with it.
GroupHeader groupHeader(bool open, int boxes, int shares)
{
    GroupHeader h;
    h.title = QStringLiteral("Synced Folders");
    h.chevronDown = open;
    if (open) {
        h.help = QStringLiteral("Hide receiving links and synced folders");
    } else {
        h.count = QString::number(boxes + shares);
        h.help = QStringLiteral("Show receiving links and synced folders");
    }
    return h;
}

bool syncedOpen()
{
    const QVariant v = platform::UserDefaults::value(openKey);
    // An unset value means open. The test is needed because an invalid QVariant would convert to
    // false.
    return v.isValid() ? v.toBool() : true;
}

void setSyncedOpen(bool open)
{
    platform::UserDefaults::setValue(openKey, open);
}

// The index starts again at 0 for each kind, and a heading appears only above at least one row.
// One box, two shares, no incoming and three outgoing transfers give ten rows when open: the two
// fixed ones, the group header with box 0 and shares 0 and 1, then the sent header with its three.
// Closed, the same counts give seven.
std::vector<Entry> entries(int boxes, int shares, int incoming, int outgoing, bool open)
{
    using K = Entry::Kind;
    std::vector<Entry> list { { K::newTransfer }, { K::receiveLink } };
    if (boxes > 0 || shares > 0) {
        list.push_back({ K::groupHeader });
        if (open) {
            for (int i = 0; i < boxes; ++i)
                list.push_back({ K::box, i });
            for (int i = 0; i < shares; ++i)
                list.push_back({ K::share, i });
        }
    }
    if (incoming > 0) {
        list.push_back({ K::receivedHeader });
        for (int i = 0; i < incoming; ++i)
            list.push_back({ K::received, i });
    }
    if (outgoing > 0) {
        list.push_back({ K::sentHeader });
        for (int i = 0; i < outgoing; ++i)
            list.push_back({ K::sent, i });
    }
    return list;
}

// The pane carries the id, so it still fits after positions shift. Kinds without a view give
// nullopt, and so does an index past its list, as when a transfer has gone since the entries were
// made.
std::optional<AppModel::Pane> paneOf(const Entry& entry, std::span<const SyncShare> shares,
    std::span<const IncomingTransfer> incoming, std::span<const OutgoingTransfer> outgoing)
{
    using K = Entry::Kind;
    const auto in = [](auto span, int i) { return i >= 0 && size_t(i) < span.size(); };
    switch (entry.kind) {
    case K::newTransfer:
        return AppModel::Pane::newTransfer();
    case K::share:
        if (in(shares, entry.index))
            return AppModel::Pane::sync(shares[entry.index].id);
        break;
    case K::received:
        if (in(incoming, entry.index))
            return AppModel::Pane::incoming(incoming[entry.index].id);
        break;
    case K::sent:
        if (in(outgoing, entry.index))
            return AppModel::Pane::outgoing(outgoing[entry.index].id);
        break;
    default:
        break;
    }
    return std::nullopt;
}

// Moves off the transfer's pane before deleting it, so that no view is left on a transfer that is
// gone. The model is saved even without a receiver.
void deleteIncoming(AppModel& model, const QUuid& id)
{
    if (model.pane() == AppModel::Pane::incoming(id))
        model.setPane(AppModel::Pane::newTransfer());
    if (Receiver* receiver = model.receiver())
        receiver->deleteTransfer(id);
    model.save();
}

// Keeps the same order as deleteIncoming(): pane first, then the transfer, then the save.
void deleteOutgoing(AppModel& model, const QUuid& id)
{
    if (model.pane() == AppModel::Pane::outgoing(id))
        model.setPane(AppModel::Pane::newTransfer());
    if (Sender* sender = model.sender())
        sender->remove(id);
    model.save();
}

void deleteSelection(AppModel& model)
{
    // Must be a copy: the delete functions take its id by reference and change the model's pane
    // before they use the id for the last time. A synced folder's pane matches neither branch
    // below, so the Delete key leaves it alone.
    const auto pane = model.pane();
    if (!pane)
        return;
    if (pane->kind == AppModel::Pane::Kind::outgoing && model.sender()) {
        const auto& list = model.sender()->transfers();
        // The pane may name a transfer that is no longer listed; then nothing happens, not even a
        // save.
        if (std::any_of(list.begin(), list.end(), [&](const OutgoingTransfer& t) { return t.id == pane->id; }))
            deleteOutgoing(model, pane->id);
    } else if (pane->kind == AppModel::Pane::Kind::incoming && model.receiver()) {
        const auto& list = model.receiver()->transfers();
        if (std::any_of(list.begin(), list.end(), [&](const IncomingTransfer& t) { return t.id == pane->id; }))
            deleteIncoming(model, pane->id);
    }
}

// The transfer may be a copy taken when the menu opened, so the receiver is given its id and not
// the object.
void run(AppModel& model, Action action, const IncomingTransfer& t)
{
    switch (action) {
    case Action::pause:
        if (model.receiver())
            model.receiver()->pause(t.id);
        model.save();
        break;
    case Action::resume:
        // The engine reports the change itself.
        if (model.receiver())
            model.receiver()->resume(t.id);
        break;
    case Action::emailForward:
        model.forward(t, Sharing::Service::email);
        break;
    case Action::messageForward:
        model.forward(t, Sharing::Service::message);
        break;
    case Action::copyForward:
        // Without a service the same call serves Copy Link.
        model.forward(t, std::nullopt);
        break;
    case Action::showInFolder:
        if (t.folder)
            platform::revealInFileManager(*t.folder);
        break;
    case Action::remove:
        deleteIncoming(model, t.id);
        break;
    // Markers and the actions of other menus do nothing here.
    default:
        break;
    }
}

// For sent transfers both pause and resume save the model, and forwarding goes through compose()
// or copyLink().
void run(AppModel& model, Action action, const OutgoingTransfer& t)
{
    switch (action) {
    case Action::pauseSending:
        if (model.sender())
            model.sender()->pause(t.id);
        model.save();
        break;
    case Action::resumeSending:
        if (model.sender())
            model.sender()->resume(t.id);
        model.save();
        break;
    case Action::emailForward:
        model.compose(t, Sharing::Service::email);
        break;
    case Action::messageForward:
        model.compose(t, Sharing::Service::message);
        break;
    case Action::copyForward:
        model.copyLink(t);
        break;
    case Action::remove:
        deleteOutgoing(model, t.id);
        break;
    default:
        break;
    }
}

} // namespace SidebarRows
