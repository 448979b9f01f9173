// What the cloud layer accepts from other parties: addresses by provider,
// and the range a resumable upload says it holds.
#include "cloud/cloud_address.h"
#include "platform/user_defaults.h"
#include "support/test_config.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Each test gets a temporary directory as the configured home, and QTemporaryDir removes it when
// the fixture is destroyed.
class CloudAddressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an
        // unusable home.
        ASSERT_TRUE(home.isValid());
        testsupport::configure([&](platform::Config& config) { config.home = home.path(); });
    }
    QTemporaryDir home;
};

} // namespace

TEST_F(CloudAddressTest, OnlyTheProvidersOwnHostsOverHttps)
{
    struct Case {
        CloudProvider provider;
        const char* url;
        bool allowed;
    };
    // A host counts when it is one of the provider's names or ends in one at a dot.
    // "evilgoogleapis.com" lacks the dot and "googleapis.com.evil.net" ends in another domain, so
    // both are refused. Letter case in the host does not matter. Any scheme but https, a user name
    // in the address or an empty host is refused even where the rest would fit. The test provider
    // accepts neither of its two addresses.
    const std::vector<Case> cases {
        { CloudProvider::google, "https://www.googleapis.com/upload/drive/v3/files?upload_id=x", true },
        { CloudProvider::google, "https://drive.usercontent.google.com/download?id=1", true },
        { CloudProvider::google, "https://doc-0s-2g-docs.googleusercontent.com/docs/x", true },
        { CloudProvider::google, "https://WWW.GOOGLEAPIS.COM/x", true },
        { CloudProvider::google, "http://www.googleapis.com/x", false },
        { CloudProvider::google, "https://googleapis.com.evil.net/x", false },
        { CloudProvider::google, "https://evilgoogleapis.com/x", false },
        { CloudProvider::google, "https://user:pw@www.googleapis.com/x", false },
        { CloudProvider::google, "https://content.dropboxapi.com/x", false },
        { CloudProvider::google, "ftp://www.googleapis.com/x", false },
        { CloudProvider::google, "https:///x", false },
        { CloudProvider::dropbox, "https://content.dropboxapi.com/apitul/1/x", true },
        { CloudProvider::dropbox, "https://dl.dropboxusercontent.com/s/x?dl=1", true },
        { CloudProvider::dropbox, "https://www.dropbox.com/s/x", true },
        { CloudProvider::dropbox, "https://www.googleapis.com/x", false },
        { CloudProvider::dropbox, "http://dl.dropboxusercontent.com/s/x", false },
        { CloudProvider::test, "https://www.googleapis.com/x", false },
        { CloudProvider::test, "file:///tmp/x", false },
    };
    // The checks are non-fatal, so one run reports every row that fails, each with its provider
    // and address.
    for (const Case& c : cases)
        EXPECT_EQ(CloudAddress::allowed(c.provider, QUrl(QString::fromLatin1(c.url))), c.allowed)
            << name(c.provider).toStdString() << " " << c.url;
}

TEST_F(CloudAddressTest, AConfiguredBaseIsAllowedExactly)
{
    // One base is stored without a closing slash and the other with one; addresses below both must
    // match.
    platform::UserDefaults::setValue("kestrove.googleAPIBase", "http://127.0.0.1:8123");
    platform::UserDefaults::setValue("kestrove.dropboxContentBase", "http://127.0.0.1:9000/");
    EXPECT_TRUE(CloudAddress::allowed(CloudProvider::google, QUrl("http://127.0.0.1:8123/upload?x=1")));
    // Scheme, host and port must all equal the base: port 8124 fails, and so does https on the
    // right port. Port 9000 belongs to the other provider's base and gives this one nothing.
    EXPECT_FALSE(CloudAddress::allowed(CloudProvider::google, QUrl("http://127.0.0.1:8124/upload")));
    EXPECT_FALSE(CloudAddress::allowed(CloudProvider::google, QUrl("https://127.0.0.1:8123/upload")));
    EXPECT_FALSE(CloudAddress::allowed(CloudProvider::google, QUrl("http://127.0.0.1:9000/upload")));
    EXPECT_TRUE(CloudAddress::allowed(CloudProvider::dropbox, QUrl("http://127.0.0.1:9000/apitul/1/x")));
    // The built-in hosts still count beside a configured base.
    EXPECT_TRUE(CloudAddress::allowed(CloudProvider::google, QUrl("https://www.googleapis.com/x")));
}

TEST(CloudAddress, SegmentsCannotAddPathOrQuery)
{
    EXPECT_EQ(CloudAddress::segment("1AbC-_x"), "1AbC-_x");
    // Dots stay as they are, but the slash, question mark, equals sign and hash are escaped, so
    // the text remains a single path segment.
    EXPECT_EQ(CloudAddress::segment("../../about?fields=x#y"), "..%2F..%2Fabout%3Ffields%3Dx%23y");
}

TEST(CloudAddress, CommittedBytesOfA308)
{
    // The range names the last byte held, counted from 0, so the size is that number plus one:
    // 0-16777215 means 16777216 bytes. An empty value means nothing is held yet. The end may be at
    // most one below the qint64 maximum, or adding one would overflow. A range that starts after
    // 0, lists several spans, or carries a sign, a space or different spelling gives no value at
    // all.
    const std::vector<std::pair<const char*, std::optional<qint64>>> cases {
        { "", 0 },
        { "bytes=0-0", 1 },
        { "bytes=0-16777215", 16777216 },
        { "bytes=0-9223372036854775806", std::numeric_limits<qint64>::max() },
        { "bytes=0-9223372036854775807", std::nullopt },
        { "bytes=0-99999999999999999999", std::nullopt },
        { "bytes=1-5", std::nullopt },
        { "bytes=0-", std::nullopt },
        { "bytes=0--1", std::nullopt },
        { "bytes=0-+5", std::nullopt },
        { "bytes=0-5,7-9", std::nullopt },
        { "bytes=0-5 ", std::nullopt },
        { "bytes 0-5", std::nullopt },
        { "Bytes=0-5", std::nullopt },
    };
    for (const auto& [range, held] : cases)
        EXPECT_EQ(CloudAddress::committedBytes(QByteArrayView(range)), held) << '"' << range << '"';
}
