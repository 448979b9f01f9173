/*
 * Shows the package history in its own window: filter buttons and a search field above a table,
 * with a count below. Filter clicks, typing, history changes and model notices all end in
 * refresh(), which takes the rows from HistoryRules, hands them to HistoryTableModel and puts the
 * selection back. The selection is kept as ids in `selection_`, and `restoring_` stops refresh()
 * from overwriting it while the table is being refilled. Double-clicks and right-clicks pass
 * through idsAt() to open() or menuFor(), whose items call run(). The constant at the end
 * registers how the main window creates this view.
 */
#include "history_view.h"

#include "app/app_model.h"
#include "model/history.h"
#include "platform/desktop.h"
#include "service/links.h"
#include "ui/look.h"
#include "ui/main_window.h"
#include "ui/observe.h"
#include "ui/theme.h"

#include <QAbstractTableModel>
#include <QButtonGroup>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>
#include <limits>

// The rows of the table, drawn from the rules on every read.
class HistoryTableModel : public QAbstractTableModel {
public:
    // The order has to match the titles in headerData() and the width tables in
    // HistoryRules::columnWidths(), which are both indexed by these values. `columns` stays last,
    // as it serves as the count.
    enum Column { direction, project, who, code, date, size, downloadedBy, available, columns };

    explicit HistoryTableModel(const HistoryRules& rules, QObject* parent)
        : QAbstractTableModel(parent)
        , rules_(rules)
    {
    }

    void setRows(std::vector<HistoryEntry> rows)
    {
        // The same rows: only their texts may have moved on (availability
        // follows the engines and the clock), and the view keeps its place.
        if (rows == rows_) {
            // The last index is built from rowCount() - 1, so an empty table has no valid range to
            // announce.
            if (!rows_.empty())
                emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
            return;
        }
        // A reset makes the view forget its selection and current row, which is why refresh()
        // selects again afterwards.
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    const std::vector<HistoryEntry>& rows() const { return rows_; }

    // Cells have no children, so a valid parent gets 0 rows and, below, 0 columns, as Qt expects
    // of a table model.
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : int(Column::columns);
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        static const char* const titles[]
            = { "", "Project", "To / From", "Code", "Date", "Size", "Downloaded By", "Available" };
        return section >= 0 && section < columnCount() ? QString::fromUtf8(titles[section]) : QVariant();
    }

    // The direction column falls to the default and has no text. Its meaning is carried by the
    // icon, and in words by the tooltip and the accessible text in data().
    QString text(const HistoryEntry& e, int column) const
    {
        switch (column) {
        case Column::project:
            return HistoryRules::projectText(e);
        case Column::who:
            return HistoryRules::whoText(e);
        case Column::code:
            return HistoryRules::codeText(e);
        case Column::date:
            return HistoryRules::dateText(e);
        case Column::size:
            return HistoryRules::sizeText(e);
        case Column::downloadedBy:
            return HistoryRules::downloadedBy(e);
        case Column::available:
            return rules_.availability(e).text;
        default:
            return {};
        }
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= int(rows_.size()))
            return {};
        const HistoryEntry& e = rows_[size_t(index.row())];
        const int column = index.column();
        switch (role) {
        case Qt::DisplayRole:
            return text(e, column);
        case Qt::ToolTipRole:
            if (column == Column::direction)
                return e.sent ? QStringLiteral("Sent") : QStringLiteral("Received");
            return Look::plainToolTip(text(e, column));
        case Qt::AccessibleTextRole:
            return column == Column::direction ? (e.sent ? QStringLiteral("Sent") : QStringLiteral("Received"))
                                               : text(e, column);
        case Qt::DecorationRole: {
            if (column != Column::direction)
                return {};
            // Grey wins over direction: an unavailable package loses its orange or green, and the
            // arrow alone still tells sent from received.
            const bool available = rules_.availability(e).available;
            const QColor tint = !available ? Theme::secondary() : e.sent ? Theme::orange() : Theme::green();
            return Theme::icon(
                e.sent ? QStringLiteral("arrow.up.circle.fill") : QStringLiteral("arrow.down.circle.fill"), tint);
        }
        case Qt::ForegroundRole: {
            // Worked out anew for each cell drawn, and for a received entry it may look at the
            // disk, so availability() has to stay quick.
            if (rules_.availability(e).available)
                return QGuiApplication::palette().color(QPalette::WindowText);
            QColor dim = Theme::secondary();
            // Scales the alpha the colour already has, so greyed rows come out fainter than other
            // secondary text.
            dim.setAlphaF(dim.alphaF() * 0.55f);
            return dim;
        }
        case Qt::FontRole:
            if (column == Column::project)
                return Theme::font(Theme::TextStyle::body, QFont::Medium);
            if (column == Column::code)
                return Theme::monospaced(Theme::TextStyle::body);
            return {};
        case Qt::UserRole:
            return e.id;
        default:
            return {};
        }
    }

