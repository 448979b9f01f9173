#include "cloud/cloud_prefs.h"
#include "platform/user_defaults.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Each test gets a fresh test home, so the user defaults start empty.
class CloudPrefsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        saved = qgetenv("KESTROVE_HOME");
        qputenv("KESTROVE_HOME", QFile::encodeName(home.path()));
    }
    void TearDown() override
    {
        if (saved.isNull())
            qunsetenv("KESTROVE_HOME");
        else
            qputenv("KESTROVE_HOME", saved);
    }

    QTemporaryDir home;
    QByteArray saved;
};

} // namespace

TEST_F(CloudPrefsTest, FreshInstallationSendsPeerToPeer)
{
    EXPECT_EQ(CloudPrefs::method(), std::nullopt);
    EXPECT_EQ(CloudPrefs::preferred(), CloudProvider::google);
}

TEST_F(CloudPrefsTest, OlderKeysGiveTheMethodUntilOneIsWritten)
{
    platform::UserDefaults::setValue("kestrove.cloudFirst", true);
    platform::UserDefaults::setValue("kestrove.cloudProvider", "d");
    EXPECT_EQ(CloudPrefs::method(), CloudProvider::dropbox);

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
        std::optional<QString> sendMethod;
        std::optional<bool> cloudFirst;
        std::optional<QString> cloudProvider;
        std::optional<CloudProvider> method;
    };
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
    EXPECT_EQ(CloudPrefs::googleClientID(), QString());
    EXPECT_EQ(CloudPrefs::googleClientSecret(), QString());
    EXPECT_EQ(CloudPrefs::dropboxAppKey(), QString());
    platform::UserDefaults::setValue("kestrove.googleClientID", "id.example");
    platform::UserDefaults::setValue("kestrove.googleClientSecret", "shh");
    platform::UserDefaults::setValue("kestrove.dropboxAppKey", "abc123");
    EXPECT_EQ(CloudPrefs::googleClientID(), QStringLiteral("id.example"));
    EXPECT_EQ(CloudPrefs::googleClientSecret(), QStringLiteral("shh"));
    EXPECT_EQ(CloudPrefs::dropboxAppKey(), QStringLiteral("abc123"));
}

TEST(CloudPrefs, TestFolderIsSetOnlyByTheEnvironment)
{
    const QByteArray saved = qgetenv("KESTROVE_CLOUD_TEST_DIR");
    const bool wasSet = qEnvironmentVariableIsSet("KESTROVE_CLOUD_TEST_DIR");
    qunsetenv("KESTROVE_CLOUD_TEST_DIR");
    EXPECT_EQ(CloudPrefs::testDirFromEnvironment(), std::nullopt);
    qputenv("KESTROVE_CLOUD_TEST_DIR", "");
    EXPECT_EQ(CloudPrefs::testDirFromEnvironment(), QString());
    qputenv("KESTROVE_CLOUD_TEST_DIR", "/tmp/cloud");
    EXPECT_EQ(CloudPrefs::testDirFromEnvironment(), QStringLiteral("/tmp/cloud"));
    if (wasSet)
        qputenv("KESTROVE_CLOUD_TEST_DIR", saved);
    else
        qunsetenv("KESTROVE_CLOUD_TEST_DIR");
}

TEST(CloudPrefs, TestFolderIsReadOnceAndOffersTheTestProviderOnlyWhenSet)
{
    const QByteArray saved = qgetenv("KESTROVE_CLOUD_TEST_DIR");
    const bool wasSet = qEnvironmentVariableIsSet("KESTROVE_CLOUD_TEST_DIR");
    // Each test starts with the environment read afresh, so this is the first use.
    qputenv("KESTROVE_CLOUD_TEST_DIR", "/tmp/first");
    const std::optional<QString> first = CloudPrefs::testDir();
    EXPECT_EQ(first, QStringLiteral("/tmp/first"));
    qputenv("KESTROVE_CLOUD_TEST_DIR", "/tmp/second");
    EXPECT_EQ(CloudPrefs::testDir(), first);
    qunsetenv("KESTROVE_CLOUD_TEST_DIR");
    EXPECT_EQ(CloudPrefs::testDir(), first);
    EXPECT_EQ(CloudPrefs::offered(CloudProvider::test), first.has_value());
    EXPECT_TRUE(CloudPrefs::offered(CloudProvider::google));
    EXPECT_TRUE(CloudPrefs::offered(CloudProvider::dropbox));
    if (wasSet)
        qputenv("KESTROVE_CLOUD_TEST_DIR", saved);
    else
        qunsetenv("KESTROVE_CLOUD_TEST_DIR");
}
