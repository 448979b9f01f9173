/*
 * Shows the model's running items as a strip of rows, each with a title, progress, figures and
 * buttons to pause or delete. The bar observes the model, and each refresh matches the items to
 * the rows by id, so a row lives as long as its item and is only given new contents. Rows keep a
 * copy of their item and send clicks back to the model, whose changes return through the next
 * refresh. Symbols, tones and most wording come from the rules, so the code here is mainly layout
 * and the shortening of text.
 */
#include "activity_bar.h"

#include "model/format.h"
#include "ui/activity_bar_rules.h"
#include "ui/look.h"
#include "ui/observe.h"
#include "ui/theme.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace Rules = ActivityBarRules;
using Look::Tone;

namespace {

// Sets both roles because labels draw their text with WindowText and buttons with ButtonText, and
// both kinds are passed in.
void paint(QWidget* w, Tone tone)
{
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, Look::color(tone));
    p.setColor(QPalette::ButtonText, Look::color(tone));
    w->setPalette(p);
}

// Asks the row for its widest size whatever text it holds now: the text is
// shortened to the width given, and a hint that followed it would never let
// the layout give the width back.
template <class Base> class Widest : public Base {
public:
    Widest(int widest, QWidget* parent)
        : Base(parent)
        , widest_(widest)
    {
        // The hint asks for the widest size and this caps it there. Together with the minimum
        // width each user sets, the layout can move the title between 110 and 190 and the detail
        // between 90 and 170.
        Base::setMaximumWidth(widest);
    }
    QSize sizeHint() const override { return QSize(widest_, Base::sizeHint().height()); }

private:
    int widest_;
};

} // namespace

ActivityBar::ActivityBar(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    setAccessibleName(QStringLiteral("Activity"));
    QPalette strip = palette();
    strip.setColor(QPalette::Window, Theme::sidebar());
    strip.setColor(QPalette::Base, Theme::sidebar());
    setPalette(strip);
    setAutoFillBackground(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget(scroll_);
    list_ = new QVBoxLayout(content);
    list_->setContentsMargins(14, 8, 14, 8);
    list_->setSpacing(6);
    // The stretch stays behind the rows, which refresh inserts from index 0, so that a few rows
    // gather at the top instead of spreading out.
    list_->addStretch(1);
    scroll_->setWidget(content);
    outer->addWidget(scroll_);
    observe(model_, this, [this] { refresh(); });
    refresh();
}

// Brings the rows in line with the model: reuses or makes a row for each item, drops the rest,
// then sets the order, the tab chain and the height again.
void ActivityBar::refresh()
{
    const std::vector<AppModel::BarItem> items = model_.barItems();
    // Rows keep their widgets (and keyboard focus) while their item lives.
    std::vector<ActivityRow*> kept;
    for (const AppModel::BarItem& item : items) {
        ActivityRow* row = nullptr;
        for (ActivityRow*& old : rows_)
            if (old && old->item().id == item.id) {
                row = old;
                // Emptying the slot keeps a row from being taken twice, and leaves in rows_ just
                // the rows whose item is gone.
                old = nullptr;
                break;
            }
        if (row)
            row->setItem(item);
        else
            row = new ActivityRow(model_, item, scroll_->widget());
        kept.push_back(row);
    }
    // Deleted later, not at once, because a refresh may come from a click inside the very row that
    // goes away.
    for (ActivityRow* gone : rows_)
        if (gone)
            gone->deleteLater();
    rows_ = kept;
    // Each row is taken out and put back at its index, which covers both new rows and items that
    // changed places. Anything else in the layout ends up behind them.
    for (int i = 0; i < int(rows_.size()); ++i) {
        list_->removeWidget(rows_[i]);
        list_->insertWidget(i, rows_[i]);
    }
    // Chained anew each time, since rows may have moved: title, pause and delete of one row, then
    // the title of the next.
    QWidget* previous = nullptr;
    for (ActivityRow* row : rows_)
        for (QWidget* w : { static_cast<QWidget*>(row->titleButton()), static_cast<QWidget*>(row->pauseButton()),
                 static_cast<QWidget*>(row->deleteButton()) }) {
            if (previous)
                setTabOrder(previous, w);
            previous = w;
        }
    setFixedHeight(Rules::height(int(rows_.size())));
}

// Builds the widgets once, without contents; everything that depends on the item is left to
// setItem.
ActivityRow::ActivityRow(AppModel& model, const AppModel::BarItem& item, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);

    icon_ = Look::plainLabel({}, this);
    icon_->setFixedWidth(16);
    line->addWidget(icon_);

    title_ = new Widest<QPushButton>(190, this);
    title_->setFlat(true);
    title_->setMinimumWidth(110);
    title_->setStyleSheet(QStringLiteral("text-align: left; padding: 0;"));
    connect(title_, &QPushButton::clicked, this, &ActivityRow::show);
    line->addWidget(title_);

    progress_ = new QProgressBar(this);
    // A thousand steps move the bar by tenths of a percent; setItem scales the fraction to match.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progress_->setMinimumWidth(140);
    line->addWidget(progress_, 1);

    size_ = Look::plainLabel({}, this);
    size_->setFixedWidth(64);
    line->addWidget(size_);

    percent_ = Look::plainLabel({}, this);
    percent_->setFixedWidth(40);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(percent_);

    detail_ = new Widest<QLabel>(170, this);
    detail_->setTextFormat(Qt::PlainText);
    detail_->setMinimumWidth(90);
    line->addWidget(detail_);

    pause_ = new QToolButton(this);
    pause_->setAutoRaise(true);
    connect(pause_, &QToolButton::clicked, this, &ActivityRow::pauseOrResume);
    line->addWidget(pause_);
    pauseSpacer_ = new QWidget(this);
    pauseSpacer_->setFixedWidth(14);
    line->addWidget(pauseSpacer_);

    delete_ = new QToolButton(this);
    delete_->setAutoRaise(true);
    delete_->setIcon(Look::symbol(QStringLiteral("trash")));
    connect(delete_, &QToolButton::clicked, this, &ActivityRow::remove);
    line->addWidget(delete_);

    // The texts depend on the width the layout gives these two, so their resizes are watched.
    title_->installEventFilter(this);
    detail_->installEventFilter(this);
    // Last, because it fills in all the widgets made above.
    setItem(item);
}

