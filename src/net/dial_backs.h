#pragma once

#include "net/dialer.h"
#include "platform/clock.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <memory>
#include <vector>

class QObject;

// Dialling back a computer that asked for it through the callback list, and
// the pacing of such requests, ours and other computers', per transfer, share
// or link id. Main thread.
namespace DialBacks {

// Lets through at most one request per id in every `seconds`, on
// platform::Clock: anyone who can write a callback list can ask as often as
// they like, and one of ours that then fails still waits its turn. A plain
// value owned by the engine that asks or answers.
class Spacing {
public:
    explicit Spacing(double seconds)
        : seconds_(seconds)
    {
    }
    // Whether a request for `id` may go now: none did, or the last one that
    // did is at least `seconds` old. One let through counts from now; one
    // turned away moves nothing.
    bool admit(const QUuid& id);

private:
    double seconds_;
    QHash<QUuid, platform::Instant> last_;
};

// The addresses a dial-back request names, as they are dialled: a few single
// computers (DialCandidates), never "127.0.0.1"; a private address answers
// quickly or not at all, so it gets 2 s, any other 6 s.
std::vector<Dialer::Candidate> candidates(const QStringList& hosts, quint16 port);

// Races `candidates` with `first` as the opening message, waiting for the
// peer's reply, and gives the winning link to `take` while `owner` is still
// there (held weakly); once the owner is gone the link is cancelled. Nothing
// when every candidate fails.
QCoro::Task<> answer(QObject* owner, std::vector<Dialer::Candidate> candidates, WireCrypto crypto, WireMessage first,
    std::function<void(std::shared_ptr<PeerLink>)> take);

} // namespace DialBacks
