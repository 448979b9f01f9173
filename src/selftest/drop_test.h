#pragma once

class AppModel;
namespace platform {
struct Config;
}

// The receiving-link test driver: lets a script run a delivery into a
// receiving link between two instances (or within one). Nothing happens
// unless KESTROVE_DROP_CODE names a code file. The owner half
// (KESTROVE_DROP_OWNER) makes or reuses a project link and writes its long
// code there; the sender half (KESTROVE_DROP_SEND) reads a code, makes a
// transfer of the given file or folder and delivers it into that link,
// optionally paused first (KESTROVE_DROP_PAUSE seconds). Runs in the test
// home only, on the main thread; its delayed work holds the model weakly.
namespace DropTest {

void start(AppModel& model, const platform::Config& config);

} // namespace DropTest
