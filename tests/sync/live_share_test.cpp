// The bookkeeping of one share's live state: requests in flight when a link
// closes or an answer is late, files that keep failing, and the serving
// figures.
#include "net/peer_link.h"
#include "platform/clock.h"
#include "sync/live_share.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Requests = std::set<std::pair<quint64, int>>;

class LiveShareTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::setManual(platform::Date { 1700000000 }); }
    void TearDown() override { platform::Clock::useSystem(); }

    // A link that is never started: the share only tells links apart.
    static LiveShare::LinkPtr link()
    {
        return std::make_shared<PeerLink>(QStringLiteral("127.0.0.1"), 1, std::nullopt);
    }

    // Begins `path` (of `pieces` pieces of 4 bytes) in the share's writer
    // and in `live`; its generation.
    quint64 begin(LiveShare& live, const QString& path, int pieces)
    {
        quint64 generation = 0;
        QString why;
        EXPECT_TRUE(writers.get(live.id)->begin(dir.path(), path, 4 * pieces, 4, &why, &generation))
            << why.toStdString();
        LiveShare::Fetch& f = live.fetching[generation];
        f.job = LiveShare::Job { path, FileState { 4 * pieces, 1 }, false, std::nullopt };
        f.pieceSize = 4;
        f.pieces = pieces;
        return generation;
    }

    // Asks for piece `index` of `generation` on `on`, as the engine does.
    void ask(LiveShare& live, quint64 generation, int index, const LiveShare::LinkPtr& on)
    {
        live.request(generation, index, on);
        writers.get(live.id)->expect(live.fetching.at(generation).job.path, index, on.get());
    }

    // What the writer does with an answer to `index` of `path` on `on`.
    SyncWriter::Result answer(LiveShare& live, const QString& path, int index, const LiveShare::LinkPtr& on)
    {
        quint64 generation = 0;
        return writers.get(live.id)->write(on.get(), path, index, true, QByteArray(4, 'x'), &generation);
    }

    QTemporaryDir dir;
    SyncWriters writers;
};

TEST_F(LiveShareTest, AClosedLinksRequestsAreAskedAgainAndTheLastLinkTakesTheListsAlong)
{
    LiveShare live(QUuid::createUuid());
    const auto a = link();
    const auto b = link();
    const auto proving = link();
    live.links = { a, b };
    live.main = a;
    LiveShare::Pending pending;
    pending.link = proving;
    live.unproven.push_back(std::move(pending));
    live.remoteList.emplace();
    live.sentList.emplace();
    const quint64 g = begin(live, "f", 8);
    ask(live, g, 0, a);
    ask(live, g, 1, b);
    ask(live, g, 2, a);

    // A link still being proven is forgotten, but was none of the share's links.
    EXPECT_FALSE(live.drop(proving, writers));
    EXPECT_TRUE(live.unproven.empty());
    EXPECT_EQ(live.links.size(), 2u);

    EXPECT_TRUE(live.drop(a, writers));
    EXPECT_EQ(live.links, std::vector<LiveShare::LinkPtr> { b });
    EXPECT_EQ(live.main, b);
    EXPECT_EQ(live.inFlight.count(a.get()), 0u);
    EXPECT_EQ(live.inFlight.at(b.get()), (Requests { { g, 1 } }));
    const LiveShare::Fetch& f = live.fetching.at(g);
    EXPECT_EQ(f.requested.size(), 1u);
    EXPECT_EQ(f.requested.count(1), 1u);
    // Asked again from the start; the writer no longer takes a's answers.
    EXPECT_EQ(f.next, 0);
    EXPECT_EQ(answer(live, "f", 0, a), SyncWriter::Result::unexpected);
    EXPECT_EQ(answer(live, "f", 1, b), SyncWriter::Result::written);
    // Lists stay while a link does.
    EXPECT_TRUE(live.remoteList);
    EXPECT_TRUE(live.sentList);

    EXPECT_FALSE(live.drop(a, writers));
    EXPECT_TRUE(live.drop(b, writers));
    EXPECT_TRUE(live.links.empty());
    EXPECT_EQ(live.main, nullptr);
    EXPECT_FALSE(live.remoteList);
    EXPECT_FALSE(live.sentList);
}

