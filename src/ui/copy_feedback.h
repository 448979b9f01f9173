#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

// The "Copied!" moment of a copy button: a click shows it at once, and each
// click schedules its own return to "Copy Link" 1.6 s later; a later click
// does not cancel an earlier one's return. The timer comes in from outside,
// so tests step it. Main thread.
class CopyFeedback {
public:
    using Schedule = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    static constexpr std::chrono::milliseconds resetAfter { 1600 };

    // `changed` runs whenever copied() flips.
    explicit CopyFeedback(Schedule schedule, std::function<void()> changed = {});

    void click();
    bool copied() const { return state_->copied; }
    QString title() const;
    QString symbol() const;

private:
    struct State {
        bool copied = false;
        std::function<void()> changed;
    };
    Schedule schedule_;
    // Shared with the pending resets, which do nothing once the owner is gone.
    std::shared_ptr<State> state_;
};
