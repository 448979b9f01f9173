/*
 * Checks that a table of a transfer's files keeps itself current with as few change signals as
 * possible. Each update() passes the whole file list with the sets of finished and skipped files,
 * and the model works out which rows differ. The result is compared with a table built from
 * nothing and with a Mirror that learns of changes only through signals, so a silent change and a
 * needless one both show up. The last test covers what a view reads through data() and flags(),
 * and how setData() reports a tick.
 */
#include "model/format.h"
#include "ui/file_table_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

using Row = FileTableModel::Row;

// Path and size both follow from the index, so file 3 is "folder/file-3.txt" with 4000 bytes. Rows
// that get mixed up therefore never look alike.
std::vector<FileEntry> entries(std::initializer_list<qint64> indexes)
{
    std::vector<FileEntry> out;
    for (qint64 i : indexes)
        out.push_back(FileEntry { i, QStringLiteral("folder/file-%1.txt").arg(i), 1000 * (i + 1) });
    return out;
}

// The expected table, made row by row without comparing to an earlier state. It uses the model's
// own row(), so it tests how rows are updated, not what a single row contains.
std::vector<Row> fresh(
    const std::vector<FileEntry>& files, const std::set<qint64>& done, const std::set<qint64>& skip, bool choosing)
{
    std::vector<Row> out;
    for (const FileEntry& f : files)
        out.push_back(FileTableModel::row(f, done, skip, choosing));
    return out;
}

// What a view knows of the model: only what the signals told it. If the
// model changed a row without saying so, this copy falls behind.
struct Mirror {
    // Starts with a copy of the current rows, so a mirror made after the first update counts only
    // what comes later.
    explicit Mirror(FileTableModel& m)
        : model(m)
        , rows(m.rows())
    {
        QObject::connect(
            &m, &QAbstractItemModel::rowsInserted, &context, [this](const QModelIndex&, int first, int last) {
                ++inserts;
                // Signal ranges include their last row, hence the + 1. The new rows are read from
                // the model inside the signal, so the model must already hold them at that point.
                rows.insert(rows.begin() + first, model.rows().begin() + first, model.rows().begin() + last + 1);
            });
        QObject::connect(
            &m, &QAbstractItemModel::rowsRemoved, &context, [this](const QModelIndex&, int first, int last) {
                ++removes;
                rows.erase(rows.begin() + first, rows.begin() + last + 1);
            });
        QObject::connect(
            &m, &QAbstractItemModel::dataChanged, &context, [this](const QModelIndex& tl, const QModelIndex& br) {
                // Keeps each range as it was sent, so two separate rows and one wide range over
                // both can be told apart.
                ranges.emplace_back(tl.row(), br.row());
                for (int r = tl.row(); r <= br.row(); ++r)
                    rows[size_t(r)] = model.rows()[size_t(r)];
            });
        QObject::connect(&m, &QAbstractItemModel::modelReset, &context, [this] {
            ++resets;
            rows = model.rows();
        });
    }
    // Clears the counts but not the rows: the copy has to carry on from step to step, or a missed
    // signal would go unnoticed.
    void clearCounts()
    {
        inserts = removes = resets = 0;
        ranges.clear();
    }

    // Receiver of all the connections. They end when it is destroyed, so a model that outlives the
    // mirror does not call into it.
    QObject context;
    FileTableModel& model;
    std::vector<Row> rows;
    std::vector<std::pair<int, int>> ranges;
    int inserts = 0, removes = 0, resets = 0;
};

} // namespace

