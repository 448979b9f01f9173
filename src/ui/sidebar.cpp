/*
 * Fills the sidebar's list from the model and turns clicks, keys and menu choices back into model
 * calls. A model change runs refresh(), which works out the entries, compares one key per row with
 * the last build and then either updates the transfer rows in place or builds the list again. Each
 * item stores its index in entries_, and the handlers go from that index to the entry and on to
 * the model's data. The highlight follows the model's pane through selectPane(), while refreshing_
 * keeps that move from being written back as a choice of the user.
 */
#include "sidebar.h"

#include "app/sharing.h"
#include "app/transfer_status.h"
#include "links/receiving_links.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "model/receive_box.h"
#include "model/sync_share.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "service/links.h"
#include "sync/syncer.h"
#include "ui/look.h"
#include "ui/observe.h"
#include "ui/transfer_row.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

using Look::Tone;
using SidebarRows::Entry;

namespace {

// Each item gets this data as soon as it is created: a missing value would read as 0, which is the
// new-transfer row.
constexpr int entryRole = Qt::UserRole + 1;

// The light background of receiving-link and synced-folder rows.
QBrush lightRow()
{
    QColor c = Look::color(Tone::lightBlue);
    // At 12 percent opacity the list's own background still shows through the tint.
    c.setAlphaF(0.12f);
    return c;
}

// Builds the row of a receiving link: icon, title above code, and a warning sign if its folders
// cannot take files. The labels are children of the returned widget and go with it.
QWidget* boxWidget(const SidebarRows::BoxRowData& row, QWidget* parent)
{
    auto* w = new QWidget(parent);
    auto* line = new QHBoxLayout(w);
    line->setContentsMargins(4, 2, 4, 2);
    auto* icon = Look::plainLabel({}, w);
    icon->setPixmap(Look::symbol(row.icon, Tone::lightBlue).pixmap(16, 16));
    auto* text = new QVBoxLayout;
    text->setSpacing(1);
    auto* title = Look::plainLabel(row.title, w);
    QPalette blue = title->palette();
    blue.setColor(QPalette::WindowText, Look::color(Tone::lightBlue));
    title->setPalette(blue);
    auto* code = Look::plainLabel(row.code, w);
    QFont mono = code->font();
    // The style hint lets Qt choose another fixed-width font where no family has this name.
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("monospace"));
    code->setFont(mono);
    text->addWidget(title);
    text->addWidget(code);
    line->addWidget(icon);
    line->addLayout(text, 1);
    if (row.warning) {
        auto* warning = Look::plainLabel({}, w);
        warning->setPixmap(Look::symbol(QStringLiteral("exclamationmark.triangle.fill"), Tone::red).pixmap(16, 16));
        warning->setToolTip(QStringLiteral("Its folder is offline or full"));
        line->addWidget(warning);
    }
    // The caller copies this text to the list item, which has no text of its own for a screen
    // reader.
    w->setAccessibleName(row.title + QStringLiteral(", ") + row.code);
    return w;
}

} // namespace

Sidebar::Sidebar(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(this);
    list_->setAccessibleName(QStringLiteral("Sidebar"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setMinimumWidth(230);
    layout->addWidget(list_);

    connect(list_, &QListWidget::itemClicked, this, &Sidebar::clicked);
    connect(list_, &QListWidget::itemActivated, this, &Sidebar::clicked);
    // Moving the current row, with the arrow keys for example, shows that row's view. Rows without
    // a pane, such as the group header, leave the model's pane as it is.
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (refreshing_ || !item)
            return;
        const int i = item->data(entryRole).toInt();
        if (i < 0 || size_t(i) >= entries_.size())
            return;
        const auto shares = this->shares();
        const auto pane = SidebarRows::paneOf(entries_[i], shares,
            model_.receiver() ? std::span<const IncomingTransfer>(model_.receiver()->transfers())
                              : std::span<const IncomingTransfer>(),
            model_.sender() ? std::span<const OutgoingTransfer>(model_.sender()->transfers())
                            : std::span<const OutgoingTransfer>());
        if (pane)
            model_.setPane(pane);
    });
    connect(list_, &QListWidget::customContextMenuRequested, this, &Sidebar::contextMenu);
    // WidgetShortcut limits the key to the time the list has the focus, so Delete in a text field
    // elsewhere keeps its usual meaning. Both keys act on the pane the model shows, not on the
    // list's current row.
    auto* remove = new QShortcut(QKeySequence::Delete, list_, nullptr, nullptr, Qt::WidgetShortcut);
    connect(remove, &QShortcut::activated, this, [this] { SidebarRows::deleteSelection(model_); });
    auto* backspace = new QShortcut(QKeySequence(Qt::Key_Backspace), list_, nullptr, nullptr, Qt::WidgetShortcut);
    connect(backspace, &QShortcut::activated, this, [this] { SidebarRows::deleteSelection(model_); });

    observe(model_, this, [this] { refresh(); });
    // The receiving links tell only their own observers.
    if (ReceivingLinks* links = model_.links())
        connect(links, &ReceivingLinks::changed, this, [this] { refresh(); });
    refresh();
}

