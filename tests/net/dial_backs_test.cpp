#include "net/dial_backs.h"
#include "net/raw_socket.h"
#include "platform/clock.h"
#include "support/manual_clock.h"
#include "support/wait_for.h"
#include "support/wire_samples.h"

#include <QObject>
#include <gtest/gtest.h>
#include <memory>

using rawsock::Fd;
using testsupport::ManualClock;
using testsupport::waitFor;
using namespace testsupport::wire;

TEST(DialBacks, SpacingLetsOneRequestPerIdThroughAndATurnedAwayOneMovesNothing)
{
    ManualClock clock;
    DialBacks::Spacing spacing(5);
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    EXPECT_TRUE(spacing.admit(a));
    EXPECT_FALSE(spacing.admit(a));
    EXPECT_TRUE(spacing.admit(b)); // each id on its own
    platform::Clock::advance(2.5);
    EXPECT_TRUE(!spacing.admit(a) && !spacing.admit(b));
    platform::Clock::advance(2.5);
    // Five seconds after the first went, whatever was turned away between.
    EXPECT_TRUE(spacing.admit(a));
    EXPECT_TRUE(spacing.admit(b));
    platform::Clock::advance(4.5);
    EXPECT_FALSE(spacing.admit(a)); // counted from the second
    platform::Clock::advance(0.5);
    EXPECT_TRUE(spacing.admit(a));
}

TEST(DialBacks, TheWinningLinkGoesToItsOwnerOrIsCancelledOnceTheOwnerIsGone)
{
    for (const bool ownerStays : { true, false }) {
        SCOPED_TRACE(ownerStays ? "owner stays" : "owner gone");
        ManualClock clock; // no time-out can end the attempt
        const WireCrypto crypto = makeCrypto();
        quint16 port = 0;
        Fd listener = rawsock::listenOn("127.0.0.1", port);
        auto owner = std::make_unique<QObject>();
        int takes = 0;
        std::shared_ptr<PeerLink> taken;
        DialBacks::answer(
            owner.get(), { { "127.0.0.1", port, 2 } }, crypto, hello(), [&](std::shared_ptr<PeerLink> link) {
                ++takes;
                taken = std::move(link);
            });
        Fd peer = rawsock::acceptOne(listener.get());
        ASSERT_TRUE(peer);
        const auto first = rawsock::readFrame(peer.get());
        ASSERT_TRUE(first);
        EXPECT_EQ(crypto.open(*first), hello());
        // The winner is decided by the reply: the owner goes before it comes.
        if (!ownerStays)
            owner.reset();
        ASSERT_TRUE(rawsock::sendAll(peer.get(), crypto.seal(manifest())));
        if (!ownerStays) {
            // The race ends on the main thread, and the owner's answer with it.
            ASSERT_TRUE(waitFor([] { return Dialer::pendingTasks() == 0; }));
            EXPECT_EQ(takes, 0);
            EXPECT_TRUE(rawsock::closedByPeer(peer.get()));
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return takes == 1; }));
        EXPECT_FALSE(taken->isClosed());
        taken->cancel();
        EXPECT_TRUE(rawsock::closedByPeer(peer.get()));
    }
}
