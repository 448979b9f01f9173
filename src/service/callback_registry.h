#pragma once

#include "net/link_owner.h"
#include "net/wire_crypto.h"
#include "platform/clock.h"

#include <QHash>
#include <QUuid>
#include <mutex>
#include <optional>

// The keys this computer expects on dial-back connections: a receiver that
// asked a sender to dial back registers the transfer key first, and the key
// lookup of accepted connections finds it here. Written on the main thread,
// read on the queues of accepted links; every member holds the lock for its
// whole body and never does I/O under it.
//
// One instance, owned by the central model and handed to the receiving
// engine and the listener's key lookup.
class CallbackRegistry : public LinkKeys {
public:
    // How long a registered key answers lookups.
    static constexpr double lifetime = 600;

    // Remembers the key under its transfer id for 600 s, replacing an earlier one.
    void expect(const WireCrypto& crypto);

    // The key while its deadline lies ahead; a lookup never removes it, so
    // one registration answers any number of connections.
    std::optional<WireCrypto> crypto(const QUuid& transferID) const override;
    // Drops the key of a transfer that no longer waits for a dial-back.
    void forget(const QUuid& transferID);

private:
    struct Expected {
        WireCrypto crypto;
        platform::Instant deadline;
    };

    mutable std::mutex lock_;
    QHash<QUuid, Expected> expected_;
};
