/*
 * Checks what saving, changing and removing a receiving link does to its published entry, against
 * a linkd process that the fixture starts. Tests make a link with box(), drive ReceivingLinks
 * through the fake application and read the server's entry back by link id. Publishing needs a
 * verified account, so signIn() has to come first where an entry is expected. Withdrawals finish
 * after the call that caused them, so tests poll for them.
 */
#include "links/fake_links_app.h"
#include "links/receiving_links.h"
#include "model/link_payload.h"
#include "net/key_table.h"
#include "net/wire_crypto.h"
#include "platform/wire_json.h"
#include "service/account.h"
#include "service/link_lookup.h"
#include "service/links.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testsupport::FakeLinksApp;
using testsupport::LinkdProcess;

namespace {

// `links` sees the account through `app`, which holds a plain pointer; the fixture owns the
// account.
class LinksPublishTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        linkd.useForThisProcess();
        const auto user = linkd.signUp(QStringLiteral("olive@example.com"));
        // The address is confirmed here because signIn() expects the account to reach the verified
        // stage at once.
        ASSERT_TRUE(user && linkd.confirmEmail(*user));
        uid = user->uid;
        // Made only now, inside the test home: never the user's own keychain.
        account = std::make_unique<Account>();
        app.accountObject = account.get();
    }
    void TearDown() override { account.reset(); }

    void signIn()
    {
        QCoro::waitFor(
            account->signIn(QStringLiteral("olive@example.com"), QStringLiteral("password1"), QStringLiteral("Olive")));
        ASSERT_EQ(account->stage(), Account::Stage::verified) << account->error().value_or(QString()).toStdString();
    }
    // The stored entry of a link id; none when there is none.
    std::optional<QJsonObject> entry(const QString& linkID)
    {
        const auto r = linkd.send(QStringLiteral("GET"), QStringLiteral("/links/") + linkID + QStringLiteral(".json"));
        // A withdrawn or unknown entry does not parse as an object, which gives the empty result
        // the tests compare with.
        return wirejson::parseObject(r.body);
    }
    ReceiveBox box(ReceiveBox::Kind kind, const QString& name)
    {
        ReceiveBox b;
        b.id = QUuid::createUuid();
        b.kind = kind;
        b.name = name;
        b.secret = WireCrypto::newSecret(32);
        b.linkID = Links::newID();
        b.primary = folder.path();
        b.created = platform::Clock::now();
        return b;
    }

    QTemporaryDir home, folder;
    LinkdProcess linkd;
    QString uid;
    std::unique_ptr<Account> account;
    FakeLinksApp app;
    ReceivingLinks links { app };
};

} // namespace

// save() returns the words of the problem, and nothing on success. The link is kept although it
// could not be published.
TEST_F(LinksPublishTest, SignedOutPublishesNothing)
{
    const ReceiveBox b = box(ReceiveBox::Kind::permanent, QString());
    EXPECT_EQ(QCoro::waitFor(links.save(b)), QStringLiteral("Sign in to make a link."));
    EXPECT_EQ(links.boxes().size(), 1u);
    EXPECT_EQ(entry(b.linkID), std::nullopt);
}

TEST_F(LinksPublishTest, EntriesArePublishedAndANewCodeWithdrawsTheOld)
{
    signIn();
    const ReceiveBox permanent = box(ReceiveBox::Kind::permanent, QStringLiteral("unused"));
    const ReceiveBox project = box(ReceiveBox::Kind::project, QStringLiteral("Harbour"));
    ASSERT_EQ(QCoro::waitFor(links.save(permanent)), std::nullopt);
    ASSERT_EQ(QCoro::waitFor(links.save(project)), std::nullopt);

    const auto written = entry(project.linkID);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->value("owner").toString(), uid);
    EXPECT_EQ(written->value("from").toString(), QStringLiteral("Olive Owner"));
    EXPECT_EQ(written->value("title").toString(), QStringLiteral("Harbour"));
    EXPECT_EQ(written->value("app").toString(), QStringLiteral("kestrove"));
    const auto code = LinkPayload::fromCode(written->value("code").toString());
    ASSERT_TRUE(code);
    EXPECT_EQ(code->t, project.id);
    EXPECT_EQ(code->k, QStringLiteral("dropProject"));
    EXPECT_EQ(code->u, uid);
    // A permanent link is published without a title, although this one was given a name.
    EXPECT_EQ(entry(permanent.linkID)->value("title").toString(), QString());

    // Anyone holding the link id finds the code, without a token.
    const Links::Lookup found = QCoro::waitFor(Links::lookup(project.linkID));
    EXPECT_EQ(found.kind, Links::Lookup::Kind::found);

    ASSERT_EQ(QCoro::waitFor(links.changeCode(project.id)), std::nullopt);
    // The link keeps its id and its place, second as it was saved, while its link id and secret
    // are new.
    const ReceiveBox changed = links.boxes()[1];
    // The old entry is withdrawn in the background, after changeCode() has returned.
    ASSERT_TRUE(testsupport::waitFor([&] { return !entry(project.linkID); }));
    EXPECT_EQ(QCoro::waitFor(Links::lookup(project.linkID)).kind, Links::Lookup::Kind::expired);
    const auto renewed = entry(changed.linkID);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(LinkPayload::fromCode(renewed->value("code").toString())->s, changed.secret);
    // The old code's key opens nothing the link now accepts.
    const WireCrypto old(project.id, WireCrypto::key(*WireCrypto::decodeSecret(project.secret)));
    // The key table is indexed by the link's id, which did not change, so the keys themselves have
    // to be compared.
    EXPECT_NE(links.keys().crypto(project.id)->key(), old.key());

    // Removal takes both ways in: the entry through which the code is found, and the key that
    // would open a sender's frames.
    links.remove(permanent.id);
    ASSERT_TRUE(testsupport::waitFor([&] { return !entry(permanent.linkID); }));
    EXPECT_FALSE(links.keys().contains(permanent.id));
}
