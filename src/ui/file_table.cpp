/*
 * Shows the files as a two-column list built in layers: FileTableModel holds the rows, a proxy
 * turns their marks into icons, colours and fonts, and a delegate fixes the row height and redraws
 * the tick boxes. A tick travels down through the proxy to the model, which changes its row and
 * emits `ticked`; the table then adjusts its own skip set, the header and its listeners. The
 * toggle button works the other way round, computing a new set first and pushing it into the
 * model. The skip set is thus held twice, here and in the rows, and each path has to change both.
 */
#include "file_table.h"

#include "ui/file_table_model.h"
#include "ui/look.h"
#include "ui/theme.h"
#include "ui/transfer_view_rules.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// How the rows' marks look: the symbol of each mark, the secondary colour of
// sizes and skipped paths, the monospaced sizes and the struck-through path.
class FileTableLook : public QIdentityProxyModel {
public:
    // Icons and fonts are made once here, because data() is asked for them again for the cells of
    // every repaint.
    explicit FileTableLook(QObject* parent)
        : QIdentityProxyModel(parent)
        , skipped_(Look::symbol(QStringLiteral("minus.circle")))
        , done_(Look::symbol(QStringLiteral("checkmark.circle.fill"), Look::Tone::green))
        , pending_(Look::symbol(QStringLiteral("circle")))
        , sizeFont_(Theme::monospaced(Theme::TextStyle::body))
    {
        struck_.setStrikeOut(true);
    }

    // Answers the decoration, colour and font roles itself and passes the others on, so the text,
    // the check state and the model's own roles come through unchanged.
    QVariant data(const QModelIndex& index, int role) const override
    {
        const bool path = index.column() == FileTableModel::pathColumn;
        switch (role) {
        case Qt::DecorationRole: {
            if (!path)
                return {};
            using M = FileTableRules::Mark;
            // The index belongs to this proxy, so the mark is read through the base class, which
            // maps it to the model's own index first.
            switch (M(QIdentityProxyModel::data(index, FileTableModel::markRole).toInt())) {
            case M::skipped:
                return skipped_;
            case M::done:
                return done_;
            case M::pending:
                return pending_;
            // The box comes from the check state, which passes through the default branch; an icon
            // here would stand beside it.
            case M::tickBox:
                return {};
            }
            return {};
        }
        case Qt::ForegroundRole:
            // Sizes are always secondary, paths only when skipped. The empty value returned
            // otherwise leaves the colour to the view.
            if (!path || QIdentityProxyModel::data(index, FileTableModel::skippedRole).toBool())
                return QBrush(Theme::secondary());
            return {};
        case Qt::FontRole:
            if (!path)
                return sizeFont_;
            if (QIdentityProxyModel::data(index, FileTableModel::struckRole).toBool())
                return struck_;
            return {};
        default:
            return QIdentityProxyModel::data(index, role);
        }
    }

private:
    QIcon skipped_, done_, pending_;
    QFont sizeFont_, struck_;
};

// Rows as tall as the list is sized for, and a tick box drawn to be seen:
// the style's own box is outlined in a shade of the dark background and an
// unticked one all but vanishes.
class FileTableRows : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Every cell reports the same height, which the view's uniform row heights depend on.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return QSize(QStyledItemDelegate::sizeHint(option, index).width(), FileTableRules::rowHeight);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The base class paints the whole cell, style's box included, so it has to come before the
        // box drawn below.
        QStyledItemDelegate::paint(painter, option, index);
        QStyleOptionViewItem opt = option;
        // The option passed in lacks the item's own data; this fills in the check state and the
        // features tested next.
        initStyleOption(&opt, index);
        // The indicator is present only where the model gives a check state, so size cells and
        // rows without a tick box stop here.
        if (!(opt.features & QStyleOptionViewItem::HasCheckIndicator))
            return;
        // Drawn over the style's box, in its place.
        const QWidget* view = opt.widget;
        QStyle* style = view ? view->style() : QApplication::style();
        const QRectF box = QRectF(style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, view))
                               .adjusted(0.5, 0.5, -0.5, -0.5);
        const bool ticked = opt.checkState == Qt::Checked;
        // The view uses the same painter for the cells that follow, so pen, brush and antialiasing
        // must be put back.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (ticked) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(Theme::accent());
            painter->drawRoundedRect(box, 3, 3);
            QPen mark(Qt::white, 1.8);
            mark.setCapStyle(Qt::RoundCap);
            mark.setJoinStyle(Qt::RoundJoin);
            painter->setPen(mark);
            const QPointF tl = box.topLeft();
            const double w = box.width(), h = box.height();
            // The points are fractions of the box, so the tick scales with the style. A 16-pixel
            // box measures 15 after the inset, and its tick runs from (3.6, 7.8) through (6.45,
            // 10.8) to (11.7, 4.5).
            painter->drawPolyline(QPolygonF {
                tl + QPointF(w * 0.24, h * 0.52), tl + QPointF(w * 0.43, h * 0.72), tl + QPointF(w * 0.78, h * 0.3) });
        } else {
            painter->setPen(QPen(Theme::muted(), 1.3));
            painter->setBrush(Theme::card());
            // Half the pen's width of 1.3 comes off each side, so the outline's outer edge lies
            // where a ticked box's fill ends.
            painter->drawRoundedRect(box.adjusted(0.65, 0.65, -0.65, -0.65), 3, 3);
        }
        painter->restore();
    }
};

} // namespace

