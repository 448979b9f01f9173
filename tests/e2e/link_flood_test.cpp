// A stranger who holds a receiving link's code floods its owner: a real
// owner process takes offers over real loopback connections.
#include "e2e/kestrove_process.h"
#include "links/receiving_links.h"
#include "model/link_payload.h"
#include "model/saved_state.h"
#include "net/dial_candidates.h"
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "net/wire_crypto.h"
#include "support/dead_port.h"
#include "support/linkd_process.h"
#include "support/test_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using e2e::KestroveProcess;

namespace {

// Runs the service in linkd and keeps two temporary folders: root holds the owner's code file and
// inbox, home is the owner process's own. Each test starts the owner, reads its code back and then
// plays the stranger through offer().
class LinkFloodTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        ASSERT_TRUE(QDir().mkpath(inbox()));
    }

    QString inbox() const { return root.path() + QStringLiteral("/inbox"); }
    QStringList packages() const
    {
        return QDir(inbox()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // The owner with one project link, its code written for the test.
    std::unique_ptr<KestroveProcess> startOwner()
    {
        auto p = std::make_unique<KestroveProcess>(home.path());
        linkd.addTo(p->environment());
        p->set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        p->set(QStringLiteral("KESTROVE_TEST_UID"), QStringLiteral("owner1"));
        p->set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Olive Owner"));
        p->set(QStringLiteral("KESTROVE_DROP_CODE"), codeFile());
        p->set(QStringLiteral("KESTROVE_DROP_OWNER"), inbox());
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(p->start());
        EXPECT_TRUE(p->waitForLine(QStringLiteral("drop owner ready"), 60000)) << p->transcript().toStdString();
        return p;
    }
    QString codeFile() const { return root.path() + QStringLiteral("/code.txt"); }
    // Call it after startOwner(), which waits for the owner to report ready. Gives nullopt when
    // the file can't be opened.
    std::optional<LinkPayload> ownerCode() const
    {
        QFile f(codeFile());
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return LinkPayload::fromCode(QString::fromUtf8(f.readAll()).trimmed());
    }

    // Offers `count` packages to the link, each its own sender's transfer
    // reached at `hosts` and `port`, over real connections, a few at a
    // time. The acknowledgements, in no order.
    std::vector<DropAckHeader> offer(const LinkPayload& link, int count, const QStringList& hosts, quint16 port)
    {
        // Each connection uses the receiving link's own id and secret, as a holder of its code
        // would. The secrets made below go into the offers' codes instead.
        const WireCrypto crypto(link.t, WireCrypto::key(*WireCrypto::decodeSecret(link.s)));
        // Shared with the links' handlers, which may report after this returns.
        struct Tally {
            std::mutex lock;
            std::vector<DropAckHeader> acks;
            std::atomic<int> ended { 0 };
        };
        const auto tally = std::make_shared<Tally>();
        std::vector<std::shared_ptr<PeerLink>> open;
        constexpr int inFlight = 16;
        for (int i = 0; i < count; ++i) {
            // With 16 offers out and none ended, i is 16 and 16 - 0 < 16 fails, so the seventeenth
            // waits for an earlier one to end.
            EXPECT_TRUE(testsupport::waitFor([&] { return i - tally->ended.load() < inFlight; }));
            LinkPayload sender;
            // A new id and secret for each offer, so no two of them name the same transfer, though
            // the sender's name stays the same.
            sender.t = QUuid::createUuid();
            sender.s = WireCrypto::newSecret();
            sender.h = hosts;
            sender.p = port;
            sender.n = QStringLiteral("Stranger");
            sender.j = QStringLiteral("Flood");
            auto peer = std::make_shared<PeerLink>(QStringLiteral("127.0.0.1"), link.p, crypto);
            // An acknowledged link can end twice, by its message and by closing. Only the first
            // may count: otherwise ended could pass count, and the final wait, which tests for
            // equality, would miss it.
            auto once = std::make_shared<std::atomic<bool>>(false);
            const auto end = [tally, once] {
                if (!once->exchange(true))
                    ++tally->ended;
            };
            // The handler is stored in the link itself, so a shared pointer captured there would
            // keep the link alive.
            std::weak_ptr<PeerLink> weak = peer;
            peer->onMessage = [tally, end, weak](const WireMessage& message) {
                if (message.kind != WireKind::dropAck)
                    return;
                if (const auto ack = message.decode<DropAckHeader>()) {
                    // The acknowledgement is stored before the link is cancelled and counted, so
                    // once ended reaches count, each one that could be decoded is in the vector.
                    std::lock_guard<std::mutex> hold(tally->lock);
                    tally->acks.push_back(*ack);
                }
                if (const auto l = weak.lock())
                    l->cancel();
                end();
            };
            // A link that closes without an answer still counts as ended. The flood goes on
            // instead of stalling, and the missing answer shows up as fewer acks than offers.
            peer->onState = [end](const PeerLink::State& s) {
                if (s.isClosed())
                    end();
            };
            peer->start();
            peer->send(WireMessage(
                WireKind::dropOffer, DropOfferHeader { sender.code(), std::nullopt, sender.n, sender.j, 10, 1 }));
            open.push_back(peer);
        }
        EXPECT_TRUE(testsupport::waitFor([&] { return tally->ended.load() == count; }, 300000));
        for (const auto& peer : open)
            peer->cancel();
        // A handler may still be running at this point, so the result is copied under the lock.
        std::lock_guard<std::mutex> hold(tally->lock);
        return tally->acks;
    }

    testsupport::LinkdProcess linkd;
    QTemporaryDir root, home;
};

} // namespace

