#pragma once

#include "app/app_model.h"

#include <QWidget>
#include <vector>

class QScrollArea;
class QVBoxLayout;
class ActivityRow;

// The strip under the detail pane listing what moves or waits to move, one
// row per bar item of the model, with pause or resume, delete and a jump to
// the item's pane. Rows keep their place while their item lives. Main thread.
class ActivityBar : public QWidget {
    Q_OBJECT

public:
    explicit ActivityBar(AppModel& model, QWidget* parent = nullptr);

    // Rebuilds the rows from the model's bar items.
    void refresh();
    const std::vector<ActivityRow*>& rows() const { return rows_; }

private:
    AppModel& model_;
    QScrollArea* scroll_;
    QVBoxLayout* list_;
    std::vector<ActivityRow*> rows_;
};

// One row of the bar.
class ActivityRow : public QWidget {
    Q_OBJECT

public:
    ActivityRow(AppModel& model, const AppModel::BarItem& item, QWidget* parent = nullptr);
    void setItem(const AppModel::BarItem& item);
    const AppModel::BarItem& item() const { return item_; }

    // The row's actions, as its buttons and menu run them.
    void show();
    void pauseOrResume();
    void remove();

    class QPushButton* titleButton() const { return title_; }
    class QToolButton* pauseButton() const { return pause_; }
    class QToolButton* deleteButton() const { return delete_; }
    class QLabel* detailLabel() const { return detail_; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shortens the title and the detail, with an ellipsis, to the widths
    // they have now: the layout gives them less than their longest.
    void elide();

    AppModel& model_;
    AppModel::BarItem item_;
    QString detailText_;
    class QLabel* icon_;
    class QPushButton* title_;
    class QProgressBar* progress_;
    class QLabel* size_;
    class QLabel* percent_;
    class QLabel* detail_;
    class QToolButton* pause_;
    class QWidget* pauseSpacer_;
    class QToolButton* delete_;
};