TEST_F(LiveShareTest, RequestsUnansweredPastTheLimitAreAskedAgainFromTheLowest)
{
    LiveShare live(QUuid::createUuid());
    const auto a = link();
    live.links = { a };
    const quint64 g = begin(live, "f", 8);
    ask(live, g, 3, a);
    platform::Clock::advance(10);
    ask(live, g, 5, a);
    EXPECT_EQ(live.outstanding(), 2);

    // Exactly at the limit a request still waits.
    platform::Clock::advance(80);
    live.expireRequests(90, writers);
    EXPECT_EQ(live.outstanding(), 2);

    platform::Clock::advance(0.5);
    live.expireRequests(90, writers);
    EXPECT_EQ(live.inFlight.at(a.get()), (Requests { { g, 5 } }));
    EXPECT_EQ(live.fetching.at(g).requested.count(3), 0u);
    EXPECT_EQ(live.fetching.at(g).next, 3);
    EXPECT_EQ(answer(live, "f", 3, a), SyncWriter::Result::unexpected);
    // The next piece asked for passes over pieces done and asked for.
    LiveShare::Fetch& f = live.fetching.at(g);
    f.done.insert(3);
    f.done.insert(4);
    EXPECT_EQ(f.nextWanted(), 6);
    EXPECT_EQ(f.next, 6);

    // An answer is taken off the books once, on the link it was asked on.
    const auto other = link();
    EXPECT_FALSE(live.answered(other.get(), g, 5));
    EXPECT_TRUE(live.answered(a.get(), g, 5));
    EXPECT_FALSE(live.answered(a.get(), g, 5));
    EXPECT_EQ(live.outstanding(), 0);
    EXPECT_TRUE(live.fetching.at(g).requested.empty());

    // Cancelling a file takes its requests and its partial file along.
    ask(live, g, 6, a);
    live.cancel(g, writers);
    EXPECT_TRUE(live.fetching.empty());
    EXPECT_EQ(live.outstanding(), 0);
    EXPECT_EQ(writers.get(live.id)->generation("f"), 0u);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("f.kspart")));
}

TEST_F(LiveShareTest, AFileWithEveryByteInBecomesCompleteWithItsPartialFileStillOpen)
{
    LiveShare live(QUuid::createUuid());
    const auto a = link();
    const quint64 g = begin(live, "d/f", 1);
    ask(live, g, 0, a);
    ASSERT_EQ(answer(live, "d/f", 0, a), SyncWriter::Result::written);
    ASSERT_TRUE(live.answered(a.get(), g, 0));

    EXPECT_FALSE(live.completed(g + 1, writers, dir.path()));
    ASSERT_TRUE(live.completed(g, writers, dir.path()));
    EXPECT_TRUE(live.fetching.empty());
    EXPECT_EQ(live.finishing, QSet<QString> { "d/f" });
    ASSERT_EQ(live.complete.size(), 1u);
    EXPECT_EQ(live.complete[0].job.path, "d/f");
    EXPECT_EQ(live.complete[0].partPath, dir.filePath("d/f.kspart"));
    EXPECT_GE(live.complete[0].file.fd, 0);
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("d/f.kspart")));
    // Out of the writer: a second completion finds nothing.
    EXPECT_EQ(writers.get(live.id)->generation("d/f"), 0u);
    EXPECT_FALSE(live.idleFetching());

    // Given up (a removed share): the descriptors close, the partial file
    // goes, the paths are free.
    live.tearDown(true);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("d/f.kspart")));
    EXPECT_TRUE(live.complete.empty());
    EXPECT_TRUE(live.finishing.isEmpty());
    EXPECT_TRUE(live.tornDown);
    EXPECT_TRUE(live.idleFetching());
}

