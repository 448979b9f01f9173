/*
 * Joins a line edit with a button whose menu offers remembered values. Typing and choosing both
 * emit edited, while setText stays silent, so an owner can write a value in without hearing it
 * back.
 */
#include "recent_field.h"

#include "ui/look.h"
#include "ui/new_transfer_form.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

RecentField::RecentField(const QString& placeholder, Recents::Field field, QWidget* parent)
    : QWidget(parent)
    , field_(field)
    , edit_(new QLineEdit(this))
    , button_(new QToolButton(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    edit_->setPlaceholderText(placeholder);
    edit_->setAccessibleName(placeholder);
    row->addWidget(edit_, 1);
    button_->setIcon(Look::symbol(QStringLiteral("clock.arrow.circlepath")));
    button_->setAutoRaise(true);
    button_->setToolTip(QStringLiteral("Recent"));
    button_->setAccessibleName(QStringLiteral("Recent"));
    button_->setPopupMode(QToolButton::InstantPopup);
    button_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    auto* menu = new QMenu(button_);
    button_->setMenu(menu);
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        // Clearing deletes the actions of the last opening, as the menu owns them.
        menu->clear();
        for (const QString& value : Recents::list(field_)) {
            QAction* a = menu->addAction(Look::buttonText(value));
            // Captures the value itself, since the action's label has gone through buttonText.
            connect(a, &QAction::triggered, this, [this, value] { choose(value); });
        }
    });
    row->addWidget(button_);
    connect(edit_, &QLineEdit::textEdited, this, &RecentField::edited);
    refreshMenu();
}

QString RecentField::text() const
{
    return edit_->text();
}

void RecentField::setText(const QString& text)
{
    // Rewriting equal text would still move the cursor to the end.
    if (edit_->text() != text)
        edit_->setText(text);
}

void RecentField::choose(const QString& value)
{
    const QString next = RecentPick::apply(field_, edit_->text(), value);
    if (next == edit_->text())
        return;
    edit_->setText(next);
    // QLineEdit sends textEdited for user input but not for setText, so the signal is emitted by
    // hand.
    emit edited(next);
}

void RecentField::refreshMenu()
{
    // Opening the menu does not update this; it has to be called again once the remembered values
    // change.
    button_->setVisible(!Recents::list(field_).isEmpty());
}
