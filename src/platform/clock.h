#pragma once

#include <QDateTime>
#include <QString>
#include <atomic>
#include <cmath>
#include <compare>

namespace platform {

// An instant as seconds since 1970, fractions kept: the form every stored and
// sent date takes, so a date read back is the same instant that was written.
struct Date {
    double seconds = 0;

    static Date fromSecondsSince1970(double s) { return Date { s }; }
    double secondsSince1970() const { return seconds; }
    QDateTime toQDateTime() const { return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0))); }
    static Date fromQDateTime(const QDateTime& d) { return Date { double(d.toMSecsSinceEpoch()) / 1000.0 }; }

    // Seconds from `earlier` to this instant (negative when earlier is later).
    double since(Date earlier) const { return seconds - earlier.seconds; }
    Date adding(double s) const { return Date { seconds + s }; }

    friend auto operator<=>(const Date&, const Date&) = default;
    friend bool operator==(const Date&, const Date&) = default;
};

// A point on the monotonic clock, in seconds from an arbitrary start: what
// time-outs and intervals are measured on, so a wall clock set back or
// forward never fires or stalls one. Never stored or sent; dates are Date.
struct Instant {
    double seconds = 0;

    double since(Instant earlier) const { return seconds - earlier.seconds; }
    Instant adding(double s) const { return Instant { seconds + s }; }

    friend auto operator<=>(const Instant&, const Instant&) = default;
    friend bool operator==(const Instant&, const Instant&) = default;
};

// The one source of "now" for logic with time-outs. Production reads the
// system clock; tests install a manual time and step it instead of sleeping.
class Clock {
public:
    static Date now();
    // Time-outs and intervals: steady, unaffected by setting the wall clock.
    // A manual clock steps both alike.
    static Instant monotonic();

    // Tests: freeze time at `at`; advance() moves it; useSystem() goes back.
    static void setManual(Date at);
    static void advance(double seconds);
    static void useSystem();
    static bool isManual();

private:
    static std::atomic<bool> manual_;
    static std::atomic<double> manualSeconds_;
};

} // namespace platform
