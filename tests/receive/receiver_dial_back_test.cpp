// A sender that can't be dialled is asked through its callback list in the
// link service, dials this computer back, and the transfer runs over the
// connections it opens.
#include "engine_rig.h"
#include "service/account.h"
#include "support/dead_port.h"
#include "support/linkd_process.h"
#include "support/test_config.h"

#include <algorithm>

using namespace testsupport;
using S = IncomingTransfer::State;

namespace {

constexpr qint64 MiB = 1 << 20;

class DialBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        QDir().mkpath(home.filePath("data"));
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        linkd.useForThisProcess();
        // Made once the test home is in place: an account keeps its profile there.
        senderAccount = std::make_unique<Account>();
        ASSERT_TRUE(signIn(*senderAccount, QStringLiteral("ada@example.com"), QStringLiteral("Ada")));
        receiverAccount = std::make_unique<Account>();
        ASSERT_TRUE(signIn(*receiverAccount, QStringLiteral("dana@example.com"), QStringLiteral("Dana")));
        ASSERT_TRUE(rig.listening());
        rig.senderApp.accountObject = senderAccount.get();
        rig.receiverApp.accountObject = receiverAccount.get();
    }
    void TearDown() override { platform::Clock::useSystem(); }

    bool signIn(Account& account, const QString& email, const QString& name)
    {
        const auto user = linkd.signUp(email);
        if (!user || !linkd.confirmEmail(*user))
            return false;
        QCoro::waitFor(account.signIn(email, QStringLiteral("password1"), name));
        return account.stage() == Account::Stage::verified;
    }

    // The connections of the sender's one session (the receiver's).
    std::vector<std::shared_ptr<PeerLink>> senderLinks() const
    {
        std::vector<std::shared_ptr<PeerLink>> out;
        for (const auto& [key, session] : rig.sender.sessions())
            out.insert(out.end(), session.links.begin(), session.links.end());
        return out;
    }
    static int openLinks(const std::vector<std::shared_ptr<PeerLink>>& links)
    {
        return int(std::count_if(links.begin(), links.end(), [](const auto& l) { return !l->isClosed(); }));
    }
    // Waits until the receiver holds as many connections as are open in the
    // sender's session, every one of them open: none dialled and not yet
    // taken, none taken and closing.
    bool settledWithSender(const QUuid& id)
    {
        return waitFor(
            [&] {
                const IncomingSession* live = rig.receiver->liveState(id);
                return live && openLinks(live->links) == int(live->links.size())
                    && openLinks(live->links) == openLinks(senderLinks());
            },
            60000);
    }

    QTemporaryDir home;
    QTemporaryDir source;
    QTemporaryDir target;
    LinkdProcess linkd;
    EngineRig rig;
    std::unique_ptr<Account> senderAccount;
    std::unique_ptr<Account> receiverAccount;
};

} // namespace

TEST_F(DialBack, ASenderThatCanNotBeDialledIsAskedAndDialsBack)
{
    platform::Clock::setManual(platform::Clock::now());
    rig.sender.start();
    rig.sender.listenForCallbacks();
    rig.receiver->start();

    const Files files { { "film.mov", bytesOf(24 * MiB + 7, 1) }, { "notes/read me.txt", bytesOf(999, 2) } };
    const OutgoingTransfer out = rig.publish(source, files);
    // The sender publishes its addresses with a port that is not open to
    // anyone: no dial reaches it.
    const QUuid id = rig.open(rig.code(out, deadPort(), senderAccount->uid()));

    // The receiver waits, says why, and asks for a dial-back; the next try
    // comes 5 s after the first failed one. (The dial starts its addresses
    // 150 ms apart on the stepped clock.)
    ASSERT_TRUE(dialBegins());
    platform::Clock::advance(0.7);
    ASSERT_TRUE(waitFor([&] {
        const IncomingSession* live = rig.receiver->liveState(id);
        return live && live->attempts == 1 && live->retryTask;
    }));
    const platform::Instant waitedAt = platform::Clock::monotonic();
    EXPECT_EQ(rig.in(id).note,
        "Can’t reach Ada Sender’s computer directly (common with satellite, mobile or shared internet), so Kestrove "
        "asked it to connect to you instead. It starts as soon as Kestrove is open there.");
    EXPECT_EQ(rig.receiver->liveState(id)->retryTask->due().since(waitedAt), 5);
    EXPECT_EQ(rig.receiver->liveState(id)->lastCallback, waitedAt);

    // The sender hears of it through its callback list and dials back: the
    // file list arrives over the connection it opened.
    ASSERT_TRUE(rig.manifestArrives(id, 30000)) << linkd.log().toStdString();
    const IncomingSession* live = rig.receiver->liveState(id);
    EXPECT_TRUE(live->viaCallback);
    EXPECT_EQ(live->port, 0);
    EXPECT_FALSE(live->retryTask);

    // Receiving, it asks the sender over the main connection to dial the
    // extra connections as well.
    rig.receiver->accept(id, target.path(), {});
    ASSERT_TRUE(reaches(*rig.receiver, id, S::receiving));
    live = rig.receiver->liveState(id);
    const int extra = live->tuning.target - 1;
    EXPECT_EQ(live->opening, extra);
    ASSERT_TRUE(waitFor([&] { return int(live->links.size()) == live->tuning.target; }));
    // No second request while the first is being answered; 10 s later the
    // count of connections on their way is cleared. The count is compared
    // once nothing is on its way any more, the receiver holding just the
    // connections open in the sender's session: read before, a connection
    // still arriving or closing made it one off.
    platform::Clock::advance(10.5);
    ASSERT_TRUE(waitFor([&] { return live->opening == 0; }));
    ASSERT_TRUE(settledWithSender(id)) << openLinks(live->links) << " open here, " << openLinks(senderLinks())
                                       << " in the sender's session";
    EXPECT_EQ(int(live->links.size()), live->tuning.target);
    EXPECT_EQ(openLinks(senderLinks()), live->tuning.target);

    ASSERT_TRUE(reaches(*rig.receiver, id, S::done, 120000));
    EXPECT_EQ(rig.received(id), EngineRig::sent(files));
    ASSERT_TRUE(waitFor([&] { return rig.sender.transfers()[0].state == OutgoingTransfer::State::done; }));
}
