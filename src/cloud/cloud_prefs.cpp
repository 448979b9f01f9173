/*
 * Decides which cloud providers may be used, which one a send starts with, and the addresses and
 * credentials they are reached with. Values come from the user defaults, with fallbacks chosen
 * here; whether the test provider exists depends on the configuration's test folder. The send
 * method is the one setting written here, and once stored it overrides the older pair of settings.
 */
#include "cloud_prefs.h"

#include "cloud/cloud_back_end.h"
#include "platform/config.h"
#include "platform/user_defaults.h"

namespace {

const QString sendMethodKey = QStringLiteral("kestrove.sendMethod");
// Older settings, read only: the last writer of the method writes sendMethodKey.
const QString cloudFirstKey = QStringLiteral("kestrove.cloudFirst");
const QString cloudProviderKey = QStringLiteral("kestrove.cloudProvider");
// Stored as a value of its own because a missing key would send method() back to the older
// settings.
const QString peerToPeer = QStringLiteral("p2p");

QString setting(const char* key)
{
    // A missing setting and one stored empty look the same to callers.
    return platform::UserDefaults::string(QString::fromLatin1(key)).value_or(QString());
}

} // namespace

std::optional<QString> CloudPrefs::testDirFromEnvironment()
{
    return platform::Config::current()->cloudTestDir;
}

std::optional<QString> CloudPrefs::testDir()
{
    return testDirFromEnvironment();
}

bool CloudPrefs::offered(CloudProvider p)
{
    return p != CloudProvider::test || testDir().has_value();
}

std::vector<CloudProvider> CloudPrefs::linkProviders()
{
    const bool testRun = testDir().has_value();
    std::vector<CloudProvider> out;
    // The two flags must differ: with a test folder a provider that signs in is left out, without
    // one a provider that doesn't.
    for (CloudProvider p : allCloudProviders)
        if (CloudBackEnd::of(p).signsIn() != testRun)
            out.push_back(p);
    return out;
}

CloudProvider CloudPrefs::preferred()
{
    const auto raw = platform::UserDefaults::string(cloudProviderKey);
    if (raw == QStringLiteral("d"))
        return CloudProvider::dropbox;
    if (raw == QStringLiteral("t"))
        return CloudProvider::test;
    return CloudProvider::google;
}

std::optional<CloudProvider> CloudPrefs::method()
{
    // Any stored value ends the lookup here, "p2p" included.
    if (const auto stored = platform::UserDefaults::string(sendMethodKey))
        return cloudProviderFromRawValue(*stored);
    if (platform::UserDefaults::value(cloudFirstKey).toBool())
        return preferred();
    return std::nullopt;
}

void CloudPrefs::setMethod(std::optional<CloudProvider> provider)
{
    platform::UserDefaults::setValue(sendMethodKey, provider ? rawValue(*provider) : peerToPeer);
}

QString CloudPrefs::googleClientID()
{
    return setting("kestrove.googleClientID");
}

QString CloudPrefs::googleClientSecret()
{
    return setting("kestrove.googleClientSecret");
}

QString CloudPrefs::dropboxAppKey()
{
    return setting("kestrove.dropboxAppKey");
}

namespace {

QString base(const char* key, const char* fallback)
{
    QString value = setting(key);
    // An empty setting counts as unset.
    if (value.isEmpty())
        value = QString::fromLatin1(fallback);
    // Cuts every trailing slash, so "host//" becomes "host" and a path that begins with "/" can be
    // appended.
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    return value;
}

} // namespace

QString CloudPrefs::googleAccountsBase()
{
    return base("kestrove.googleAccountsBase", "https://accounts.google.com");
}

QString CloudPrefs::googleTokenBase()
{
    return base("kestrove.googleTokenBase", "https://oauth2.googleapis.com");
}

QString CloudPrefs::googleAPIBase()
{
    return base("kestrove.googleAPIBase", "https://www.googleapis.com");
}

QString CloudPrefs::dropboxWebBase()
{
    return base("kestrove.dropboxWebBase", "https://www.dropbox.com");
}

QString CloudPrefs::dropboxAPIBase()
{
    return base("kestrove.dropboxAPIBase", "https://api.dropboxapi.com");
}

QString CloudPrefs::dropboxContentBase()
{
    return base("kestrove.dropboxContentBase", "https://content.dropboxapi.com");
}

QString CloudPrefs::googleDownloadBase()
{
    return base("kestrove.googleDownloadBase", "https://drive.usercontent.google.com");
}

QString CloudPrefs::dropboxDirectBase()
{
    return base("kestrove.dropboxDirectBase", "https://dl.dropboxusercontent.com");
}

QString CloudPrefs::googleAPIKey()
{
    return setting("kestrove.googleAPIKey");
}

quint16 CloudPrefs::dropboxRedirectPort()
{
    bool ok = false;
    const uint port = platform::UserDefaults::value(QStringLiteral("kestrove.dropboxRedirectPort")).toUInt(&ok);
    // The range is checked before narrowing, since 65536 would wrap to 0 as a quint16. A missing
    // or non-numeric setting leaves ok false and gives the default.
    return ok && port > 0 && port <= 65535 ? quint16(port) : quint16(53689);
}
