/*
 * Checks the inbox through which one person's links reach another: how an address becomes a
 * database key, how items turn into JSON and back, and which item ids are remembered as seen. The
 * first tests need no server. The fixture tests run against a linkd process with two accounts,
 * where Ann posts and Bo reads, under a clock set by hand so that ages come out exact. Reading
 * also tidies up: items that are too old or unreadable are removed from the database by the same
 * call that lists the rest.
 */
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "service/cloud.h"
#include "service/inbox.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "task_runner.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(Inbox, KeyOfAnAddress)
{
    struct Case {
        const char* name;
        QString email;
        QString key;
    };
    const Case cases[] = {
        { "capitals, dots and spaces", "  Kim.Lee@Example.CO.uk \t", "kim,lee@example,co,uk" },
        { "plus and comma pass", "a+b,c@x.io", "a+b,c@x,io" },
        { "line breaks stay and are escaped", "\nkim@x.io\r\n", "%0Akim@x,io%0D%0A" },
        { "path characters are escaped", "a/b?c#d%e@x.io", "a%2Fb%3Fc%23d%25e@x,io" },
        { "inner space escaped", "a b@x.io", "a%20b@x,io" },
        { "non-ASCII as UTF-8", QString::fromUtf8("jürgen@x.de"), "j%C3%BCrgen@x,de" },
        { "no-break space is trimmed", QString::fromUtf8("\u00a0kim@x.io"), "kim@x,io" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Inbox::key(c.email), c.key);
    }
    EXPECT_EQ(Inbox::path("Kim@X.io"), QStringLiteral("kestrove_inbox/kim@x,io"));
    // Sender and reader may type the address differently and must still meet at the same path.
    EXPECT_EQ(Inbox::path("Kim@X.io"), Inbox::path("kim@x.io"));
}

TEST(Inbox, SeenListKeepsTheLast1000InTextOrder)
{
    QTemporaryDir home;
    // A home of its own keeps the list apart from stored settings, so the first read finds
    // nothing.
    testsupport::configure([&](platform::Config& config) { config.home = home.path(); });
    EXPECT_TRUE(Inbox::seen().isEmpty());
    // One key more than is kept. The numbers are padded to five digits so that text order equals
    // number order: of -N00000 to -N01000 the smallest, -N00000, has to go.
    QSet<QString> keys;
    for (int i = 0; i < 1001; ++i)
        keys.insert(QStringLiteral("-N%1").arg(i, 5, 10, QLatin1Char('0')));
    Inbox::setSeen(keys);
    const QSet<QString> kept = Inbox::seen();
    EXPECT_EQ(kept.size(), 1000);
    EXPECT_FALSE(kept.contains(QStringLiteral("-N00000")));
    EXPECT_TRUE(kept.contains(QStringLiteral("-N01000")));
    const QStringList stored = *platform::UserDefaults::stringList("kestrove.inboxSeen");
    EXPECT_EQ(stored.first(), QStringLiteral("-N00001"));
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));

    // A stored value of the wrong type reads as an empty list rather than as an error.
    platform::UserDefaults::setValue("kestrove.inboxSeen", 12);
    EXPECT_TRUE(Inbox::seen().isEmpty());
}

TEST(InboxItem, OptionalFieldsAreLeftOutAndRequiredOnesChecked)
{
    // The four nullopt places are company, details, email and via. They must be absent from the
    // JSON, not written as null.
    const InboxItem bare { "ABCDEFGHJKMN", "Kim", std::nullopt, "Photos", std::nullopt, 2048, 1, 1.7e9, std::nullopt,
        std::nullopt };
    const QJsonObject json = bare.toJson();
    for (const char* k : { "company", "details", "email", "via" })
        EXPECT_FALSE(json.contains(QLatin1String(k))) << k;
    EXPECT_EQ(InboxItem::fromJson(json), bare);

    InboxItem full = bare;
    full.company = "Acme";
    full.details = "RAW files";
    full.email = "kim@x.io";
    full.via = "Lee";
    EXPECT_EQ(InboxItem::fromJson(full.toJson()), full);

    // Each round starts from a fresh copy of the complete JSON, so exactly one required field is
    // missing at a time.
    for (const char* k : { "link", "from", "project", "bytes", "files", "created" }) {
        QJsonObject missing = json;
        missing.remove(QLatin1String(k));
        EXPECT_FALSE(InboxItem::fromJson(missing)) << k;
    }
    // A number sent as text is refused, not converted.
    QJsonObject wrong = json;
    wrong.insert("files", "1");
    EXPECT_FALSE(InboxItem::fromJson(wrong));
}

} // namespace

namespace {

using testsupport::LinkdProcess;
using testsupport::runTask;
using testsupport::runThrowing;

constexpr double kNow = 1'700'000'000;

// Tests tell items apart by project, and sorting and expiry go by created; the other fields stay
// the same.
InboxItem item(const QString& project, double created)
{
    return InboxItem { "ABCDEFGHJKMN", "Ann", std::nullopt, project, std::nullopt, 10, 1, created, std::nullopt,
        std::nullopt };
}

class InboxServerTest : public ::testing::Test {
protected:
    // Bo's address is confirmed and Ann's is not, a difference the refusal test relies on. Bo
    // signs up with capitals, while most tests use the address in lower case.
    void SetUp() override
    {
        platform::Clock::setManual(platform::Date { kNow });
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        linkd.useForThisProcess();
        ann = linkd.signUp("ann@example.com");
        bo = linkd.signUp("Bo.Lee@Example.com");
        ASSERT_TRUE(ann && bo);
        ASSERT_TRUE(linkd.confirmEmail(*bo));
    }
    // The clock is shared by the whole process, so a later test would otherwise still run at the
    // fixed time.
    void TearDown() override { platform::Clock::useSystem(); }

