#include "process_limits.h"

#include <dirent.h>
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

std::uint64_t openFileHeadroom()
{
    struct rlimit limit { };
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // Listing the open descriptors takes one itself: at the limit there is
    // nothing to list with, and no headroom.
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return 0;
    std::uint64_t open = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.')
            open += 1;
    ::closedir(folder);
    // The listing's own descriptor is closed again.
    open = open > 0 ? open - 1 : 0;
    if (limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return limit.rlim_cur > open ? std::uint64_t(limit.rlim_cur) - open : 0;
}

} // namespace platform
