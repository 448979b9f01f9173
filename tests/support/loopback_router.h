#pragma once

// The application's router for the rigs: listening on loopback on a port of
// its own and routing to the engines given, so several live in one process.

#include "net/connection_router.h"
#include "net/link_owner.h"
#include "net/peer_link.h"

#include <memory>
#include <vector>

namespace testsupport {

// A router over `owners` (in the application's routing order), listening on
// a port the system picks. Destroy it before the owners.
inline std::unique_ptr<ConnectionRouter> loopbackRouter(std::vector<LinkOwner*> owners)
{
    auto router = std::make_unique<ConnectionRouter>();
    router->setOwners(std::move(owners));
    router->setFixedPort(0);
    router->startListening();
    return router;
}

// An engine's place in the router that adds every link routed to it to
// `record`, for tests that look at the links a side adopted. `keys`, when
// given, keeps the engine's key table for links accepted before the engine
// went. Main thread only, as routing.
class RecordingOwner : public LinkOwner {
public:
    RecordingOwner(LinkOwner& engine, std::vector<std::shared_ptr<PeerLink>>& record,
        std::shared_ptr<const LinkKeys> keys = nullptr)
        : engine_(engine)
        , record_(record)
        , keys_(std::move(keys))
    {
    }

    const LinkKeys& linkKeys() const override { return keys_ ? *keys_ : engine_.linkKeys(); }
    bool holdsLink(const QUuid& transferID) const override { return engine_.holdsLink(transferID); }
    void adoptLink(std::shared_ptr<PeerLink> link) override
    {
        record_.push_back(link);
        engine_.adoptLink(std::move(link));
    }

private:
    LinkOwner& engine_;
    std::vector<std::shared_ptr<PeerLink>>& record_;
    std::shared_ptr<const LinkKeys> keys_;
};

} // namespace testsupport
