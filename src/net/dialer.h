#pragma once

#include "net/peer_link.h"
#include "net/wire_crypto.h"
#include "net/wire_message.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

// Opens outbound peer links. Both operations are coroutines on the main
// thread; they never throw, and a failure is simply no link (the reasons go
// to the diagnostic log). The link they return still carries the attempt's
// own handlers: the caller takes it over with PeerLink::setHandlers(), which
// also delivers the peer's reply and anything else that arrived meanwhile.
namespace Dialer {

// One address to try, in the caller's order of preference.
struct Candidate {
    QString host;
    quint16 port = 0;
    double timeout = 0; // seconds until the connection must be up
};

struct Result {
    std::shared_ptr<PeerLink> link;
    QString host;
    quint16 port = 0;
};

// Tries one address: opens a link with the transfer's key, sends `first` as
// soon as the link exists and gives the link once it works: when connected
// (waitForReply false) or when the peer's first message has been opened.
// Fails when the link closes, when it is not connected by `timeout`, or at the
// latest 6 s after `timeout`; a failed link is always cancelled.
QCoro::Task<std::shared_ptr<PeerLink>> attempt(
    QString host, quint16 port, WireCrypto crypto, WireMessage first, bool waitForReply, double timeout);

// Tries every candidate, starting them 150 ms apart (at most 600 ms after the
// first), and gives the first that works. The other attempts are cancelled
// then: those under way fail and cancel their links, those not yet started
// are never dialled, and a success that comes in regardless is cancelled.
// None when every candidate failed, decided when the last one reports.
QCoro::Task<std::optional<Result>> race(
    std::vector<Candidate> candidates, WireCrypto crypto, WireMessage first, bool waitForReply);

// How many dial tasks (races, their candidates, attempts) are still running.
// A process that ends while one is suspended leaves its frame behind; tests
// wait for none before they end.
int pendingTasks();

// Seconds before the next attempt to reach a peer after `attempts` failed
// waits that began `waited` seconds ago. KESTROVE_RETRY_SECONDS, when it
// holds a number, replaces the schedule (tests).
double retryDelay(int attempts, double waited);

} // namespace Dialer
