/*
 * Turns the model's selection into a view and an id, then compares two such choices to tell
 * whether the shown view can stay.
 */
#include "detail_choice.h"

DetailChoice DetailChoice::forPane(const std::optional<AppModel::Pane>& pane)
{
    if (!pane)
        return {};
    using Kind = AppModel::Pane::Kind;
    switch (pane->kind) {
    case Kind::newTransfer:
        return {};
    case Kind::incoming:
        return { View::incoming, pane->id };
    case Kind::outgoing:
        return { View::outgoing, pane->id };
    case Kind::sync:
        return { View::sync, pane->id };
    }
    // Reached only by a kind outside the listed ones.
    return {};
}

bool DetailChoice::rebuilds(const DetailChoice& from, const DetailChoice& to)
{
    if (from.view != to.view)
        return true;
    return to.view == View::incoming && from.id != to.id;
}
