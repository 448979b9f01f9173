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

// The same for as long as this lives; what was in force before comes back
// after it.
class ScopedConfig {
public:
    explicit ScopedConfig(const std::function<void(platform::Config&)>& change)
        : before_(*platform::Config::current())
    {
        configure(change);
    }
    ~ScopedConfig() { platform::Config::install(std::move(before_)); }
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

private:
    platform::Config before_;
};

} // namespace testsupport
