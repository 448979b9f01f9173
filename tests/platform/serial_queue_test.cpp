/*
 * Pins down how SerialQueue behaves: items of one queue run one at a time in posting order,
 * delayed items follow the platform clock, and descriptor sources run their handlers as work of
 * their queue. Many queues share a small pool of threads, so the later tests load that pool and
 * check order, overlap, cancellation and reuse of descriptor numbers. An empty sync() serves as a
 * barrier, since it returns after the work queued before it. The last test exits a child process
 * while its queues are still busy.
 */
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "support/manual_clock.h"
#include "support/wait_for.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <pthread.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::SerialQueue;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

// A connected pair of non-blocking sockets, closed with the object. A pair declared after its
// queue is destroyed before it, so a source on it has to be cancelled and the queue synced before
// the scope ends, or the descriptor would close while still watched.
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

// F_GETFD only reads the descriptor's flags and fails if the number is not open. It answers for
// the number, not the socket: a new file that took the same number would count as open.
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
    // Returns a copy made under the lock, so the caller compares a steady snapshot while the queue
    // may still be adding.
    std::vector<int> get()
    {
        std::lock_guard guard(lock);
        return values;
    }
    size_t size() { return get().size(); }
};

} // namespace

TEST(SerialQueue, RunsPostedWorkInOrderOnItsNamedThread)
{
    SerialQueue queue("kestrove.listener");
    Log log;
    std::string threadName;
    for (int i = 0; i < 500; ++i)
        queue.post([&log, i] { log.add(i); });
    // This item queues behind the 500 posts, so when sync() returns the log is complete and
    // threadName can be read without a lock.
    queue.sync([&] {
        // Linux keeps 15 characters of a thread name plus the terminating zero, so the 17 of
        // "kestrove.listener" come back as "kestrove.listen".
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
        // Has to wait until the running item is over, while the sync below runs on the spot; that
        // is why 1 is logged before 2 although 2 was posted first.
        queue.post([&] { log.add(2); });
        queue.sync([&] { log.add(1); }); // must not deadlock
    });
    // Called from the test thread, this one queues behind the posted item, so 2 is in the log when
    // it returns.
    queue.sync([] {});
    EXPECT_EQ(log.get(), (std::vector<int> { 1, 2 }));
}