    // Sends as Ann. An empty optional means the post went through; otherwise it holds the error
    // text.
    std::optional<QString> post(const InboxItem& i, const QString& to)
    {
        return runThrowing(Inbox::post(i, to, ann->idToken));
    }
    // An empty optional means the inbox could not be read; an inbox without items gives an empty
    // vector.
    std::optional<std::vector<Inbox::Pending>> pending(const QString& email, const QString& token)
    {
        return runTask(Inbox::pending(email, token));
    }
    // Gives an empty list for an unreadable inbox too, so tests that need to tell the two apart
    // call pending.
    QStringList projects(const QString& email, const QString& token)
    {
        QStringList out;
        if (const auto p = pending(email, token))
            for (const auto& e : *p)
                out.append(e.item.project);
        return out;
    }

    LinkdProcess linkd;
    std::optional<LinkdProcess::User> ann;
    std::optional<LinkdProcess::User> bo;
};

TEST_F(InboxServerTest, ItemsComeBackOldestFirstAndOldOnesAreDeleted)
{
    // Typed with capitals and spaces by the sender, read in lower case.
    EXPECT_EQ(post(item("thirty", kNow + 30), "  Bo.Lee@EXAMPLE.com "), std::nullopt);
    EXPECT_EQ(post(item("ten", kNow + 10), "bo.lee@example.com"), std::nullopt);
    EXPECT_EQ(post(item("twenty", kNow + 20), "bo.lee@example.com"), std::nullopt);
    // After the clock moves on by 40 seconds, this item is exactly maxAge old and must go, while
    // the next, created one second later, is maxAge - 1 old and stays. Neither is too old yet when
    // posted.
    EXPECT_EQ(post(item("exactly 30 days", kNow - Inbox::maxAge + 40), "bo.lee@example.com"), std::nullopt);
    EXPECT_EQ(post(item("a second younger", kNow - Inbox::maxAge + 41), "bo.lee@example.com"), std::nullopt);
    platform::Clock::advance(40);

    const auto list = pending("bo.lee@example.com", bo->idToken);
    ASSERT_TRUE(list);
    QStringList order;
    for (const auto& p : *list) {
        order.append(p.item.project);
        EXPECT_FALSE(p.id.isEmpty());
    }
    // Posted as thirty, ten, twenty, so this order comes from the created times and not from the
    // order of arrival.
    EXPECT_EQ(order, (QStringList { "a second younger", "ten", "twenty", "thirty" }));
    // The deleted item is gone for good.
    EXPECT_EQ(projects("Bo.Lee@Example.com", bo->idToken), order);
}

TEST_F(InboxServerTest, UnreadableItemsAreDeletedAndTheRestKept)
{
    EXPECT_EQ(post(item("good", kNow), "bo.lee@example.com"), std::nullopt);
    // One body without files, one with files as text, and one that is no object. They are sent
    // past Inbox::post, which takes a finished InboxItem and so can't produce them.
    for (const QByteArray& junk : { QByteArray(R"({"link":"X","from":"A","project":"p","bytes":1,"created":1})"),
             QByteArray(R"({"link":"X","from":"A","project":"p","bytes":1,"files":"1","created":1})"),
             QByteArray("\"text\"") }) {
        // The coroutine takes its data as parameters, which are copied into its frame, rather than
        // as captures. It returns a bool because runTask needs a value to store.
        runTask([](QString path, QString token, QByteArray body) -> QCoro::Task<bool> {
            co_await Cloud::request("POST", path, token, body);
            co_return true;
        }(Inbox::path("bo.lee@example.com"), ann->idToken, junk));
    }
    EXPECT_EQ(post(item("also good", kNow + 1), "bo.lee@example.com"), std::nullopt);
    EXPECT_EQ(projects("bo.lee@example.com", bo->idToken), (QStringList { "good", "also good" }));
    const QByteArray left = runTask([](QString path, QString token) -> QCoro::Task<QByteArray> {
        co_return co_await Cloud::request("GET", path, token);
    }(Inbox::path("bo.lee@example.com"), bo->idToken));
    // Five bodies were posted. Two left in the raw data shows that the listing above deleted the
    // junk and did not merely skip it.
    EXPECT_EQ(wirejson::parseObject(left)->size(), 2);
}

TEST_F(InboxServerTest, EmptyUnreadableAndRefusedInboxes)
{
    // Nothing there yet: an empty list, not nothing.
    const auto empty = pending("bo.lee@example.com", bo->idToken);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Someone else's inbox, or an unconfirmed address, is refused.
    EXPECT_FALSE(pending("bo.lee@example.com", ann->idToken));
    EXPECT_FALSE(pending("ann@example.com", ann->idToken));

    ASSERT_TRUE(linkd.stop());
    // A stopped server gives the same empty optional as a refusal.
    EXPECT_FALSE(pending("bo.lee@example.com", bo->idToken));
    const auto error = post(item("x", kNow), "bo.lee@example.com");
    ASSERT_TRUE(error);
    // No auth= part of a request address may turn up in the error text.
    EXPECT_FALSE(error->contains("auth="));
}

TEST_F(InboxServerTest, RefusedPostThrowsTheDatabaseSentence)
{
    // runThrowing turns only a KestroveError into text, so getting text here also checks the type
    // thrown.
    const auto error = runThrowing(Inbox::post(item("x", kNow), "bo.lee@example.com", "not-a-token"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith("Database error") || error->contains("kestrove_inbox")) << error->toStdString();
}

} // namespace
