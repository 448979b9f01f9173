#include "net/dialer.h"
#include "net/raw_socket.h"
#include "net/socket_listener.h"
#include "platform/serial_queue.h"
#include "sender_rig.h"
#include "service/account.h"
#include "service/callbacks.h"
#include "service/cloud.h"
#include "support/linkd_process.h"
#include "support/test_config.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace sendtest;
using testsupport::LinkdProcess;

namespace {

const QByteArray tenBytes("0123456789");

// Runs a task to its end on the event loop.
template <typename T> std::optional<T> finish(QCoro::Task<T> task, int ms = 20000)
{
    std::optional<T> out;
    bool done = false;
    auto wrapper = [&](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            T value = co_await std::move(t);
            out.emplace(std::move(value));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        done = true;
    };
    wrapper(std::move(task));
    EXPECT_TRUE(waitFor([&] { return done; }, ms));
    return out;
}

void finishVoid(QCoro::Task<> task, int ms = 20000)
{
    bool done = false;
    auto wrapper = [&](QCoro::Task<> t) -> QCoro::Task<> {
        co_await std::move(t);
        done = true;
    };
    wrapper(std::move(task));
    EXPECT_TRUE(waitFor([&] { return done; }, ms));
}

// The receiving side of a dial-back: a listener that knows the transfer's key
// and answers the sender's first ping with a hello, as a receiver does.
class DialBackTarget {
public:
    DialBackTarget(const WireCrypto& key, QUuid receiverID)
        : queue("test.dialback")
    {
        auto accepted = this->accepted;
        auto firsts = this->firsts;
        listener = SocketListener::open(0, queue, [=](int fd, std::optional<QString> remote) {
            auto link = std::make_shared<PeerLink>(fd, remote);
            link->keyLookup
                = [key](const QUuid& id) { return id == key.transferID() ? std::optional(key) : std::nullopt; };
            std::weak_ptr<PeerLink> weak = link;
            link->setHandlers(
                [weak, firsts, receiverID](WireMessage m) {
                    const auto l = weak.lock();
                    if (l && m.kind == WireKind::ping)
                        l->send(WireMessage(
                            WireKind::hello, HelloHeader { receiverID, QStringLiteral("Called Back"), {}, 1 }));
                    onMain([firsts, m] { firsts->push_back(m); });
                },
                [](const PeerLink::State&) {});
            onMain([accepted, link] { accepted->push_back(link); });
            link->start();
        });
    }
    ~DialBackTarget()
    {
        for (const auto& l : *accepted)
            l->cancel();
    }

    platform::SerialQueue queue;
    std::unique_ptr<SocketListener> listener;
    std::shared_ptr<std::vector<std::shared_ptr<PeerLink>>> accepted
        = std::make_shared<std::vector<std::shared_ptr<PeerLink>>>();
    std::shared_ptr<std::vector<WireMessage>> firsts = std::make_shared<std::vector<WireMessage>>();
};

CallbackRequest request(const QUuid& share, QStringList hosts, quint16 port = 0)
{
    return CallbackRequest { wirejson::uuidText(share), std::move(hosts), port, platform::Clock::now().seconds };
}

} // namespace

// A receiver that cannot reach this computer asks through the database; the
// sender dials it back, at most once per 5 s for one transfer.
TEST(SenderCallbacks, DialBackRequestsInTheCallbackListAreAnsweredOncePerFiveSeconds)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    linkd.useForThisProcess();
    const QString email = QStringLiteral("ada@example.test");
    const auto user = linkd.signUp(email);
    ASSERT_TRUE(user);
    ASSERT_TRUE(linkd.confirmEmail(*user));
    Account account;
    finishVoid(account.signIn(email, QStringLiteral("password1"), QStringLiteral("Ada")));
    ASSERT_EQ(account.stage(), Account::Stage::verified) << account.error().value_or("").toStdString();

    platform::Clock::setManual(platform::Clock::now());
    SenderRig rig;
    rig.app.accountObject = &account;
    Package pkg("Called", 1000, { { "a.txt", tenBytes } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    rig.sender.listenForCallbacks();

    const QUuid receiverID = QUuid::createUuid();
    DialBackTarget target(pkg.crypto(), receiverID);
    ASSERT_TRUE(target.listener);
    // "127.0.0.1" is never dialled back; the rest of the loopback network is.
    const QStringList hosts { QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2") };
    const auto post = [&] {
        const auto token = finish(account.token());
        ASSERT_TRUE(token);
        EXPECT_EQ(
            finish(Callbacks::post(request(pkg.transfer.id, hosts, target.listener->port()), user->uid, *token)), true);
    };
    const auto listEmpty = [&] {
        const auto token = finish(account.token());
        const auto r = linkd.send("GET", QStringLiteral("/callbacks/%1.json?auth=%2").arg(user->uid, *token));
        return r.status == 200 && r.body.trimmed() == "null";
    };

    post();
    // The dialled connection opens with a plain ping; the hello it answers
    // with makes an ordinary session.
    ASSERT_TRUE(waitFor([&] { return !rig.sender.sessions().empty(); }, 20000)) << linkd.log().toStdString();
    EXPECT_EQ(target.accepted->size(), 1u);
    ASSERT_FALSE(target.firsts->empty());
    EXPECT_EQ(target.firsts->front().decode<PingHeader>(), (PingHeader { false, std::nullopt }));
    EXPECT_EQ(rig.sender.sessions().begin()->second.receiverName, "Called Back");
    ASSERT_TRUE(waitFor([&] { return target.firsts->size() >= 2; }));
    EXPECT_EQ(target.firsts->at(1).kind, WireKind::manifest);

    // A repeat 4.9 s later is taken from the list but not answered.
    platform::Clock::advance(4.9);
    post();
    ASSERT_TRUE(waitFor(listEmpty, 20000));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 500);
    EXPECT_EQ(target.accepted->size(), 1u);

    // At 5 s it is answered again.
    platform::Clock::advance(0.1);
    post();
    ASSERT_TRUE(waitFor([&] { return target.accepted->size() == 2; }, 20000));
    ASSERT_TRUE(waitFor(listEmpty, 20000));
    platform::Clock::useSystem();
}

// A request listing a crowd of addresses is dialled on no more than one
// computer publishes; names and wildcard addresses not at all. The target
// never answers, so every address the race starts is dialled.
TEST(SenderCallbacks, ADialBackDialsAtMostEightListedAddresses)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    SenderRig rig;
    Package pkg("Crowd", 1000, { { "a.txt", tenBytes } });
    rig.sender.setTransfers({ pkg.transfer });
    rig.sender.start();
    quint16 port = 0;
    rawsock::Fd silent = rawsock::listenOn("0.0.0.0", port, 128);
    ASSERT_TRUE(silent);

    QStringList hosts { QStringLiteral("localhost"), QStringLiteral("0.0.0.0") };
    for (int i = 2; i < 40; ++i)
        hosts.append(QStringLiteral("127.0.0.%1").arg(i));
    rig.sender.dialBack(request(pkg.transfer.id, hosts, port));
    ASSERT_TRUE(waitFor([] { return Dialer::pendingTasks() == 0; }, 30000));
    // Connections the race gave up on still wait to be accepted.
    int dialled = 0;
    while (rawsock::acceptOne(silent.get(), 0))
        ++dialled;
    EXPECT_EQ(dialled, 8);
    EXPECT_TRUE(rig.sender.sessions().empty());
}