FileTable::FileTable(std::vector<FileEntry> files, IndexSet done, std::set<qint64> skip, bool choosing, QWidget* parent)
    : QWidget(parent)
    , skip_(std::move(skip))
    , choosing_(choosing)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* header = new QHBoxLayout;
    auto* title = Look::textLabel(FileTableRules::title(choosing_),
        Theme::font(Theme::TextStyle::headline, QFont::DemiBold), Theme::text(), this);
    title->setObjectName(QStringLiteral("title"));
    title->setWordWrap(false);
    header->addWidget(title);
    header->addStretch(1);
    model_ = new FileTableModel(this);
    // Outside choosing, wanted_ and toggle_ stay null and their accessors return null. No method
    // changes choosing_ later, so a table keeps the header it was built with.
    if (choosing_) {
        wanted_ = Look::textLabel(QString(), Theme::monospaced(Theme::TextStyle::body), Theme::secondary(), this);
        wanted_->setWordWrap(false);
        toggle_ = new QPushButton(this);
        toggle_->setFlat(true);
        toggle_->setCursor(Qt::PointingHandCursor);
        QPalette p = toggle_->palette();
        p.setColor(QPalette::ButtonText, Theme::accent().lighter(150));
        toggle_->setPalette(p);
        connect(toggle_, &QPushButton::clicked, this, [this] {
            const std::vector<FileEntry> files = model_->files();
            // Updating the model emits dataChanged but not `ticked`, so the handler below stays
            // out of this and skipChanged goes out once.
            skip_ = FileTableRules::toggled(files, skip_);
            model_->update(files, {}, skip_, choosing_);
            refreshHeader();
            emit skipChanged(skip_);
        });
        header->addWidget(wanted_);
        header->addWidget(toggle_);
    }
    column->addLayout(header);

    auto* look = new FileTableLook(this);
    look->setSourceModel(model_);
    list_ = new QTreeView(this);
    list_->setModel(look);
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setAlternatingRowColors(true);
    // The view measures one row and takes the others to be equal, which spares it measuring a long
    // list.
    list_->setUniformRowHeights(true);
    // A view does not own its delegate; the parent given here does.
    list_->setItemDelegate(new FileTableRows(list_));
    // Ticking still works, as it depends on the item's checkable flag and not on selection.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    // Keeps both the start of a long path and the file name at its end readable.
    list_->setTextElideMode(Qt::ElideMiddle);
    // Per-column modes need the sections to exist, so the model is set before this; it reports two
    // columns even without rows. With the last section no longer stretching, the path column takes
    // the spare width.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    // The row has already changed by the time this runs. The set holds file indexes, not row
    // numbers, so it stays right when rows come or go.
    connect(model_, &FileTableModel::ticked, this, [this](qint64 index, bool wanted) {
        if (wanted)
            skip_.erase(index);
        else
            skip_.insert(index);
        refreshHeader();
        emit skipChanged(skip_);
    });
    column->addWidget(list_);
    // Reads skip_ because the parameter was moved from in the initialiser list.
    model_->update(files, done, skip_, choosing_);
    list_->setFixedHeight(FileTableRules::listHeight(qsizetype(files.size())));
    refreshHeader();
}

// Takes the caller's state without emitting skipChanged, so a listener may call this from its own
// handler without starting a loop.
void FileTable::setFiles(const std::vector<FileEntry>& files, const IndexSet& done, const std::set<qint64>& skip)
{
    if (skip != skip_)
        skip_ = skip;
    // Must be compared before the update, which makes the two counts equal. The height depends on
    // the count alone, so swapping one file for another leaves it as it is.
    const bool counted = model_->rows().size() != files.size();
    model_->update(files, done, skip, choosing_);
    if (counted)
        list_->setFixedHeight(FileTableRules::listHeight(qsizetype(files.size())));
    refreshHeader();
}

void FileTable::refreshHeader()
{
    // Also guards the two pointers below, which are null unless choosing.
    if (!choosing_)
        return;
    wanted_->setText(FileTableRules::wantedLine(model_->files(), skip_));
    toggle_->setText(FileTableRules::toggleTitle(skip_));
    toggle_->setAccessibleName(toggle_->text());
}
