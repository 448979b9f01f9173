#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace testsupport {

// Spins the event loop until pred() holds or timeoutMs passes; true when it held.
// For waiting on real events (sockets, processes), never for time-outs of the
// code under test: those step platform::Clock instead.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
    return true;
}

} // namespace testsupport