TEST(SerialQueue, DelayedWorkRunsWhenTheManualClockReachesItInDeadlineOrder)
{
    testsupport::ManualClock clock(platform::Date::fromSecondsSince1970(1'000'000));
    SerialQueue queue("kestrove.test");
    Log log;
    queue.after(2s, [&] { log.add(2); });
    queue.after(1s, [&] { log.add(1); });
    // Same deadline as the item above; the tie goes to the one added first, so 1 comes before 11.
    queue.after(1s, [&] { log.add(11); });
    queue.post([&] { log.add(0); });
    ASSERT_TRUE(waitFor([&] { return log.size() == 1; }));

    // Leaves the one-second items a millisecond short. The next step of 0.001 brings the clock to
    // their deadline, which already counts as due, and the 2 s item stays behind until the clock
    // moves one more second.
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
        // Reads until the socket is empty. Nothing is then left to make the descriptor ready
        // again, so one write gives one firing and fired can be compared exactly.
        while ((n = ::read(pair.a, buf, sizeof buf)) > 0)
            received.append(buf, size_t(n));
        ++fired;
    });

    // Created suspended: nothing fires until resumed.
    ASSERT_EQ(::write(pair.b, "ab", 2), 2);
    // That something does not happen cannot be waited for; two empty rounds give a wrongly queued
    // handler its chance to run before the count is checked.
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 0);

    source->resume();
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));

    source->suspend();
    // Lets anything the queue still had in hand finish before new bytes arrive.
    queue.sync([] {});
    ASSERT_EQ(::write(pair.b, "cd", 2), 2);
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 1);

    // The bytes written during the suspension are still in the socket, so resuming is enough to
    // fire without a further write.
    source->resume();
    ASSERT_TRUE(waitFor([&] { return fired.load() == 2; }));
    // received is a plain string that the handler writes on the queue, so it is read there too.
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
    // A new source starts with one suspension. This makes two, the first resume() leaves one, and
    // only the second brings it to zero, so the byte written in between fires nothing until then.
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
    // Writes until the socket takes no more. written counts the bytes accepted, possibly less than
    // a whole chunk in the last round, so that the drain loop below knows when it has read them
    // all.
    for (;;) {
        ssize_t n = ::write(pair.a, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        written += size_t(n);
    }
    // Checked straight after the failed write, before another call can change errno; a full buffer
    // is the one accepted reason for the loop to end.
    ASSERT_EQ(errno, EAGAIN);

    std::atomic<int> fired { 0 };
    // Declared ahead of the assignment so that the handler can refer to it. The capture is by
    // reference, which also keeps the handler from owning the source that holds it.
    std::shared_ptr<SerialQueue::Source> source;
    source = queue.makeSource(pair.a, SerialQueue::Source::Kind::write, [&] {
        ++fired;
        // The descriptor stays writable once drained, so without this the handler would be called
        // again and again.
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
        // The cancel handler closes the descriptor, so a run of this handler after it would be
        // reading a closed or reused number.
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

    // Never resumed, so this one is cancelled while still suspended, and it has no cancel handler
    // to run.
    writer->cancel();
    reader->cancel();
    // A repeated cancel() and a resume() on a cancelled source must change nothing; the counts
    // below stay at one each.
    reader->cancel();
    reader->resume();
    EXPECT_TRUE(reader->isCancelled());
    ASSERT_TRUE(waitFor([&] { return cancelled.load() == 1; }));
    EXPECT_FALSE(isOpen(watched));

    // MSG_NOSIGNAL turns the SIGPIPE that would end the test process into a plain error return.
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
    // The second item below holds a copy of this pointer. After guard.reset() that closure is the
    // only owner, so watchGuard expires only when the closure itself is destroyed.
    auto guard = std::make_shared<int>(0);
    std::weak_ptr<int> watchGuard = guard;
    {
        SerialQueue queue("kestrove.test");
        // Declared after the queue, so this pointer is gone before the queue's destructor starts;
        // the cancel handler has to run all the same.
        auto source = queue.makeSource(fds[0], SerialQueue::Source::Kind::read, [] {});
        source->setCancelHandler([&, fd = fds[0]] {
            ::close(fd);
            ++cancelled;
        });
        source->resume();
        queue.post([&] {
            started = true;
            // Holds the queue, so neither of the next two items can start before release is set.
            while (!release.load())
                std::this_thread::yield();
            ++ran;
        });
        queue.post([&, guard] { ++ran; });
        // Falls due after 10 ms, while the first item still holds the queue, and is dropped even
        // so: ran ends at 1, not 2 or 3.
        queue.after(10ms, [&] { ++ran; });
        guard.reset();
        // The first item must be running before the scope ends; if it were still pending it would
        // be dropped too, and ran would stay 0.
        ASSERT_TRUE(waitFor([&] { return started.load(); }));
        // Another thread has to set release, because the test thread is by then blocked in the
        // queue's destructor, waiting for the running item.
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
    // The closure owns a share of its own queue. If it is the last one left after the reset below,
    // the queue is destroyed on the very thread that runs its work, where a destructor that waited
    // for the running item would wait for itself.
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

namespace {

// Each entry of /proc/self/task is one thread of this process; the dot check skips "." and "..".
// The result is 0 if the directory cannot be opened.
int threadsOfProcess()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// Marks a stretch of work of one queue; a second one entered before the
// first left means two items of the queue ran at once.
struct Exclusive {
    std::atomic<bool> inside { false };
    std::atomic<int> overlaps { 0 };
    void run(const std::function<void()>& f)
    {
        // exchange() sets the flag and returns the former value in one step, so two threads
        // entering together cannot both see false.
        if (inside.exchange(true))
            ++overlaps;
        f();
        inside = false;
    }
};

} // namespace

TEST(SerialQueue, ManyQueuesShareTheFewThreadsOfThePool)
{
    // Each queue watches a socket pair, as a link does.
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Each queue needs two descriptors and 64 are left for the rest of the process. A soft limit
    // of 1024 would allow (1024 - 64) / 2 = 480, cut to 300; a limit of 256 gives 96, which fails
    // the check below.
    const int queues = int(std::min<rlim_t>(300, (limit.rlim_cur - 64) / 2));
    ASSERT_GT(queues, 100);
    // Makes sure the pool is up before threads are counted, so that its threads are part of
    // threadsBefore and the many queues below must add none.
    SerialQueue first("kestrove.test");
    first.sync([] {});
    const int threadsBefore = threadsOfProcess();

    std::mutex lock;
    std::set<pid_t> threads;
    std::atomic<int> fired { 0 };
    std::atomic<int> closed { 0 };
    std::vector<std::unique_ptr<SerialQueue>> all;
    std::vector<std::pair<int, int>> pairs;
    std::vector<std::shared_ptr<SerialQueue::Source>> sources;
    for (int i = 0; i < queues; ++i) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        pairs.emplace_back(fds[0], fds[1]);
        all.push_back(std::make_unique<SerialQueue>(QStringLiteral("kestrove.link.%1").arg(i)));
        auto source = all.back()->makeSource(fds[0], SerialQueue::Source::Kind::read, [&, fd = fds[0]] {
            char buf[16];
            while (::read(fd, buf, sizeof buf) > 0) { }
            {
                // Handlers of different queues do run at the same time on different pool threads,
                // so the shared set needs a lock although each queue is serial.
                std::lock_guard guard(lock);
                threads.insert(gettid());
            }
            ++fired;
        });
        source->setCancelHandler([&, fd = fds[0]] {
            ::close(fd);
            ++closed;
        });
        source->resume();
        sources.push_back(source);
    }
    for (const auto& [a, b] : pairs)
        ASSERT_EQ(::write(b, "x", 1), 1);
    ASSERT_TRUE(waitFor([&] { return fired.load() == queues; }, 60000));

    EXPECT_LE(threadsOfProcess(), threadsBefore);
    EXPECT_LE(SerialQueue::poolThreads(), 16);
    {
        std::lock_guard guard(lock);
        EXPECT_LE(int(threads.size()), SerialQueue::poolThreads());
    }

    all.clear(); // every open source is cancelled and its cancel handler run
    // Checked without waiting: a queue's destructor returns only after its cancel handlers have
    // run.
    EXPECT_EQ(closed.load(), queues);
    for (const auto& [a, b] : pairs) {
        EXPECT_FALSE(isOpen(a));
        ::close(b);
    }
    EXPECT_LE(threadsOfProcess(), threadsBefore);
}

TEST(SerialQueue, KeepsEachQueuesOrderWhileManyThreadsPostToManyQueues)
{
    constexpr int queues = 24;
    constexpr int producers = 4;
    constexpr int perProducer = 1500;
    // One queue with the records its items keep. last[p] is the newest number seen from producer
    // p. After the set-up only items of this queue touch last, so it is a plain array that relies
    // on the queue running them one at a time.
    struct Target {
        std::unique_ptr<SerialQueue> queue;
        Exclusive exclusive;
        std::array<int, producers> last {};
        std::atomic<int> outOfOrder { 0 };
        std::atomic<int> ran { 0 };
    };
    std::vector<std::unique_ptr<Target>> targets;
    for (int q = 0; q < queues; ++q) {
        targets.push_back(std::make_unique<Target>());
        targets.back()->queue = std::make_unique<SerialQueue>("kestrove.test");
        // Numbering starts at 0, so the value before the first item has to be lower, or item 0
        // would count as out of order.
        targets.back()->last.fill(-1);
    }
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            // Each producer numbers its items per queue and visits the queues
            // in an order of its own.
            std::array<int, queues> next {};
            // A different start for each producer gives each its own visiting order, the same in
            // every run. The unsigned arithmetic wraps by design, and the shift below drops the
            // low bits, which repeat after a short period in such a generator.
            unsigned x = 2654435761u * unsigned(p + 1);
            for (int i = 0; i < perProducer * queues; ++i) {
                x = x * 1664525u + 1013904223u;
                const int q = int((x >> 8) % queues);
                Target& t = *targets[q];
                // seq is taken here on the producer's thread, not when the item runs. next belongs
                // to this producer alone, so the number records the order in which it posted to
                // this queue.
                t.queue->post([&t, p, seq = next[q]++] {
                    t.exclusive.run([&] {
                        // If item 6 of a producer ran before its item 5, last would hold 6 when 5
                        // arrived and 5 would be counted. Items of different producers may mix
                        // freely.
                        if (t.last[p] >= seq)
                            ++t.outOfOrder;
                        t.last[p] = seq;
                        // volatile keeps the compiler from removing the loop, which stretches the
                        // item so that an overlap has time to show.
                        volatile int spin = 0;
                        for (int k = 0; k < 200; ++k)
                            spin = spin + k;
                    });
                    ++t.ran;
                });
            }
        });
    }
    for (auto& t : threads)
        t.join();
    int total = 0;
    for (auto& t : targets) {
        // The producers have been joined, so nothing more is posted, and one sync per queue is
        // enough to see its last item done.
        ASSERT_TRUE(t->queue->sync([] {}));
        total += t->ran.load();
        EXPECT_EQ(t->outOfOrder.load(), 0);
        EXPECT_EQ(t->exclusive.overlaps.load(), 0);
    }
    // The generator picks the queue, so a single queue's share varies; only the total is fixed, at
    // 4 * 1500 * 24 = 144,000.
    EXPECT_EQ(total, producers * perProducer * queues);
}

