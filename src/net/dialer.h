#pragma once

#include "net/peer_link.h"
#include "net/wire_crypto.h"
#include "net/wire_message.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;

// Opens outbound peer links. The operations are coroutines on the main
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

// Opens one more link to a peer that `owner` already reaches, holding the
// owner weakly. The attempt begins from the event loop, once the caller has
// carried on: setting a link up costs the main thread a while, and what the
// caller sends first should not wait behind it. `where` is asked then, so the
// address is the one the owner holds at that moment; the link is opened
// without waiting for a reply. When the attempt ends, `ended` runs (even with
// the owner gone). Then, with the owner gone, a link is cancelled; else
// `take` gets the link (null when the attempt failed) and says whether it
// keeps it: a link it does not keep is cancelled. With the owner gone before
// the attempt begins, nothing is dialled and neither callback runs.
QCoro::Task<> extra(QObject* owner, std::function<Candidate()> where, WireCrypto crypto, WireMessage first,
    std::function<bool(const std::shared_ptr<PeerLink>&)> take, std::function<void()> ended = {});

// How many dial tasks (races, their candidates, attempts, extra links) are
// still running.
// A process that ends while one is suspended leaves its frame behind; tests
// wait for none before they end.
int pendingTasks();

// Seconds before the next attempt to reach a peer after `attempts` failed
// waits that began `waited` seconds ago. KESTROVE_RETRY_SECONDS, when it
// holds a number, replaces the schedule (tests).
double retryDelay(int attempts, double waited);

} // namespace Dialer