TEST_F(LinkFloodTest, FifteenHundredOffersMakeAFewPackagesAndFewerNotifications)
{
    auto owner = startOwner();
    const auto link = ownerCode();
    ASSERT_TRUE(link);

    // The senders are never there: nothing a flood leaves behind arrives.
    const std::vector<DropAckHeader> acks
        = offer(*link, 1500, { QStringLiteral("127.0.0.1") }, testsupport::deadPort(true));
    ASSERT_EQ(acks.size(), 1500u) << owner->transcript().toStdString();
    const auto taken = std::count_if(acks.begin(), acks.end(), [](const DropAckHeader& a) { return a.ok; });
    EXPECT_EQ(taken, ReceivingLinks::pendingPerSender);
    // Compares the whole header, message included. Together with the count above this accounts for
    // all 1500 answers: each is either taken or refused with exactly this text.
    EXPECT_EQ(
        std::count(acks.begin(), acks.end(),
            DropAckHeader { false,
                QStringLiteral("Olive Owner’s link is still waiting for your other packages. It will try again.") }),
        1500 - ReceivingLinks::pendingPerSender);
    EXPECT_EQ(packages().size(), ReceivingLinks::pendingPerSender) << packages().join(u',').toStdString();
    owner->stop();

    // One notification at once; the rest of the few would be told together.
    const qsizetype notes = owner->err().count(QStringLiteral("[kestrove] notify: "));
    EXPECT_GE(notes, 1);
    EXPECT_LE(notes, 2) << owner->err().toStdString();
    // Points this process at the owner's home, so that load() and url() below refer to the state
    // the owner saved before it was stopped.
    testsupport::configure([this](platform::Config& c) { c.home = home.path(); });
    const SavedState state = SavedState::load();
    const qint64 stateBytes = QFileInfo(SavedState::url()).size();
    EXPECT_EQ(state.incoming.size(), size_t(ReceivingLinks::pendingPerSender));
    ASSERT_EQ(state.boxes.size(), 1u);
    EXPECT_EQ(state.boxes[0].received, ReceivingLinks::pendingPerSender);
    std::fprintf(stderr,
        "[link flood] 1500 offers: %lld taken, %lld folders, %lld notifications, %lld incoming "
        "saved, transfers.json %lld bytes\n",
        (long long)taken, (long long)packages().size(), (long long)notes, (long long)state.incoming.size(),
        (long long)stateBytes);
}

TEST_F(LinkFloodTest, AnOfferListingFifteenHundredAddressesMakesTheOwnerDialAFew)
{
    // Where the stranger wants the owner to knock: every loopback address
    // reaches this listener. It counts and closes each connection.
    QTcpServer target;
    // Port 0 lets the system pick one. Listening on all IPv4 addresses is what lets a single
    // listener answer for the whole crowd.
    ASSERT_TRUE(target.listen(QHostAddress::AnyIPv4, 0));
    std::vector<QString> dialled;
    QObject::connect(&target, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = target.nextPendingConnection()) {
            // The local end of the accepted connection is the address the owner dialled, which
            // tells the candidates apart although they share one listener.
            dialled.push_back(s->localAddress().toString());
            s->abort();
            s->deleteLater();
        }
    });
    QStringList crowd;
    // Gives 1500 different addresses, 250 to a block: i = 0 ends in 1.1, 249 in 1.250, 250 in 2.1
    // and 1499 in 6.250.
    for (int i = 0; i < 1500; ++i)
        crowd << QStringLiteral("127.0.%1.%2").arg(1 + i / 250).arg(1 + i % 250);

    auto owner = startOwner();
    const auto link = ownerCode();
    ASSERT_TRUE(link);
    const std::vector<DropAckHeader> acks = offer(*link, 1, crowd, target.serverPort());
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_TRUE(acks[0].ok) << acks[0].message.value_or("").toStdString();

    // The owner's receiving engine tries the first few addresses, each once
    // a round, and hears back from none.
    const QRegularExpression failed(
        QStringLiteral("^\\[kestrove\\] dial 127\\.0\\.\\d+\\.\\d+:%1 failed$").arg(target.serverPort()),
        QRegularExpression::MultilineOption);
    // Waits for both sides: the owner has logged the failures and the listener has seen the
    // connections. Later rounds may add repeats, hence >=.
    ASSERT_TRUE(testsupport::waitFor([&] {
        return owner->err().count(failed) >= DialCandidates::most && dialled.size() >= size_t(DialCandidates::most);
    })) << owner->transcript().toStdString();
    owner->stop();
    // Lets the listener take connections that came in before the owner stopped.
    QCoreApplication::processEvents();

    // The set drops repeats from later rounds. Equality then demands exactly the first few listed
    // addresses, so a dial to the next one in the list would fail the test.
    const QSet<QString> addresses(dialled.begin(), dialled.end());
    EXPECT_EQ(addresses, QSet<QString>(crowd.begin(), crowd.begin() + DialCandidates::most));
    const qsizetype dials = owner->err().count(
        QRegularExpression(QStringLiteral("^\\[kestrove\\] dial 127\\.0\\.\\d+\\.\\d+:%1 ").arg(target.serverPort()),
            QRegularExpression::MultilineOption));
    std::fprintf(stderr, "[link flood] 1 offer naming 1500 addresses: %zu connections to %lld addresses, %lld dials\n",
        dialled.size(), (long long)addresses.size(), (long long)dials);
}
