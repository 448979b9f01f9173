#include "debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

bool diagnosticsOn()
{
    static const bool on = std::getenv("KESTROVE_DEBUG") != nullptr || std::getenv("KESTROVE_SELFTEST") != nullptr;
    return on;
}

void debugLog(const QString& line)
{
    if (!diagnosticsOn())
        return;
    // One write per line so lines from several threads never interleave.
    const QByteArray text = "[kestrove] " + line.toUtf8() + "\n";
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}
