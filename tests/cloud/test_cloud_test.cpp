/*
 * Checks which paths count as inside the test cloud's folder. TestCloud::inside gives the resolved
 * path, or nothing when the path leads out, is relative or empty, or cannot be resolved. The
 * folder is either passed in or taken from the configuration, and without a folder nothing is
 * inside.
 */
#include "cloud/test_cloud.h"
#include "support/test_config.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(TestCloud, OnlyPathsInsideTheTestFolderAreTouched)
{
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    const QString root = top.filePath("cloud");
    const QString outside = top.filePath("outside");
    ASSERT_TRUE(QDir().mkpath(root + "/copy"));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QFile::link(outside, root + "/away"));
    ASSERT_TRUE(QFile::link(root + "/copy", root + "/here"));
    // The target is never created. Writing through such a link would create a file outside, so a
    // missing target must not pass for a new file in the folder.
    ASSERT_TRUE(QFile::link(outside + "/not-yet", root + "/dangling"));
    ASSERT_TRUE(QFile::link(root + "/loop", root + "/loop"));
    // Results are compared with the resolved root, since the temporary folder may itself be
    // reached through a link.
    const QString real = QDir(root).canonicalPath();

    struct Case {
        const char* name;
        QString path;
        std::optional<QString> inside;
    };
    // Links are followed before ".." is applied. Tidying the text first would turn away/../x into
    // x in the folder, while the system goes to outside, then up, and ends beside the folder.
    const std::vector<Case> cases {
        { "the folder itself", root, real },
        { "a file in a copy", root + "/copy/part-0", real + "/copy/part-0" },
        { "a new folder", root + "/NEW/deeper", real + "/NEW/deeper" },
        { "up and back in", root + "/copy/../copy/x", real + "/copy/x" },
        { "a link that stays inside", root + "/here/x", real + "/copy/x" },
        { "up and out", root + "/../outside/x", std::nullopt },
        { "up and out from deep", root + "/copy/../../outside", std::nullopt },
        { "a sibling with the same prefix", root + "-other/x", std::nullopt },
        { "a link that leads out", root + "/away/x", std::nullopt },
        // The system takes ".." after the link: out, up, and back into the folder.
        { "a link out, up and back in", root + "/away/../cloud/copy", real + "/copy" },
        { "a link out, then up", root + "/away/../x", std::nullopt },
        { "a dangling link that leads out", root + "/dangling", std::nullopt },
        { "a loop of links", root + "/loop/x", std::nullopt },
        { "elsewhere", QStringLiteral("/etc/passwd"), std::nullopt },
        { "relative", QStringLiteral("cloud/copy"), std::nullopt },
        { "empty", QString(), std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TestCloud::inside(c.path, root), c.inside);
    }
    // No folder, nothing inside it.
    EXPECT_EQ(TestCloud::inside(root + "/copy", top.filePath("missing")), std::nullopt);
}

TEST(TestCloud, WithoutATestFolderNothingIsInside)
{
    // The call with one argument takes its folder from this setting, so it is cleared here rather
    // than left to the environment.
    testsupport::configure([](platform::Config& config) { config.cloudTestDir.reset(); });
    EXPECT_EQ(TestCloud::inside(QDir::tempPath()), std::nullopt);
}

TEST(TestCloud, TheRunsTestFolderIsTheOneChecked)
{
    QTemporaryDir dir;
    testsupport::configure([&](platform::Config& config) { config.cloudTestDir = dir.path(); });
    const QString real = QDir(dir.path()).canonicalPath();
    // Neither A nor part exists: the existing beginning is resolved and the missing rest is
    // appended.
    EXPECT_EQ(TestCloud::inside(dir.filePath("A/part")), real + "/A/part");
    EXPECT_EQ(TestCloud::inside(QDir::tempPath() + "/elsewhere"), std::nullopt);
}
