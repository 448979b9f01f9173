#pragma once

#include <QString>

class AppModel;
namespace platform {
struct Config;
}

// The loopback self-test: the process sends a file or folder to itself
// through its own listening socket, key tables, peer protocol and receiving
// engine, prints one result line on standard output and ends with status 0
// (the transfer finished) or 1 (it did not within about two minutes).
// Main thread; it never returns control to its caller's plans, since it ends
// the process.
namespace SelfTest {

// Starts the self-test of the configuration's path (KESTROVE_SELFTEST),
// accepting into KESTROVE_SELFTEST_OUT (else the temporary folder), and
// returns at once.
void start(AppModel& model, const platform::Config& config);

// The result lines.
QString sendingLine(qint64 files, qint64 bytes);
QString doneLine(double elapsed, qint64 bytes, const QString& folder, const QString& senderState);
// Every 5 s while the transfer is not done.
QString waitingLine(const QString& state, qint64 received, qint64 total);
QString timedOutLine(const QString& state, qint64 received, qint64 total, const QString& note);

} // namespace SelfTest