TEST(SerialQueue, ASourcesHandlerNeverRunsAlongsideOtherWorkOfItsQueue)
{
    SerialQueue queue("kestrove.test");
    SocketPair pair;
    Exclusive exclusive;
    std::atomic<long> received { 0 };
    std::atomic<int> posted { 0 };
    std::atomic<int> delayed { 0 };
    auto reader = queue.makeSource(pair.a, SerialQueue::Source::Kind::read, [&] {
        exclusive.run([&] {
            char buf[64];
            ssize_t n;
            while ((n = ::read(pair.a, buf, sizeof buf)) > 0)
                received += n;
        });
    });
    // A second source on the same descriptor, turned on by the queue's own
    // work and off by its handler; the descriptor is always writable.
    std::atomic<int> writable { 0 };
    int resumes = 0; // owned by the queue, like writerOn
    bool writerOn = false;
    std::shared_ptr<SerialQueue::Source> writer;
    writer = queue.makeSource(pair.a, SerialQueue::Source::Kind::write, [&] {
        exclusive.run([&] {
            ++writable;
            writerOn = false;
            writer->suspend();
        });
    });
    reader->resume();

    constexpr int rounds = 3000;
    std::thread bytes([&] {
        // A full socket buffer makes the write return -1. The thread then yields and tries again,
        // so exactly 3000 bytes arrive in the end.
        for (int i = 0; i < rounds; ++i)
            while (::write(pair.b, "x", 1) != 1)
                std::this_thread::yield();
    });
    std::thread work([&] {
        for (int i = 0; i < rounds; ++i) {
            queue.post([&, i] {
                exclusive.run([&] {
                    ++posted;
                    // Resuming only while writerOn is false pairs each resume() with the one
                    // suspend() in the writer's handler. The suspension count therefore never goes
                    // out of step, and writable must end up equal to resumes.
                    if (i % 10 == 0 && !writerOn) {
                        writerOn = true;
                        ++resumes;
                        writer->resume();
                    }
                });
            });
            // True for i = 0, 100, up to 2900, which makes the 30 delayed items waited for below.
            if (i % 100 == 0)
                queue.after(0ms, [&] { exclusive.run([&] { ++delayed; }); });
        }
    });
    bytes.join();
    work.join();
    ASSERT_TRUE(waitFor([&] { return received.load() == rounds && posted.load() == rounds && delayed.load() == 30; }));
    int resumed = 0;
    // resumes is a plain int owned by the queue. All posted items have been counted by now, so the
    // value read here is final.
    queue.sync([&] { resumed = resumes; });
    EXPECT_GE(resumed, 1);
    ASSERT_TRUE(waitFor([&] { return writable.load() == resumed; }));
    EXPECT_EQ(exclusive.overlaps.load(), 0);
    reader->cancel();
    writer->cancel();
    queue.sync([] {});
}