private:
    // Refers to the view's own rules and is no copy, so the texts come from the same sources that
    // chose the rows.
    const HistoryRules& rules_;
    std::vector<HistoryEntry> rows_;
};

namespace {

// The "Available" column is cut at its end; the others in the middle.
class EndElide : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // The table's own setting, ElideMiddle, arrives in `option` and is replaced for this
        // column, so the start of a long sentence stays readable.
        option->textElideMode = Qt::ElideRight;
    }
};

} // namespace

// Builds the widgets first, connects them next and fills them last, because refresh() touches the
// search field, the table, the count and the empty text. None of the connections may fire before
// these exist.
HistoryView::HistoryView(AppModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , model_(model)
    , rules_(HistoryRules::forModel(model))
{
    setWindowTitle(QStringLiteral("Package History"));
    setObjectName(QStringLiteral("history"));
    setMinimumSize(820, 360);
    resize(1080, 520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    header->setSpacing(12);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    filters_ = new QButtonGroup(this);
    filters_->setExclusive(true);
    for (Filter f : HistoryRules::filters) {
        auto* b = new QPushButton(HistoryRules::rawValue(f), this);
        b->setCheckable(true);
        b->setAutoDefault(false);
        b->setAccessibleName(b->text());
        b->setChecked(f == filter_);
        // The filter's own value serves as the button id, which lets filterButton() find the
        // button and the click handler turn the id back into a Filter.
        filters_->addButton(b, int(f));
        segments->addWidget(b);
    }
    QList<QPushButton*> segmentButtons;
    // The cast holds because the loop above puts nothing but QPushButtons into the group; a button
    // of another class would break it.
    for (QAbstractButton* b : filters_->buttons())
        segmentButtons << static_cast<QPushButton*>(b);
    Look::segmented(segmentButtons);
    header->addLayout(segments);
    header->addStretch(1);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("Search projects, people, codes"));
    search_->setAccessibleName(search_->placeholderText());
    search_->setClearButtonEnabled(true);
    search_->setFixedWidth(260);
    header->addWidget(search_);
    column->addLayout(header);

    // The table with its empty text laid over it.
    auto* stack = new QGridLayout;
    stack->setContentsMargins(0, 0, 0, 0);
    tableModel_ = new HistoryTableModel(rules_, this);
    table_ = new QTableView(this);
    table_->setModel(tableModel_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The rows keep the order in which the rules return them. The model has no sort of its own,
    // and the header is not clickable either.
    table_->setSortingEnabled(false);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->setAccessibleName(QStringLiteral("Packages"));
    table_->verticalHeader()->hide();
    table_->setItemDelegateForColumn(HistoryTableModel::available, new EndElide(table_));
    QHeaderView* h = table_->horizontalHeader();
    h->setSectionsClickable(false);
    // Low enough for the direction column, which is fixed at 20 pixels.
    h->setMinimumSectionSize(20);
    h->setStretchLastSection(true);
    h->setSectionResizeMode(QHeaderView::Interactive);
    h->setSectionResizeMode(HistoryTableModel::direction, QHeaderView::Fixed);
    // With the largest int as available width nothing has to shrink, so the ideal widths come
    // back. They hold until the first showEvent() fits the columns to the real width.
    const std::array<int, 8> ideal = HistoryRules::columnWidths(std::numeric_limits<int>::max());
    for (int c = 0; c < HistoryTableModel::columns; ++c)
        h->resizeSection(c, ideal[size_t(c)]);
    stack->addWidget(table_, 0, 0);
    empty_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::body), Theme::secondary(), this);
    empty_->setAlignment(Qt::AlignCenter);
    // The label shares the table's grid cell and lies above it; without this it would catch clicks
    // meant for the table.
    empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
    stack->addWidget(empty_, 0, 0, Qt::AlignCenter);
    column->addLayout(stack, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 8, 12, 8);
    count_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::body), Theme::secondary(), this);
    count_->setWordWrap(false);
    footer->addWidget(count_);
    footer->addStretch(1);
    auto* hint = Look::textLabel(
        QStringLiteral("Greyed out: no longer available. Double-click to open; right-click for more."),
        Theme::font(Theme::TextStyle::caption), Theme::secondary(), this);
    hint->setWordWrap(false);
    footer->addWidget(hint);
    column->addLayout(footer);

    setTabOrder(filters_->button(0), search_);
    setTabOrder(search_, table_);

    // idClicked follows a click and not setChecked(), so setFilter() can check a button without
    // being called again.
    connect(filters_, &QButtonGroup::idClicked, this, [this](int id) { setFilter(Filter(id)); });
    connect(search_, &QLineEdit::textChanged, this, &HistoryView::refresh);
    // Has to come after setModel(), which gives the table a new selection model; a connection to
    // the earlier one would hear nothing.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &HistoryView::selectionFromTable);
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid())
            open(idsAt(index.row()));
    });
    // The position is in viewport coordinates, which suits indexAt() directly and has to be mapped
    // to the screen for the popup. A click below the last row gives an empty set and so no menu.
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = table_->indexAt(at);
        QMenu* menu = menuFor(index.isValid() ? idsAt(index.row()) : QSet<QUuid>());
        if (menu)
            menu->popup(table_->viewport()->mapToGlobal(at));
    });
    if (History* history = model_.history())
        connect(history, &History::changed, this, &HistoryView::refresh);
    // Availability also depends on the transfers, so a notice from the model redraws the table
    // even when the history itself is unchanged.
    observe(model_, this, [this] { refresh(); });
    refresh();
}

