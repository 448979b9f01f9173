/*
 * Checks what the engine works out for itself: whether an adopted link proves the port reachable,
 * and what a link payload carries. Both tests call a Sender directly on a TestApp, with no router
 * or receiver in between, so each result can be read right after the call that produces it.
 */
#include "model/link_payload.h"
#include "model/prefs.h"
#include "net/port_mapper.h"
#include "sender_rig.h"
#include "service/account.h"
#include "support/test_config.h"

#include <sys/socket.h>

using namespace sendtest;

// Only a peer from outside the local network proves that the port is open.
TEST(SenderModel, OnlyOutsidePeersConfirmReachability)
{
    struct Case {
        std::optional<QString> remote;
        bool confirms;
    };
    const Case cases[] = {
        { QStringLiteral("192.168.1.20"), false },
        { QStringLiteral("10.0.0.7"), false },
        { QStringLiteral("127.0.0.1"), false },
        { QStringLiteral("fe80::1%eth0"), false },
        { std::nullopt, false },
        { QStringLiteral("203.0.113.5"), true },
        { QStringLiteral("2001:db8::5"), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote.value_or("none").toStdString());
        // Declared before the app and the sender, which reach it through a raw pointer, so it is
        // destroyed after both.
        PortMapper mapper(PortMapper::Config {});
        TestApp app;
        app.mapper = &mapper;
        Sender sender(app);
        int fds[2];
        // The socket pair gives the link a real descriptor, while the remote address is passed
        // separately, so any address can be tried without a network.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto link = std::make_shared<PeerLink>(fds[0], c.remote);
        link->start();
        sender.adopt(link);
        EXPECT_EQ(mapper.confirmedAt().has_value(), c.confirms);
        link->cancel();
        ::close(fds[1]);
    }
}

TEST(SenderModel, PayloadCarriesTheCurrentReach)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) {
        c.home = home.path();
        c.testHosts = QStringLiteral("198.51.100.7, 2001:db8::7");
        c.port = QStringLiteral("9123");
    });
    Package pkg("Payload", 1000, { { "a.txt", QByteArray("0123456789") }, { "b.txt", QByteArray("xy") } });
    // Package fills in a company, so it is cleared here to see the field left out.
    pkg.transfer.company.clear();

    TestApp app;
    Sender sender(app);
    const LinkPayload bare = sender.payload(pkg.transfer);
    EXPECT_EQ(bare.t, pkg.transfer.id);
    EXPECT_EQ(bare.s, pkg.transfer.secret);
    EXPECT_EQ(bare.h, (QStringList { "198.51.100.7", "2001:db8::7" }));
    EXPECT_EQ(bare.p, 9123);
    EXPECT_EQ(bare.q, std::nullopt);
    EXPECT_EQ(bare.u, std::nullopt) << "without an account there is no user id";
    EXPECT_EQ(bare.d, Prefs::installID());
    EXPECT_EQ(bare.n, "Ada Sender");
    EXPECT_EQ(bare.c, std::nullopt);
    EXPECT_EQ(bare.j, "Payload");
    // 10 bytes of a.txt plus 2 of b.txt.
    EXPECT_EQ(bare.b, 12);
    EXPECT_EQ(bare.f, 2);

    Account signedOut;
    app.accountObject = &signedOut;
    EXPECT_EQ(sender.payload(pkg.transfer).u, QString()) << "signed out: the empty user id";
}
