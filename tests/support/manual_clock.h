#pragma once

#include "platform/clock.h"

namespace testsupport {

// Time stands still unless a test steps it, for as long as this lives.
class ManualClock {
public:
    explicit ManualClock(platform::Date start = platform::Date::fromSecondsSince1970(0))
    {
        platform::Clock::setManual(start);
    }
    ~ManualClock() { platform::Clock::useSystem(); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
};

} // namespace testsupport
