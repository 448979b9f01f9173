#pragma once

#include <QString>
#include <array>
#include <optional>

// Where a cloud copy lies. Stored, sent and compared as its one-letter raw
// value; `test` is a cloud kept in a local folder for test runs.
enum class CloudProvider { google, dropbox, test };

// Every provider in the order pickers and account lists show them.
inline constexpr std::array<CloudProvider, 3> allCloudProviders { CloudProvider::google, CloudProvider::dropbox,
    CloudProvider::test };

// "g", "d" or "t".
QString rawValue(CloudProvider p);

// The provider of exactly one of the raw values; none for any other text.
std::optional<CloudProvider> cloudProviderFromRawValue(const QString& raw);

// The name shown to the user: "Google Drive", "Dropbox" or "Test Cloud".
QString name(CloudProvider p);

// The symbol shown beside the name where a provider is picked.
QString symbol(CloudProvider p);
