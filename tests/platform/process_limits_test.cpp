#include "platform/process_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

TEST(ProcessLimits, SoftOpenFileLimitRisesToTheHardLimit)
{
    struct rlimit saved { };
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 64)
        GTEST_SKIP() << "hard limit " << saved.rlim_max << " leaves nothing to raise here";

    // Start from a low soft limit, as a login session commonly sets.
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const std::uint64_t raised = platform::raiseOpenFileLimit();
    struct rlimit now { };
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(raised, std::uint64_t(saved.rlim_max));
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
    // Raising again changes nothing.
    EXPECT_EQ(platform::raiseOpenFileLimit(), raised);

    ::setrlimit(RLIMIT_NOFILE, &saved);
}