TEST_F(LiveShareTest, AFailingFileWaitsPausesThatDoubleAndIsGivenUpAfterItsLastTry)
{
    LiveShare live(QUuid::createUuid());
    const LiveShare::Job v1 { "f", FileState { 10, 100 }, false, std::nullopt };
    double pause = LiveShare::firstRetry;
    for (int tries = 1; tries <= LiveShare::maxTries; ++tries) {
        SCOPED_TRACE(tries);
        const platform::Instant failedAt = platform::Clock::monotonic();
        live.failed(v1, "no space");
        const LiveShare::Failure& f = live.failures.value("f");
        EXPECT_EQ(f.count, tries);
        EXPECT_EQ(f.problem, "no space");
        EXPECT_EQ(f.retryAt.since(failedAt), pause);
        EXPECT_FALSE(live.retryDue());
        platform::Clock::advance(pause);
        // Due once its pause is over, unless that was its last try.
        EXPECT_EQ(live.retryDue(), tries < LiveShare::maxTries);
        pause *= 2;
    }
    // Queued again, a file is not due until it fails once more.
    live.failures["f"].count = 1;
    live.failures["f"].queued = true;
    EXPECT_FALSE(live.retryDue());

    // Another version of the file starts its count afresh.
    const LiveShare::Job v2 { "f", FileState { 11, 100 }, false, std::nullopt };
    live.failed(v2, "no space");
    EXPECT_EQ(live.failures.value("f").count, 1);
    EXPECT_EQ(live.failures.value("f").state, v2.state);

    // Failures are kept only for the versions a plan still wants.
    live.failed(LiveShare::Job { "g", FileState { 1, 1 }, false, std::nullopt }, "gone");
    live.failed(LiveShare::Job { "h", FileState { 1, 1 }, false, std::nullopt }, "gone");
    live.keepFailures({ { "f", v2.state }, { "g", FileState { 1, 2 } } });
    EXPECT_EQ(live.failures.keys(), QStringList { "f" });
}

TEST_F(LiveShareTest, ServingCountsTheFilesTheOtherSideLacksAndGrowsWithWhatIsServed)
{
    struct Case {
        const char* name;
        std::optional<QMap<QString, FileState>> local;
        std::optional<QMap<QString, FileState>> remote;
        int count;
        qint64 total;
    };
    const QMap<QString, FileState> baseline { { "a", { 5, 1 } }, { "b", { 7, 1 } } };
    const std::vector<Case> cases = {
        { "nothing known of the other side: every file of the baseline", std::nullopt, std::nullopt, 2, 12 },
        { "the listing over the baseline", QMap<QString, FileState> { { "c", { 3, 1 } } }, std::nullopt, 1, 3 },
        { "files the other side has in the same version count nothing", std::nullopt,
            QMap<QString, FileState> { { "a", { 5, 1.5 } }, { "b", { 8, 1 } } }, 1, 7 },
        { "all alike: still one file", std::nullopt, baseline, 1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveShare live(QUuid::createUuid());
        live.localList = c.local;
        live.remoteList = c.remote;
        live.beginServing(baseline);
        EXPECT_TRUE(live.serving);
        EXPECT_EQ(live.servedCount, c.count);
        EXPECT_EQ(live.servedTotal, c.total);
        EXPECT_EQ(live.servedDone, 0);
    }

    LiveShare live(QUuid::createUuid());
    live.beginServing(baseline);
    const platform::Instant now = platform::Clock::monotonic();
    live.served("a", 5, now);
    live.served("a", 5, now);
    live.served("b", 7, now);
    EXPECT_EQ(live.servedDone, 17);
    // More than counted was served (a file grew): the total follows.
    EXPECT_EQ(live.servedTotal, 17);
    EXPECT_EQ(live.servedFiles, (QSet<QString> { "a", "b" }));
    EXPECT_EQ(live.lastServe, now);
}

} // namespace
