#pragma once

#include "model/file_entry.h"

#include <QWidget>
#include <set>
#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;

// The files of a transfer in sending order, each with its mark; while the
// receiver chooses, each with a tick box and a header with the wanted count
// and Tick All / Untick All. The unticked set belongs to the embedding view:
// changes go out through `skipChanged`.
class FileTable : public QWidget {
    Q_OBJECT

public:
    FileTable(std::vector<FileEntry> files, std::set<qint64> done, std::set<qint64> skip, bool choosing,
        QWidget* parent = nullptr);

    const std::set<qint64>& skip() const { return skip_; }
    QTreeWidget* list() const { return list_; }
    QPushButton* toggleButton() const { return toggle_; }
    QLabel* wantedLabel() const { return wanted_; }

signals:
    void skipChanged(const std::set<qint64>& skip);

private:
    void fill();
    void refreshHeader();

    std::vector<FileEntry> files_;
    std::set<qint64> done_;
    std::set<qint64> skip_;
    bool choosing_;
    QLabel* wanted_ = nullptr;
    QPushButton* toggle_ = nullptr;
    QTreeWidget* list_;
    bool filling_ = false;
};
