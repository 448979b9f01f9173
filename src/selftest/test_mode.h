#pragma once

class AppModel;
namespace platform {
struct Config;
}

// Test mode, started right after the central model has come up: in the test
// home the test drivers (each doing nothing unless its own variables ask for
// it) and the opening of KESTROVE_OPEN; in every mode the loopback self-test
// when KESTROVE_SELFTEST is set. Main thread.
namespace TestMode {

void start(AppModel& model, const platform::Config& config);

} // namespace TestMode
