#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "support/wait_for.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using platform::SerialQueue;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair()
    {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
};

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Collects values from the queue's thread for the test thread to compare.
struct Log {
    std::mutex lock;
    std::vector<int> values;
    void add(int v)
    {
        std::lock_guard guard(lock);
        values.push_back(v);
    }
    std::vector<int> get()
    {
        std::lock_guard guard(lock);
        return values;
    }
    size_t size() { return get().size(); }
};

class ManualClock {
public:
    ManualClock() { platform::Clock::setManual(platform::Date::fromSecondsSince1970(1'000'000)); }
    ~ManualClock() { platform::Clock::useSystem(); }
};

} // namespace

TEST(SerialQueue, RunsPostedWorkInOrderOnItsNamedThread)
{
    SerialQueue queue("kestrove.listener");
    Log log;
    std::string threadName;
    for (int i = 0; i < 500; ++i)
        queue.post([&log, i] { log.add(i); });
    queue.sync([&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threadName = name;
        EXPECT_TRUE(queue.isCurrent());
    });
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(threadName, "kestrove.listen");
    std::vector<int> expected(500);
    for (int i = 0; i < 500; ++i)
        expected[i] = i;
    EXPECT_EQ(log.get(), expected);
}

TEST(SerialQueue, WorkPostedFromWorkRunsAfterItAndSyncOnTheQueueRunsInline)
{
    SerialQueue queue("kestrove.test");
    Log log;
    queue.sync([&] {
        queue.post([&] { log.add(2); });
        queue.sync([&] { log.add(1); }); // must not deadlock
    });
    queue.sync([] {});
    EXPECT_EQ(log.get(), (std::vector<int> { 1, 2 }));
}

TEST(SerialQueue, DelayedWorkRunsWhenTheManualClockReachesItInDeadlineOrder)
{
    ManualClock clock;
    SerialQueue queue("kestrove.test");
    Log log;
    queue.after(2s, [&] { log.add(2); });
    queue.after(1s, [&] { log.add(1); });
    queue.after(1s, [&] { log.add(11); });
    queue.post([&] { log.add(0); });
    ASSERT_TRUE(waitFor([&] { return log.size() == 1; }));

    platform::Clock::advance(0.999);
    queue.sync([] {});
    EXPECT_EQ(log.get(), (std::vector<int> { 0 }));

    platform::Clock::advance(0.001);
    ASSERT_TRUE(waitFor([&] { return log.size() == 3; }));
    EXPECT_EQ(log.get(), (std::vector<int> { 0, 1, 11 }));

    platform::Clock::advance(1);
    ASSERT_TRUE(waitFor([&] { return log.size() == 4; }));
    EXPECT_EQ(log.get(), (std::vector<int> { 0, 1, 11, 2 }));
}

TEST(SerialQueue, DelayedWorkOnTheRealClockRunsAfterWorkPostedLater)
{
    SerialQueue queue("kestrove.test");
    Log log;
    queue.after(20ms, [&] { log.add(2); });
    queue.post([&] { log.add(1); });
    ASSERT_TRUE(waitFor([&] { return log.size() == 2; }));
    EXPECT_EQ(log.get(), (std::vector<int> { 1, 2 }));
}

TEST(SerialQueue, ReadSourceFiresWhenReadableAndNotWhileSuspended)
{
    SerialQueue queue("kestrove.test");
    SocketPair pair;
    std::atomic<int> fired { 0 };
    std::string received;
    auto source = queue.makeSource(pair.a, SerialQueue::Source::Kind::read, [&] {
        char buf[64];
        ssize_t n;
        while ((n = ::read(pair.a, buf, sizeof buf)) > 0)
            received.append(buf, size_t(n));
        ++fired;
    });

    // Created suspended: nothing fires until resumed.
    ASSERT_EQ(::write(pair.b, "ab", 2), 2);
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 0);

    source->resume();
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));

    source->suspend();
    queue.sync([] {});
    ASSERT_EQ(::write(pair.b, "cd", 2), 2);
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 1);

    source->resume();
    ASSERT_TRUE(waitFor([&] { return fired.load() == 2; }));
    queue.sync([&] { EXPECT_EQ(received, "abcd"); });
    source->cancel();
    queue.sync([] {});
}

TEST(SerialQueue, SuspensionsAreCounted)
{
    SerialQueue queue("kestrove.test");
    SocketPair pair;
    std::atomic<int> fired { 0 };
    auto source = queue.makeSource(pair.a, SerialQueue::Source::Kind::read, [&] {
        char buf[16];
        while (::read(pair.a, buf, sizeof buf) > 0) { }
        ++fired;
    });
    source->suspend(); // two suspensions now
    source->resume();
    ASSERT_EQ(::write(pair.b, "x", 1), 1);
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 0);
    source->resume();
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));
    source->cancel();
    queue.sync([] {});
}

