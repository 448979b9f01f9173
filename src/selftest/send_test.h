#pragma once

#include <QSet>
#include <QString>
#include <optional>
#include <set>

class AppModel;
namespace platform {
struct Config;
}

// The send test driver: lets a script run a whole transfer between two
// instances. The send half makes an outgoing transfer of KESTROVE_SEND and
// writes its long code to KESTROVE_SEND_CODE; the accept half accepts every
// incoming transfer that asks into KESTROVE_ACCEPT_INTO (leaving out the file
// indices of KESTROVE_ACCEPT_SKIP) and reports each finished one, as soon as
// the receiving engine reports the change, and on a regular tick besides.
// With diagnostics on, the longest stall of the event loop so far is logged
// just before each finished transfer is reported.
// Runs in the test home only; it lives as long as the model. Main thread.
namespace SendTest {

void start(AppModel& model, const platform::Config& config);

// The file indices named by KESTROVE_ACCEPT_SKIP: comma-separated decimal
// integers; pieces that are not one are ignored.
std::set<qint64> skipSet(const QString& text);

} // namespace SendTest
