#pragma once

#include "model/file_entry.h"
#include "model/index_set.h"

#include <QWidget>
#include <set>
#include <vector>

class FileTableModel;
class QLabel;
class QPushButton;
class QTreeView;

// The files of a transfer in sending order, each with its mark; while the
// receiver chooses, each with a tick box and a header with the wanted count
// and Tick All / Untick All. The unticked set belongs to the embedding view:
// changes go out through `skipChanged`. The rows live in a FileTableModel, so
// a view that follows an engine updates the table in place rather
// than making a new one for every change (`setFiles`).
class FileTable : public QWidget {
    Q_OBJECT

public:
    FileTable(
        std::vector<FileEntry> files, IndexSet done, std::set<qint64> skip, bool choosing, QWidget* parent = nullptr);

    // Brings the rows in step: only rows that changed are touched.
    void setFiles(const std::vector<FileEntry>& files, const IndexSet& done, const std::set<qint64>& skip);

    bool choosing() const { return choosing_; }
    const std::set<qint64>& skip() const { return skip_; }
    QTreeView* list() const { return list_; }
    FileTableModel* rows() const { return model_; }
    QPushButton* toggleButton() const { return toggle_; }
    QLabel* wantedLabel() const { return wanted_; }

signals:
    void skipChanged(const std::set<qint64>& skip);

private:
    void refreshHeader();

    std::set<qint64> skip_;
    bool choosing_;
    QLabel* wanted_ = nullptr;
    QPushButton* toggle_ = nullptr;
    FileTableModel* model_;
    QTreeView* list_;
};