TEST(SerialQueue, WriteSourceFiresOnlyWhenThereIsRoomToWrite)
{
    SerialQueue queue("kestrove.test");
    SocketPair pair;
    // Fill the pair's buffer so the descriptor is not writable.
    std::vector<char> chunk(65536, 'x');
    size_t written = 0;
    for (;;) {
        ssize_t n = ::write(pair.a, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        written += size_t(n);
    }
    ASSERT_EQ(errno, EAGAIN);

    std::atomic<int> fired { 0 };
    std::shared_ptr<SerialQueue::Source> source;
    source = queue.makeSource(pair.a, SerialQueue::Source::Kind::write, [&] {
        ++fired;
        source->suspend();
    });
    source->resume();
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 0);

    // Drain the other end: the source now fires, once, and suspends itself.
    size_t drained = 0;
    while (drained < written) {
        ssize_t n = ::read(pair.b, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        drained += size_t(n);
    }
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 1);
    source->cancel();
    queue.sync([] {});
}

TEST(SerialQueue, CancelRunsTheCancelHandlerOnceAfterTheHandlerAndNeverTheHandlerAgain)
{
    SerialQueue queue("kestrove.test");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    const int watched = fds[0];
    std::atomic<int> fired { 0 };
    std::atomic<int> cancelled { 0 };
    std::atomic<bool> handlerAfterCancel { false };

    // Two sources watch one descriptor; only the last one's cancel handler closes it.
    auto writer = queue.makeSource(watched, SerialQueue::Source::Kind::write, [] {});
    auto reader = queue.makeSource(watched, SerialQueue::Source::Kind::read, [&] {
        if (cancelled.load())
            handlerAfterCancel = true;
        char buf[16];
        while (::read(watched, buf, sizeof buf) > 0) { }
        ++fired;
    });
    reader->setCancelHandler([&] {
        ::close(watched);
        ++cancelled;
    });
    reader->resume();
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));

    writer->cancel();
    reader->cancel();
    reader->cancel();
    reader->resume();
    EXPECT_TRUE(reader->isCancelled());
    ASSERT_TRUE(waitFor([&] { return cancelled.load() == 1; }));
    EXPECT_FALSE(isOpen(watched));

    ASSERT_EQ(::send(fds[1], "y", 1, MSG_NOSIGNAL), -1); // the peer is gone
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(cancelled.load(), 1);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_FALSE(handlerAfterCancel.load());
    ::close(fds[1]);
}

TEST(SerialQueue, DestructionDropsPendingWorkAndRunsCancelHandlers)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::atomic<bool> release { false };
    std::atomic<bool> started { false };
    std::atomic<int> ran { 0 };
    std::atomic<int> cancelled { 0 };
    auto guard = std::make_shared<int>(0);
    std::weak_ptr<int> watchGuard = guard;
    {
        SerialQueue queue("kestrove.test");
        auto source = queue.makeSource(fds[0], SerialQueue::Source::Kind::read, [] {});
        source->setCancelHandler([&, fd = fds[0]] {
            ::close(fd);
            ++cancelled;
        });
        source->resume();
        queue.post([&] {
            started = true;
            while (!release.load())
                std::this_thread::yield();
            ++ran;
        });
        queue.post([&, guard] { ++ran; });
        queue.after(10ms, [&] { ++ran; });
        guard.reset();
        ASSERT_TRUE(waitFor([&] { return started.load(); }));
        std::thread releaser([&] {
            std::this_thread::sleep_for(20ms);
            release = true;
        });
        releaser.detach();
    } // waits for the running item, then drops the rest
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(cancelled.load(), 1);
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_TRUE(watchGuard.expired()); // the dropped closure was destroyed
    ::close(fds[1]);
}

TEST(SerialQueue, CanBeDestroyedFromItsOwnThread)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::atomic<int> cancelled { 0 };
    std::atomic<bool> destroyed { false };
    auto queue = std::make_shared<SerialQueue>("kestrove.test");
    auto source = queue->makeSource(fds[0], SerialQueue::Source::Kind::read, [] {});
    source->setCancelHandler([&, fd = fds[0]] {
        ::close(fd);
        ++cancelled;
    });
    source->resume();
    queue->post([&, queue] {
        // The last owner goes away while its own work runs.
        destroyed = true;
    });
    queue.reset();
    ASSERT_TRUE(waitFor([&] { return cancelled.load() == 1; }));
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(isOpen(fds[0]));
    source->cancel(); // the queue is gone: nothing happens
    EXPECT_EQ(cancelled.load(), 1);
    ::close(fds[1]);
}
