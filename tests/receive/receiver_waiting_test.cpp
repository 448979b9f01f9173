// Waiting for a sender nobody can reach: the note says why, dial-back
// requests go out at most every 20 s, and the retries slow down. The
// callback list is the test folder that stands in for the link service.
#include "engine_rig.h"
#include "service/account.h"
#include "service/callbacks.h"
#include "support/dead_port.h"
#include "support/test_config.h"

using namespace testsupport;
using S = IncomingTransfer::State;

namespace {

class Waiting : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) {
            c.home = home.path();
            c.testUid = QStringLiteral("dana");
            c.callbackDir = callbacks.path();
            c.testHosts = QStringLiteral("192.168.1.5, 198.51.100.9, 2001:db8::1, 127.0.0.1");
            c.port = QStringLiteral("18460");
        });
        ASSERT_TRUE(Callbacks::testDir());
        account = std::make_unique<Account>();
        ASSERT_EQ(account->stage(), Account::Stage::verified);
        platform::Clock::setManual(platform::Clock::now());
    }
    void TearDown() override { platform::Clock::useSystem(); }

    // A transfer whose published address answers nobody.
    LinkPayload payload(std::optional<QString> uid)
    {
        LinkPayload p;
        p.t = QUuid::createUuid();
        p.s = WireCrypto::newSecret();
        p.h = { QStringLiteral("127.0.0.1") };
        p.p = deadPort();
        p.n = QStringLiteral("Sam");
        p.j = QStringLiteral("Plans");
        p.u = std::move(uid);
        return p;
    }

    // The dial has nothing to try (loopback is dialled only on the same
    // computer) and ends in the n-th failed wait.
    bool waits(const QUuid& id, int n)
    {
        return waitFor([&] {
            const auto* live = receiver.liveState(id);
            return live && live->attempts == n && !live->dialing && live->retryTask;
        });
    }

    double nextTryIn(const QUuid& id)
    {
        return receiver.liveState(id)->retryTask->due().since(platform::Clock::monotonic());
    }

    std::vector<CallbackRequest> posted(const QString& uid)
    {
        return Callbacks::takeFromFolder(*Callbacks::testDir(), uid, [](const QUuid&) { return true; });
    }

    const IncomingTransfer& t(const QUuid& id) { return *transferIn(receiver, id); }

    QTemporaryDir home;
    QTemporaryDir callbacks;
    std::unique_ptr<Account> account;
    ReceiverApp app;
    Receiver receiver { app };
};

} // namespace

TEST_F(Waiting, TheNoteSaysWhyAndOnlyASignedInReceiverAsksASignedInSender)
{
    struct Case {
        const char* name;
        bool signedIn;
        std::optional<QString> senderUid;
        Receiver::CallbackOutcome outcome;
    };
    const std::vector<Case> cases {
        { "both signed in", true, QStringLiteral("ada"), Receiver::CallbackOutcome::asked },
        { "receiver not signed in", false, QStringLiteral("ada"), Receiver::CallbackOutcome::notSignedIn },
        { "sender not signed in", true, std::nullopt, Receiver::CallbackOutcome::senderNotSignedIn },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.accountObject = c.signedIn ? account.get() : nullptr;
        const LinkPayload p = payload(c.senderUid);
        EXPECT_FALSE(QCoro::waitFor(receiver.open(p.code())));
        ASSERT_TRUE(waits(p.t, 1));
        EXPECT_EQ(t(p.t).state, S::waitingForSender);
        EXPECT_EQ(t(p.t).note, Receiver::waitingNote(c.outcome, QStringLiteral("Sam")));
        // Every try of an outage is 5 s after the first failed one.
        EXPECT_EQ(nextTryIn(p.t), 5);
        EXPECT_EQ(posted(QStringLiteral("ada")).size(), c.outcome == Receiver::CallbackOutcome::asked ? 1u : 0u);
        EXPECT_EQ(receiver.liveState(p.t)->lastCallback > platform::Instant {},
            c.outcome == Receiver::CallbackOutcome::asked);
        receiver.stop(p.t);
    }
}

TEST_F(Waiting, RequestsAreAtLeast20SecondsApartAndRetriesSlowDown)
{
    app.accountObject = account.get();
    const LinkPayload p = payload(QStringLiteral("ada"));
    EXPECT_FALSE(QCoro::waitFor(receiver.open(p.code())));
    ASSERT_TRUE(waits(p.t, 1));
    const platform::Date first = platform::Clock::now();

    // The request: this transfer, this computer's addresses without
    // loopback in reverse order, the listening port, the time.
    auto requests = posted(QStringLiteral("ada"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].share, wirejson::uuidText(p.t));
    EXPECT_EQ(requests[0].share, requests[0].share.toUpper());
    // (The test hosts are read once a process: when an earlier test in this
    // process read them unset, this computer's own hosts stand.)
    if (NetworkInfo::testHosts()) {
        EXPECT_EQ(requests[0].hosts, (QStringList { "2001:db8::1", "198.51.100.9", "192.168.1.5" }));
    }
    EXPECT_FALSE(requests[0].hosts.contains("127.0.0.1"));
    EXPECT_EQ(requests[0].port, 18460);
    EXPECT_DOUBLE_EQ(requests[0].at, first.secondsSince1970());

    // Waits 5, 7 and 9 s; the dial before each asks again, but not within 20 s.
    const double delays[] = { 5, 7, 9 };
    int n = 1;
    for (const double delay : delays) {
        EXPECT_EQ(nextTryIn(p.t), delay) << "after wait " << n;
        platform::Clock::advance(delay);
        ASSERT_TRUE(waits(p.t, ++n));
        const double since = platform::Clock::now().since(first);
        EXPECT_EQ(posted(QStringLiteral("ada")).size(), since > 20 ? 1u : 0u) << since << " s after the first";
        EXPECT_EQ(t(p.t).state, S::waitingForSender);
    }
    // Then 10 s each, for the first two minutes of the outage.
    EXPECT_EQ(nextTryIn(p.t), 10);
}