// Measures the viewport, which leaves out the frame and a vertical scroll bar, so the columns are
// fitted to the space they really have.
void HistoryView::fitColumns()
{
    const std::array<int, 8> widths = HistoryRules::columnWidths(table_->viewport()->width());
    for (int c = 0; c < HistoryTableModel::columns; ++c)
        table_->horizontalHeader()->resizeSection(c, widths[size_t(c)]);
}

void HistoryView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The columns start fitted to the window as it first shows; after that
    // they are the person's to resize.
    if (!fitted_) {
        // Fitting waits for the first show because the constructor runs before the layout has
        // given the table its width. The flag stays set, so hiding and showing the window again
        // keeps widths changed by hand.
        fitted_ = true;
        fitColumns();
    }
}

HistoryView::~HistoryView() = default;

QAbstractButton* HistoryView::filterButton(Filter filter) const
{
    return filters_->button(int(filter));
}

void HistoryView::setFilter(Filter filter)
{
    filter_ = filter;
    // A click has already checked its button, so this serves calls from code. The group is
    // exclusive and unchecks the previous button by itself.
    if (QAbstractButton* b = filters_->button(int(filter)); b && !b->isChecked())
        b->setChecked(true);
    refresh();
}

const std::vector<HistoryEntry>& HistoryView::rows() const
{
    return tableModel_->rows();
}

// Safe to call repeatedly: it rebuilds rows, selection, count and empty text from the current
// filter and search.
void HistoryView::refresh()
{
    // Set before the rows change and cleared after the selection is back. Without it,
    // selectionFromTable() would take the table's passing state for the person's choice, and ids
    // hidden by the current filter would be lost from `selection_`.
    restoring_ = true;
    tableModel_->setRows(rules_.rows(filter_, search_->text()));
    // The selection is kept by id across redraws.
    QItemSelection keep;
    const auto& rows = tableModel_->rows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (selection_.contains(rows[i].id))
            keep.select(tableModel_->index(int(i), 0), tableModel_->index(int(i), HistoryTableModel::columns - 1));
    // Clears and selects in one step, so `keep` replaces whatever was selected; with none of the
    // ids on show, the table ends up with no selection.
    table_->selectionModel()->select(keep, QItemSelectionModel::ClearAndSelect);
    restoring_ = false;

    count_->setText(HistoryRules::countText(rows.size()));
    const std::optional<QString> empty = rules_.emptyText(rows.size());
    empty_->setText(empty.value_or(QString()));
    empty_->setVisible(empty.has_value());
}

