#include "debug_log.h"

#include "config.h"

#include <QDateTime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

bool diagnosticsOn()
{
    static const bool on = [] {
        const auto config = platform::Config::current();
        return config->debug || config->selfTest;
    }();
    return on;
}

namespace {

bool timesOn()
{
    static const bool on = platform::Config::current()->debugTimes.has_value();
    return on;
}

using Steady = std::chrono::steady_clock;

// Set while the program's statics are made, before main(): close enough to
// the start of the process for seconds-long gaps.
const Steady::time_point processStart = Steady::now();

double secondsSinceStart(Steady::time_point t)
{
    return std::chrono::duration<double>(t - processStart).count();
}

// The stall watch's view of the main thread: when it last said something,
// and the last step it named.
std::atomic<Steady::rep> lastSign { 0 };
std::mutex lastStepMutex;
QString lastStep;

void noteSign()
{
    lastSign.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void writeTrace(const QString& text)
{
    const Steady::time_point now = Steady::now();
    debugLog(QStringLiteral("start +%1 s (%2): %3")
                 .arg(QString::asprintf("%.3f", secondsSinceStart(now)),
                     QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")), text));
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

bool startupTraceOn()
{
    static const bool on = platform::Config::current()->selfTest.has_value();
    return on;
}

void startupStep(const QString& step)
{
    if (!startupTraceOn())
        return;
    {
        std::lock_guard lock(lastStepMutex);
        lastStep = step;
    }
    noteSign();
    writeTrace(step);
}

void startupBeat()
{
    if (startupTraceOn())
        noteSign();
}

void startStallWatch()
{
    static std::once_flag started;
    if (!startupTraceOn())
        return;
    std::call_once(started, [] {
        noteSign();
        // Detached: the process ends without waiting for it (the self-test
        // leaves through _Exit).
        std::thread([] {
            using namespace std::chrono_literals;
            for (;;) {
                std::this_thread::sleep_for(5s);
                const Steady::time_point sign { Steady::duration(lastSign.load(std::memory_order_relaxed)) };
                const double quiet = std::chrono::duration<double>(Steady::now() - sign).count();
                if (quiet < 5)
                    continue;
                QString step;
                {
                    std::lock_guard lock(lastStepMutex);
                    step = lastStep;
                }
                writeTrace(QStringLiteral("the main thread has been quiet for %1 s; last step: %2")
                               .arg(QString::asprintf("%.1f", quiet), step));
            }
        }).detach();
    });
}
