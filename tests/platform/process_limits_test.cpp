#include "platform/process_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

TEST(ProcessLimits, HeadroomCountsTheDescriptorsLeftUnderTheSoftLimit)
{
    struct rlimit saved { };
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::uint64_t before = platform::openFileHeadroom();
    ASSERT_GT(before, 3u);
    // Three more open descriptors leave three fewer.
    int fds[3];
    for (int& fd : fds)
        fd = ::dup(0);
    EXPECT_EQ(platform::openFileHeadroom(), before - 3);
    for (int fd : fds)
        ::close(fd);

    // A soft limit just above what is open leaves that little; one at what
    // is open leaves none, and no descriptor to count with.
    if (saved.rlim_cur != RLIM_INFINITY) {
        const rlim_t open = saved.rlim_cur - rlim_t(before);
        struct rlimit tight = saved;
        tight.rlim_cur = open + 5;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        EXPECT_EQ(platform::openFileHeadroom(), 5u);
        tight.rlim_cur = open;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        EXPECT_EQ(platform::openFileHeadroom(), 0u);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    EXPECT_EQ(platform::openFileHeadroom(), before);
}
