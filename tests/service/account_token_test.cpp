/*
 * Signs a new Account in against a locally started linkd and checks that four token() calls in a
 * row return the same non-empty string.
 */
#include "service/account.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "task_runner.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using testsupport::LinkdProcess;
using testsupport::runTask;

namespace {

TEST(AccountToken, TheCachedTokenIsHandedOutEveryTime)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    linkd.useForThisProcess();
    ASSERT_TRUE(linkd.signUp("ann@example.com"));
    Account account;
    bool done = false;
    // The lambda takes pointers as parameters instead of capturing: parameters are copied into the
    // coroutine frame, while captures would go with the temporary closure at the end of this
    // statement.
    [](Account* a, bool* done) -> QCoro::Task<> {
        co_await a->signIn("ann@example.com", "password1", "Ann");
        *done = true;
    }(&account, &done);
    ASSERT_TRUE(testsupport::waitFor([&] { return done; }));
    const QString first = runTask(account.token());
    EXPECT_FALSE(first.isEmpty());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(runTask(account.token()), first);
}

} // namespace
