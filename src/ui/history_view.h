#pragma once

#include "ui/history_rules.h"

#include <QSet>
#include <QUuid>
#include <QWidget>

class AppModel;
class QAbstractButton;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QMenu;
class QTableView;
class HistoryTableModel;

// The package history window: every package this computer sent or received,
// newest first, narrowed by a filter and a search, greyed out where it can no
// longer be had. A double-click opens a row's transfer in the main window;
// the context menu copies, reveals, fetches again or forgets. Reads the
// history and the engines live and redraws when they change. Main thread.
class HistoryView : public QWidget {
    Q_OBJECT

public:
    using Filter = HistoryRules::Filter;

    explicit HistoryView(AppModel& model, QWidget* parent = nullptr);
    ~HistoryView() override;

    const HistoryRules& rules() const { return rules_; }
    Filter filter() const { return filter_; }
    void setFilter(Filter filter);
    QLineEdit* searchField() const { return search_; }
    QTableView* table() const { return table_; }
    QAbstractButton* filterButton(Filter filter) const;
    // The entries now listed, in order.
    const std::vector<HistoryEntry>& rows() const;
    QLabel* countLabel() const { return count_; }
    // The text over an empty table; hidden while rows show.
    QLabel* emptyLabel() const { return empty_; }

    const QSet<QUuid>& selection() const { return selection_; }
    void select(const QSet<QUuid>& ids);

    // The ids a click on `row` acts on: the whole selection when the row is
    // part of it, else that row alone; none for no row.
    QSet<QUuid> idsAt(int row) const;
    // The context menu for those ids, built now; null when it has no items.
    QMenu* menuFor(const QSet<QUuid>& ids);
    void run(HistoryRules::MenuItem::Action action, const QSet<QUuid>& ids);
    // Opens the transfer of an entry in the main window; nothing when both
    // engines have let it go.
    void show(const QUuid& id);
    using QWidget::show;
    // The primary action (double-click).
    void open(const QSet<QUuid>& ids);

    // Reads everything again.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void selectionFromTable();
    // Gives the columns their starting widths for the table's width now.
    void fitColumns();

    AppModel& model_;
    HistoryRules rules_;
    bool fitted_ = false;
    Filter filter_ = Filter::all;
    QSet<QUuid> selection_;
    bool restoring_ = false;
    QButtonGroup* filters_;
    QLineEdit* search_;
    QTableView* table_;
    HistoryTableModel* tableModel_;
    QLabel* empty_;
    QLabel* count_;
};
