/*
 * Checks the payload fields that come from the configuration, the preferences and the account, by
 * asking one engine twice: first without an account, then with a signed-out one.
 */
#include "model/link_payload.h"
#include "model/outgoing_transfer.h"
#include "model/prefs.h"
#include "send/sender.h"
#include "service/account.h"
#include "support/fake_sender_app.h"
#include "support/test_config.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Each call makes a new id, so the two payloads below differ there and only other fields are
// compared between them.
OutgoingTransfer transfer()
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.secret = QStringLiteral("q82fHhMSgCs44nJkJEtXso==");
    t.fromName = QStringLiteral("Ann");
    t.project = QStringLiteral("Photos");
    t.files = { { 0, "a", 10 } };
    t.paths = { "/a" };
    return t;
}

TEST(SenderPayload, ReadsTheListeningPortInstallIdAndAccount)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) {
        c.home = home.path();
        c.port = QStringLiteral("9555");
    });
    testsupport::FakeSenderApp app;
    Sender sender(app);
    const LinkPayload alone = sender.payload(transfer());
    EXPECT_EQ(alone.p, 9555);
    EXPECT_EQ(alone.d, Prefs::installID());
    EXPECT_FALSE(alone.q);
    EXPECT_FALSE(alone.u);
    EXPECT_EQ(alone.b, 10);

    Account signedOut;
    app.accountObject = &signedOut;
    // No port mapping yet, and an account that is signed out.
    const LinkPayload withAccount = sender.payload(transfer());
    EXPECT_FALSE(withAccount.q);
    // The optional now holds an empty string, which is different from the missing value seen
    // without an account.
    EXPECT_EQ(withAccount.u, QString());
    EXPECT_EQ(withAccount.h, alone.h);
}

} // namespace
