// The engine's heartbeat.
#include "net/peer_link.h"
#include "receive/receiver_support.h"
#include "receiver.h"

void Receiver::tick()
{
    const platform::Date now = platform::Clock::now();
    const QList<QUuid> ids = live_.keys();
    for (const QUuid& id : ids) {
        const auto live = live_.value(id);
        const IncomingTransfer* t = find(id);
        if (!live || !t || t->state != IncomingTransfer::State::receiving)
            continue;
        if (now.since(live->lastProgress) > 2)
            sendProgress(id, *live);
        schedule(id);
    }
    if (dirty_ && now.since(lastSave_) > 3) {
        dirty_ = false;
        lastSave_ = now;
        if (App* model = app())
            model->save();
    }
}
