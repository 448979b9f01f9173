#include "sender_rig.h"

#include <thread>

using namespace sendtest;

// A member the header keeps to the main thread fails at once in a debug build
// when another thread calls it, instead of racing.
TEST(SenderThreads, MainThreadMembersAssertTheirThread)
{
#ifdef QT_NO_DEBUG
    GTEST_SKIP() << "thread rules are asserted in debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestApp app;
    Sender sender(app);
    sender.tick();
    EXPECT_DEATH(std::thread([&] { sender.tick(); }).join(), "onMainThread");
    EXPECT_DEATH(std::thread([&] { sender.setTransfers({}); }).join(), "onMainThread");
#endif
}
