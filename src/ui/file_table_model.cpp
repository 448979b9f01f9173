/*
 * Keeps the table's rows matched to a file list, pairing them by FileEntry::index. An update runs
 * in a fixed order: drop rows, check the order of those kept, insert new ones, then compare
 * contents; each step relies on the one before. What a row shows is worked out once in row(), and
 * data() only reads it. A user's tick changes its row directly and is reported through `ticked`,
 * so the owner must add it to its set, or the next update turns the row back.
 */
#include "file_table_model.h"

#include "model/format.h"

#include <QSet>

FileTableModel::Row FileTableModel::row(
    const FileEntry& file, const IndexSet& done, const std::set<qint64>& skip, bool choosing)
{
    return Row { file, FileTableRules::mark(file, done, skip, choosing), skip.count(file.index) > 0,
        FileTableRules::struckThrough(file, skip, choosing) };
}

FileTableModel::FileTableModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

std::vector<FileEntry> FileTableModel::files() const
{
    std::vector<FileEntry> out;
    out.reserve(rows_.size());
    for (const Row& r : rows_)
        out.push_back(r.file);
    return out;
}

// Builds the rows from choosing_, not from a parameter, so the member has to be current before the
// call.
void FileTableModel::reset(const std::vector<FileEntry>& files, const IndexSet& done, const std::set<qint64>& skip)
{
    beginResetModel();
    rows_.clear();
    rows_.reserve(files.size());
    for (const FileEntry& f : files)
        rows_.push_back(row(f, done, skip, choosing_));
    endResetModel();
}

void FileTableModel::update(
    const std::vector<FileEntry>& files, const IndexSet& done, const std::set<qint64>& skip, bool choosing)
{
    // Comes first because reset() reads it.
    choosing_ = choosing;
    if (rows_.empty()) {
        if (!files.empty())
            reset(files, done, skip);
        return;
    }

    // Rows of files that are gone, in runs from the back so the rows before
    // a run keep their numbers.
    QSet<qint64> listed;
    listed.reserve(qsizetype(files.size()));
    for (const FileEntry& f : files)
        listed.insert(f.index);
    // Each pass moves r itself. With rows 0 1 2 3 4 and a list of 0 3 4, r passes rows 4 and 3,
    // the run starts with last = 2, r stops at 0, and rows 1 to 2 go in one removal.
    for (int r = int(rows_.size()) - 1; r >= 0;) {
        if (listed.contains(rows_[size_t(r)].file.index)) {
            --r;
            continue;
        }
        const int last = r;
        while (r >= 0 && !listed.contains(rows_[size_t(r)].file.index))
            --r;
        const int first = r + 1;
        beginRemoveRows({}, first, last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
    }

    // The kept rows must come in the list's order; engines only ever add or
    // drop files, so a reordered list is drawn afresh rather than moved.
    size_t kept = 0;
    // Checks that the kept rows appear in the list in the same order, gaps allowed. Rows 0 3
    // against files 0 2 3 give kept = 2 and pass; against files 3 0 only row 0 is matched, so kept
    // = 1 and the table is reset. If no row was kept, 0 equals 0 and all files are inserted below.
    for (size_t j = 0; j < files.size() && kept < rows_.size(); ++j)
        if (rows_[kept].file.index == files[j].index)
            ++kept;
    if (kept != rows_.size()) {
        reset(files, done, skip);
        return;
    }

    // New files where they stand, each run of them as one insertion.
    size_t r = 0;
    // With rows 0 3 and files 0 1 2 3, file 0 matches, the run covers files 1 and 2 and is
    // inserted as rows 1 to 2, and r = 3 then meets file 3.
    for (size_t j = 0; j < files.size();) {
        if (r < rows_.size() && rows_[r].file.index == files[j].index) {
            ++r;
            ++j;
            continue;
        }
        size_t end = j;
        // The test above has just failed for j, so the run holds at least one file and the range
        // is never empty. Once r is past the last row, the run extends to the end of the list.
        while (end < files.size() && !(r < rows_.size() && rows_[r].file.index == files[end].index))
            ++end;
        // Qt takes the last row inclusively, hence the -1.
        beginInsertRows({}, int(r), int(r + (end - j) - 1));
        std::vector<Row> added;
        added.reserve(end - j);
        for (size_t k = j; k < end; ++k)
            added.push_back(row(files[k], done, skip, choosing));
        rows_.insert(
            rows_.begin() + qsizetype(r), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        endInsertRows();
        r += end - j;
        j = end;
    }

    // Rows whose content changed, each contiguous run as one range.
    int runStart = -1;
    const auto endRun = [&](int end) {
        if (runStart >= 0)
            emit dataChanged(index(runStart, pathColumn), index(end - 1, sizeColumn));
        runStart = -1;
    };
    // Rows and files now agree in length and order, so i serves both. If rows 2, 3 and 6 of 8
    // changed, i = 4 reports 2 to 3 and i = 7 reports 6 alone.
    for (size_t i = 0; i < files.size(); ++i) {
        Row next = row(files[i], done, skip, choosing);
        if (next == rows_[i]) {
            endRun(int(i));
            continue;
        }
        rows_[i] = std::move(next);
        if (runStart < 0)
            runStart = int(i);
    }
    // Closes a run that reaches the last row, which no unchanged row has ended.
    endRun(int(files.size()));
}

int FileTableModel::rowCount(const QModelIndex& parent) const
{
    // Rows have no children; without this a tree view would find the whole table again beneath
    // each row.
    return parent.isValid() ? 0 : int(rows_.size());
}

int FileTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant FileTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const Row& r = rows_[size_t(index.row())];
    const bool path = index.column() == pathColumn;
    using M = FileTableRules::Mark;
    switch (role) {
    case Qt::DisplayRole:
        return path ? r.file.path : Format::byteCount(r.file.size);
    case Qt::CheckStateRole:
        // An empty value, unlike Unchecked, makes the view draw no box at all.
        if (path && r.mark == M::tickBox)
            return int(r.skipped ? Qt::Unchecked : Qt::Checked);
        return {};
    case Qt::ToolTipRole:
        if (path && r.mark == M::skipped)
            return QStringLiteral("Not downloaded (unticked)");
        return {};
    case Qt::TextAlignmentRole:
        if (!path)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    case markRole:
        return int(r.mark);
    case fileIndexRole:
        return r.file.index;
    case skippedRole:
        return r.skipped;
    case struckRole:
        return r.struck;
    default:
        return {};
    }
}

Qt::ItemFlags FileTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Without this flag the view shows the box but does not pass clicks on to setData().
    if (index.column() == pathColumn && rows_[size_t(index.row())].mark == FileTableRules::Mark::tickBox)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

bool FileTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != pathColumn
        || index.row() >= int(rows_.size()))
        return false;
    Row& r = rows_[size_t(index.row())];
    if (r.mark != FileTableRules::Mark::tickBox)
        return false;
    const bool wanted = value.toInt() == Qt::Checked;
    // Setting the state a row already has counts as success but emits nothing, so listeners hear
    // of real changes only.
    if (r.skipped == !wanted)
        return true;
    r.skipped = !wanted;
    // Covers both columns, so the whole row is repainted; the row already holds its new state when
    // either signal goes out.
    emit dataChanged(this->index(index.row(), pathColumn), this->index(index.row(), sizeColumn));
    emit ticked(r.file.index, wanted);
    return true;
}