// A transfer's life as the receiving engine changes its record: after every
// change the rows equal a table made afresh, a view told only through the
// model's signals shows the same, and only the rows that changed were touched.
TEST(FileTableModel, RowsFollowASequenceOfChangesTouchingOnlyWhatChanged)
{
    // What one update is given, and the signals it should cause. The counts default to 0, so a
    // step names only those it expects.
    struct Step {
        const char* name;
        std::vector<FileEntry> files;
        std::set<qint64> done, skip;
        bool choosing;
        std::vector<std::pair<int, int>> ranges;
        int inserts = 0, removes = 0, resets = 0;
    };
    // Each step starts from the table the one before left, so their order matters. Adding 7 and 8
    // after 2, and 5 at the end, makes two inserts; dropping 0 and 1 at the front and 8 further on
    // makes two removals. Filling an empty table or changing the order of kept files is a reset,
    // while emptying the table is a single removal.
    const std::vector<Step> steps = {
        { "the list arrives while choosing", entries({ 0, 1, 2, 3, 4 }), {}, {}, true, {}, 0, 0, 1 },
        { "the same again touches nothing", entries({ 0, 1, 2, 3, 4 }), {}, {}, true, {} },
        { "two files unticked", entries({ 0, 1, 2, 3, 4 }), {}, { 1, 3 }, true, { { 1, 1 }, { 3, 3 } } },
        { "accepted: every mark changes", entries({ 0, 1, 2, 3, 4 }), {}, { 1, 3 }, false, { { 0, 4 } } },
        { "the first file done", entries({ 0, 1, 2, 3, 4 }), { 0 }, { 1, 3 }, false, { { 0, 0 } } },
        { "two more done apart", entries({ 0, 1, 2, 3, 4 }), { 0, 2, 4 }, { 1, 3 }, false, { { 2, 2 }, { 4, 4 } } },
        { "files added in the middle and at the end", entries({ 0, 1, 2, 7, 8, 3, 4, 5 }), { 0, 2, 4 }, { 1, 3 }, false,
            {}, 2 },
        { "a new file done and another ticked off", entries({ 0, 1, 2, 7, 8, 3, 4, 5 }), { 0, 2, 4, 7 }, { 1 }, false,
            { { 3, 3 }, { 5, 5 } } },
        { "files gone from the front and the middle", entries({ 2, 7, 3, 4, 5 }), { 0, 2, 4, 7 }, { 1 }, false, {}, 0,
            2 },
        { "a path renamed in place, the rest gone", { { 2, QStringLiteral("renamed"), 3000 }, entries({ 7 })[0] },
            { 2 }, {}, false, {}, 0, 1 },
        { "kept files in another order are drawn afresh", entries({ 7, 2 }), {}, {}, false, {}, 0, 0, 1 },
        { "everything gone", {}, {}, {}, false, {}, 0, 1 },
    };
    FileTableModel model;
    // Qt's own checker follows the model's signals and indexes during each step, and stops the
    // program at the first broken rule.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    Mirror mirror(model);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        mirror.clearCounts();
        model.update(s.files, s.done, s.skip, s.choosing);
        const std::vector<Row> expected = fresh(s.files, s.done, s.skip, s.choosing);
        EXPECT_EQ(model.rows(), expected);
        EXPECT_EQ(mirror.rows, expected);
        EXPECT_EQ(model.rowCount(), int(s.files.size()));
        EXPECT_EQ(mirror.resets, s.resets);
        // A reset makes a view read everything again, so finer counts mean nothing in that step.
        if (s.resets)
            continue;
        EXPECT_EQ(mirror.inserts, s.inserts);
        EXPECT_EQ(mirror.removes, s.removes);
        // Ranges are compared only where no row came or went. The rename step, for instance, lists
        // none although a row changes; there the mirror's rows reveal a missing signal.
        if (!s.inserts && !s.removes) {
            EXPECT_EQ(mirror.ranges, s.ranges);
        }
    }
}

