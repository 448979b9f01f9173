#include "debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

bool diagnosticsOn()
{
    static const bool on = std::getenv("KESTROVE_DEBUG") != nullptr || std::getenv("KESTROVE_SELFTEST") != nullptr;
    return on;
}

namespace {

bool timesOn()
{
    static const bool on = std::getenv("KESTROVE_DEBUG_TIMES") != nullptr;
    return on;
}

} // namespace

void debugLog(const QString& line)
{
    if (!diagnosticsOn())
        return;
    QByteArray text;
    if (timesOn()) {
        // The real-time clock, not the injectable one: these stamps compare
        // processes, and a test's stepped clock would make them meaningless.
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        char stamp[32];
        const int n = std::snprintf(stamp, sizeof stamp, "%lld.%06ld ", static_cast<long long>(now.tv_sec),
            static_cast<long>(now.tv_nsec / 1000));
        text.append(stamp, n);
    }
    // One write per line so lines from several threads never interleave.
    text += "[kestrove] " + line.toUtf8() + "\n";
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}
