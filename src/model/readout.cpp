/*
 * Builds the speed and time-left text from the rate and the remaining bytes.
 */
#include "readout.h"

#include "format.h"

#include <algorithm>
#include <cmath>

std::optional<QString> Readout::text() const
{
    if (!rate)
        return std::nullopt;
    QString out = Format::rate(*rate);
    if (*rate > 1.0) {
        // 500 bytes at 1000 per second count as 1 second.
        const double secondsLeft = std::max(double(remaining) / *rate, 1.0);
        out += QStringLiteral("  ·  ") + Format::timeLeft(secondsLeft) + QStringLiteral(" left");
    }
    return out;
}
