#pragma once

#include "app/app_model.h"
#include "ui/sidebar_rows.h"

#include <QWidget>
#include <vector>

class QListWidget;
class QListWidgetItem;

// The main window's left column: the new-transfer form, the receive button,
// the group of receiving links and synced folders, the received and the sent
// transfers. Its selection is the model's pane; menus and the Delete key act
// through the model. What each row shows comes from SidebarRows. Main thread.
class Sidebar : public QWidget {
    Q_OBJECT

public:
    explicit Sidebar(AppModel& model, QWidget* parent = nullptr);

    void refresh();
    QListWidget* list() const { return list_; }
    // The entry of a list row, for tests and the screenshots.
    const std::vector<SidebarRows::Entry>& entries() const { return entries_; }
    // "Stop Syncing…" of a synced folder's menu: asks, then removes it.
    void stopSyncing(const SyncShare& share);

private:
    void clicked(QListWidgetItem* item);
    void selectPane();
    void contextMenu(const QPoint& pos);
    std::vector<SyncShare> shares() const;
    std::vector<ReceiveBox> boxes() const;

    AppModel& model_;
    QListWidget* list_;
    std::vector<SidebarRows::Entry> entries_;
    // What each row stands for, to tell a rebuild from an update in place.
    std::vector<QString> keys_;
    bool refreshing_ = false;
};
