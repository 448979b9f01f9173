/*
 * Turns environment variables into one immutable Config shared by the whole process. A table ties
 * each variable name to a field, and fromEnvironment() walks it to fill a fresh value. current()
 * hands out the installed value, building it from the environment when there is none, while
 * install() and reset() replace or drop it. The three share one pointer behind a lock, and callers
 * hold their own reference to what they were given.
 */
#include "config.h"

#include <QProcessEnvironment>
#include <array>
#include <mutex>

namespace platform {

namespace {

// Pairs a variable's name with a pointer to the member it fills, so one loop can set every listed
// field without naming any.
struct Variable {
    const char* name;
    std::optional<QString> Config::*field;
};

// A new setting needs a row here as well as its field: a field without a row stays none whatever
// the environment holds. The order of rows has no effect as long as each field appears once.
constexpr std::array variables {
    Variable { "KESTROVE_HOME", &Config::home },
    Variable { "KESTROVE_SELFTEST", &Config::selfTest },
    Variable { "KESTROVE_HEADLESS", &Config::headless },
    Variable { "KESTROVE_PORT", &Config::port },
    Variable { "KESTROVE_PORT_MAPPING", &Config::portMapping },
    Variable { "KESTROVE_UPDATE_TEST", &Config::updateTest },
    Variable { "KESTROVE_DEBUG", &Config::debug },
    Variable { "KESTROVE_DEBUG_TIMES", &Config::debugTimes },
    Variable { "KESTROVE_DATABASE_URL", &Config::databaseUrl },
    Variable { "KESTROVE_IDENTITY_URL", &Config::identityUrl },
    Variable { "KESTROVE_TOKEN_URL", &Config::tokenUrl },
    Variable { "KESTROVE_API_KEY", &Config::apiKey },
    Variable { "KESTROVE_CALLBACK_DIR", &Config::callbackDir },
    Variable { "KESTROVE_TEST_UID", &Config::testUid },
    Variable { "KESTROVE_TEST_NAME", &Config::testName },
    Variable { "KESTROVE_TEST_HOSTS", &Config::testHosts },
    Variable { "KESTROVE_ECHO_SERVICES", &Config::echoServices },
    Variable { "KESTROVE_GATEWAY", &Config::gateway },
    Variable { "KESTROVE_NATPMP_PORT", &Config::natpmpPort },
    Variable { "KESTROVE_SSDP_TARGET", &Config::ssdpTarget },
    Variable { "KESTROVE_CLOUD_TEST_DIR", &Config::cloudTestDir },
    Variable { "KESTROVE_CLOUD_TEST_SLOW", &Config::cloudTestSlow },
    Variable { "KESTROVE_CLOUD_TEST_HOLD", &Config::cloudTestHold },
    Variable { "KESTROVE_RETRY_SECONDS", &Config::retrySeconds },
    Variable { "KESTROVE_CLOUD_RETRY_SECONDS", &Config::cloudRetrySeconds },
    Variable { "KESTROVE_CLOUD_PART_PIECES", &Config::cloudPartPieces },
    Variable { "KESTROVE_HOSTED_KEEP_SECONDS", &Config::hostedKeepSeconds },
    Variable { "KESTROVE_SYNC_POLL", &Config::syncPoll },
    Variable { "KESTROVE_TEST_DROP", &Config::testDrop },
    Variable { "KESTROVE_TEST_STALL", &Config::testStall },
    Variable { "KESTROVE_SELFTEST_OUT", &Config::selfTestOut },
    Variable { "KESTROVE_OPEN", &Config::open },
    Variable { "KESTROVE_SEND", &Config::send },
    Variable { "KESTROVE_SEND_CODE", &Config::sendCode },
    Variable { "KESTROVE_ACCEPT_INTO", &Config::acceptInto },
    Variable { "KESTROVE_ACCEPT_SKIP", &Config::acceptSkip },
    Variable { "KESTROVE_CLOUD_LIVE", &Config::cloudLive },
    Variable { "KESTROVE_DROP_CODE", &Config::dropCode },
    Variable { "KESTROVE_DROP_OWNER", &Config::dropOwner },
    Variable { "KESTROVE_DROP_SECONDARY", &Config::dropSecondary },
    Variable { "KESTROVE_DROP_SEND", &Config::dropSend },
    Variable { "KESTROVE_DROP_SEND_CODE", &Config::dropSendCode },
    Variable { "KESTROVE_DROP_HOSTED", &Config::dropHosted },
    Variable { "KESTROVE_DROP_PAUSE", &Config::dropPause },
    Variable { "KESTROVE_BOX_CLOUD", &Config::boxCloud },
    Variable { "KESTROVE_SYNC_HOST", &Config::syncHost },
    Variable { "KESTROVE_SYNC_GUEST", &Config::syncGuest },
    Variable { "KESTROVE_SYNC_CODE", &Config::syncCode },
    Variable { "KESTROVE_SYNC_OUT", &Config::syncOut },
    Variable { "KESTROVE_SYNC_RW", &Config::syncRw },
};

std::mutex installedLock;
std::shared_ptr<const Config> installed; // guarded by installedLock

} // namespace

Config Config::fromEnvironment()
{
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    Config config;
    // Asks contains() first because value() gives an empty text for an unset variable too.
    // KESTROVE_DEBUG set to nothing thus yields an optional holding "", which counts as on in
    // diagnosticsOn(), while an unset one leaves the field none.
    for (const Variable& variable : variables) {
        const QString name = QString::fromLatin1(variable.name);
        if (environment.contains(name))
            config.*variable.field = environment.value(name);
    }
    return config;
}

std::shared_ptr<const Config> Config::current()
{
    // Held through the first read as well, so threads arriving together get the same object
    // instead of each building one. fromEnvironment() must not call current() or install(), since
    // this mutex can't be locked twice by one thread.
    std::lock_guard lock(installedLock);
    if (!installed)
        installed = std::make_shared<const Config>(fromEnvironment());
    return installed;
}

void Config::install(Config config)
{
    // Built before the lock is taken, so readers wait only for the pointer swap. Those already
    // holding the former value keep it unchanged, and switches that debug_log.cpp has stored at
    // first use don't follow a later install.
    auto value = std::make_shared<const Config>(std::move(config));
    std::lock_guard lock(installedLock);
    installed = std::move(value);
}

void Config::reset()
{
    std::lock_guard lock(installedLock);
    installed.reset();
}

std::optional<QString> Config::given(const std::optional<QString>& value)
{
    // Folds set-but-empty into none, for settings where an empty text means nothing: "" gives
    // none, "0" comes back as "0", and a single space is kept since nothing is trimmed.
    if (!value || value->isEmpty())
        return std::nullopt;
    return value;
}

} // namespace platform
