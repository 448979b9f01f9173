/*
 * Keeps one child view in step with the model's selection. Each change signal leads to refresh,
 * which turns the selection into a DetailChoice and then does nothing, points the current view at
 * another id, or replaces it through make. The makers live in one table shared by all panes and
 * are looked up when needed, so provide has to run before a pane builds that view, or the
 * placeholder appears instead.
 */
#include "detail_pane.h"

#include "ui/look.h"

#include <QHash>
#include <QLabel>
#include <QVBoxLayout>

namespace {

QHash<int, DetailPane::ViewMaker>& makers()
{
    // Created on first use, so provide can be called at any point of start-up.
    static QHash<int, DetailPane::ViewMaker> table;
    return table;
}

} // namespace

void DetailPane::provide(DetailChoice::View view, ViewMaker maker)
{
    // Providing a view again replaces its earlier maker.
    makers().insert(int(view), std::move(maker));
}

QString DetailPane::placeholderTitle(DetailChoice::View view)
{
    switch (view) {
    case DetailChoice::View::newTransfer:
        return QStringLiteral("New Transfer");
    case DetailChoice::View::incoming:
        return QStringLiteral("Received Transfer");
    case DetailChoice::View::outgoing:
        return QStringLiteral("Sent Transfer");
    case DetailChoice::View::sync:
        return QStringLiteral("Synced Folder");
    }
    return {};
}

DetailPane::DetailPane(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    connect(&model_, &AppModel::changed, this, &DetailPane::refresh);
    choice_ = DetailChoice::forPane(model_.pane());
    current_ = make(choice_);
    layout_->addWidget(current_);
}

void DetailPane::refresh()
{
    const DetailChoice next = DetailChoice::forPane(model_.pane());
    // The model also signals changes that leave the selection alone; the view is not touched for
    // those.
    if (next == choice_)
        return;
    const DetailChoice previous = choice_;
    // Stored before the view is made, so a change signalled during the build compares against the
    // new choice.
    choice_ = next;
    // Going from one sent transfer to another keeps the widget and passes it the new id; going
    // between two received ones falls through to the replacement below.
    if (!DetailChoice::rebuilds(previous, next)) {
        const auto it = makers().constFind(int(next.view));
        if (it != makers().constEnd() && it->retarget)
            it->retarget(current_, next.id);
        else if (it == makers().constEnd())
            current_->setProperty("itemId", next.id);
        return;
    }
    QWidget* old = current_;
    current_ = make(next);
    // replaceWidget returns the old layout item, now owned here; deleting it leaves the old widget
    // alive.
    delete layout_->replaceWidget(old, current_);
    old->hide();
    // Deletion waits for the event loop, since the change may have come from a click inside the
    // old view.
    old->deleteLater();
}

QWidget* DetailPane::make(const DetailChoice& choice)
{
    const auto it = makers().constFind(int(choice.view));
    if (it != makers().constEnd() && it->make)
        return it->make(model_, choice.id, this);
    auto* placeholder = new QWidget(this);
    placeholder->setObjectName(QStringLiteral("placeholder"));
    // The same property that refresh updates when only the id changes.
    placeholder->setProperty("itemId", choice.id);
    auto* column = new QVBoxLayout(placeholder);
    column->addStretch(1);
    auto* title = Look::plainLabel(placeholderTitle(choice.view), placeholder);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setWeight(QFont::DemiBold);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    auto* note = Look::plainLabel(QStringLiteral("This view comes with a later version of Kestrove."), placeholder);
    note->setAlignment(Qt::AlignCenter);
    QPalette p = note->palette();
    p.setColor(QPalette::WindowText, Look::color(Look::Tone::secondary));
    note->setPalette(p);
    column->addWidget(title);
    column->addWidget(note);
    column->addStretch(1);
    return placeholder;
}
