#pragma once

#include <cstdint>

namespace platform {

// Raises this process's soft limit of open files to its hard limit and
// returns the soft limit in force afterwards. Called once at start, before
// anything opens a descriptor: every link and listener holds one, and the
// common soft limit of 1,024 is reached long before the memory or the
// network is. The event loop polls rather than selects, so descriptors past
// 1,024 are fine.
std::uint64_t raiseOpenFileLimit();

// How many more descriptors this process may open before it reaches its
// soft limit; 0 when it can't even look. What runs out of descriptors fails
// (and a thread that starts then takes the whole process down with it), so
// work that opens many asks first and leaves a reserve.
std::uint64_t openFileHeadroom();

} // namespace platform
