/*
 * Tests posting requests to a user's list and taking back those meant for this computer, over two
 * stores: the database served by a local linkd, and a plain folder. In the database tests the
 * clock is held at kNow and two users exist; entries are posted to me's list, and take() reads it
 * with a predicate that says which shares are own. left() then reads the list directly to show
 * what take() left behind. The folder tests do the same on a temporary directory, and the last one
 * shows when post() and take() use it in place of the database.
 */
#include "platform/clock.h"
#include "platform/wire_json.h"
#include "service/callbacks.h"
#include "service/cloud.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "task_runner.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::LinkdProcess;
using testsupport::runTask;

namespace {

constexpr double kNow = 1'700'000'000;
constexpr double kDay = 86'400;

// The age is counted back from kNow. It also identifies an entry in the tests, since left() turns
// the posted time back into an age.
CallbackRequest request(const QUuid& share, const QString& first, double age)
{
    return CallbackRequest { wirejson::uuidText(share), { first, "10.0.0.2" }, 8460, kNow - age };
}

class CallbacksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Ages are judged by the platform clock, so it has to stand at kNow for the limits to be
        // tested exactly.
        platform::Clock::setManual(platform::Date { kNow });
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        linkd.useForThisProcess();
        me = linkd.signUp("me@example.com");
        other = linkd.signUp("other@example.com");
        ASSERT_TRUE(me && other);
    }
    // The manual clock is shared by the whole process; without this, later tests would go on at
    // kNow.
    void TearDown() override { platform::Clock::useSystem(); }

    bool post(const CallbackRequest& r, const QString& to, const QString& token)
    {
        return runTask(Callbacks::post(r, to, token));
    }
    std::vector<CallbackRequest> take(const QSet<QUuid>& mine)
    {
        return runTask(Callbacks::take(me->uid, me->idToken, [mine](const QUuid& id) { return mine.contains(id); }));
    }
    // What is left on the own list.
    QSet<double> left()
    {
        // Goes around Callbacks and reads the raw list, so that entries take() skips or cannot
        // read show up too.
        const QByteArray body = runTask([](QString uid, QString token) -> QCoro::Task<QByteArray> {
            co_return co_await Cloud::request("GET", "callbacks/" + uid, token);
        }(me->uid, me->idToken));
        QSet<double> ages;
        // An empty list comes back as null, not as an object, and gives an empty set. An entry
        // without a numeric "at" counts as 0 and so as age kNow, which means that leftover junk
        // still makes the set non-empty.
        if (const auto o = wirejson::parseObject(body))
            for (const QJsonValue& v : *o)
                ages.insert(kNow - v.toObject().value("at").toDouble());
        return ages;
    }

    LinkdProcess linkd;
    std::optional<LinkdProcess::User> me;
    std::optional<LinkdProcess::User> other;
};