// Returns a copy, empty without a syncer, so a caller can keep indexing it while the syncer's own
// list changes.
std::vector<SyncShare> Sidebar::shares() const
{
    return model_.syncer() ? model_.syncer()->shares() : std::vector<SyncShare>();
}

// Also a copy; without receiving links it is empty and no box rows appear.
std::vector<ReceiveBox> Sidebar::boxes() const
{
    return model_.links() ? model_.links()->boxes() : std::vector<ReceiveBox>();
}

// Reads the model, works out entries and keys, then updates or rebuilds. A progress step changes
// no key, so the row widgets and the scroll position survive it.
void Sidebar::refresh()
{
    // setCurrentRow() in selectPane() fires currentItemChanged, which must not set the pane from
    // here. A new early return below would have to reset this flag, or the list would ignore later
    // moves of the current row.
    refreshing_ = true;
    const std::vector<ReceiveBox> boxes = this->boxes();
    const std::vector<SyncShare> shares = this->shares();
    // Empty lists for a model without a receiver or sender, static so that the references below
    // have something lasting to bind to.
    static const std::vector<IncomingTransfer> noIncoming;
    static const std::vector<OutgoingTransfer> noOutgoing;
    const auto& incoming = model_.receiver() ? model_.receiver()->transfers() : noIncoming;
    const auto& outgoing = model_.sender() ? model_.sender()->transfers() : noOutgoing;
    const bool open = SidebarRows::syncedOpen();
    static const QHash<QUuid, Syncer::Status> noStatus;
    const QHash<QUuid, Syncer::Status>& status = model_.syncer() ? model_.syncer()->status() : noStatus;
    // The entries hold positions in the lists read above, so the counts given here and the lookups
    // below must come from the same reading.
    const std::vector<Entry> entries
        = SidebarRows::entries(int(boxes.size()), int(shares.size()), int(incoming.size()), int(outgoing.size()), open);

    // A key is the row's kind plus what identifies it, so equal key lists mean the same rows in
    // the same order. Whatever a row draws only when built must be part of its key, or it would go
    // stale. The group header's key ends in "open", or in the count it shows while closed: 2 boxes
    // and 3 shares end it in 5.
    std::vector<QString> keys;
    for (const Entry& e : entries) {
        QString key = QString::number(int(e.kind));
        if (e.kind == Entry::Kind::box) {
            // Drawn once per build: a new name or warning builds the list again.
            const auto row = SidebarRows::boxRow(boxes[e.index]);
            key += boxes[e.index].id.toString() + row.title + (row.warning ? QStringLiteral("!") : QString());
        } else if (e.kind == Entry::Kind::share)
            key += shares[e.index].id.toString();
        else if (e.kind == Entry::Kind::received)
            key += incoming[e.index].id.toString();
        else if (e.kind == Entry::Kind::sent)
            key += outgoing[e.index].id.toString();
        else if (e.kind == Entry::Kind::groupHeader)
            key += open ? QStringLiteral("open") : QString::number(boxes.size() + shares.size());
        keys.push_back(key);
    }
    const bool inPlace = keys == keys_;
    if (!inPlace)
        list_->clear();
    // Stored on both paths. When the rows are kept, equal keys mean that the index in each item
    // still leads to the same entry.
    entries_ = entries;
    keys_ = keys;

    for (int i = 0; i < int(entries.size()); ++i) {
        const Entry& e = entries[i];
        // Worked out before the two paths part, since an update in place and a new TransferRow
        // both need it.
        SidebarRows::TransferRowData rowData;
        bool isRow = false;
        switch (e.kind) {
        case Entry::Kind::share: {
            // A share the syncer has no status for yet passes nullopt on, and its row then has an
            // empty status text.
            const auto found = status.constFind(shares[e.index].id);
            std::optional<ActivityList::ShareStatus> shown;
            if (found != status.constEnd())
                shown = *found;
            rowData = SidebarRows::shareRow(shares[e.index], shown);
            isRow = true;
            break;
        }
        case Entry::Kind::received:
            rowData = SidebarRows::receivedRow(incoming[e.index], TransferStatus::incoming(incoming[e.index]));
            isRow = true;
            break;
        case Entry::Kind::sent:
            rowData = SidebarRows::sentRow(outgoing[e.index], model_.cloudUploadFraction(outgoing[e.index]),
                TransferStatus::outgoing(outgoing[e.index], model_));
            isRow = true;
            break;
        default:
            break;
        }
        // Only transfer and share rows get new data here. The other kinds have all they show
        // covered by their keys, so equal keys mean nothing to redraw. List row i is entry i.
        if (inPlace) {
            if (isRow)
                if (auto* row = qobject_cast<TransferRow*>(list_->itemWidget(list_->item(i)))) {
                    row->setData(rowData);
                    // The item holds its own copy of the accessible text, which would keep the old
                    // progress if only the widget were updated.
                    list_->item(i)->setData(Qt::AccessibleTextRole, row->accessibleName());
                }
            continue;
        }

        // Giving the list as parent appends the item, which keeps list rows and entries in step;
        // selectPane() and the update in place both count on that.
        auto* item = new QListWidgetItem(list_);
        item->setData(entryRole, i);
        QFont bold = item->font();
        bold.setBold(true);
        switch (e.kind) {
        case Entry::Kind::newTransfer:
            item->setText(QStringLiteral("New Transfer"));
            item->setIcon(Look::symbol(QStringLiteral("paperplane.fill")));
            break;
        case Entry::Kind::receiveLink:
            item->setText(QStringLiteral("Receive Link…"));
            item->setIcon(Look::symbol(QStringLiteral("link.badge.plus")));
            item->setToolTip(QStringLiteral("Paste a link or code someone sent you"));
            // Enabled but not selectable: the row works like a button, so a click arrives in
            // clicked() but the highlight stays with the row of the current pane. The group header
            // and the box rows do the same.
            item->setFlags(Qt::ItemIsEnabled);
            break;
        case Entry::Kind::groupHeader: {
            const auto h = SidebarRows::groupHeader(open, int(boxes.size()), int(shares.size()));
            // An open group has no count and gets no trailing spaces; a closed one with 2 boxes
            // and 3 shares reads "Synced Folders  5".
            item->setText(h.count.isEmpty() ? h.title : h.title + QStringLiteral("  ") + h.count);
            item->setToolTip(h.help);
            item->setForeground(Look::color(Tone::lightBlue));
            item->setFlags(Qt::ItemIsEnabled);
            break;
        }
        case Entry::Kind::box: {
            const auto row = SidebarRows::boxRow(boxes[e.index]);
            auto* w = boxWidget(row, list_);
            // The item does not know its widget's size. Without this hint the row would get the
            // height of an empty line of text and cut the widget off.
            item->setSizeHint(w->sizeHint());
            item->setFlags(Qt::ItemIsEnabled);
            item->setData(Qt::AccessibleTextRole, w->accessibleName());
            // From here on the list owns the widget and deletes it with the row.
            list_->setItemWidget(item, w);
            item->setBackground(lightRow());
            break;
        }
        case Entry::Kind::receivedHeader:
            item->setText(QStringLiteral("Received"));
            item->setFont(bold);
            // Without flags the heading is disabled and cannot be selected.
            item->setFlags(Qt::NoItemFlags);
            break;
        case Entry::Kind::sentHeader:
            item->setText(QStringLiteral("Sent"));
            item->setFont(bold);
            item->setFlags(Qt::NoItemFlags);
            break;
        case Entry::Kind::share:
        case Entry::Kind::received:
        case Entry::Kind::sent: {
            auto* row = new TransferRow(rowData, list_);
            item->setSizeHint(row->sizeHint());
            item->setData(Qt::AccessibleTextRole, row->accessibleName());
            list_->setItemWidget(item, row);
            if (e.kind == Entry::Kind::share)
                item->setBackground(lightRow());
            // The handler keeps the id by value, not the index or a reference, because the
            // transfers may have moved by the time of the click. For a share the id stays null and
            // neither branch of the handler runs.
            const QUuid id = e.kind == Entry::Kind::received ? incoming[e.index].id
                : e.kind == Entry::Kind::sent                ? outgoing[e.index].id
                                                             : QUuid();
            const Entry::Kind kind = e.kind;
            connect(row, &TransferRow::trashClicked, this, [this, kind, id] {
                if (kind == Entry::Kind::received)
                    SidebarRows::deleteIncoming(model_, id);
                else if (kind == Entry::Kind::sent)
                    SidebarRows::deleteOutgoing(model_, id);
            });
            break;
        }
        }
    }
    // Needed on both paths: a rebuild loses the current row, and the pane may have been changed
    // from elsewhere.
    selectPane();
    refreshing_ = false;
}