TEST(SerialQueue, CancelFromAnotherThreadWhileTheHandlerRunsRunsTheCancelHandlerAfterIt)
{
    SerialQueue queue("kestrove.test");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::atomic<bool> entered { false };
    std::atomic<bool> release { false };
    std::atomic<bool> handlerDone { false };
    std::atomic<int> fired { 0 };
    std::atomic<int> cancelled { 0 };
    std::atomic<bool> cancelAfterHandler { false };
    std::atomic<bool> cancelOnQueue { false };
    auto source = queue.makeSource(fds[0], SerialQueue::Source::Kind::read, [&, fd = fds[0]] {
        ++fired;
        entered = true;
        // Keeps the handler inside its run until the test has cancelled the source and looked at
        // the counters.
        while (!release.load())
            std::this_thread::yield();
        char buf[16];
        while (::read(fd, buf, sizeof buf) > 0) { }
        handlerDone = true;
    });
    source->setCancelHandler([&, fd = fds[0]] {
        // Recorded inside the cancel handler, since from the test thread the order of the two
        // handlers could no longer be told.
        cancelAfterHandler = handlerDone.load();
        cancelOnQueue = queue.isCurrent();
        ::close(fd);
        ++cancelled;
    });
    source->resume();
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));

    // cancel() returns at once, without waiting for the handler; its cancel
    // handler waits for it.
    std::atomic<bool> cancelReturned { false };
    std::thread canceller([&] {
        source->cancel();
        cancelReturned = true;
    });
    // release is still false here, so a cancel() that waited for the handler would make this time
    // out.
    ASSERT_TRUE(waitFor([&] { return cancelReturned.load(); }));
    canceller.join();
    EXPECT_TRUE(source->isCancelled());
    EXPECT_EQ(cancelled.load(), 0);
    EXPECT_FALSE(handlerDone.load());

    ASSERT_EQ(::write(fds[1], "y", 1), 1); // ready again, but cancelled
    release = true;
    ASSERT_TRUE(waitFor([&] { return cancelled.load() == 1; }));
    EXPECT_TRUE(cancelAfterHandler.load());
    EXPECT_TRUE(cancelOnQueue.load());
    // The byte "y" arrived before the handler was released; these rounds let a second firing show
    // up in the count if there were one.
    queue.sync([] {});
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(cancelled.load(), 1);
    ::close(fds[1]);
}

