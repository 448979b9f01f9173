#pragma once

#include "ui/sidebar_rows.h"

#include <QWidget>

class QLabel;
class QProgressBar;
class QToolButton;

// The compact row the sidebar draws for a synced folder, a received or a sent
// transfer: icon, title and trash button, subtitle, a progress bar while
// something moves, and the status. A pure view of its values; the trash
// button's click goes out as `trashClicked`.
class TransferRow : public QWidget {
    Q_OBJECT

public:
    explicit TransferRow(const SidebarRows::TransferRowData& data, QWidget* parent = nullptr);

    void setData(const SidebarRows::TransferRowData& data);
    const SidebarRows::TransferRowData& data() const { return data_; }

    QToolButton* trashButton() const { return trash_; }
    QProgressBar* progress() const { return progress_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QLabel* statusLabel() const { return status_; }

signals:
    void trashClicked();

private:
    SidebarRows::TransferRowData data_;
    QLabel* icon_;
    QLabel* title_;
    QToolButton* trash_;
    QLabel* subtitle_;
    QProgressBar* progress_;
    QLabel* status_;
};
