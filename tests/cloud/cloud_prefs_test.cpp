/*
 * Checks how CloudPrefs turns stored user defaults and the platform configuration into a send
 * method, client credentials and a test folder. The fixture's tests write raw keys under a
 * temporary home and read the outcome back through CloudPrefs, where nullopt from method() stands
 * for peer to peer. The last two tests work without the fixture: they set cloudTestDir in the
 * configuration before each round of checks.
 */
#include "cloud/cloud_prefs.h"
#include "platform/user_defaults.h"
#include "support/test_config.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Each test gets a fresh test home, so the user defaults start empty.
class CloudPrefsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test goes on with an
        // invalid home path.
        ASSERT_TRUE(home.isValid());
        testsupport::configure([this](platform::Config& config) { config.home = home.path(); });
    }

    // The directory is deleted with this member, so it has to live as long as the test that uses
    // it.
    QTemporaryDir home;
};

} // namespace

TEST_F(CloudPrefsTest, FreshInstallationSendsPeerToPeer)
{
    EXPECT_EQ(CloudPrefs::method(), std::nullopt);
    // The preferred provider has a value even while the method is peer to peer, so it can't tell
    // whether the cloud is in use.
    EXPECT_EQ(CloudPrefs::preferred(), CloudProvider::google);
}

TEST_F(CloudPrefsTest, OlderKeysGiveTheMethodUntilOneIsWritten)
{
    platform::UserDefaults::setValue("kestrove.cloudFirst", true);
    platform::UserDefaults::setValue("kestrove.cloudProvider", "d");
    EXPECT_EQ(CloudPrefs::method(), CloudProvider::dropbox);

    // Choosing peer to peer stores a text of its own instead of removing the key. With the key
    // gone, cloudFirst and "d" would give Dropbox again.
    CloudPrefs::setMethod(std::nullopt);
    EXPECT_EQ(platform::UserDefaults::string("kestrove.sendMethod"), QStringLiteral("p2p"));
    EXPECT_EQ(CloudPrefs::method(), std::nullopt);
    // The older keys stay where they were; they just no longer count.
    EXPECT_TRUE(platform::UserDefaults::value("kestrove.cloudFirst").toBool());

    CloudPrefs::setMethod(CloudProvider::test);
    EXPECT_EQ(platform::UserDefaults::string("kestrove.sendMethod"), QStringLiteral("t"));
    EXPECT_EQ(CloudPrefs::method(), CloudProvider::test);
}

TEST_F(CloudPrefsTest, StoredMethodTextsAndOlderKeys)
{
    struct Case {
        const char* name;
        // nullopt leaves a key absent, which differs from storing a text that names no method.
        std::optional<QString> sendMethod;
        std::optional<bool> cloudFirst;
        std::optional<QString> cloudProvider;
        std::optional<CloudProvider> method;
    };
    // Any stored sendMethod decides alone, and its case matters: "G" gives nullopt although the
    // older keys say Dropbox. Without it cloudFirst must be true, and then a missing or unknown
    // provider such as "x" falls back to Google.
    const std::vector<Case> cases {
        { "google", "g", std::nullopt, std::nullopt, CloudProvider::google },
        { "dropbox", "d", std::nullopt, std::nullopt, CloudProvider::dropbox },
        { "test", "t", std::nullopt, std::nullopt, CloudProvider::test },
        { "p2p", "p2p", true, "d", std::nullopt },
        { "unknown text, older keys not consulted", "G", true, "d", std::nullopt },
        { "empty text", "", true, "t", std::nullopt },
        { "cloud first with no provider", std::nullopt, true, std::nullopt, CloudProvider::google },
        { "cloud first with an unknown provider", std::nullopt, true, "x", CloudProvider::google },
        { "cloud first, test provider", std::nullopt, true, "t", CloudProvider::test },
        { "cloud first off", std::nullopt, false, "d", std::nullopt },
        { "only a provider", std::nullopt, std::nullopt, "d", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one home. Without this, "cloud first with no provider" would read the
        // sendMethod of the row before and give nullopt, not Google.
        for (const char* key : { "kestrove.sendMethod", "kestrove.cloudFirst", "kestrove.cloudProvider" })
            platform::UserDefaults::remove(key);
        if (c.sendMethod)
            platform::UserDefaults::setValue("kestrove.sendMethod", *c.sendMethod);
        if (c.cloudFirst)
            platform::UserDefaults::setValue("kestrove.cloudFirst", *c.cloudFirst);
        if (c.cloudProvider)
            platform::UserDefaults::setValue("kestrove.cloudProvider", *c.cloudProvider);
        EXPECT_EQ(CloudPrefs::method(), c.method);
    }
}

TEST_F(CloudPrefsTest, NoClientCredentialsAreBuiltIn)
{
    // Qt compares a null and an empty QString as equal, so either passes.
    EXPECT_EQ(CloudPrefs::googleClientID(), QString());
    EXPECT_EQ(CloudPrefs::googleClientSecret(), QString());
    EXPECT_EQ(CloudPrefs::dropboxAppKey(), QString());
    platform::UserDefaults::setValue("kestrove.googleClientID", "id.example");
    platform::UserDefaults::setValue("kestrove.googleClientSecret", "shh");
    platform::UserDefaults::setValue("kestrove.dropboxAppKey", "abc123");
    // These keys were read before they were set, so a getter that kept its first result would fail
    // here.
    EXPECT_EQ(CloudPrefs::googleClientID(), QStringLiteral("id.example"));
    EXPECT_EQ(CloudPrefs::googleClientSecret(), QStringLiteral("shh"));
    EXPECT_EQ(CloudPrefs::dropboxAppKey(), QStringLiteral("abc123"));
}

TEST(CloudPrefs, TestFolderIsSetOnlyByTheEnvironment)
{
    // An optional holding an empty string is not equal to nullopt, so set-but-empty must stay
    // distinct from unset.
    const std::optional<QString> values[] = { std::nullopt, QString(), QStringLiteral("/tmp/cloud") };
    for (const auto& value : values) {
        SCOPED_TRACE(value.value_or(QStringLiteral("(unset)")).toStdString());
        testsupport::configure([&](platform::Config& config) { config.cloudTestDir = value; });
        EXPECT_EQ(CloudPrefs::testDirFromEnvironment(), value);
        EXPECT_EQ(CloudPrefs::testDir(), value);
    }
}

TEST(CloudPrefs, TheTestProviderIsOfferedOnlyWithATestFolder)
{
    for (const bool set : { false, true }) {
        SCOPED_TRACE(set);
        testsupport::configure([&](platform::Config& config) {
            // The wrapping gives both arms a common type; a bare QString and std::nullopt have
            // none.
            config.cloudTestDir = set ? std::optional(QStringLiteral("/tmp/first")) : std::nullopt;
        });
        EXPECT_EQ(CloudPrefs::offered(CloudProvider::test), set);
        EXPECT_TRUE(CloudPrefs::offered(CloudProvider::google));
        EXPECT_TRUE(CloudPrefs::offered(CloudProvider::dropbox));
    }
}