TEST(SerialQueue, ASourceCancelledWhileItsQueueIsBusyNeverRunsItsHandler)
{
    SerialQueue queue("kestrove.test");
    SocketPair pair;
    std::atomic<bool> release { false };
    std::atomic<bool> started { false };
    std::atomic<int> fired { 0 };
    std::atomic<int> cancelled { 0 };
    auto source = queue.makeSource(pair.a, SerialQueue::Source::Kind::read, [&] { ++fired; });
    source->setCancelHandler([&] { ++cancelled; });
    source->resume();
    queue.post([&] {
        started = true;
        while (!release.load())
            std::this_thread::yield();
    });
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    // The descriptor turns ready while the queue is busy; whether or not the
    // pool has queued the handler yet, cancelling now keeps it from running.
    ASSERT_EQ(::write(pair.b, "x", 1), 1);
    source->cancel();
    release = true;
    // The cancel handler is work of the queue as well, so it gets its turn only after the busy
    // item has ended.
    ASSERT_TRUE(waitFor([&] { return cancelled.load() == 1; }));
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 0);
}

TEST(SerialQueue, ADescriptorNumberTakenAgainAfterCancelIsWatchedAfresh)
{
    SerialQueue first("kestrove.test");
    SerialQueue second("kestrove.test");
    std::atomic<int> oldFired { 0 };
    std::atomic<bool> closed { false };
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    const int number = fds[0];
    auto old = first.makeSource(number, SerialQueue::Source::Kind::read, [&] { ++oldFired; });
    old->setCancelHandler([&, fd = fds[0]] {
        ::close(fd);
        closed = true;
    });
    old->resume();
    old->cancel();
    // The number must really be free before the next socketpair() call, and the close happens on
    // the queue's thread, so the test waits for it.
    ASSERT_TRUE(waitFor([&] { return closed.load(); }));
    ::close(fds[1]);

    // The lowest free numbers come back: the same number, a new socket.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    // The rest of the test depends on getting the same number back; with another one it would
    // prove nothing about reuse.
    ASSERT_EQ(fds[0], number);
    std::atomic<int> fired { 0 };
    // Watched from a different queue, so an event still tied to the old source would show up in
    // oldFired.
    auto now = second.makeSource(fds[0], SerialQueue::Source::Kind::read, [&, fd = fds[0]] {
        char buf[16];
        while (::read(fd, buf, sizeof buf) > 0) { }
        ++fired;
    });
    now->resume();
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_TRUE(waitFor([&] { return fired.load() == 1; }));
    first.sync([] {});
    EXPECT_EQ(oldFired.load(), 0);
    now->cancel();
    // This source has no cancel handler to close the descriptor. The test closes it only after the
    // queue has got past the cancel.
    second.sync([] {});
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(SerialQueue, ADescriptorLeftReadableFiresAgainAfterTheOtherQueuesHadTheirTurn)
{
    // As many queues as the pool has threads, each with a descriptor that
    // stays readable: their handlers read nothing, so every thread of the
    // pool keeps being handed one of them.
    const int hogs = SerialQueue::poolThreads();
    // An atomic cannot be moved, so each sits behind a pointer. That lets the vector grow and
    // keeps the address captured by the handler valid.
    std::vector<std::unique_ptr<std::atomic<int>>> fired;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<SerialQueue>> queues;
    std::vector<std::shared_ptr<SerialQueue::Source>> sources;
    for (int i = 0; i < hogs; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        // This one byte is never read, so the descriptor stays readable from before the source is
        // resumed until the end of the test.
        ASSERT_EQ(::write(pairs.back()->b, "x", 1), 1);
        queues.push_back(std::make_unique<SerialQueue>(QStringLiteral("kestrove.hog.%1").arg(i)));
        fired.push_back(std::make_unique<std::atomic<int>>(0));
        sources.push_back(queues.back()->makeSource(
            pairs.back()->a, SerialQueue::Source::Kind::read, [n = fired.back().get()] { ++*n; }));
        sources.back()->resume();
    }
    const auto everyHogFired = [&](int times) {
        return std::all_of(fired.begin(), fired.end(), [&](const auto& n) { return n->load() >= times; });
    };
    ASSERT_TRUE(waitFor([&] { return everyHogFired(3); }));

    // Another queue's work still runs, and each hog still fires after it.
    SerialQueue other("kestrove.test");
    std::atomic<bool> ran { false };
    std::vector<int> firedBefore(size_t(hogs), 0);
    // Notes each hog's count at the moment this queue has its turn. The wait further down then
    // asks each hog to go beyond its own number, which shows that this work did not displace any
    // of them.
    other.post([&] {
        for (int i = 0; i < hogs; ++i)
            firedBefore[size_t(i)] = fired[size_t(i)]->load();
        ran = true;
    });
    ASSERT_TRUE(waitFor([&] { return ran.load(); }));
    ASSERT_TRUE(waitFor([&] {
        for (int i = 0; i < hogs; ++i)
            if (fired[size_t(i)]->load() <= firedBefore[size_t(i)])
                return false;
        return true;
    }));
    for (auto& source : sources)
        source->cancel();
    // Destroys the queues while the sockets and counters their handlers use still exist.
    queues.clear();
}

namespace {

// Both flags are used while the process exits. An atomic<bool> has no destructor to run, so they
// stay usable in the exit handlers.
std::atomic<bool> exitBegun { false };
std::atomic<bool> lateItemDone { false };

// Threads of the process that run or wait for queues.
int queueThreadsLeft()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            // The calling thread is left out because it is still alive while it does the counting.
            if (entry->d_name[0] == '.' || atoi(entry->d_name) == gettid())
                continue;
            // sizeof of the literal already includes the terminating zero, so the path fits
            // whatever name the entry holds.
            char path[sizeof "/proc/self/task//comm" + sizeof entry->d_name];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
            char name[32] = {};
            // A thread may end between the listing and this open or the read. Its name then stays
            // empty and it is not counted.
            if (FILE* file = std::fopen(path, "r")) {
                if (!std::fgets(name, sizeof name, file))
                    name[0] = '\0';
                std::fclose(file);
            }
            if (std::strncmp(name, "kestrove", 8) == 0)
                ++count;
        }
        closedir(dir);
    }
    return count;
}

