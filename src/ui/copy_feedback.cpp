/*
 * A click flips the shared state and queues its return, while title and symbol only read that
 * state.
 */
#include "copy_feedback.h"

CopyFeedback::CopyFeedback(Schedule schedule, std::function<void()> changed)
    : schedule_(std::move(schedule))
    , state_(std::make_shared<State>())
{
    state_->changed = std::move(changed);
}

void CopyFeedback::click()
{
    const bool was = state_->copied;
    state_->copied = true;
    if (!was && state_->changed)
        state_->changed();
    schedule_(resetAfter, [weak = std::weak_ptr<State>(state_)] {
        const auto state = weak.lock();
        // After clicks at 0 and 1 s, the reset at 1.6 s ends the moment and the one at 2.6 s stops
        // here.
        if (!state || !state->copied)
            return;
        state->copied = false;
        if (state->changed)
            state->changed();
    });
}

QString CopyFeedback::title() const
{
    return copied() ? QStringLiteral("Copied!") : QStringLiteral("Copy Link");
}

QString CopyFeedback::symbol() const
{
    return copied() ? QStringLiteral("checkmark") : QStringLiteral("link");
}
