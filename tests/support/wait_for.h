#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace testsupport {

// Spins the event loop until pred() holds or timeoutMs passes; true when it held.
// For waiting on real events (sockets, processes), never for time-outs of the
// code under test: those step platform::Clock instead. The default limit is
// generous: it only bounds a test that has already failed, and a machine
// loaded many times over its cores still gets there.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 60000)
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
