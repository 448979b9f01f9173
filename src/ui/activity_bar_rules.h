#pragma once

#include "app/app_model.h"
#include "ui/look.h"

#include <QString>
#include <vector>

// What one row of the activity bar shows and offers, from the model's bar
// item alone: texts, tones, symbols, the strip's height and the row's menu.
// Widget-free; the bar lays these out and forwards clicks.
namespace ActivityBarRules {

using BarItem = AppModel::BarItem;

// The colours a row picks from; the widgets map them onto the theme.
using Tone = Look::Tone;

// The strip's fixed height in pixels for `rows` rows: six rows fill it,
// more scroll.
int height(int rows);

// The detail text: the stalled line, else speed and time left while moving,
// else the status.
QString detail(const BarItem& item);

// "—" for an unknown size, else the file-style byte count.
QString sizeText(const BarItem& item);

// The kind symbol and its tone.
QString kindSymbol(const BarItem& item);
Tone kindTone(const BarItem& item);
// Title and size; percentage; detail.
Tone titleTone(const BarItem& item);
Tone percentTone(const BarItem& item);
Tone detailTone(const BarItem& item);
bool detailBold(const BarItem& item);

// The pause or resume control, present only when the row may pause.
QString pauseSymbol(const BarItem& item);
QString pauseHelp(const BarItem& item);
QString deleteHelp(const BarItem& item);

// The row's context menu, in order; a separator stands between show and
// delete.
enum class Action { pauseOrResume, show, separator, remove };
struct MenuItem {
    MenuItem(Action action, QString text = {}, bool destructive = false)
        : action(action)
        , text(std::move(text))
        , destructive(destructive)
    {
    }
    Action action;
    QString text;
    bool destructive = false;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
std::vector<MenuItem> menu(const BarItem& item);

// The pane "Show" selects.
AppModel::Pane paneFor(const BarItem& item);

// Pause or resume the row's item through its engine, then save.
void pauseOrResume(AppModel& model, const BarItem& item);

} // namespace ActivityBarRules
