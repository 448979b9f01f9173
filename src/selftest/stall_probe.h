#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// Measures how long the event loop of this process is kept from running: a
// 10 ms timer notes by how much each of its ticks came late, and the longest
// delay so far is the longest stall; each delay of 100 ms or more is logged
// as it happens. A diagnostic for the test drivers; it runs on the main
// thread and lives as long as its parent.
class StallProbe : public QObject {
public:
    explicit StallProbe(QObject* parent);

    // The longest stall seen so far, in milliseconds.
    qint64 longestMs() const { return longestMs_; }

private:
    static constexpr int intervalMs = 10;
    static constexpr qint64 reportMs = 100;
    void tick();

    QTimer timer_;
    QElapsedTimer since_;
    qint64 last_ = 0;
    qint64 longestMs_ = 0;
};