// All rows go on one list and a single take() handles them together. Afterwards each row is found
// by its age alone, so a new row needs an age that no other entry has.
TEST_F(CallbacksTest, TakingFollowsTheAgeTable)
{
    const QUuid mine = QUuid::createUuid();
    const QUuid theirs = QUuid::createUuid();
    struct Case {
        const char* name;
        QUuid share;
        const char* first;
        double age;
        bool stays;
        bool returned;
    };
    // In these rows own entries never stay: they are returned, or, as plain requests of 120 s or
    // more, just deleted. Entries of other computers are never returned and stay up to a limit
    // that is itself still within: 300 s for a request and 7 days for @slots and @hosted. For
    // @done it lies between 300 and 367 days.
    const Case cases[] = {
        { "own request, fresh", mine, "192.168.1.9", 100, false, true },
        { "own request, 119.5 s", mine, "192.168.1.9", 119.5, false, true },
        { "own request, 120 s: too late", mine, "192.168.1.9", 120, false, false },
        { "own request, 200 s", mine, "192.168.1.9", 200, false, false },
        { "other computer's request, 250 s", theirs, "192.168.1.9", 250, true, false },
        { "other computer's request, exactly 300 s", theirs, "192.168.1.9", 300, true, false },
        { "other computer's request, 301 s", theirs, "192.168.1.9", 301, false, false },
        { "own @done, a year old", mine, "@done", 365 * kDay, false, true },
        { "other @done, 300 days", theirs, "@done", 300 * kDay, true, false },
        { "other @done, 367 days", theirs, "@done", 367 * kDay, false, false },
        { "own @slots, 30 days", mine, "@slots", 30 * kDay, false, true },
        { "other @slots, 6 days", theirs, "@slots", 6 * kDay, true, false },
        { "other @slots, 8 days", theirs, "@slots", 8 * kDay, false, false },
        { "other @hosted, exactly 7 days", theirs, "@hosted", 7 * kDay, true, false },
    };
    for (const auto& c : cases)
        ASSERT_TRUE(post(request(c.share, c.first, c.age), me->uid, other->idToken)) << c.name;
    // Entries whose share is no UUID are never own; only age removes them.
    ASSERT_TRUE(post(CallbackRequest { "not-a-uuid", { "10.0.0.1" }, 1, kNow - 100.5 }, me->uid, me->idToken));
    // 302 s is past the 300 s limit for entries that are not own, 100.5 s is within it. Both ages
    // differ from those in the table, so they cannot be mistaken for a row.
    ASSERT_TRUE(post(CallbackRequest { "not-a-uuid", { "10.0.0.1" }, 1, kNow - 302 }, me->uid, me->idToken));

    const auto taken = take({ mine });
    QSet<double> returned;
    for (const auto& r : taken)
        returned.insert(kNow - r.at);
    const QSet<double> remaining = left();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remaining.contains(c.age), c.stays);
        EXPECT_EQ(returned.contains(c.age), c.returned);
    }
    EXPECT_TRUE(remaining.contains(100.5));
    EXPECT_FALSE(remaining.contains(302));
    // The four are the own requests of 100 s and 119.5 s, the own @done and the own @slots.
    EXPECT_EQ(taken.size(), 4u);
    // Oldest first.
    for (size_t i = 1; i < taken.size(); ++i)
        EXPECT_LE(taken[i - 1].at, taken[i].at);
}

TEST_F(CallbacksTest, OwnEntriesComeBackOldestFirst)
{
    const QUuid mine = QUuid::createUuid();
    // Posted in the order 30, 10, 20, so that sorting by time and keeping the order of arrival
    // give different results.
    for (double posted : { 30.0, 10.0, 20.0 })
        ASSERT_TRUE(post(
            CallbackRequest { wirejson::uuidText(mine), { "@slots" }, 0, kNow + posted }, me->uid, other->idToken));
    // The entries carry times after kNow; 40 s later their ages are 10, 30 and 20 s.
    platform::Clock::advance(40);
    const auto taken = take({ mine });
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].at, kNow + 10);
    EXPECT_EQ(taken[1].at, kNow + 20);
    EXPECT_EQ(taken[2].at, kNow + 30);
    EXPECT_TRUE(left().isEmpty());
    // Taking deletes what it returns, so a second call finds nothing.
    EXPECT_TRUE(take({ mine }).empty());
}

TEST_F(CallbacksTest, UnreadableEntriesAreDeletedAndTheRestTaken)
{
    const QUuid mine = QUuid::createUuid();
    ASSERT_TRUE(post(request(mine, "10.0.0.5", 5), me->uid, other->idToken));
    // Anyone signed in can add an entry of any shape.
    for (const QByteArray& junk : { QByteArray(R"({"share":"x"})"),
             QByteArray(R"({"share":"x","hosts":[],"port":"80","at":1})"), QByteArray("17"), QByteArray(R"(["a"])") }) {
        // Sent with Cloud::request, because Callbacks::post takes a CallbackRequest and could not
        // express these shapes.
        runTask([](QString uid, QString token, QByteArray body) -> QCoro::Task<bool> {
            co_await Cloud::request("POST", "callbacks/" + uid, token, body);
            co_return true;
        }(me->uid, other->idToken, junk));
    }
    ASSERT_TRUE(post(request(mine, "10.0.0.6", 6), me->uid, other->idToken));
    const auto taken = take({ mine });
    ASSERT_EQ(taken.size(), 2u);
    // 6 s is older than 5 s, so this entry comes first although it was posted last.
    EXPECT_EQ(taken[0].hosts.first(), QStringLiteral("10.0.0.6"));
    EXPECT_TRUE(left().isEmpty());
}