// Registered before the first queue, so it runs after the pool was stopped.
void checkAfterThePool()
{
    // This runs inside exit(), where the test framework can no longer report. _exit() ends the
    // process at once with a code the parent can tell from the expected 0.
    if (!lateItemDone.load() || queueThreadsLeft() != 0)
        _exit(3);
}

void markExitBegun()
{
    exitBegun = true;
}

// Seals a buffer with the crypto library, as a link's queue does.
void seal(std::vector<unsigned char>& buffer)
{
    unsigned char key[32] = {};
    unsigned char nonce[12] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, nonce);
    // Input and output are the same buffer, which works because GCM output is as long as its
    // input. The final call adds no bytes in this mode, so pointing it at the end of the buffer
    // writes nothing there.
    EVP_EncryptUpdate(context, buffer.data(), &length, buffer.data(), int(buffer.size()));
    EVP_EncryptFinal_ex(context, buffer.data() + length, &length);
    EVP_CIPHER_CTX_free(context);
}

// Seals once, then posts itself again, so the queue never runs dry. Posting instead of looping
// ends the item each round, which gives the pool a point to turn to other queues or stop. The
// first round runs on the caller's thread, the later ones on the queue.
void sealForever(SerialQueue* queue, std::atomic<int>* done)
{
    std::vector<unsigned char> buffer(256 * 1024, 1);
    seal(buffer);
    ++*done;
    queue->post([queue, done] { sealForever(queue, done); });
}

