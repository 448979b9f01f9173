/*
 * Checks how long CallbackRegistry keeps a key under its transfer id, and that lookups may run on
 * another thread while keys are registered. The fixture holds the platform clock still, so time
 * passes only through advance() and the limits can be hit to the second.
 */
#include "platform/clock.h"
#include "service/callback_registry.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

// The fill byte lets a test tell which registration a lookup returned, as the same id with another
// fill is another key.
WireCrypto keyFor(const QUuid& id, unsigned char fill)
{
    SymmetricKey k;
    k.fill(fill);
    return WireCrypto(id, k);
}

class CallbackRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::setManual(platform::Date { 1'700'000'000 }); }
    void TearDown() override { platform::Clock::useSystem(); }
};

TEST_F(CallbackRegistryTest, AKeyAnswersFor600Seconds)
{
    CallbackRegistry registry;
    const QUuid id = QUuid::createUuid();
    registry.expect(keyFor(id, 1));
    platform::Clock::advance(599);
    // Lookups do not use the key up.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(registry.crypto(id), keyFor(id, 1));
    // 599 + 1 = 600: at exactly 600 seconds the key is already gone.
    platform::Clock::advance(1);
    EXPECT_EQ(registry.crypto(id), std::nullopt);
    EXPECT_EQ(registry.crypto(QUuid::createUuid()), std::nullopt);
}

TEST_F(CallbackRegistryTest, ExpectingAgainReplacesTheKeyAndRestartsTheTime)
{
    CallbackRegistry registry;
    const QUuid id = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    registry.expect(keyFor(id, 1));
    registry.expect(keyFor(other, 3));
    platform::Clock::advance(500);
    // Registering id again at 500 s moves its end to 1100 s, while other still ends at 600. So at
    // 1000 s only id answers, at 1099 it still does, and at 1100 it is gone.
    registry.expect(keyFor(id, 2));
    platform::Clock::advance(500);
    EXPECT_EQ(registry.crypto(id), keyFor(id, 2));
    EXPECT_EQ(registry.crypto(other), std::nullopt);
    platform::Clock::advance(99);
    EXPECT_EQ(registry.crypto(id), keyFor(id, 2));
    platform::Clock::advance(1);
    EXPECT_EQ(registry.crypto(id), std::nullopt);
}

TEST_F(CallbackRegistryTest, LinkQueuesLookUpWhileTheMainThreadRegisters)
{
    CallbackRegistry registry;
    std::vector<QUuid> ids;
    for (int i = 0; i < 200; ++i)
        ids.push_back(QUuid::createUuid());
    std::atomic<int> found { 0 };
    // A lookup may come before its key is registered, so a miss is no failure here; a hit must
    // carry the id that was asked for.
    std::thread reader([&] {
        for (int round = 0; round < 50; ++round) {
            for (const QUuid& id : ids) {
                if (auto k = registry.crypto(id)) {
                    EXPECT_EQ(k->transferID(), id);
                    ++found;
                }
            }
        }
    });
    for (const QUuid& id : ids)
        registry.expect(keyFor(id, 7));
    reader.join();
    for (const QUuid& id : ids)
        EXPECT_TRUE(registry.crypto(id));
}

} // namespace
