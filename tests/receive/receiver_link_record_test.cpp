// A transfer opened from a short code reads its link record again while it
// waits for its sender: the sender may have moved, or withdrawn the transfer.
#include "platform/wire_json.h"
#include "receive/receiver.h"
#include "receiver_test_support.h"
#include "scripted_sender.h"
#include "service/link_lookup.h"
#include "support/dead_port.h"
#include "support/linkd_process.h"
#include "support/test_config.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace testsupport;
using S = IncomingTransfer::State;

namespace {

class ReceiverLinkRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        linkd.useForThisProcess();
        owner = linkd.signUp(QStringLiteral("owner@example.com"));
        ASSERT_TRUE(owner);
        platform::Clock::setManual(platform::Clock::now());
        receiver.start();
    }
    void TearDown() override { platform::Clock::useSystem(); }

    void publish(const LinkPayload& payload)
    {
        Links::Entry entry;
        entry.owner = owner->uid;
        entry.code = payload.code();
        entry.from = payload.n;
        entry.title = payload.j;
        entry.updated = platform::Clock::now().secondsSince1970();
        entry.app = QStringLiteral("kestrove");
        const auto r = linkd.send(QStringLiteral("PUT"),
            QStringLiteral("/links/%1.json?auth=%2").arg(linkID, owner->idToken), wirejson::encode(entry.toJson()));
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
    }

    // Lets the dial that is running (after a lookup of the record, which
    // takes real time) try every address, started 150 ms apart on the
    // stepped clock, and end in the n-th wait. The clock moves at most 2 s.
    bool attempts(const QUuid& id, int n)
    {
        const auto reached = [&] {
            const auto* live = receiver.liveState(id);
            return live && live->attempts == n && !live->dialing;
        };
        for (int i = 0; i < 20 && !reached(); ++i) {
            if (!waitFor(reached, 50))
                platform::Clock::advance(0.1);
        }
        return waitFor(reached);
    }

    const IncomingTransfer& t(const QUuid& id) { return *transferIn(receiver, id); }

    const QString linkID = QStringLiteral("ABCDEFGHJKMN");
    QTemporaryDir home;
    LinkdProcess linkd;
    std::optional<LinkdProcess::User> owner;
    TestApp app;
    Receiver receiver { app };
};

} // namespace

TEST_F(ReceiverLinkRecord, ARecordReadAgainReplacesTheCodeOnlyForTheSameTransfer)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.txt", "hello" } });
    ScriptedSender stranger(std::vector<ScriptedSender::File> { { "b.txt", "other" } });
    LinkPayload moved = sender.payload();
    moved.p = deadPort(true);
    publish(moved);

    // Opened by its short code, grouped and in lower case.
    EXPECT_FALSE(QCoro::waitFor(receiver.open(QStringLiteral("abcd-efgh-jkmn"))));
    const QUuid id = sender.id();
    ASSERT_TRUE(transferIn(receiver, id));
    EXPECT_EQ(t(id).linkID, linkID);
    EXPECT_EQ(t(id).code, moved.code());
    ASSERT_TRUE(attempts(id, 1));
    EXPECT_EQ(t(id).state, S::waitingForSender);

    // The record now names another transfer: it is not taken.
    publish(stranger.payload());
    platform::Clock::advance(5.5);
    ASSERT_TRUE(attempts(id, 2));
    platform::Clock::advance(7.5); // the second failed wait reads the record again
    ASSERT_TRUE(attempts(id, 3));
    EXPECT_EQ(t(id).code, moved.code());
    EXPECT_EQ(stranger.hellos(), 0);

    // The same transfer at its current address: taken, and the sender is reached.
    publish(sender.payload());
    platform::Clock::advance(9.5);
    ASSERT_TRUE(attempts(id, 4));
    platform::Clock::advance(10.5);
    ASSERT_TRUE(waitFor([&] { return !t(id).files.empty(); }));
    EXPECT_EQ(t(id).code, sender.code());
    EXPECT_EQ(t(id).state, S::needsAccept);
}

TEST_F(ReceiverLinkRecord, AWithdrawnRecordStopsTheTransfer)
{
    ScriptedSender sender(std::vector<ScriptedSender::File> { { "a.txt", "hello" } });
    LinkPayload moved = sender.payload();
    moved.p = deadPort(true);
    publish(moved);
    EXPECT_FALSE(QCoro::waitFor(receiver.open(QStringLiteral("https://example.com/get/ABCD-EFGH-JKMN?x=1"))));
    const QUuid id = sender.id();
    ASSERT_TRUE(attempts(id, 1));
    const auto r
        = linkd.send(QStringLiteral("DELETE"), QStringLiteral("/links/%1.json?auth=%2").arg(linkID, owner->idToken));
    ASSERT_EQ(r.status, 200);
    platform::Clock::advance(5.5);
    ASSERT_TRUE(attempts(id, 2));
    platform::Clock::advance(7.5);
    ASSERT_TRUE(reaches(receiver, id, S::stopped));
    EXPECT_EQ(t(id).note, "Expired: deleted by the sender.");
    EXPECT_EQ(t(id).warn, true);
    EXPECT_EQ(receiver.liveState(id), nullptr);
    // A lookup that finds nothing: the code is no longer valid.
    EXPECT_EQ(QCoro::waitFor(receiver.open(QStringLiteral("ABCDEFGHJKMN"))).value_or("").left(8), "Expired.");
}

TEST_F(ReceiverLinkRecord, AProblemOpeningSaysWhetherTheDatabaseWasOutOfReach)
{
    using Kind = Links::OpenProblem::Kind;
    const auto missing = QCoro::waitFor(receiver.openLink(QStringLiteral("ABCDEFGHJKMN")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind, Kind::expired);
    EXPECT_EQ(missing->text.left(8), "Expired.");

    configure([](platform::Config& c) { c.databaseUrl = QStringLiteral("http://127.0.0.1:%1/").arg(deadPort(true)); });
    const auto unreachable = QCoro::waitFor(receiver.openLink(QStringLiteral("ABCDEFGHJKMN")));
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->kind, Kind::offline);
    EXPECT_EQ(unreachable->text, QStringLiteral("Couldn’t check that link. Is this computer online?"));
    EXPECT_EQ(QCoro::waitFor(receiver.open(QStringLiteral("ABCDEFGHJKMN"))), unreachable->text);
    EXPECT_TRUE(receiver.transfers().empty());
}
