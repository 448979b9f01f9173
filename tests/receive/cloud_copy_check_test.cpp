/*
 * Checks which part paths a cloud copy may name. For an own copy with a path-based provider they
 * must lie directly in the manifest's folder; a shared copy, or a provider whose ids carry no
 * place, passes whatever they are. It also checks which provider codes are known.
 */
#include "receive/cloud_copy_check.h"

#include <gtest/gtest.h>

TEST(CloudCopyCheck, AnOwnCopyIsReadOnlyBesideItsManifest)
{
    CloudInfo own;
    own.v = "d";
    own.m = "/Kestrove/abc/manifest";
    own.a = true;
    struct Case {
        const char* name;
        // One bad path refuses the whole copy: in "another folder" the first list is fine and the
        // second is not.
        std::vector<QStringList> parts;
        bool taken;
    };
    const Case cases[] = {
        { "beside it", { { "/Kestrove/abc/0.0", "/Kestrove/abc/0.1" }, { "/Kestrove/abc/1.0" } }, true },
        { "no parts", {}, true },
        { "another folder", { { "/Kestrove/abc/0.0" }, { "/Kestrove/other/1.0" } }, false },
        { "a folder inside", { { "/Kestrove/abc/deeper/0.0" } }, false },
        { "up and back", { { "/Kestrove/abc/../abc/0.0" } }, false },
        { "ending in ..", { { "/Kestrove/abc/x/.." } }, false },
        { "the folder's parent", { { "/Kestrove/abc/.." } }, false },
        { "empty", { { "" } }, false },
        { "top of the account", { { "/0.0" } }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CloudCopyCheck::besideManifest(own, c.parts), c.taken);
        // A copy shared by the sender is read with its own links: nothing to steer.
        CloudInfo shared = own;
        // With a unset the copy counts as shared, and the same paths pass.
        shared.a.reset();
        EXPECT_TRUE(CloudCopyCheck::besideManifest(shared, c.parts));
    }
    // Drive ids carry no place.
    CloudInfo drive = own;
    drive.v = "g";
    EXPECT_TRUE(CloudCopyCheck::besideManifest(drive, { { "someId" } }));
}

TEST(CloudCopyCheck, ProvidersThisBuildReads)
{
    for (const char* v : { "g", "d", "t" }) {
        EXPECT_TRUE(cloudProviderFromRawValue(v)) << v;
        EXPECT_NE(CloudCopyCheck::providerName(v), "the cloud") << v;
    }
    // Codes must match exactly, so neither the capital G nor the longer gd is taken for g.
    for (const char* v : { "", "x", "G", "gd" }) {
        EXPECT_FALSE(cloudProviderFromRawValue(v)) << v;
        EXPECT_EQ(CloudCopyCheck::providerName(v), "the cloud") << v;
    }
}
