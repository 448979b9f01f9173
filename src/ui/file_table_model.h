#pragma once

#include "model/file_entry.h"
#include "model/index_set.h"
#include "ui/transfer_view_rules.h"

#include <QAbstractTableModel>
#include <set>
#include <vector>

// The rows of a transfer's file table, kept in step with the engine's record
// by touching only what changed: rows of files that came or went are inserted
// or removed, rows whose mark changed are reported in contiguous ranges, and
// every other row is left alone. A view of 10,000 files then costs the main
// thread, per change of the engine, one comparison per row instead of a new
// table. Widget-free: the marks are roles, the table draws them. Main thread.
class FileTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { pathColumn, sizeColumn };
    enum Role {
        // FileTableRules::Mark as an int.
        markRole = Qt::UserRole + 1,
        // FileEntry::index of the row's file.
        fileIndexRole,
        // Unticked (choosing) or not downloaded: drawn in the secondary colour.
        skippedRole,
        // Struck through: skipped once choosing ended.
        struckRole,
    };

    // What one row shows.
    struct Row {
        FileEntry file;
        FileTableRules::Mark mark = FileTableRules::Mark::pending;
        bool skipped = false;
        bool struck = false;
        friend bool operator==(const Row&, const Row&) = default;
    };
    static Row row(const FileEntry& file, const IndexSet& done, const std::set<qint64>& skip, bool choosing);

    explicit FileTableModel(QObject* parent = nullptr);

    // Brings the rows in step with the lists: removes the rows of files no
    // longer listed, inserts rows for new files where they stand, and reports
    // the rows whose content changed, each contiguous run as one range. A
    // list whose kept files changed order is reset whole.
    void update(const std::vector<FileEntry>& files, const IndexSet& done, const std::set<qint64>& skip, bool choosing);

    const std::vector<Row>& rows() const { return rows_; }
    std::vector<FileEntry> files() const;
    bool choosing() const { return choosing_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // A tick box set by the user: the row follows at once and `ticked` tells
    // the owner of the unticked set.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

signals:
    void ticked(qint64 fileIndex, bool wanted);

private:
    void reset(const std::vector<FileEntry>& files, const IndexSet& done, const std::set<qint64>& skip);

    std::vector<Row> rows_;
    bool choosing_ = false;
};
