#pragma once

#include "net/dialer.h"

#include <QSet>
#include <QString>
#include <vector>

// The addresses of one dial, gathered from hosts another computer listed (a
// link code, a callback request). Anyone can write such a list, and every
// address on it is dialled at once: only numeric addresses of single
// computers are kept, each once, and no more of them than one computer has,
// so a list can never make us dial a crowd or a port on many machines. A
// plain value; any thread.
class DialCandidates {
public:
    // A computer publishes its own few addresses; more can only name others.
    static constexpr int most = 8;

    // Whether `host` is a numeric address of one computer: no name to look
    // up, and none of the wildcard, multicast or broadcast forms.
    static bool singleHost(const QString& host);

    // Adds `host` unless it is not a single computer's address, is listed
    // already or the list is full; true when it was added.
    bool add(const QString& host, quint16 port, double timeout);
    bool full() const { return int(list_.size()) >= most; }
    bool empty() const { return list_.empty(); }

    const std::vector<Dialer::Candidate>& list() const { return list_; }
    std::vector<Dialer::Candidate> take() { return std::move(list_); }

private:
    std::vector<Dialer::Candidate> list_;
    QSet<QString> seen_;
};