// Highlights the first row whose pane equals the model's. No pane counts as the new-transfer form.
// Headers and box rows give nullopt, which equals no pane, so they are passed over.
void Sidebar::selectPane()
{
    const auto pane = model_.pane().value_or(AppModel::Pane::newTransfer());
    const std::vector<SyncShare> shares = this->shares();
    static const std::vector<IncomingTransfer> noIncoming;
    static const std::vector<OutgoingTransfer> noOutgoing;
    const auto& incoming = model_.receiver() ? model_.receiver()->transfers() : noIncoming;
    const auto& outgoing = model_.sender() ? model_.sender()->transfers() : noOutgoing;
    for (int i = 0; i < int(entries_.size()); ++i) {
        if (SidebarRows::paneOf(entries_[i], shares, incoming, outgoing) == pane) {
            if (list_->currentRow() != i)
                list_->setCurrentRow(i);
            return;
        }
    }
    // No row stands for this pane, for example a synced folder's while its group is closed.
    list_->clearSelection();
}

// Handles the rows that act as buttons and repeats the choice of a pane for the others. A click on
// a different row therefore sets the same pane twice, first through currentItemChanged and then
// here.
void Sidebar::clicked(QListWidgetItem* item)
{
    if (!item)
        return;
    const int i = item->data(entryRole).toInt();
    if (i < 0 || size_t(i) >= entries_.size())
        return;
    switch (entries_[i].kind) {
    case Entry::Kind::receiveLink:
        // An error left by an earlier try is cleared before the sheet is shown.
        model_.setOpenError(std::nullopt);
        model_.setShowReceiveSheet(true);
        break;
    case Entry::Kind::groupHeader:
        // The open state goes to the user defaults and not through the model, so the list is
        // refreshed by hand.
        SidebarRows::setSyncedOpen(!SidebarRows::syncedOpen());
        refresh();
        break;
    case Entry::Kind::box: {
        const auto boxes = this->boxes();
        // The boxes are read afresh and may be fewer than when the entry was made.
        if (size_t(entries_[i].index) >= boxes.size())
            break;
        const ReceiveBox& box = boxes[entries_[i].index];
        AppModel::LinksSelection selection;
        // A project's box is selected in the sheet by its id; a permanent link leaves the default
        // selection. Either way the selection is set before the sheet is shown.
        if (box.kind == ReceiveBox::Kind::project)
            selection = { AppModel::LinksSelection::Kind::box, box.id };
        model_.setLinksSelection(selection);
        model_.setShowLinksSheet(true);
        break;
    }
    default: {
        // A click on the row already highlighted shows its view again, for
        // a pane left meanwhile (the list keeps its current row).
        static const std::vector<IncomingTransfer> noIncoming;
        static const std::vector<OutgoingTransfer> noOutgoing;
        // The temporary from shares() lives until the end of this statement. That is enough, as
        // the pane is made from an id and keeps nothing of the list.
        const auto pane = SidebarRows::paneOf(entries_[i], shares(),
            model_.receiver() ? model_.receiver()->transfers() : noIncoming,
            model_.sender() ? model_.sender()->transfers() : noOutgoing);
        if (pane)
            model_.setPane(pane);
        break;
    }
    }
}