[[noreturn]] void exitWhileQueuesAreBusy()
{
    // Exit handlers run in reverse order of registration: markExitBegun first, then the stopping
    // of the pool, then this one. Registering it after the pool is first used would make it look
    // for leftover threads too early.
    std::atexit(checkAfterThePool);
    // Reachable from here, so the leak checker does not count them.
    static auto* const queues = new std::vector<std::unique_ptr<SerialQueue>>;
    static std::atomic<int> done { 0 };
    // Twice as many busy queues as threads, so there is more work than the pool can have in hand
    // when the exit begins.
    const int count = 2 * SerialQueue::poolThreads();
    for (int i = 0; i < count; ++i) {
        queues->push_back(std::make_unique<SerialQueue>(QStringLiteral("kestrove.busy.%1").arg(i)));
        sealForever(queues->back().get(), &done);
    }
    // This item is still running when the exit begins and goes on for a
    // while after it: the exit waits for it.
    static std::atomic<bool> lateStarted { false };
    queues->front()->post([] {
        lateStarted = true;
        while (!exitBegun.load())
            std::this_thread::yield();
        std::vector<unsigned char> buffer(256 * 1024, 2);
        // Sealing goes on for 1.5 s after the exit has begun. An exit that did not wait would
        // reach checkAfterThePool with lateItemDone still false and end with code 3.
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until)
            seal(buffer);
        lateItemDone = true;
    });
    // Registered after the first queue, so it runs before the pool stops.
    std::atexit(markExitBegun);
    // Waits for an average of four rounds per queue, so the pool is well into its work. The late
    // item must have started as well: one still pending could be dropped at exit, and lateItemDone
    // would never be set.
    while (done.load() < 4 * count || !lateStarted.load())
        std::this_thread::yield();
    std::exit(0);
}

} // namespace

TEST(SerialQueueExit, TheProcessExitsCleanlyWhileQueuesAreBusyAndWaitsForEveryPoolThread)
{
    // This style runs the test binary afresh for the child instead of only forking, since a fork
    // would not carry over the pool threads that earlier tests have started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A crash ends the child by a signal, which does not match ExitedWithCode(0) any more than the
    // code 3 of checkAfterThePool does.
    EXPECT_EXIT(exitWhileQueuesAreBusy(), ::testing::ExitedWithCode(0), "");
}
