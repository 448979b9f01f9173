#include "file_table.h"

#include "model/format.h"
#include "ui/look.h"
#include "ui/theme.h"
#include "ui/transfer_view_rules.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

FileTable::FileTable(
    std::vector<FileEntry> files, std::set<qint64> done, std::set<qint64> skip, bool choosing, QWidget* parent)
    : QWidget(parent)
    , files_(std::move(files))
    , done_(std::move(done))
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
            skip_ = FileTableRules::toggled(files_, skip_);
            fill();
            emit skipChanged(skip_);
        });
        header->addWidget(wanted_);
        header->addWidget(toggle_);
    }
    column->addLayout(header);

    list_ = new QTreeWidget(this);
    list_->setColumnCount(2);
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setAlternatingRowColors(true);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setTextElideMode(Qt::ElideMiddle);
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    list_->setFixedHeight(FileTableRules::listHeight(qsizetype(files_.size())));
    connect(list_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int col) {
        if (filling_ || col != 0 || !choosing_)
            return;
        const qint64 index = item->data(0, Qt::UserRole).toLongLong();
        if (item->checkState(0) == Qt::Checked)
            skip_.erase(index);
        else
            skip_.insert(index);
        refreshHeader();
        emit skipChanged(skip_);
    });
    column->addWidget(list_);
    fill();
}

void FileTable::refreshHeader()
{
    if (!choosing_)
        return;
    wanted_->setText(FileTableRules::wantedLine(files_, skip_));
    toggle_->setText(FileTableRules::toggleTitle(skip_));
    toggle_->setAccessibleName(toggle_->text());
}

void FileTable::fill()
{
    filling_ = true;
    list_->clear();
    using M = FileTableRules::Mark;
    for (const FileEntry& f : files_) {
        auto* item = new QTreeWidgetItem(list_);
        item->setData(0, Qt::UserRole, f.index);
        item->setText(0, f.path);
        item->setText(1, Format::byteCount(f.size));
        item->setForeground(1, Theme::secondary());
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setFont(1, Theme::monospaced(Theme::TextStyle::body));
        const bool skipped = skip_.count(f.index) > 0;
        if (skipped)
            item->setForeground(0, Theme::secondary());
        switch (FileTableRules::mark(f, done_, skip_, choosing_)) {
        case M::tickBox:
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(0, skipped ? Qt::Unchecked : Qt::Checked);
            break;
        case M::skipped:
            item->setIcon(0, Look::symbol(QStringLiteral("minus.circle")));
            item->setToolTip(0, QStringLiteral("Not downloaded (unticked)"));
            break;
        case M::done:
            item->setIcon(0, Look::symbol(QStringLiteral("checkmark.circle.fill"), Look::Tone::green));
            break;
        case M::pending:
            item->setIcon(0, Look::symbol(QStringLiteral("circle")));
            break;
        }
        if (FileTableRules::struckThrough(f, skip_, choosing_)) {
            QFont struck = item->font(0);
            struck.setStrikeOut(true);
            item->setFont(0, struck);
        }
    }
    filling_ = false;
    refreshHeader();
}