// exec() runs an event loop in which the model can change, and share is read again afterwards. The
// reference must therefore not point into the syncer's own list; contextMenu() passes a copy held
// by its menu handler.
void Sidebar::stopSyncing(const SyncShare& share)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrove"),
        QStringLiteral("Stop syncing “") + share.name + QStringLiteral("”?"), QMessageBox::NoButton, this);
    // Keeps a folder name with angle brackets from being read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QStringLiteral("The files stay on both computers; they just stop being kept in step. To "
                                          "sync again, share the folder anew."));
    QPushButton* stop = box.addButton(QStringLiteral("Stop Syncing"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(stop);
    box.exec();
    // Cancel, Escape and closing the box all end here.
    if (box.clickedButton() != stop)
        return;
    // The view is left before its folder goes, so the pane never names a removed share on the way.
    if (model_.pane() == AppModel::Pane::sync(share.id))
        model_.setPane(AppModel::Pane::newTransfer());
    if (model_.syncer())
        model_.syncer()->remove(share.id);
    model_.save();
}

// First picks the items and a run function for the row's kind, then turns the items into a menu.
// The position is in viewport coordinates, as itemAt() and the mapping to the screen both expect.
void Sidebar::contextMenu(const QPoint& pos)
{
    QListWidgetItem* item = list_->itemAt(pos);
    if (!item)
        return;
    const int i = item->data(entryRole).toInt();
    if (i < 0 || size_t(i) >= entries_.size())
        return;
    const Entry entry = entries_[i];
    std::vector<SidebarRows::MenuItem> items;
    std::function<void(SidebarRows::Action)> run;
    if (entry.kind == Entry::Kind::received && model_.receiver()) {
        // A copy, since transfers can come and go while the menu is open. The choice then acts on
        // the transfer that was clicked, whatever is at that position by then.
        const IncomingTransfer t = model_.receiver()->transfers()[entry.index];
        items = SidebarRows::receivedMenu(t);
        run = [this, t](SidebarRows::Action a) { SidebarRows::run(model_, a, t); };
    } else if (entry.kind == Entry::Kind::sent && model_.sender()) {
        const OutgoingTransfer t = model_.sender()->transfers()[entry.index];
        items = SidebarRows::sentMenu(t);
        run = [this, t](SidebarRows::Action a) { SidebarRows::run(model_, a, t); };
    } else if (entry.kind == Entry::Kind::share) {
        const SyncShare share = shares()[entry.index];
        items = SidebarRows::shareMenu(share);
        run = [this, share](SidebarRows::Action a) {
            if (a == SidebarRows::Action::stopSyncing)
                stopSyncing(share);
            else if (a == SidebarRows::Action::showInFolder && share.folder)
                QDesktopServices::openUrl(QUrl::fromLocalFile(*share.folder));
        };
    } else if (entry.kind == Entry::Kind::box) {
        const ReceiveBox box = boxes()[entry.index];
        items = SidebarRows::boxMenu(box);
        run = [box](SidebarRows::Action a) {
            if (a == SidebarRows::Action::copyLink)
                Sharing::copyText(Links::webLink(box.linkID));
            else if (a == SidebarRows::Action::showFolder)
                QDesktopServices::openUrl(QUrl::fromLocalFile(box.primary));
        };
    } else {
        // Headers and the two rows at the top have no menu, nor has a transfer whose receiver or
        // sender is gone.
        return;
    }

    QMenu menu(this);
    // Where the next action is added. The items are a flat list in which forwardSubmenu moves the
    // target into a new submenu and forwardEnd moves it back. So for a received transfer Pause
    // lands in the menu, Email, Message and Copy Link under Forward, and Delete in the menu again.
    QMenu* target = &menu;
    for (const SidebarRows::MenuItem& m : items) {
        switch (m.action) {
        case SidebarRows::Action::separator:
            target->addSeparator();
            break;
        case SidebarRows::Action::forwardSubmenu:
            target = menu.addMenu(m.text);
            break;
        case SidebarRows::Action::forwardEnd:
            target = &menu;
            break;
        default: {
            QAction* action = target->addAction(m.text);
            if (!m.symbol.isEmpty())
                action->setIcon(Look::symbol(m.symbol));
            const SidebarRows::Action a = m.action;
            connect(action, &QAction::triggered, this, [run, a] { run(a); });
            break;
        }
        }
    }
    // Blocks until the menu closes, so the menu can live on the stack; its actions and submenu go
    // with it.
    menu.exec(list_->viewport()->mapToGlobal(pos));
}
