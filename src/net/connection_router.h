#pragma once

#include "net/link_owner.h"
#include "net/unproven_links.h"
#include "net/wire_crypto.h"
#include "platform/clock.h"
#include "platform/clock_timer.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class PeerLink;
class SocketListener;

namespace platform {
class SerialQueue;
}

// The one listening socket and the routing of what it accepts. Every accepted
// connection becomes a PeerLink that learns its key from the first frame by
// asking the owners' keys in order; once its first message has been opened it
// goes to the first owner that holds its transfer id. Links that have opened
// no frame are strangers: a few dozen at most are kept (UnprovenLinks) and
// each is cut 5 s after it was accepted; a link nobody claims is cancelled
// 30 s after it was accepted.
//
// Owned by the central model; lives on the main thread. Accepting runs on the
// serial queue "kestrove.listener", key lookups on each link's own queue;
// holding and routing hop to the main thread, holding first.
class ConnectionRouter : public QObject {
    Q_OBJECT

public:
    static constexpr int attempts = 6;
    static constexpr int retryDelayMs = 600;
    // Seconds an accepted link may wait for its first message.
    static constexpr double unclaimedLimit = 30;

    explicit ConnectionRouter(QObject* parent = nullptr);
    ~ConnectionRouter() override;

    // The takers of links, in routing order, each outliving the router. A
    // change reaches links accepted after it; routing reads it at every route.
    void setOwners(std::vector<LinkOwner*> owners);

    // (Re)opens the socket on Prefs::port(). A busy port is tried again 0.6 s
    // apart on platform::Clock, six tries in all, then listenerProblem() says
    // so. Links already accepted are not touched. When Prefs leaves the port
    // to the system, the port given becomes Prefs::port() and is named on
    // standard error ("[kestrove] listening on port N").
    void startListening(int attempt = 0);
    void stopListening();
    // Listens on `port` from the next start on (0: one the system picks), and
    // keeps the port it gets to itself: for several routers in one process,
    // as the test rigs have them.
    void setFixedPort(quint16 port) { fixedPort_ = port; }

    bool listening() const { return listener_ != nullptr; }
    // The bound port while listening (the system's pick when asked for port 0).
    quint16 port() const;
    const std::optional<QString>& listenerProblem() const { return problem_; }

    qsizetype unroutedCount() const { return unrouted_.size(); }
    // Accepted links still open that have not opened a frame.
    int strangerCount() { return strangers_.count(); }
    // Cancels the strangers accepted 5 s ago and every held link accepted
    // 30 s ago, and lets go of held links that closed; runs every second
    // while links are held.
    void sweep();

    // When the next try of a busy port is due; none while none is waiting.
    std::optional<platform::Instant> retryDue() const;

signals:
    void listenerProblemChanged();

private:
    void accepted(int socket, std::optional<QString> remote);
    void hold(const std::shared_ptr<PeerLink>& link);
    void route(const std::shared_ptr<PeerLink>& link);
    void setProblem(std::optional<QString> problem);

    struct Held {
        std::shared_ptr<PeerLink> link;
        platform::Instant since;
    };

    std::unique_ptr<platform::SerialQueue> listenQueue_;
    std::unique_ptr<SocketListener> listener_;
    // The owners' keys, shared with the lookups of links already accepted.
    std::shared_ptr<const std::vector<const LinkKeys*>> keys_;
    std::vector<LinkOwner*> owners_;
    QHash<const PeerLink*, Held> unrouted_;
    UnprovenLinks strangers_;
    QTimer sweepTimer_;
    std::optional<QString> problem_;
    // The next try of a busy port; a new chain replaces it.
    ClockTimerPtr retry_;
    // The port the system gave the listener when Prefs left it the choice; 0 otherwise.
    quint16 picked_ = 0;
    std::optional<quint16> fixedPort_;
};
