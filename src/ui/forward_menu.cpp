/*
 * Builds a tool button that opens a menu on a plain click, with the entries, titles and symbols
 * supplied by ForwardMenuRules and each entry tied to its callback from `Actions`.
 */
#include "forward_menu.h"

#include "ui/look.h"
#include "ui/transfer_view_rules.h"

#include <QMenu>

ForwardMenu::ForwardMenu(Actions actions, QWidget* parent)
    : QToolButton(parent)
{
    using ForwardMenuRules::Item;
    setText(ForwardMenuRules::label());
    setIcon(Look::symbol(QStringLiteral("arrowshape.turn.up.right.fill")));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setPopupMode(QToolButton::InstantPopup);
    setToolTip(ForwardMenuRules::help());
    setAccessibleName(text());
    auto* menu = new QMenu(this);
    for (const auto& entry : ForwardMenuRules::items(bool(actions.push))) {
        std::function<void()> run;
        switch (entry.item) {
        case Item::push:
            run = actions.push;
            break;
        case Item::email:
            run = actions.email;
            break;
        case Item::message:
            run = actions.message;
            break;
        case Item::copy:
            run = actions.copy;
            break;
        }
        QAction* action = menu->addAction(Look::symbol(entry.symbol), Look::buttonText(entry.title));
        // The callback is captured by value because `actions` ends with the constructor. An empty
        // one makes the item do nothing, where calling it would throw std::bad_function_call.
        connect(action, &QAction::triggered, this, [run] {
            if (run)
                run();
        });
    }
    setMenu(menu);
}
