#pragma once

#include "app/app_model.h"
#include "receive/receiver.h"
#include "send/sender.h"

#include <QObject>
#include <QTimer>
#include <functional>

// Redraws a view whenever anything it shows may have changed: the model's
// own state or the lists of the sending and receiving engines, which tell only
// their own observers. Changes come in bursts (a peer's hellos, error texts,
// progress of every piece): a view redraws at most once per `intervalMs`,
// after the first change of a burst, so a busy engine never waits on the
// windows. The timer lives and dies with `context`.
inline void observe(AppModel& model, QObject* context, std::function<void()> redraw, int intervalMs = 100)
{
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    timer->setInterval(intervalMs);
    timer->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer, &QTimer::timeout, context, std::move(redraw));
    const auto later = [timer] {
        if (!timer->isActive())
            timer->start();
    };
    QObject::connect(&model, &AppModel::changed, timer, later);
    if (Sender* sender = model.sender())
        QObject::connect(sender, &Sender::changed, timer, later);
    if (Receiver* receiver = model.receiver())
        QObject::connect(receiver, &Receiver::changed, timer, later);
}