// The point of the model: one file finished in a transfer of 10,000 touches
// that file's row and nothing else.
TEST(FileTableModel, OneFileDoneInTenThousandTouchesOneRow)
{
    std::vector<FileEntry> files;
    for (qint64 i = 0; i < 10'000; ++i)
        files.push_back(FileEntry { i, QStringLiteral("shots/frame-%1.exr").arg(i), 4096 });
    std::set<qint64> done;
    // Files 0 to 4,999 are done, so the next to finish is file 5,000, which is also row 5,000.
    for (qint64 i = 0; i < 5'000; ++i)
        done.insert(i);
    FileTableModel model;
    model.update(files, done, {}, false);
    // Created after the table is filled, so the first update is not counted.
    Mirror mirror(model);
    done.insert(5'000);
    model.update(files, done, {}, false);
    EXPECT_EQ(mirror.ranges, (std::vector<std::pair<int, int>> { { 5'000, 5'000 } }));
    EXPECT_EQ(mirror.inserts + mirror.removes + mirror.resets, 0);
    EXPECT_EQ(model.rows()[5'000].mark, FileTableRules::Mark::done);
    // The neighbour must still be pending, which shows that the change stopped at one row.
    EXPECT_EQ(model.rows()[5'001].mark, FileTableRules::Mark::pending);
}

TEST(FileTableModel, ColumnsRolesAndTickBoxes)
{
    FileTableModel model;
    // File 1 is in the skip set, so its box starts unticked and that of file 0 ticked.
    model.update(entries({ 0, 1 }), {}, { 1 }, true);
    const QModelIndex first = model.index(0, FileTableModel::pathColumn);
    const QModelIndex second = model.index(1, FileTableModel::pathColumn);
    EXPECT_EQ(model.data(first).toString(), QStringLiteral("folder/file-0.txt"));
    EXPECT_EQ(model.data(model.index(0, FileTableModel::sizeColumn)).toString(), Format::byteCount(1000));
    EXPECT_EQ(model.data(first, Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(model.data(second, Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_TRUE(model.flags(first) & Qt::ItemIsUserCheckable);
    // Only the path column carries the box.
    EXPECT_FALSE(model.flags(model.index(0, FileTableModel::sizeColumn)) & Qt::ItemIsUserCheckable);

    // Ticking a box changes its row at once and tells the owner of the set.
    QSignalSpy ticked(&model, &FileTableModel::ticked);
    // Both spies start after the table is filled, so they count nothing but the ticks.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    EXPECT_TRUE(model.setData(second, Qt::Checked, Qt::CheckStateRole));
    ASSERT_EQ(ticked.count(), 1);
    // The signal carries the file's index and the new state, which is what the owner needs to
    // change its set.
    EXPECT_EQ(ticked[0][0].toLongLong(), 1);
    EXPECT_TRUE(ticked[0][1].toBool());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model.data(second, Qt::CheckStateRole).toInt(), Qt::Checked);
    // The same state again says nothing.
    EXPECT_TRUE(model.setData(second, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(ticked.count(), 1);

    // Once choosing ended: marks instead of boxes, nothing to tick, the
    // skipped file struck through with its reason.
    model.update(entries({ 0, 1 }), { 0 }, { 1 }, false);
    // An invalid value, unlike Unchecked, makes a view draw no box at all.
    EXPECT_FALSE(model.data(first, Qt::CheckStateRole).isValid());
    EXPECT_FALSE(model.flags(first) & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(model.setData(second, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(model.data(first, FileTableModel::markRole).toInt(), int(FileTableRules::Mark::done));
    // File 1 was ticked above but is skipped again: update() goes by the sets it is given, not by
    // earlier ticks.
    EXPECT_EQ(model.data(second, FileTableModel::markRole).toInt(), int(FileTableRules::Mark::skipped));
    EXPECT_TRUE(model.data(second, FileTableModel::struckRole).toBool());
    EXPECT_EQ(model.data(second, Qt::ToolTipRole).toString(), QStringLiteral("Not downloaded (unticked)"));
    // The file's own index, which is not always its row: once files have been inserted, file 7 can
    // stand in row 3.
    EXPECT_EQ(model.data(second, FileTableModel::fileIndexRole).toLongLong(), 1);
}
