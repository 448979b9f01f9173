#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace platform {

// What the process is told by its environment: the KESTROVE_* variables,
// read in one place. Each is none when the variable is not set; set but
// empty is an empty text, since a few switches count as on when merely set.
// The value is taken once per process (main installs it before anything
// runs) and passed to, or read by, the stores and engines; tests install
// their own instead of changing the environment.
struct Config {
    // Where the state file, the settings, the keychain store and the install
    // id lie, in place of the user's own folders.
    std::optional<QString> home; // KESTROVE_HOME
    std::optional<QString> selfTest; // KESTROVE_SELFTEST: the self-test's result file
    std::optional<QString> headless; // KESTROVE_HEADLESS
    std::optional<QString> port; // KESTROVE_PORT
    std::optional<QString> portMapping; // KESTROVE_PORT_MAPPING ("off")
    std::optional<QString> updateTest; // KESTROVE_UPDATE_TEST
    std::optional<QString> debug; // KESTROVE_DEBUG
    std::optional<QString> debugTimes; // KESTROVE_DEBUG_TIMES

    // The services and what stands in for them.
    std::optional<QString> databaseUrl; // KESTROVE_DATABASE_URL
    std::optional<QString> identityUrl; // KESTROVE_IDENTITY_URL
    std::optional<QString> tokenUrl; // KESTROVE_TOKEN_URL
    std::optional<QString> apiKey; // KESTROVE_API_KEY
    std::optional<QString> callbackDir; // KESTROVE_CALLBACK_DIR
    std::optional<QString> testUid; // KESTROVE_TEST_UID
    std::optional<QString> testName; // KESTROVE_TEST_NAME
    std::optional<QString> testHosts; // KESTROVE_TEST_HOSTS
    std::optional<QString> echoServices; // KESTROVE_ECHO_SERVICES
    std::optional<QString> gateway; // KESTROVE_GATEWAY
    std::optional<QString> natpmpPort; // KESTROVE_NATPMP_PORT
    std::optional<QString> ssdpTarget; // KESTROVE_SSDP_TARGET
    std::optional<QString> cloudTestDir; // KESTROVE_CLOUD_TEST_DIR
    std::optional<QString> cloudTestSlow; // KESTROVE_CLOUD_TEST_SLOW
    std::optional<QString> cloudTestHold; // KESTROVE_CLOUD_TEST_HOLD

    // Timings and sizes shortened for tests, and faults they provoke.
    std::optional<QString> retrySeconds; // KESTROVE_RETRY_SECONDS
    std::optional<QString> cloudRetrySeconds; // KESTROVE_CLOUD_RETRY_SECONDS
    std::optional<QString> cloudPartPieces; // KESTROVE_CLOUD_PART_PIECES
    std::optional<QString> hostedKeepSeconds; // KESTROVE_HOSTED_KEEP_SECONDS
    std::optional<QString> syncPoll; // KESTROVE_SYNC_POLL
    std::optional<QString> testDrop; // KESTROVE_TEST_DROP
    std::optional<QString> testStall; // KESTROVE_TEST_STALL

    // What the self-test drivers are asked to do.
    std::optional<QString> selfTestOut; // KESTROVE_SELFTEST_OUT
    std::optional<QString> open; // KESTROVE_OPEN
    std::optional<QString> send; // KESTROVE_SEND
    std::optional<QString> sendCode; // KESTROVE_SEND_CODE
    std::optional<QString> acceptInto; // KESTROVE_ACCEPT_INTO
    std::optional<QString> acceptSkip; // KESTROVE_ACCEPT_SKIP
    std::optional<QString> cloudLive; // KESTROVE_CLOUD_LIVE
    std::optional<QString> dropCode; // KESTROVE_DROP_CODE
    std::optional<QString> dropOwner; // KESTROVE_DROP_OWNER
    std::optional<QString> dropSecondary; // KESTROVE_DROP_SECONDARY
    std::optional<QString> dropSend; // KESTROVE_DROP_SEND
    std::optional<QString> dropSendCode; // KESTROVE_DROP_SEND_CODE
    std::optional<QString> dropHosted; // KESTROVE_DROP_HOSTED
    std::optional<QString> dropPause; // KESTROVE_DROP_PAUSE
    std::optional<QString> boxCloud; // KESTROVE_BOX_CLOUD
    std::optional<QString> syncHost; // KESTROVE_SYNC_HOST
    std::optional<QString> syncGuest; // KESTROVE_SYNC_GUEST
    std::optional<QString> syncCode; // KESTROVE_SYNC_CODE
    std::optional<QString> syncOut; // KESTROVE_SYNC_OUT
    std::optional<QString> syncRw; // KESTROVE_SYNC_RW

    // The variables of the environment this process was started with.
    static Config fromEnvironment();

    // The configuration in force: what was installed, else the environment,
    // read at the first call and kept. Any thread; the value never changes
    // under a caller holding it.
    static std::shared_ptr<const Config> current();
    // Puts `config` in force for the rest of the run. Main thread, before the
    // engines start (tests: within one test).
    static void install(Config config);
    // Forgets what was installed: the next current() reads the environment
    // again. For the test runner, between tests.
    static void reset();

    // The variable's value when it is set and not empty.
    static std::optional<QString> given(const std::optional<QString>& value);
};

} // namespace platform