// A transfer whose cloud copy failed goes back to the copy at its next wait,
// as long as the copy has not expired, instead of waiting for the sender. The
// copy named here is not in the cloud, so the try ends at once: the engine
// gives it up again (and notes when), and only then asks the sender to dial
// back. An expired copy or an unknown provider is never tried.
TEST_F(Waiting, AFailedCloudCopyIsTriedAgainWhileItLasts)
{
    app.accountObject = account.get();
    struct Case {
        const char* name;
        QString provider;
        double expiresIn;
        bool triedAgain;
    };
    const std::vector<Case> cases {
        { "a live copy", QStringLiteral("t"), 3600, true },
        { "an expired copy", QStringLiteral("t"), -1, false },
        { "an unknown provider", QStringLiteral("x"), 3600, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkPayload p = payload(QStringLiteral("ada"));
        CloudInfo cloud;
        cloud.v = c.provider;
        cloud.m = QStringLiteral("no-such-manifest.ksc");
        cloud.x = platform::Clock::now().secondsSince1970() + c.expiresIn;
        cloud.z = 1 << 20;
        p.o = cloud;
        IncomingTransfer t;
        t.id = p.t;
        t.code = p.code();
        t.fromName = p.n;
        t.project = p.j;
        t.state = S::waitingForSender;
        t.accepted = true;
        t.folder = home.filePath(QStringLiteral("in-") + c.name);
        t.cloudFailed = true;
        t.added = platform::Clock::now();
        Receiver restarted(app);
        restarted.setTransfers({ t });
        restarted.start();
        ASSERT_TRUE(waitFor([&] {
            const auto* live = restarted.liveState(p.t);
            return live && live->attempts >= 1 && !live->dialing && live->retryTask;
        }));
        EXPECT_EQ(restarted.cloudFailedAt(p.t).has_value(), c.triedAgain);
        EXPECT_TRUE(transferIn(restarted, p.t)->cloudFailed.value_or(false));
        EXPECT_FALSE(transferIn(restarted, p.t)->viaCloud);
        EXPECT_EQ(transferIn(restarted, p.t)->state, S::waitingForSender);
        EXPECT_EQ(transferIn(restarted, p.t)->note, Receiver::waitingNote(Receiver::CallbackOutcome::asked, p.n));
        EXPECT_EQ(posted(QStringLiteral("ada")).size(), 1u);
    }
}

// After a give-up the copy waits its pause (120 s by default) before a wait
// tries it again; the waits between go to the sender only.
TEST_F(Waiting, AGivenUpCopyWaitsItsPauseBeforeTheNextTry)
{
    app.accountObject = account.get();
    LinkPayload p = payload(QStringLiteral("ada"));
    CloudInfo cloud;
    cloud.v = QStringLiteral("t");
    cloud.m = QStringLiteral("no-such-manifest.ksc");
    cloud.x = platform::Clock::now().secondsSince1970() + 3600;
    cloud.z = 1 << 20;
    p.o = cloud;
    IncomingTransfer t;
    t.id = p.t;
    t.code = p.code();
    t.fromName = p.n;
    t.project = p.j;
    t.state = S::waitingForSender;
    t.accepted = true;
    t.folder = home.filePath(QStringLiteral("in"));
    t.cloudFailed = true;
    t.added = platform::Clock::now();
    Receiver restarted(app);
    restarted.setTransfers({ t });
    restarted.start();
    // A wait scheduled after the present moment: the one that follows the last step of the clock.
    const auto waited = [&] {
        return waitFor([&] {
            const auto* live = restarted.liveState(p.t);
            return live && !live->dialing && live->retryTask && live->retryTask->due() > platform::Clock::monotonic();
        });
    };
    ASSERT_TRUE(waited());
    ASSERT_TRUE(restarted.cloudFailedAt(p.t));
    const platform::Instant first = *restarted.cloudFailedAt(p.t);
    ASSERT_GT(Receiver::cloudRetrySeconds(), 0);
    int steps = 0;
    while (platform::Clock::monotonic().since(first) <= Receiver::cloudRetrySeconds()) {
        ASSERT_LT(++steps, 100);
        EXPECT_EQ(restarted.cloudFailedAt(p.t), first) << platform::Clock::monotonic().since(first) << " s after";
        platform::Clock::advance(restarted.liveState(p.t)->retryTask->due().since(platform::Clock::monotonic()));
        ASSERT_TRUE(waited());
    }
    // The first wait past the pause went back to the copy, which is still not there.
    ASSERT_TRUE(restarted.cloudFailedAt(p.t));
    EXPECT_GT(restarted.cloudFailedAt(p.t)->since(first), Receiver::cloudRetrySeconds());
    EXPECT_TRUE(transferIn(restarted, p.t)->cloudFailed.value_or(false));
    EXPECT_EQ(transferIn(restarted, p.t)->state, S::waitingForSender);
}
