#pragma once

#include "app/activity_list.h"
#include "app/app_model.h"

#include <QString>
#include <functional>
#include <optional>
#include <span>
#include <vector>

struct IncomingTransfer;
struct OutgoingTransfer;
struct ReceiveBox;
struct SyncShare;

// What the sidebar lists and what its rows show and offer, built from the
// records alone. Widget-free: the sidebar draws these and forwards the
// chosen action to `SidebarRows::run`.
namespace SidebarRows {

// The values one transfer row is drawn from.
struct TransferRowData {
    QString title;
    QString subtitle;
    double fraction = 0;
    QString status;
    bool active = false;
    bool upload = false;
    bool paused = false;
    // A symbol replacing the default arrow; empty for the arrow.
    QString icon;
    // The inactive icon and the title take the light blue.
    bool tinted = false;
    QString trashHelp;
    // Without it the row has no trash button.
    bool hasTrash = false;

    friend bool operator==(const TransferRowData&, const TransferRowData&) = default;
};

// The row's title as shown: an empty title reads "Untitled".
QString shownTitle(const TransferRowData& row);
// The default arrow when no symbol is given.
QString shownIcon(const TransferRowData& row);

// One receiving link.
struct BoxRowData {
    QString icon;
    QString title;
    QString code;
    bool warning = false;
    friend bool operator==(const BoxRowData&, const BoxRowData&) = default;
};

// A folder takes packages when it exists, is a writable folder and its
// volume has more than 500 MB free.
bool folderUsable(const QString& path);

BoxRowData boxRow(const ReceiveBox& box, const std::function<bool(const QString&)>& usable = folderUsable);
TransferRowData shareRow(const SyncShare& share, const std::optional<ActivityList::ShareStatus>& status);
TransferRowData sentRow(
    const OutgoingTransfer& transfer, std::optional<double> cloudFraction, const QString& shortStatus);
TransferRowData receivedRow(const IncomingTransfer& transfer, const QString& shortStatus);

// Context menus.
enum class Action {
    separator,
    forwardSubmenu, // opens the items that follow up to `forwardEnd`
    forwardEnd,
    pause,
    resume,
    pauseSending,
    resumeSending,
    emailForward,
    messageForward,
    copyForward,
    showInFolder,
    remove,
    copyLink,
    showFolder,
    stopSyncing,
};
struct MenuItem {
    MenuItem(Action action, QString text = {}, QString symbol = {}, bool destructive = false)
        : action(action)
        , text(std::move(text))
        , symbol(std::move(symbol))
        , destructive(destructive)
    {
    }
    Action action;
    QString text;
    QString symbol;
    bool destructive = false;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
std::vector<MenuItem> receivedMenu(const IncomingTransfer& transfer);
std::vector<MenuItem> sentMenu(const OutgoingTransfer& transfer);
std::vector<MenuItem> shareMenu(const SyncShare& share);
std::vector<MenuItem> boxMenu(const ReceiveBox& box);

// The group of receiving links and synced folders.
struct GroupHeader {
    QString title;
    // The collapsed count; empty while expanded.
    QString count;
    QString help;
    bool chevronDown = false;
    friend bool operator==(const GroupHeader&, const GroupHeader&) = default;
};
GroupHeader groupHeader(bool open, int boxes, int shares);
// "kestrove.syncedFoldersOpen", true until the user collapses the group.
bool syncedOpen();
void setSyncedOpen(bool open);

// The list from top to bottom.
struct Entry {
    enum class Kind { newTransfer, receiveLink, groupHeader, box, share, receivedHeader, received, sentHeader, sent };
    Kind kind;
    int index = -1; // into the boxes, shares, incoming or outgoing list
    friend bool operator==(const Entry&, const Entry&) = default;
};
std::vector<Entry> entries(int boxes, int shares, int incoming, int outgoing, bool open);

// The selection a row carries; none for buttons and headers.
std::optional<AppModel::Pane> paneOf(const Entry& entry, std::span<const SyncShare> shares,
    std::span<const IncomingTransfer> incoming, std::span<const OutgoingTransfer> outgoing);

// Runs a menu action of a received or sent row through the model.
void run(AppModel& model, Action action, const IncomingTransfer& transfer);
void run(AppModel& model, Action action, const OutgoingTransfer& transfer);

// The transfer views' removal: the selection leaves the transfer first.
void deleteIncoming(AppModel& model, const QUuid& id);
void deleteOutgoing(AppModel& model, const QUuid& id);
// The Delete key: removes the selected transfer at once; a synced folder or
// the new-transfer form is left alone.
void deleteSelection(AppModel& model);

} // namespace SidebarRows
