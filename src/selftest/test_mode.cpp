/*
 * Starts the script-driven parts of the program from the config. In the test home the sync, drop
 * and send drivers are started in that order, then the callback listener when there is a test user
 * id, and last the code to open; the self-test comes after them and does not depend on the test
 * home.
 */
#include "test_mode.h"

#include "app/app_model.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "receive/receiver.h"
#include "selftest/drop_test.h"
#include "selftest/self_test.h"
#include "selftest/send_test.h"
#include "selftest/sync_test.h"
#include "selftest/test_transfer.h"
#include "send/sender.h"
#include "service/account.h"

#include <QFile>
#include <QPointer>

namespace TestMode {

namespace {

// Opens the text as if the user had pasted it, and says how that went.
QCoro::Task<> openAtStart(QPointer<AppModel> model, QString text)
{
    // The task starts at once, so the model is used before start() returns; after the wait only
    // the result is touched.
    const std::optional<QString> problem = co_await model->receiver()->open(text, std::nullopt);
    debugLog(QStringLiteral("open: ") + problem.value_or(QStringLiteral("ok")));
}

} // namespace

void start(AppModel& model, const platform::Config& config)
{
    if (model.testHome()) {
        SyncTest::start(model, config);
        DropTest::start(model, config);
        SendTest::start(model, config);
        if (Account::testUID())
            model.sender()->listenForCallbacks();
        if (config.open)
            if (const auto text = TestTransfer::readUtf8(*config.open))
                openAtStart(QPointer<AppModel>(&model), *text);
    }
    if (config.selfTest) {
        startupStep(QStringLiteral("self-test starting"));
        SelfTest::start(model, config);
    }
}

} // namespace TestMode
