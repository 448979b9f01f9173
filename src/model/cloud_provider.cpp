/*
 * Maps each provider to its stored letter, shown name and symbol, and a letter back to its
 * provider. The switches have no default case; the empty text after each is reached only by a
 * value outside the enum.
 */
#include "cloud_provider.h"

QString rawValue(CloudProvider p)
{
    switch (p) {
    case CloudProvider::google:
        return QStringLiteral("g");
    case CloudProvider::dropbox:
        return QStringLiteral("d");
    case CloudProvider::test:
        return QStringLiteral("t");
    }
    return {};
}

// Searches allCloudProviders through rawValue, so a provider missing from that array can't be read
// back. Case matters: "g" matches, "G" doesn't.
std::optional<CloudProvider> cloudProviderFromRawValue(const QString& raw)
{
    for (CloudProvider p : allCloudProviders)
        if (rawValue(p) == raw)
            return p;
    return std::nullopt;
}

QString name(CloudProvider p)
{
    switch (p) {
    case CloudProvider::google:
        return QStringLiteral("Google Drive");
    case CloudProvider::dropbox:
        return QStringLiteral("Dropbox");
    case CloudProvider::test:
        return QStringLiteral("Test Cloud");
    }
    return {};
}

QString symbol(CloudProvider p)
{
    switch (p) {
    case CloudProvider::google:
        return QStringLiteral("externaldrive.badge.icloud");
    case CloudProvider::dropbox:
        return QStringLiteral("shippingbox");
    case CloudProvider::test:
        return QStringLiteral("folder");
    }
    return {};
}