// Failure comes back as false from post() and as an empty list from take(); in none of these cases
// may an exception get out.
TEST_F(CallbacksTest, PostingNeedsAPlainUserIdAndAReachableDatabase)
{
    const CallbackRequest r = request(QUuid::createUuid(), "10.0.0.1", 0);
    // A slash in the id would lead to another place in the database: the first one points from
    // callbacks into links. The last one is too long with 129 characters.
    for (const QString& uid : { QStringLiteral("../links/ABCDEFGHJKMN"), QStringLiteral("a/b"), QStringLiteral("a.b"),
             QStringLiteral("a b"), QStringLiteral(""), QString(129, u'u') })
        EXPECT_FALSE(post(r, uid, me->idToken)) << uid.toStdString();
    // A well-formed id is enough; no user was signed up under this one.
    EXPECT_TRUE(post(r, QString(28, u'u'), me->idToken));
    // Without a valid token the database refuses.
    EXPECT_FALSE(post(r, me->uid, QStringLiteral("bogus")));
    // The one accepted post went to the list of another id, so me's own list is still empty.
    EXPECT_TRUE(left().isEmpty());

    ASSERT_TRUE(linkd.stop());
    EXPECT_FALSE(post(r, me->uid, me->idToken));
    EXPECT_TRUE(take({}).empty());
}

TEST(CallbacksFolder, OwnEntriesAreTakenOthersStay)
{
    QTemporaryDir dir;
    const QUuid mine = QUuid::createUuid();
    const QUuid theirs = QUuid::createUuid();
    // Age does not count in the folder: this own request is taken below, although in the database
    // 120 s would already be too late.
    EXPECT_TRUE(Callbacks::postToFolder(dir.path(), request(mine, "10.0.0.1", 1000), "uid1"));
    EXPECT_TRUE(Callbacks::postToFolder(dir.path(), request(theirs, "10.0.0.2", 0), "uid1"));
    EXPECT_TRUE(Callbacks::postToFolder(dir.path(), request(mine, "@done", 0), "uid1"));
    {
        QFile junk(dir.filePath("uid1/junk.json"));
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write("{");
    }
    // Each post made a file of its own: three entries and the junk file.
    EXPECT_EQ(QDir(dir.filePath("uid1")).entryList(QDir::Files).size(), 4);

    auto isMine = [&](const QUuid& id) { return id == mine; };
    const auto taken = Callbacks::takeFromFolder(dir.path(), "uid1", isMine);
    EXPECT_EQ(taken.size(), 2u);
    // The other computer's request and the unreadable file stay, for ever.
    platform::Clock::setManual(platform::Date { kNow + 400 * kDay });
    // 400 days is beyond the limits tested for the database, where even another computer's @done
    // is gone after 367.
    EXPECT_TRUE(Callbacks::takeFromFolder(dir.path(), "uid1", isMine).empty());
    platform::Clock::useSystem();
    EXPECT_EQ(QDir(dir.filePath("uid1")).entryList(QDir::Files).size(), 2);
    // A user without a folder simply has nothing waiting.
    EXPECT_TRUE(Callbacks::takeFromFolder(dir.path(), "nobody", isMine).empty());
}

TEST(CallbacksFolder, UserIdsCannotLeaveTheFolder)
{
    QTemporaryDir dir;
    // The box lies one level down, so that a file written through ".." would land beside it and
    // show up in the listing below.
    QDir(dir.path()).mkpath("box");
    const QString box = dir.filePath("box");
    for (const char* uid : { "../escaped", "..", "a/b", "" })
        EXPECT_FALSE(Callbacks::postToFolder(box, request(QUuid::createUuid(), "x", 0), uid)) << uid;
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "box" });
    EXPECT_TRUE(QDir(box).isEmpty());
}

TEST(CallbacksFolder, TestFolderNeedsATestUser)
{
    QTemporaryDir dir;
    testsupport::configure([&](platform::Config& c) {
        c.callbackDir = dir.path();
        c.home = dir.path();
    });
    // The folder setting alone is not enough: testDir() stays empty until a test user is set as
    // well.
    EXPECT_EQ(Callbacks::testDir(), std::nullopt);
    // Sets only the user; callbackDir from the first call has to stay in force for the next check
    // to hold.
    testsupport::configure([](platform::Config& c) { c.testUid = QStringLiteral("tester"); });
    EXPECT_EQ(Callbacks::testDir(), dir.path());
    const QUuid mine = QUuid::createUuid();
    // This test starts no linkd, so success means that both calls went to the folder.
    EXPECT_TRUE(runTask(Callbacks::post(request(mine, "10.0.0.1", 0), "tester", "token")));
    EXPECT_EQ(runTask(Callbacks::take("tester", "token", [&](const QUuid& id) { return id == mine; })).size(), 1u);
}

} // namespace
