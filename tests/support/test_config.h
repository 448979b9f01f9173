#pragma once

#include "platform/config.h"

#include <functional>
#include <utility>

namespace testsupport {

// Changes the configuration in force for the rest of this test; the runner
// puts it back after. The environment stays as it is, so the processes a test
// starts see only what it gives them.
inline void configure(const std::function<void(platform::Config&)>& change)
{
    platform::Config config = *platform::Config::current();
    change(config);
    platform::Config::install(std::move(config));
}

} // namespace testsupport
