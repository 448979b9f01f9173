/*
 * Turns one bar item of the model into what its row shows and offers, and carries a pause or
 * resume back to the engine that holds the item. The display functions depend on their argument
 * alone and keep no state, so a row can call them in any order whenever its item changes. Stalled
 * outranks paused in the detail text, its tone and the percentage's tone, while the item's kind
 * picks the pane and the engine.
 */
#include "activity_bar_rules.h"

#include "model/format.h"
#include "receive/receiver.h"
#include "send/sender.h"

#include <algorithm>

namespace ActivityBarRules {

int height(int rows)
{
    // A negative count is taken as 0, which gives 16. Five rows give 166; six would give 196 and
    // are cut to 190.
    return std::min(190, 30 * std::max(rows, 0) + 16);
}

QString detail(const BarItem& item)
{
    if (item.stalled)
        return QStringLiteral("0 MB/s being shared");
    // An item that moves without a known rate falls through to its status text.
    if (!item.paused && item.moving && item.rate) {
        QStringList parts { Format::rate(*item.rate) };
        // Keeps the division away from zero and from rates too small for a useful estimate. With
        // 600 remaining at a rate of 20, timeLeft gets 30 seconds; a result below one second is
        // raised to 1.
        if (*item.rate > 1) {
            const double seconds = double(item.remaining) / *item.rate;
            const QString left = Format::timeLeft(std::max(seconds, 1.0));
            if (!left.isEmpty())
                parts << left + QStringLiteral(" left");
        }
        return parts.join(QStringLiteral(" · "));
    }
    return item.status;
}

QString sizeText(const BarItem& item)
{
    return item.total <= 0 ? QStringLiteral("—") : Format::byteCount(item.total);
}

QString kindSymbol(const BarItem& item)
{
    // Tested before the kind, so a cloud item shows the cloud symbol whatever its kind.
    if (item.cloud)
        return QStringLiteral("icloud.and.arrow.up");
    switch (item.kind) {
    case BarItem::Kind::outgoing:
        return QStringLiteral("arrow.up");
    case BarItem::Kind::incoming:
        return QStringLiteral("arrow.down");
    case BarItem::Kind::sync:
        return QStringLiteral("arrow.triangle.2.circlepath");
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler can warn
    // when a new kind is added.
    return {};
}

Tone kindTone(const BarItem& item)
{
    if (item.paused)
        return Tone::yellow;
    return item.kind == BarItem::Kind::outgoing ? Tone::orange : Tone::green;
}

Tone titleTone(const BarItem& item)
{
    return item.paused ? Tone::yellow : Tone::primary;
}

Tone percentTone(const BarItem& item)
{
    if (item.stalled)
        return Tone::red;
    return item.paused ? Tone::yellow : Tone::primary;
}

Tone detailTone(const BarItem& item)
{
    if (item.stalled)
        return Tone::red;
    return item.paused ? Tone::yellow : Tone::secondary;
}

bool detailBold(const BarItem& item)
{
    return item.paused || item.stalled;
}

QString pauseSymbol(const BarItem& item)
{
    return item.paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill");
}

QString pauseHelp(const BarItem& item)
{
    return item.paused ? QStringLiteral("Resume") : QStringLiteral("Pause");
}

QString deleteHelp(const BarItem& item)
{
    return item.kind == BarItem::Kind::sync ? QStringLiteral("Stop syncing (files stay)")
                                            : QStringLiteral("Delete from Kestrove");
}

std::vector<MenuItem> menu(const BarItem& item)
{
    std::vector<MenuItem> items;
    // An item that can't pause gets no such entry, so the menu then starts with Show.
    if (item.canPause)
        items.push_back({ Action::pauseOrResume, pauseHelp(item) });
    items.push_back({ Action::show, QStringLiteral("Show") });
    items.push_back({ Action::separator, {} });
    items.push_back({ Action::remove,
        item.kind == BarItem::Kind::sync ? QStringLiteral("Stop Syncing") : QStringLiteral("Delete"), true });
    return items;
}

AppModel::Pane paneFor(const BarItem& item)
{
    switch (item.kind) {
    case BarItem::Kind::outgoing:
        return AppModel::Pane::outgoing(item.id);
    case BarItem::Kind::incoming:
        return AppModel::Pane::incoming(item.id);
    case BarItem::Kind::sync:
        return AppModel::Pane::sync(item.id);
    }
    return AppModel::Pane::newTransfer();
}

void pauseOrResume(AppModel& model, const BarItem& item)
{
    switch (item.kind) {
    case BarItem::Kind::outgoing:
        if (Sender* sender = model.sender()) {
            // The direction comes from the item handed in, not from the engine's state at this
            // moment.
            if (item.paused) {
                sender->resume(item.id);
                // Offering it again to a receiving link joins with that engine.
            } else {
                sender->pause(item.id);
            }
        }
        break;
    case BarItem::Kind::incoming:
        if (Receiver* receiver = model.receiver()) {
            if (item.paused)
                receiver->resume(item.id);
            else
                receiver->pause(item.id);
        }
        break;
    case BarItem::Kind::sync:
        // Synced folders pause through their engine once it runs.
        break;
    }
    model.save();
}

} // namespace ActivityBarRules
