#pragma once

#include <chrono>
#include <functional>
#include <map>

namespace testsupport {

// A timer queue the test steps by hand: what views schedule runs when the
// test's clock passes its time, in time order (and in scheduling order for
// equal times). Hand schedule() to the code under test.
class ManualTimers {
public:
    using Ms = std::chrono::milliseconds;

    std::function<void(Ms, std::function<void()>)> schedule()
    {
        return [this](Ms delay, std::function<void()> f) { due_.emplace(now_ + delay, std::move(f)); };
    }

    void advance(Ms by)
    {
        const Ms until = now_ + by;
        while (!due_.empty() && due_.begin()->first <= until) {
            auto first = due_.begin();
            now_ = first->first;
            auto f = std::move(first->second);
            due_.erase(first);
            f();
        }
        now_ = until;
    }

    std::size_t pending() const { return due_.size(); }

private:
    Ms now_ { 0 };
    std::multimap<Ms, std::function<void()>> due_;
};

} // namespace testsupport
