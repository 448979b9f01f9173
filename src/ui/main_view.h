#pragma once

#include "app/app_model.h"

#include <QWidget>

class ActivityBar;
class DetailPane;
class QFrame;
class Sidebar;
class QSplitter;

// The main window's content: the sidebar on the left; on the right the detail
// pane for the selection with, only while something moves, a divider and the
// activity bar under it. Main thread.
class MainView : public QWidget {
    Q_OBJECT

public:
    explicit MainView(AppModel& model, QWidget* parent = nullptr);

    Sidebar* sidebar() const { return sidebar_; }
    DetailPane* detail() const { return detail_; }
    ActivityBar* activityBar() const { return bar_; }
    QFrame* divider() const { return divider_; }

    void refresh();

private:
    AppModel& model_;
    QSplitter* split_;
    Sidebar* sidebar_;
    DetailPane* detail_;
    QFrame* divider_;
    ActivityBar* bar_;
};