// In the test set-up the callback list is a folder polled every second; each
// entry goes to its owner.
TEST(SenderCallbacks, EntriesAreHandedToTheirOwners)
{
    QTemporaryDir home;
    QTemporaryDir callbacks;
    testsupport::configure([&](platform::Config& c) {
        c.home = home.path();
        c.testUid = QStringLiteral("tester");
        c.callbackDir = callbacks.path();
    });
    ASSERT_TRUE(Callbacks::testDir());
    Account account;
    ASSERT_EQ(account.stage(), Account::Stage::verified);

    SenderRig rig;
    rig.app.accountObject = &account;
    Package live("Live", 1000, { { "a.txt", tenBytes } });
    Package cancelled("Cancelled", 1000, { { "a.txt", tenBytes } });
    cancelled.transfer.state = OutgoingTransfer::State::cancelled;
    rig.sender.setTransfers({ live.transfer, cancelled.transfer });
    rig.sender.start();
    const QUuid share = QUuid::createUuid();
    const QUuid box = QUuid::createUuid();
    const QUuid stranger = QUuid::createUuid();
    rig.app.shareIDs = { share };
    rig.app.syncTable.set(WireCrypto(share, WireCrypto::key(QByteArray(16, 's'))));
    rig.app.boxIDs = { box };
    rig.app.boxTable.set(WireCrypto(box, WireCrypto::key(QByteArray(16, 'b'))));

    struct Case {
        CallbackRequest entry;
        QString owner; // empty: not taken
    };
    const std::vector<Case> cases {
        { request(live.transfer.id, { "@done", "Rex" }), "cloudDelivered" },
        { request(box, { "@slots", "sealed" }), "slotRequest" },
        { request(box, { "@hosted", "sealed" }), "hostedArrived" },
        { request(live.transfer.id, { "@slotsFor", "sealed" }), "gotSlots" },
        { request(share, { "192.168.1.9" }, 8460), "syncDialBack" },
        { request(box, { "192.168.1.9" }, 8460), "linkDialBack" },
        { request(cancelled.transfer.id, { "192.168.1.9" }, 8460), {} },
        { request(stranger, { "192.168.1.9" }, 8460), {} },
    };
    for (const auto& c : cases)
        ASSERT_TRUE(Callbacks::postToFolder(*Callbacks::testDir(), c.entry, QStringLiteral("tester")));

    rig.sender.listenForCallbacks();
    rig.sender.listenForCallbacks(); // a second call replaces the first
    ASSERT_TRUE(waitFor([&] { return rig.app.dispatched.size() == 6; }));
    std::multiset<std::pair<QString, QString>> got, expected;
    for (const auto& [owner, entry] : rig.app.dispatched)
        got.insert({ owner, entry.hosts.first() + entry.share });
    for (const auto& c : cases) {
        if (!c.owner.isEmpty())
            expected.insert({ c.owner, c.entry.hosts.first() + c.entry.share });
    }
    EXPECT_EQ(got, expected);
    // Requests for a cancelled transfer, or for nobody here, stay for others.
    const QStringList left = QDir(*Callbacks::testDir() + "/tester").entryList(QDir::Files);
    EXPECT_EQ(left.size(), 2);
}
