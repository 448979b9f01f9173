#pragma once

class AppModel;
namespace platform {
struct Config;
}

// The sync test driver: lets a script set up folder sync between two
// instances without a user. The host half (KESTROVE_SYNC_HOST and
// KESTROVE_SYNC_CODE) shares a folder, or reuses the share an earlier run
// left, and writes its long code into a file; the guest half
// (KESTROVE_SYNC_GUEST and KESTROVE_SYNC_OUT) opens the code in a file and
// accepts the share into a folder as soon as the host's details are in.
// Runs in the test home only, on the main thread; the guest's looks hold the
// model weakly.
namespace SyncTest {

void start(AppModel& model, const platform::Config& config);

} // namespace SyncTest
