#include "process_limits.h"

#include <sys/resource.h>

namespace platform {

std::uint64_t raiseOpenFileLimit()
{
    struct rlimit limit { };
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // An unlimited hard limit cannot be the soft one for open files; the
    // kernel's usual ceiling is.
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_max;
    if (limit.rlim_cur < wanted) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = before;
    }
    return std::uint64_t(limit.rlim_cur);
}

} // namespace platform
