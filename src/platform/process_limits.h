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

} // namespace platform
