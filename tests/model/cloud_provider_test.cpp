/*
 * Pins the raw letter, display name and list position of three cloud providers, and checks that
 * the lookup from text to provider takes exact letters only.
 */
#include "model/cloud_provider.h"

#include <gtest/gtest.h>

TEST(CloudProvider, RawValuesNamesAndOrder)
{
    struct Case {
        CloudProvider provider;
        const char* raw;
        const char* name;
    };
    const Case cases[] = {
        { CloudProvider::google, "g", "Google Drive" },
        { CloudProvider::dropbox, "d", "Dropbox" },
        { CloudProvider::test, "t", "Test Cloud" },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(rawValue(c.provider), c.raw);
        EXPECT_EQ(name(c.provider), c.name);
        EXPECT_EQ(cloudProviderFromRawValue(c.raw), c.provider);
        // The shared index ties this table to the order of allCloudProviders, so a reordering
        // there fails here.
        EXPECT_EQ(allCloudProviders[i], c.provider);
    }
}

TEST(CloudProvider, OtherTextsNameNoProvider)
{
    // The lookup neither folds case nor trims: "G" and " g" find nothing.
    for (const char* raw : { "G", "D", "gd", "", "google", " g" }) {
        SCOPED_TRACE(raw);
        EXPECT_FALSE(cloudProviderFromRawValue(raw));
    }
}
