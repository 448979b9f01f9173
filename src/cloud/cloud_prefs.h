#pragma once

#include "model/cloud_provider.h"

#include <QString>
#include <optional>
#include <vector>

// The cloud choices that outlive a run, in the user defaults, and the folder
// that stands in for the cloud in test runs. Any thread: the user defaults are
// read afresh on every call; the test folder is read once per process.
namespace CloudPrefs {

// The folder of the test provider: KESTROVE_CLOUD_TEST_DIR as it was at the
// first call (an empty value counts as set), kept for the life of the
// process. None when the variable was not set; the test provider then does
// not exist for this run.
std::optional<QString> testDir();
// The same rule on the environment as it is now; testDir() keeps its first answer.
std::optional<QString> testDirFromEnvironment();
// Whether a provider may be offered at all: the test provider only with a test folder.
bool offered(CloudProvider p);
// The providers a receiving link may put its packages in: the test provider
// alone while its folder is set, else every provider with a sign-in.
std::vector<CloudProvider> linkProviders();

// The provider of the older "send through the cloud first" setting: Dropbox
// for "d", the test provider for "t", Google Drive otherwise.
CloudProvider preferred();

// The send method the new-transfer form starts with; none means peer to peer.
std::optional<CloudProvider> method();
void setMethod(std::optional<CloudProvider> provider);

// The providers' client credentials. None is built in: each is a setting,
// empty until the user enters the values of their own registration.
QString googleClientID();
QString googleClientSecret();
QString dropboxAppKey();

// Where the providers are reached: base addresses without a trailing "/",
// each a setting whose default is the provider's published host, so a test
// (or a user with a relay) can point Kestrove elsewhere.
QString googleAccountsBase(); // "kestrove.googleAccountsBase": the sign-in page
QString googleTokenBase(); // "kestrove.googleTokenBase": token requests
QString googleAPIBase(); // "kestrove.googleAPIBase": Drive API and uploads
QString dropboxWebBase(); // "kestrove.dropboxWebBase": the sign-in page
QString dropboxAPIBase(); // "kestrove.dropboxAPIBase": token requests and API calls
QString dropboxContentBase(); // "kestrove.dropboxContentBase": content calls
QString googleDownloadBase(); // "kestrove.googleDownloadBase": Drive's public download host
QString dropboxDirectBase(); // "kestrove.dropboxDirectBase": the host serving shared files' bytes
// The Drive API key of public downloads ("kestrove.googleAPIKey"); empty
// when none was set, and then the key route is simply refused by Drive.
QString googleAPIKey();
// The loopback port of a Dropbox sign-in ("kestrove.dropboxRedirectPort",
// 53689): Dropbox only redirects to an address registered with the app, so
// the port is fixed; tests that run side by side each take their own.
quint16 dropboxRedirectPort();

} // namespace CloudPrefs
