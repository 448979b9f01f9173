#pragma once

#include <QString>

// The texts of sizes, speeds, progress and durations shown to the user.
namespace Format {

// A byte count in file style: decimal multiples of 1000 and one unit word
// ("Zero KB", "1 byte", "999 bytes", "2 KB", "1.5 MB", "3.27 GB").
QString byteCount(qint64 bytes);

// A speed in bytes per second, cut to whole bytes: "2 KB/s".
QString rate(double bytesPerSecond);

// A fraction as whole percent, rounded down: "99%".
QString percent(double fraction);

// Seconds in at most two abbreviated units, the smaller unit cut, zero units
// left out: hours and minutes from an hour up ("1h 5m"), minutes and seconds
// from a minute up ("3m 20s"), else seconds ("45s").
QString timeLeft(double seconds);

} // namespace Format
