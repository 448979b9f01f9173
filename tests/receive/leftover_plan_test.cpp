#include "model/incoming_transfer.h"
#include "receive/leftover_plan.h"

#include <gtest/gtest.h>

namespace {

struct Disk {
    // By file position: what is there; files not listed are never asked about.
    std::map<qint64, PieceWriter::Leftover> files;
    std::vector<std::pair<qint64, QString>> asked;

    LeftoverPlan::Look look()
    {
        return [this](qint64 file, const QString& name) {
            asked.push_back({ file, name });
            return files.at(file);
        };
    }
};

PieceWriter::Leftover partialThere()
{
    return { true, true, -1 };
}
PieceWriter::Leftover unknown()
{
    return { false, false, -1 };
}
PieceWriter::Leftover gone(qint64 finalSize)
{
    return { true, false, finalSize };
}

} // namespace

TEST(LeftoverPlan, GoneFilesAreTakenUnderTheirRecordedNameOrFetchedAgain)
{
    IncomingTransfer t;
    const char* names[] = { "a", "b", "c", "d", "e", "f", "g", "h", "i", "j" };
    for (qint64 i = 0; i < 10; ++i)
        t.files.push_back({ i, names[i], i == 6 ? 0 : 10 });
    t.pieceSize = 4; // pieces of 4, 4 and 2 bytes
    t.receivedBytes = 100;
    t.partial = {
        { 0, { 0, 1 } }, // renamed before the end: the rest is counted now
        { 1, { 0 } }, // a file of another size under its name: lost
        { 2, { 2 } }, // gone, no name recorded: lost
        { 3, { 0 } }, // its partial file is there
        { 4, { 0 } }, // the folder could not be looked at
        { 7, { 0, 1 } }, // done: not looked at
        { 8, { 0 } }, // being finished: not looked at
    };
    t.finalNames = { { 0, "a" }, { 1, "b" }, { 5, "f (2)" } }; // 5: named before its first piece was booked
    t.filesDone = { 7 };
    Disk disk;
    disk.files = { { 0, gone(10) }, { 1, gone(9) }, { 2, gone(-1) }, { 3, partialThere() }, { 4, unknown() },
        { 5, gone(10) } };

    const LeftoverPlan plan = LeftoverPlan::of(t, { 8 }, disk.look());

    const std::vector<std::pair<qint64, QString>> asked { { 0, "a" }, { 1, "b" }, { 2, "" }, { 3, "" }, { 4, "" },
        { 5, "f (2)" } };
    EXPECT_EQ(disk.asked, asked);
    EXPECT_EQ(plan.adopted, (std::map<qint64, qint64> { { 0, 2 }, { 5, 10 } }));
    EXPECT_EQ(plan.lost, (std::map<qint64, qint64> { { 1, 4 }, { 2, 2 } }));

    IncomingTransfer expected = t;
    expected.filesDone = { 0, 5, 7 };
    expected.receivedBytes = 100 + 2 + 10 - 4 - 2;
    expected.partial = { { 3, { 0 } }, { 4, { 0 } }, { 7, { 0, 1 } }, { 8, { 0 } } };
    expected.finalNames = {};
    IncomingTransfer applied = t;
    plan.applyTo(applied);
    EXPECT_EQ(applied, expected);
}

TEST(LeftoverPlan, NothingIsLookedAtWithoutAPieceSizeAndCountsNeverGoBelowZero)
{
    IncomingTransfer t;
    t.files.push_back({ 0, "a", 10 });
    t.partial = { { 0, { 0, 1 } } };
    Disk disk;
    disk.files = { { 0, gone(-1) } };
    EXPECT_TRUE(LeftoverPlan::of(t, {}, disk.look()).empty());
    EXPECT_TRUE(disk.asked.empty());

    t.pieceSize = 4;
    t.receivedBytes = 3; // less than the pieces recorded: a record from an older run
    const LeftoverPlan plan = LeftoverPlan::of(t, {}, disk.look());
    EXPECT_EQ(plan.lost, (std::map<qint64, qint64> { { 0, 8 } }));
    plan.applyTo(t);
    EXPECT_EQ(t.receivedBytes, 0);
    EXPECT_TRUE(t.partial.empty());
}
