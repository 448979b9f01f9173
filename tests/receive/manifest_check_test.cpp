/*
 * Runs lists of files through ManifestCheck::listProblem, which gives nothing for an acceptable
 * list and a message for the first problem otherwise. The first two tests are tables built with
 * listOf, one of near misses that must pass and one pairing each bad list with its exact message.
 * The last test goes through CheckedManifest, which carries the list along and, in problemFor,
 * also weighs it against the files a transfer has already taken.
 */
#include "model/incoming_transfer.h"
#include "receive/manifest_check.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

// Numbers the files by position, so a list from here is in order; a test that needs wrong
// numbering overwrites index afterwards.
ManifestHeader listOf(std::vector<std::pair<QString, qint64>> files)
{
    ManifestHeader m;
    for (size_t i = 0; i < files.size(); ++i)
        m.files.push_back({ qint64(i), files[i].first, files[i].second });
    return m;
}

constexpr qint64 maxSize = std::numeric_limits<qint64>::max();

} // namespace

TEST(ManifestCheck, ListsThatLookAlikeButCannotClashAreTaken)
{
    struct Case {
        const char* name;
        ManifestHeader list;
    };
    // Each case sits just inside a rule: "a" is a prefix of "ab/x" but not its folder, and maxSize
    // - 1 plus 1 adds up to exactly maxSize, which still fits.
    const Case cases[] = {
        { "empty", listOf({}) },
        { "a file's name starts a folder's", listOf({ { "a", 1 }, { "ab/x", 1 } }) },
        { "folders shared by files", listOf({ { "d/x", 1 }, { "d/y", 0 }, { "d/e/z", 5 } }) },
        { "a partial file's name with more after it", listOf({ { "x", 1 }, { "x.kspart.txt", 1 } }) },
        { "sizes adding up to the largest there is", listOf({ { "a", maxSize - 1 }, { "b", 1 } }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ManifestCheck::listProblem(c.list), std::nullopt);
    }
}

TEST(ManifestCheck, TheFirstProblemOfAListIsNamed)
{
    struct Case {
        const char* name;
        ManifestHeader list;
        QString problem;
    };
    ManifestHeader outOfOrder = listOf({ { "a", 1 }, { "b", 1 } });
    outOfOrder.files[1].index = 7;
    // A clash is found whichever of the two entries comes first. In the 64-bit case each size is
    // fine alone: maxSize / 2 + 1 is 2^62, and two of them make 2^63, one more than qint64 holds,
    // so the second file gets the blame.
    const Case cases[] = {
        { "file and folder", listOf({ { "d", 1 }, { "d/x", 1 } }), "“d” is both a file and a folder" },
        { "folder and file", listOf({ { "d/x", 1 }, { "d", 1 } }), "“d” is both a file and a folder" },
        { "partial clash", listOf({ { "x", 1 }, { "x.kspart", 1 } }), "“x” clashes with another file’s partial file" },
        { "listed twice", listOf({ { "a/b", 1 }, { "a/b", 2 } }), "“a/b” is listed twice" },
        { "numbered out of order", outOfOrder, "the files are not numbered in order" },
        { "negative size", listOf({ { "a", 1 }, { "b", -5 } }), "“b” has an impossible size" },
        { "sizes past 64 bits", listOf({ { "a", maxSize / 2 + 1 }, { "b", maxSize / 2 + 1 } }),
            "“b” has an impossible size" },
        { "out of order before a bad size",
            [] {
                // The same entry has both a repeated number and a negative size, so the expected
                // message fixes which check comes first.
                ManifestHeader m = listOf({ { "a", 1 }, { "b", -1 } });
                m.files[1].index = 0;
                return m;
            }(),
            "the files are not numbered in order" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ManifestCheck::listProblem(c.list), c.problem);
    }
    // A name that leads outside the folder is refused before anything else.
    for (const QString& path : { QStringLiteral("../x"), QStringLiteral("/tmp/x"), QStringLiteral("a/../../x") }) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(ManifestCheck::listProblem(listOf({ { path, -1 } })).has_value());
    }
}

TEST(ManifestCheck, AListMayNotChangeOnceTaken)
{
    const ManifestHeader sent = listOf({ { "a", 1 }, { "b", 2 } });
    ManifestHeader bad = sent;
    bad.files[1].size = -1;
    ManifestHeader renamed = sent;
    renamed.files[1].path = "c";

    // With no files recorded, no list counts as taken yet, so only the list's own problems matter
    // for this one.
    IncomingTransfer fresh;
    IncomingTransfer taken;
    taken.files = sent.files;
    const QString changed = QStringLiteral("the list changed after it was first sent");

    EXPECT_EQ(CheckedManifest::of(sent).problemFor(fresh), std::nullopt);
    EXPECT_EQ(CheckedManifest::of(sent).problemFor(taken), std::nullopt);
    EXPECT_EQ(CheckedManifest::of(bad).problemFor(fresh), "“b” has an impossible size");
    EXPECT_EQ(CheckedManifest::of(renamed).problemFor(taken), changed);
    // This list has a bad size and also differs from the one taken; the change is what gets
    // reported, so that comparison comes before the list's own problem.
    EXPECT_EQ(CheckedManifest::of(bad).problemFor(taken), changed);
    // The check travels with the list.
    EXPECT_EQ(CheckedManifest::of(renamed).header, renamed);
}
