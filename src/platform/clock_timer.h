#pragma once

#include "platform/clock.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

// A one-shot main-thread timer whose delay is measured on platform::Clock:
// with a manual clock it fires once the clock has been stepped past its time,
// so tests never sleep for a delay. Destroying it cancels it.
class ClockTimer : public QObject {
    Q_OBJECT

public:
    ClockTimer(double seconds, std::function<void()> fire, QObject* parent = nullptr);

    // Runs `fire` on the main thread after `seconds`, unless `context` is gone by then.
    static void after(QObject* context, double seconds, std::function<void()> fire);

    platform::Instant due() const { return due_; }
    // It never fires after this.
    void cancel();

private:
    void check();

    platform::Instant due_;
    std::function<void()> fire_;
    QTimer timer_;
};

// Owns a ClockTimer that may be the one running the code that lets it go:
// cancels it at once and deletes it once control is back in the event loop.
struct ClockTimerRelease {
    void operator()(ClockTimer* timer) const
    {
        timer->cancel();
        timer->deleteLater();
    }
};
using ClockTimerPtr = std::unique_ptr<ClockTimer, ClockTimerRelease>;