// Serves new and reused rows alike, so it sets every part that depends on the item and leaves
// nothing of the previous contents. The item is stored first because elide reads the title from
// it.
void ActivityRow::setItem(const AppModel::BarItem& item)
{
    item_ = item;
    icon_->setPixmap(Look::symbol(Rules::kindSymbol(item), Rules::kindTone(item)).pixmap(16, 16));

    title_->setToolTip(Look::plainToolTip(item.title));
    title_->setAccessibleName(item.title);
    paint(title_, Rules::titleTone(item));

    // Clamped so that a fraction outside the range still draws a full or empty bar: 0.4567 gives
    // 456, and 1.2 gives 1000.
    progress_->setValue(int(std::clamp(item.fraction, 0.0, 1.0) * 1000));
    // A paused bar is drawn half transparent, a stalled one red.
    QPalette bar = progress_->palette();
    bar.setColor(QPalette::Highlight,
        item.stalled ? Look::color(Tone::red)
                     : (item.paused ? QColor(52, 107, 227, 128) : QColor::fromRgbF(0.204f, 0.42f, 0.89f)));
    progress_->setPalette(bar);

    size_->setText(Rules::sizeText(item));
    paint(size_, Rules::titleTone(item));
    percent_->setText(Format::percent(item.fraction));
    paint(percent_, Rules::percentTone(item));

    detailText_ = Rules::detail(item);
    detail_->setToolTip(Look::plainToolTip(detailText_));
    paint(detail_, Rules::detailTone(item));
    QFont f = detail_->font();
    f.setWeight(Rules::detailBold(item) ? QFont::DemiBold : QFont::Normal);
    detail_->setFont(f);
    // Called after the detail's text and weight are set, as both decide where it is cut.
    elide();

    // Just one of the two is visible, so a row without a pause button still has something in its
    // place before the delete button.
    pause_->setVisible(item.canPause);
    pauseSpacer_->setVisible(!item.canPause);
    pause_->setIcon(Look::symbol(Rules::pauseSymbol(item)));
    pause_->setToolTip(Rules::pauseHelp(item));
    pause_->setAccessibleName(Rules::pauseHelp(item));
    delete_->setToolTip(Rules::deleteHelp(item));
    delete_->setAccessibleName(Rules::deleteHelp(item));
    setAccessibleName(item.title);
}

// Cuts from the full texts kept in item_ and detailText_, not from what is shown, so a wider row
// gets its words back. The title loses its middle and keeps both ends; the detail loses its end.
// Widths below 20 are taken as 20.
void ActivityRow::elide()
{
    // Measured in the fonts they are drawn in (the detail turns bold).
    const int titleWidth = std::max(title_->contentsRect().width(), 20);
    title_->setText(Look::buttonText(title_->fontMetrics().elidedText(item_.title, Qt::ElideMiddle, titleWidth)));
    const int detailWidth = std::max(detail_->contentsRect().width(), 20);
    detail_->setText(detail_->fontMetrics().elidedText(detailText_, Qt::ElideRight, detailWidth));
}

// Setting a shortened text here does not set off another round of layout by width, because the
// hinted width is fixed. The event is passed on, so the widgets still handle their own resize.
bool ActivityRow::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == title_ || watched == detail_) && event->type() == QEvent::Resize)
        elide();
    return QWidget::eventFilter(watched, event);
}

// Hides QWidget::show: called on an ActivityRow, it switches the model's pane and does not make
// the row visible.
void ActivityRow::show()
{
    model_.setPane(Rules::paneFor(item_));
}

// Acts on the item as last set, so the choice follows the latest refresh.
void ActivityRow::pauseOrResume()
{
    Rules::pauseOrResume(model_, item_);
}

void ActivityRow::remove()
{
    // Copied: the row may be rebuilt while the model removes its item.
    const AppModel::BarItem item = item_;
    model_.trash(item);
}

void ActivityRow::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QPointer<ActivityRow> self(this);
    // The rules choose the entries and their order; the switch ties them to the same slots as the
    // buttons, so a menu entry and its button do the same thing.
    for (const Rules::MenuItem& entry : Rules::menu(item_)) {
        switch (entry.action) {
        case Rules::Action::separator:
            menu.addSeparator();
            break;
        case Rules::Action::pauseOrResume:
            menu.addAction(entry.text, this, &ActivityRow::pauseOrResume);
            break;
        case Rules::Action::show:
            menu.addAction(entry.text, this, &ActivityRow::show);
            break;
        case Rules::Action::remove:
            menu.addAction(entry.text, this, &ActivityRow::remove);
            break;
        }
    }
    menu.exec(event->globalPos());
}
