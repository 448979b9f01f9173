#include "sender_rig.h"
#include "support/test_config.h"

using namespace sendtest;

// KESTROVE_TEST_STALL withholds the last piece of a transfer so that the
// receiver's recovery can be exercised.
TEST(SenderStall, TheLastPieceIsWithheldOnceOrUntilTheNextHello)
{
    struct Case {
        const char* value;
        // Requests holding the last piece that go unanswered before a new hello.
        int droppedBeforeHello;
    };
    for (const Case& c : { Case { "once", 1 }, Case { "1", 3 } }) {
        SCOPED_TRACE(c.value);
        QTemporaryDir home;
        testsupport::configure([&](platform::Config& config) {
            config.home = home.path();
            config.testStall = QString::fromLatin1(c.value);
        });
        SenderRig rig;
        testsupport::configure([](platform::Config& config) { config.testStall.reset(); });
        Package pkg("Stall", 1000, { { "a.txt", QByteArray("0123456789") }, { "b.txt", QByteArray("abcdefghij") } });
        rig.sender.setTransfers({ pkg.transfer });
        rig.sender.start();
        ScriptedReceiver rx(rig.port, pkg.crypto());
        rx.connect();
        rx.hello();
        rx.start();
        ASSERT_TRUE(rx.waitFor(WireKind::queued));

        // Pieces of other files, and of the last file but not its last piece, pass.
        rx.request(0, { 2 }, 4);
        rx.request(1, { 0 }, 4);
        ASSERT_TRUE(rx.waitFor(WireKind::piece, 2));

        size_t expected = 2;
        for (int i = 0; i < 3; ++i) {
            rx.request(1, { 1, 2 }, 4);
            rx.request(0, { 0 }, 4); // a marker that always comes back
            expected += i < c.droppedBeforeHello ? 1 : 3;
            ASSERT_TRUE(rx.waitFor(WireKind::piece, expected));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
            EXPECT_EQ(rx.got(WireKind::piece).size(), expected) << "round " << i;
        }
        if (c.droppedBeforeHello == 3) {
            rx.hello();
            rx.request(1, { 2 }, 4);
            ASSERT_TRUE(rx.waitFor(WireKind::piece, expected + 1));
            EXPECT_EQ(rx.got(WireKind::piece).back().payload, QByteArray("ij"));
        }
    }
}
