#include "receive/receiver.h"
#include "receiver_test_support.h"

#include <gtest/gtest.h>
#include <thread>

using namespace testsupport;

// A member the header keeps to the main thread fails at once in a debug build
// when another thread calls it, instead of racing.
TEST(ReceiverThreads, MainThreadMembersAssertTheirThread)
{
#ifdef QT_NO_DEBUG
    GTEST_SKIP() << "thread rules are asserted in debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestApp app;
    Receiver receiver(app);
    receiver.tick();
    EXPECT_DEATH(std::thread([&] { receiver.tick(); }).join(), "onMainThread");
    EXPECT_DEATH(std::thread([&] { receiver.deleteTransfer(QUuid::createUuid()); }).join(), "onMainThread");
#endif
}
