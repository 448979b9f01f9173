#pragma once

// A loopback relay that a test puts between a receiver and the sender it
// dials. Bytes towards the sender pass freely; bytes from the sender pass only
// as far as the test has allowed, so the test, not the machine's speed,
// decides how far a transfer has got when something else happens.
//
//     PacedRelay relay(senderPort);
//     code = rig.code(out, relay.port());
//     relay.allow(1 << 20); // a little more each round
//
// Every connection made to the relay is joined to a new connection to
// 127.0.0.1:target; closing either end closes the other. One thread of its own
// moves the bytes.

#include <QtGlobal>
#include <atomic>
#include <mutex>
#include <thread>

namespace testsupport {

class PacedRelay {
public:
    explicit PacedRelay(quint16 target);
    ~PacedRelay();

    PacedRelay(const PacedRelay&) = delete;
    PacedRelay& operator=(const PacedRelay&) = delete;

    bool listening() const { return listener_ >= 0; }
    // Listens on every address (dual-stack), like the sender it stands for.
    quint16 port() const { return port_; }

    // Lets `bytes` more come back from the sender, over all connections.
    void allow(qint64 bytes);
    // Lets everything through from now on.
    void open();

    // Closes every connection it carries, at both ends, and from now on
    // closes each new one as soon as it is accepted: the sender's computer
    // as the receiver sees it when its road is cut.
    void cut();
    // Joins new connections to the sender again.
    void mend();

    // Allowed but not yet passed.
    qint64 allowance() const;
    // Passed back from the sender so far.
    qint64 passed() const { return passed_; }
    // Connections accepted so far.
    int accepted() const { return accepted_; }

private:
    void run();
    void wake();
    // Takes up to `want` bytes of the allowance.
    qint64 take(qint64 want);

    const quint16 target_;
    int listener_ = -1;
    quint16 port_ = 0;
    int wake_[2] = { -1, -1 };
    mutable std::mutex lock_;
    qint64 allowance_ = 0; // guarded by lock_
    bool unlimited_ = false; // guarded by lock_
    std::atomic<qint64> passed_ { 0 };
    std::atomic<int> accepted_ { 0 };
    std::atomic<bool> stop_ { false };
    std::atomic<bool> refusing_ { false };
    std::atomic<int> cuts_ { 0 };
    std::thread thread_;
};

} // namespace testsupport
