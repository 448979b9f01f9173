/*
 * Arranges the main window's content in a horizontal splitter and keeps the activity bar in step
 * with the model. The constructor builds both columns once and hooks refresh() to model changes;
 * after that, refresh() only switches visibility.
 */
#include "main_view.h"

#include "ui/activity_bar.h"
#include "ui/detail_pane.h"
#include "ui/observe.h"
#include "ui/sidebar.h"
#include "ui/theme.h"

#include <QFrame>
#include <QSplitter>
#include <QVBoxLayout>

MainView::MainView(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setChildrenCollapsible(false);
    layout->addWidget(split_);

    sidebar_ = new Sidebar(model_, split_);
    sidebar_->setMinimumWidth(230);
    // The sidebar column on the sidebar colour, its list's own background
    // (Base) included.
    QPalette side = sidebar_->palette();
    side.setColor(QPalette::Window, Theme::sidebar());
    side.setColor(QPalette::Base, Theme::sidebar());
    sidebar_->setPalette(side);
    // A plain widget leaves its background to its parent, so without this the Window colour set
    // above would not be painted.
    sidebar_->setAutoFillBackground(true);

    auto* column = new QWidget(split_);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    detail_ = new DetailPane(model_, column);
    divider_ = new QFrame(column);
    divider_->setFrameShape(QFrame::HLine);
    divider_->setFrameShadow(QFrame::Plain);
    bar_ = new ActivityBar(model_, column);
    stack->addWidget(detail_, 1);
    stack->addWidget(divider_);
    stack->addWidget(bar_);

    split_->addWidget(sidebar_);
    split_->addWidget(column);
    split_->setStretchFactor(0, 0);
    // With factors 0 and 1, width gained by enlarging the window goes to the detail column.
    split_->setStretchFactor(1, 1);
    split_->setSizes({ 260, 720 });

    // The sidebar keeps its width when the bar comes and goes: the bar sits
    // in the detail column only.
    observe(model_, this, [this] { refresh(); });
    // Sets the starting visibility. It must follow the creation of divider_ and bar_, which
    // refresh() uses unchecked.
    refresh();
}

void MainView::refresh()
{
    const bool moving = !model_.barItems().empty();
    divider_->setVisible(moving);
    bar_->setVisible(moving);
}
