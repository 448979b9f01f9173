/*
 * Checks how files are cut into upload parts, which of these are still to be sent, and how much
 * room the sealed copy takes. A stored layout is used again only if its file count and each file's
 * part count match the new cut; otherwise all parts are planned afresh. An empty reference in a
 * layout marks a part not yet uploaded.
 */
#include "cloud/cloud_seal.h"
#include "cloud/part_plan.h"

#include <gtest/gtest.h>

namespace {

// Numbers the files by position, so the first number of an expected job can be read as an index
// into the sizes.
std::vector<FileEntry> filesOf(std::vector<qint64> sizes)
{
    std::vector<FileEntry> files;
    for (size_t i = 0; i < sizes.size(); ++i)
        files.push_back({ qint64(i), QStringLiteral("f%1").arg(i), sizes[i] });
    return files;
}

} // namespace

TEST(PartPlan, KeepsStoredReferencesOnlyWhenTheCopyHasTheSameShape)
{
    using Job = PartPlan::Job;
    using Layout = std::vector<QStringList>;
    struct Case {
        const char* name;
        std::vector<qint64> sizes;
        std::optional<Layout> stored;
        Layout layout;
        std::deque<Job> jobs;
        // Bytes already up. With 25 and 10 bytes and only the middle part of the first file
        // missing, that is 10 + 5 + 10 = 25.
        qint64 done;
    };
    // Parts of 10 bytes.
    const std::vector<Case> cases {
        { "fresh: the last part of a file is short, an empty file has none", { 25, 0, 10 }, std::nullopt,
            { { "", "", "" }, {}, { "" } }, { { 0, 0, 10 }, { 0, 1, 10 }, { 0, 2, 5 }, { 2, 0, 10 } }, 0 },
        { "resumed: only the parts without a reference go", { 25, 10 }, Layout { { "a", "", "c" }, { "d" } },
            { { "a", "", "c" }, { "d" } }, { { 0, 1, 10 } }, 25 },
        { "every part up: nothing left", { 5 }, Layout { { "a" } }, { { "a" } }, {}, 5 },
        { "another count of files: started over", { 25 }, Layout { { "a", "b", "c" }, { "d" } }, { { "", "", "" } },
            { { 0, 0, 10 }, { 0, 1, 10 }, { 0, 2, 5 } }, 0 },
        { "a file with another count of parts: started over", { 25, 10 }, Layout { { "a", "b" }, { "d" } },
            { { "", "", "" }, { "" } }, { { 0, 0, 10 }, { 0, 1, 10 }, { 0, 2, 5 }, { 1, 0, 10 } }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PartPlan plan = PartPlan::of(filesOf(c.sizes), 10, c.stored);
        EXPECT_EQ(plan.layout, c.layout);
        EXPECT_EQ(plan.jobs, c.jobs);
        EXPECT_EQ(plan.done, c.done);
    }
}

TEST(PartPlan, RoomNeededCountsTheSealOfEveryPieceAndAMargin)
{
    const qint64 seal = CloudSeal::overhead;
    // No bytes means no piece and no seal, so only the margin of 1 MiB is left.
    EXPECT_EQ(PartPlan::roomNeeded(0, 100), 1'048'576);
    EXPECT_EQ(PartPlan::roomNeeded(100, 100), 100 + seal + 1'048'576);
    // One byte over a full piece starts a second one, and with it a second seal.
    EXPECT_EQ(PartPlan::roomNeeded(101, 100), 101 + 2 * seal + 1'048'576);
}
