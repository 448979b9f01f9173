#pragma once

#include "net/wire_crypto.h"

#include <QUuid>
#include <memory>
#include <optional>

class PeerLink;

// The keys one owner's links open with. Asked on the queues of accepted
// links: an implementation takes only the lock of its own table and never
// waits for the main thread.
class LinkKeys {
public:
    virtual ~LinkKeys() = default;
    virtual std::optional<WireCrypto> crypto(const QUuid& transferID) const = 0;
};

// A taker of the links the listener accepts: the keys they may open with,
// and the links whose first message opened with one of them. Implemented by
// the engines; the router asks on the main thread, and the owner outlives
// the router it is given to.
class LinkOwner {
public:
    virtual ~LinkOwner() = default;
    // Asked once when the owner is given to the router; the keys live as
    // long as the owner.
    virtual const LinkKeys& linkKeys() const = 0;
    // Whether a link for `transferID` is this owner's.
    virtual bool holdsLink(const QUuid& transferID) const = 0;
    // Takes over a link whose first message has been opened.
    virtual void adoptLink(std::shared_ptr<PeerLink> link) = 0;
};