void HistoryView::selectionFromTable()
{
    if (restoring_)
        return;
    QSet<QUuid> ids;
    // selectedRows() gives one index per fully selected row, so an id is looked up once per row
    // and not once per cell.
    for (const QModelIndex& i : table_->selectionModel()->selectedRows())
        ids.insert(tableModel_->rows()[size_t(i.row())].id);
    selection_ = ids;
}

// Ids not on show at the moment are remembered too, and get selected when a later refresh() brings
// their rows in.
void HistoryView::select(const QSet<QUuid>& ids)
{
    selection_ = ids;
    refresh();
}

// Acts on the whole selection when the row belongs to it, else on that row alone. With rows 2 and
// 4 selected, a click on 4 gives both ids and a click on 7 gives just that one.
QSet<QUuid> HistoryView::idsAt(int row) const
{
    if (row < 0 || row >= int(rows().size()))
        return {};
    const QUuid id = rows()[size_t(row)].id;
    if (selection_.contains(id))
        return selection_;
    return { id };
}

// Null when there is nothing to offer. Otherwise the caller pops the menu up, and it deletes
// itself on closing.
QMenu* HistoryView::menuFor(const QSet<QUuid>& ids)
{
    const auto items = rules_.menu(ids);
    if (items.empty())
        return nullptr;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& item : items) {
        if (item.action == HistoryRules::MenuItem::Action::divider) {
            menu->addSeparator();
            continue;
        }
        QAction* a = menu->addAction(Look::buttonText(item.title));
        // Action and ids are captured by value, so the item works on the rows the menu was opened
        // for, even if the selection changes meanwhile.
        connect(a, &QAction::triggered, this, [this, action = item.action, ids] { run(action, ids); });
    }
    return menu;
}

void HistoryView::run(HistoryRules::MenuItem::Action action, const QSet<QUuid>& ids)
{
    using A = HistoryRules::MenuItem::Action;
    // Looked up again, since the history may have changed while the menu was open; entries that
    // have gone are left out.
    const std::vector<HistoryEntry> picked = rules_.picked(ids);
    if (action == A::remove) {
        QSet<QUuid> gone;
        for (const HistoryEntry& e : picked)
            gone.insert(e.id);
        if (History* history = model_.history())
            history->forget(gone);
        // Takes out `ids` and not `gone`, so ids whose entries had already left the history are
        // dropped from the selection as well.
        selection_.subtract(ids);
        refresh();
        return;
    }
    // Past removal, the actions concern one package. If its entry vanished while the menu was
    // open, nothing happens.
    if (picked.size() != 1)
        return;
    const HistoryEntry& e = picked.front();
    switch (action) {
    case A::show:
        show(e.id);
        break;
    case A::copyCode:
        if (e.link)
            QGuiApplication::clipboard()->setText(Links::pretty(*e.link));
        break;
    case A::copyLink:
        if (const auto link = HistoryRules::webLink(e))
            QGuiApplication::clipboard()->setText(*link);
        break;
    case A::showInFolder:
        if (e.folder)
            platform::revealInFileManager(*e.folder);
        break;
    case A::downloadAgain:
        if (const auto link = HistoryRules::webLink(e)) {
            model_.showMainWindow();
            model_.open(*link);
        }
        break;
    // Neither gets here in practice: a divider becomes a separator without an action, and removal
    // has returned above.
    case A::divider:
    case A::remove:
        break;
    }
}

// Does nothing when both engines have let the transfer go, since there is then no pane to show.
// Otherwise the pane is set before the window comes up.
void HistoryView::show(const QUuid& id)
{
    const std::optional<AppModel::Pane> pane = rules_.paneFor(id);
    if (!pane)
        return;
    model_.setPane(*pane);
    model_.showMainWindow();
}

void HistoryView::open(const QSet<QUuid>& ids)
{
    // The begin() of an empty set must not be dereferenced, so this test has to come first.
    if (ids.isEmpty())
        return;
    show(*ids.begin());
}

namespace {

// The main window's "Package History" command and the tray open this window.
const MainWindow::Provide provided(
    MainWindow::Window::history, [](AppModel& model) -> QWidget* { return new HistoryView(model); });

} // namespace
