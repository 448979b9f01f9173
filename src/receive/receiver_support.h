#pragma once

// Small helpers shared by the engine's source files.

#include "model/incoming_transfer.h"
#include "platform/clock.h"

#include <QString>
#include <algorithm>
#include <initializer_list>
#include <optional>

namespace receiversupport {

inline bool isOneOf(IncomingTransfer::State s, std::initializer_list<IncomingTransfer::State> states)
{
    return std::find(states.begin(), states.end(), s) != states.end();
}

// Earlier than any real event.
inline platform::Instant distantPast()
{
    return platform::Instant { -62135596800.0 };
}

inline const QString diskFullNote = QStringLiteral("Couldn’t write to the disk. Is it full?");

// How a file that could not be finished is noted, and how long the
// heartbeat waits before trying the unfinished files again (doubling).
inline const QString finishFailedNote = QStringLiteral("Couldn’t finish ");
constexpr double minFinishRetryWait = 2;
constexpr double maxFinishRetryWait = 60;

} // namespace receiversupport
