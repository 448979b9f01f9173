#pragma once

#include "receive/piece_key.h"

#include <QUuid>
#include <mutex>
#include <vector>

// The pieces written on link threads and not yet booked on the main thread,
// shared by every link thread and the main thread; its own lock, held only
// to add or take. The main thread books all that wait in one turn, so a
// burst of small files wakes it once rather than once for every piece.
class ArrivalInbox {
public:
    // A piece written on a link's thread, to be booked on the main thread.
    struct Arrival {
        QUuid id;
        PieceKey key;
        qint64 bytes = 0;
        bool ok = false;
    };

    // True when it was empty: the caller asks for the turn that takes it.
    bool add(Arrival arrival);
    std::vector<Arrival> take();

private:
    std::mutex lock_;
    std::vector<Arrival> waiting_;
};
