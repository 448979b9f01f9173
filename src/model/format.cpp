/*
 * Turns numbers into short display texts, cutting or rounding as each kind needs. Sizes are worked
 * out in integers to stay exact, and rate() goes through byteCount() for its unit. Speeds and
 * durations arrive as doubles, so they are brought into range before they are cast to integers.
 */
#include "format.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Format {

namespace {

// Digits with "," between groups of three, as the user's (English) number
// formatter writes counts.
QString grouped(quint64 n)
{
    QString digits = QString::number(n);
    // Runs from the right, so an insertion does not shift the places still to come: 1234567 gets
    // commas at 4, then at 1, giving "1,234,567".
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, u',');
    return digits;
}

// n / divisor rounded to the nearest whole number, ties to the even one (the
// number formatter's default), in integers so large counts stay exact.
quint64 divideRounded(quint64 n, quint64 divisor)
{
    const quint64 q = n / divisor;
    const quint64 r = n % divisor;
    const quint64 twice = r * 2; // r < divisor <= 10^18: no overflow
    // With divisor 1000, 1500 is a tie on the odd 1 and gives 2, while 2500 is a tie on the even 2
    // and stays 2.
    if (twice > divisor || (twice == divisor && (q & 1)))
        return q + 1;
    return q;
}

} // namespace

QString byteCount(qint64 bytes)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    const QString sign = bytes < 0 ? QStringLiteral("-") : QString();
    // Negated as unsigned, because the lowest qint64 has no positive counterpart.
    const quint64 n = bytes < 0 ? quint64(0) - quint64(bytes) : quint64(bytes);
    if (n < 1000)
        return sign + QString::number(n) + (n == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));

    static const char* const units[] = { "KB", "MB", "GB", "TB", "PB", "EB" };
    static const int decimals[] = { 0, 1, 2, 2, 2, 2 };
    constexpr int unitCount = 6;
    int unit = 0;
    quint64 divisor = 1000;
    while (unit + 1 < unitCount && n / divisor >= 1000) {
        divisor *= 1000;
        ++unit;
    }
    quint64 scale = 0;
    quint64 scaled = 0;
    for (;;) {
        scale = quint64(std::pow(10, decimals[unit]));
        // Counts in steps of the last decimal shown: 1,500,000 in MB has scale 10, so it is
        // divided by 100,000 to 15 and printed as "1.5".
        scaled = divideRounded(n, divisor / scale);
        // 999,999 bytes round to 1,000 KB: say "1 MB" instead.
        if (scaled < 1000 * scale || unit + 1 == unitCount)
            break;
        divisor *= 1000;
        ++unit;
    }
    QString text = grouped(scaled / scale);
    if (decimals[unit] > 0) {
        // Padding keeps leading zeros: 3,050,000,000 gives 305 hundredths of a GB, and the rest 5
        // must become "05" for "3.05 GB".
        QString fraction = QString::number(scaled % scale).rightJustified(decimals[unit], u'0');
        while (fraction.endsWith(u'0'))
            fraction.chop(1);
        if (!fraction.isEmpty())
            text += u'.' + fraction;
    }
    return sign + text + u' ' + QString::fromLatin1(units[unit]);
}

QString rate(double bytesPerSecond)
{
    // Out-of-range speeds (never measured) are shown at the nearest bound.
    const double bound = 9.2e18;
    // The bound lies just below the qint64 limit, so the cast that follows stays defined.
    const double clamped = std::isnan(bytesPerSecond) ? 0.0 : std::clamp(bytesPerSecond, -bound, bound);
    return byteCount(qint64(std::trunc(clamped))) + QStringLiteral("/s");
}

QString percent(double fraction)
{
    return QString::number(qint64(std::floor(fraction * 100.0))) + u'%';
}

QString timeLeft(double seconds)
{
    seconds = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 1e18);
    const auto unitText
        = [](double value, const char* unit) { return grouped(quint64(value)) + QString::fromLatin1(unit); };
    const auto join = [](const QString& big, const QString& small, double smallValue) {
        return smallValue >= 1 ? big + u' ' + small : big;
    };
    if (seconds >= 3600) {
        const double hours = std::floor(seconds / 3600);
        // Seconds beyond the whole minutes are dropped: 3659 gives 1 hour and 0 minutes, shown as
        // "1h".
        const double minutes = std::floor((seconds - hours * 3600) / 60);
        return join(unitText(hours, "h"), unitText(minutes, "m"), minutes);
    }
    if (seconds >= 60) {
        const double minutes = std::floor(seconds / 60);
        const double rest = std::floor(seconds - minutes * 60);
        return join(unitText(minutes, "m"), unitText(rest, "s"), rest);
    }
    return unitText(std::floor(seconds), "s");
}

} // namespace Format
