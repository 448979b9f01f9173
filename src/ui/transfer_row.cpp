/*
 * The constructor lays out the labels, trash button and bar once and then calls setData, which
 * fills in whatever depends on the values. That call comes last because setData touches these
 * child widgets. A later setData reuses the same row, so it sets both sides of each choice, shown
 * or hidden and bold or normal, and nothing lingers from the previous values.
 */
#include "transfer_row.h"

#include "ui/look.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

using Look::Tone;

TransferRow::TransferRow(const SidebarRows::TransferRowData& data, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 2, 4, 2);
    column->setSpacing(3);

    auto* line = new QHBoxLayout;
    line->setSpacing(5);
    icon_ = Look::plainLabel({}, this);
    icon_->setFixedSize(16, 16);
    title_ = Look::plainLabel({}, this);
    QFont medium = title_->font();
    medium.setWeight(QFont::Medium);
    title_->setFont(medium);
    // An explicit minimum replaces the label's own, which follows its text, so a long title can't
    // force the row wider.
    title_->setMinimumWidth(20);
    trash_ = new QToolButton(this);
    trash_->setAutoRaise(true);
    trash_->setFixedSize(22, 22);
    trash_->setIcon(Look::symbol(QStringLiteral("trash")));
    // The list takes the keyboard; the row's Delete item and the Delete key
    // reach the same action.
    trash_->setFocusPolicy(Qt::NoFocus);
    connect(trash_, &QToolButton::clicked, this, &TransferRow::trashClicked);
    line->addWidget(icon_);
    line->addWidget(title_, 1);
    line->addSpacing(4);
    line->addWidget(trash_);
    column->addLayout(line);

    subtitle_ = Look::plainLabel({}, this);
    QFont caption = subtitle_->font();
    // Scaled from the label's own font, so a 10 point font gives 8.5.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    subtitle_->setFont(caption);
    column->addWidget(subtitle_);

    progress_ = new QProgressBar(this);
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    column->addWidget(progress_);

    status_ = Look::plainLabel({}, this);
    QFont caption2 = status_->font();
    caption2.setPointSizeF(caption2.pointSizeF() * 0.8);
    status_->setFont(caption2);
    column->addWidget(status_);

    setData(data);
}

void TransferRow::setData(const SidebarRows::TransferRowData& data)
{
    data_ = data;
    Tone iconTone = Tone::secondary;
    // For the icon, activity outranks the tint; the title below follows the tint alone.
    if (data.active)
        iconTone = data.upload ? Tone::orange : Tone::green;
    else if (data.tinted)
        iconTone = Tone::lightBlue;
    icon_->setPixmap(Look::symbol(SidebarRows::shownIcon(data), iconTone).pixmap(16, 16));

    const QString title = SidebarRows::shownTitle(data);
    title_->setText(title);
    title_->setToolTip(Look::plainToolTip(title));
    Look::setTextColor(title_, Look::color(data.tinted ? Tone::lightBlue : Tone::primary));

    trash_->setVisible(data.hasTrash);
    trash_->setToolTip(Look::plainToolTip(data.trashHelp));
    // The button has only an icon, so assistive tools need this name.
    trash_->setAccessibleName(data.trashHelp);

    subtitle_->setText(data.subtitle);
    subtitle_->setToolTip(Look::plainToolTip(data.subtitle));
    Look::setTextColor(subtitle_, Look::color(Tone::secondary));

    progress_->setVisible(data.active);
    // Clamped, then cut to whole thousandths: 0.4567 gives 456, and 1.2 gives 1000.
    progress_->setValue(int(std::clamp(data.fraction, 0.0, 1.0) * 1000));

    status_->setText(data.status);
    status_->setToolTip(Look::plainToolTip(data.status));
    Look::setTextColor(status_, Look::color(data.paused ? Tone::yellow : Tone::secondary));
    // Starting from the label's current font keeps the reduced size set in the constructor.
    QFont f = status_->font();
    f.setWeight(data.paused ? QFont::DemiBold : QFont::Normal);
    status_->setFont(f);

    setAccessibleName(title + QStringLiteral(", ") + data.subtitle + QStringLiteral(", ") + data.status);
}
