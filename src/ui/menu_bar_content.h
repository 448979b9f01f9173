#pragma once

#include "app/activity_list.h"
#include "platform/clock.h"

#include <QAbstractButton>
#include <QTimeZone>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class AppModel;
class QVBoxLayout;

// What the tray panel decides, apart from drawing it.
namespace MenuBarRules {

using Activity = ActivityList::Activity;

// An activity row's speed line: the rate, then the time left when the rate
// is above 1 byte per second, joined by " · "; empty when there is neither.
QString speedLine(const Activity& activity);
// The row's waiting note: "Next in line: …" for an upload.
std::optional<QString> nextLine(const Activity& activity);

// 08:00:00 of the next calendar day in `zone`: one day added to the date
// (not 24 hours), then the time set; a time that does not exist that day
// moves to the next one that does.
platform::Date tomorrowMorning(platform::Date now, const QTimeZone& zone);

// A row that pauses or resumes every synced folder.
struct PauseRow {
    QString title;
    QString symbol;
    // The end of the pause it sets; none resumes.
    std::optional<platform::Date> until;
    friend bool operator==(const PauseRow&, const PauseRow&) = default;
};
std::vector<PauseRow> pauseRows(
    const std::optional<platform::Date>& pausedUntil, platform::Date now, const QTimeZone& zone);
// The sync rows are offered to a verified account that has synced folders.
bool showSyncRows(bool verified, std::size_t shares);

// The menu buttons, in order.
enum class Command { newTransfer, receive, openMain, history, help };
struct MenuButton {
    QString title;
    QString symbol;
    Command command;
};
const std::vector<MenuButton>& menuButtons();

} // namespace MenuBarRules

// A flat menu row: a symbol and a title, left-aligned over the whole width,
// highlighted under the pointer and with keyboard focus.
class MenuRowButton : public QAbstractButton {
    Q_OBJECT

public:
    MenuRowButton(const QString& symbol, const QString& title, QWidget* parent = nullptr);
    const QString& symbol() const { return symbol_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
};

// The panel that drops down from the tray icon: the listening summary, a row
// per running activity, the menu buttons, the sync pause rows, Settings and
// Quit. It keeps no state: it is rebuilt from the model whenever the model
// changes. Main thread.
class MenuBarContent : public QWidget {
    Q_OBJECT

public:
    // What the panel shows, read from the model.
    struct State {
        QString summary;
        std::optional<platform::Date> pausedUntil;
        std::vector<ActivityList::Activity> activities;
        bool syncRows = false;
    };
    static State stateOf(const AppModel& model);

    // What the application does beyond the model; each closes the panel first.
    struct Actions {
        std::function<void()> history;
        std::function<void()> help;
        std::function<void()> settings;
        std::function<void()> quit;
    };

    MenuBarContent(AppModel& model, Actions actions, QWidget* parent = nullptr);

    // Tests: where the state comes from (default: stateOf(model)), and the
    // time zone of "Until Tomorrow" (default: the system's).
    void setSource(std::function<State()> source);
    void setTimeZone(const QTimeZone& zone) { zone_ = zone; }

    // Runs before each action: the popup hides itself here.
    std::function<void()> beforeAction;

    void rebuild();
    // The buttons by title, for tests and the accessibility walk.
    QAbstractButton* button(const QString& title) const;

private:
    void run(const std::function<void()>& action);
    void command(MenuBarRules::Command command);
    QWidget* activityRow(const ActivityList::Activity& activity);
    QWidget* divider();

    AppModel& model_;
    Actions actions_;
    std::function<State()> source_;
    QTimeZone zone_ = QTimeZone::systemTimeZone();
    QVBoxLayout* column_;
    QWidget* body_ = nullptr;
    QTimer rebuildSoon_;
};
