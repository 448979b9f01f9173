#include "platform/config.h"

#include <gtest/gtest.h>

// The only tests that change the environment: every other test sets the
// configuration itself. The runner puts the environment back after each.
TEST(Config, TakesEachVariableAsSetSetButEmptyOrUnset)
{
    qputenv("KESTROVE_HOME", "/tmp/kestrove home/ü");
    qputenv("KESTROVE_HEADLESS", "");
    qunsetenv("KESTROVE_PORT");
    qputenv("KESTROVE_SYNC_RW", "0");

    const platform::Config config = platform::Config::fromEnvironment();
    EXPECT_EQ(config.home, QStringLiteral("/tmp/kestrove home/ü"));
    // Set but empty stays apart from unset: a few switches are on when merely set.
    ASSERT_TRUE(config.headless.has_value());
    EXPECT_TRUE(config.headless->isEmpty());
    EXPECT_EQ(config.port, std::nullopt);
    EXPECT_EQ(config.syncRw, QStringLiteral("0"));

    EXPECT_EQ(platform::Config::given(config.home), config.home);
    EXPECT_EQ(platform::Config::given(config.headless), std::nullopt);
    EXPECT_EQ(platform::Config::given(config.port), std::nullopt);
}

// What the cloud's test folder and the other readers rely on: a value
// changed in the environment after the first read is not seen until the
// configuration is installed or read afresh.
TEST(Config, TheEnvironmentIsReadOnceAndKeptUntilInstalledOrReset)
{
    qputenv("KESTROVE_CLOUD_TEST_DIR", "/tmp/first");
    platform::Config::reset();
    EXPECT_EQ(platform::Config::current()->cloudTestDir, QStringLiteral("/tmp/first"));
    qputenv("KESTROVE_CLOUD_TEST_DIR", "/tmp/second");
    qunsetenv("KESTROVE_HOME");
    EXPECT_EQ(platform::Config::current()->cloudTestDir, QStringLiteral("/tmp/first"));

    platform::Config installed;
    installed.home = QStringLiteral("/tmp/installed");
    platform::Config::install(installed);
    EXPECT_EQ(platform::Config::current()->home, QStringLiteral("/tmp/installed"));
    EXPECT_EQ(platform::Config::current()->cloudTestDir, std::nullopt);

    platform::Config::reset();
    EXPECT_EQ(platform::Config::current()->cloudTestDir, QStringLiteral("/tmp/second"));
    EXPECT_EQ(platform::Config::current()->home, std::nullopt);
}
