// A hosted share driven by a scripted guest over a real loopback link: the
// lists it sends make the host plan and fetch (read-write) or serve (read
// only), and the test answers or holds back each piece request.
#include "support/links_settled.h"
#include "support/test_config.h"
#include "sync_rig.h"

#include <QRegularExpression>
#include <QThreadPool>
#include <sys/time.h>

using namespace testsupport;

namespace {

using Files = QMap<QString, FileState>;

void writeFile(const QString& path, const QByteArray& bytes, double mtime)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    struct timeval times[2];
    for (auto& t : times) {
        t.tv_sec = time_t(mtime);
        t.tv_usec = 0;
    }
    ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QByteArray bytes(qint64 size, char fill)
{
    return QByteArray(size, fill);
}

class SyncScriptedSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        // The trash the host moves files to: on the same volume as the
        // shared folder, inside this test's own folder.
        oldHome = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        ASSERT_TRUE(QDir().mkpath(home.filePath("data")));
        ASSERT_TRUE(rig.listening());
        platform::Clock::setManual(platform::Date { 1700000000 });
    }
    void TearDown() override
    {
        platform::Clock::useSystem();
        qputenv("HOME", oldHome);
        qunsetenv("XDG_DATA_HOME");
    }

    // A hosted share linked with one scripted guest, "Gus".
    void link(bool readWrite)
    {
        share = rig.share(readWrite);
        guest = std::make_unique<ScriptedPeer>("127.0.0.1", rig.host.port(), keyOf(share));
        guest->send(guestHello(QUuid::createUuid(), "Gus"));
        ASSERT_TRUE(guest->prove(SyncShare::Role::guest, share.id, std::nullopt));
        ASSERT_TRUE(waitFor([&] { return rig.host.links(share.id) == 1; }));
    }

    QString folder() const { return rig.hostRoot.filePath("Holiday Photos"); }
    Syncer& host() { return *rig.host.engine; }
    Syncer::Status status() const { return rig.host.status(share.id); }
    const SyncShare& hosted() const { return rig.host.share(share.id); }
    const LiveShare& live() const { return *rig.host.engine->liveState(share.id); }
    // The files being fetched, in the order they were begun.
    QStringList fetchingPaths() const
    {
        QStringList out;
        for (const auto& [generation, f] : live().fetching)
            out.append(f.job.path);
        return out;
    }

    void sendList(const Files& files)
    {
        SyncListHeader header;
        header.files = files;
        guest->send(WireMessage(WireKind::syncList, header));
    }

    template <typename Header> std::vector<Header> received(WireKind kind) const
    {
        std::vector<Header> out;
        for (const WireMessage& m : guest->messages())
            if (m.kind == kind)
                if (const auto h = m.decode<Header>())
                    out.push_back(*h);
        return out;
    }
    std::vector<SyncGetHeader> requests() const { return received<SyncGetHeader>(WireKind::syncGet); }
    std::vector<WireMessage> replies() const
    {
        std::vector<WireMessage> out;
        for (const WireMessage& m : guest->messages())
            if (m.kind == WireKind::syncPiece)
                out.push_back(m);
        return out;
    }
    // The latest list the host sent.
    std::optional<Files> hostList() const
    {
        const auto lists = received<SyncListHeader>(WireKind::syncList);
        return lists.empty() ? std::nullopt : std::optional<Files>(lists.back().files);
    }

    // Answers the request with the piece of `content` it asks for.
    void answer(const SyncGetHeader& request, const QByteArray& content)
    {
        const qint64 offset = request.index * request.pieceSize;
        guest->send(WireMessage(WireKind::syncPiece, SyncPieceHeader { request.path, request.index, true },
            content.mid(offset, request.pieceSize)));
    }

    // Time passes with the host's heartbeat beating and the guest showing
    // it is there, so the host never takes its link for dead.
    void pass(double seconds)
    {
        while (seconds > 0) {
            const double step = std::min(seconds, 10.0);
            guest->send(WireMessage(WireKind::ping, PingHeader { false, std::nullopt }));
            ASSERT_TRUE(settled());
            platform::Clock::advance(step);
            host().tick();
            seconds -= step;
        }
    }

    // Every message either side sent so far has had its effect.
    bool settled()
    {
        for (int round = 0; round < 3; ++round) {
            if (!linksSettled({ guest->link }, live().links))
                return false;
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
        return true;
    }

    QTemporaryDir home;
    QByteArray oldHome;
    SyncRig rig;
    SyncShare share;
    std::unique_ptr<ScriptedPeer> guest;
};

} // namespace

TEST_F(SyncScriptedSync, ABatchGrowsWithALaterPlanAndKeepsItsRunningFetchesUnlessTheirFileChanged)
{
    link(true);
    const double t = 1'690'000'000;
    const QByteArray a = bytes(900, 'a'), b = bytes(100, 'b'), c = bytes(200, 'c'), b2 = bytes(150, 'B');
    Files list { { "a.txt", { 900, t } }, { "b.txt", { 100, t } } };
    sendList(list);
    // Both files are asked for at once, in the order planning put them.
    ASSERT_TRUE(waitFor([&] { return requests().size() == 2; }));
    EXPECT_EQ(requests()[0], (SyncGetHeader { "a.txt", { 900, t }, 0, 1'048'576 }));
    EXPECT_EQ(requests()[1], (SyncGetHeader { "b.txt", { 100, t }, 0, 1'048'576 }));
    EXPECT_EQ(status().batchBytes, 1000);
    EXPECT_EQ(status().batchDone, 0);
    EXPECT_EQ(status().pendingFiles, 2);
    EXPECT_EQ(status().kind, Syncer::Status::Kind::moving);
    EXPECT_EQ(status().text, "Syncing b.txt…");
    EXPECT_EQ(status().current, "b.txt");

    answer(requests()[0], a);
    ASSERT_TRUE(waitFor([&] { return status().pendingFiles == 1; }));
    EXPECT_EQ(readFile(folder() + "/a.txt"), a);
    EXPECT_FALSE(QFileInfo::exists(folder() + "/a.txt.kspart"));
    EXPECT_EQ(status().batchDone, 900);
    EXPECT_EQ(fetchingPaths(), QStringList { "b.txt" });

    // While the host fetches, a request of the guest's is served without
    // touching the host's own status text.
    guest->send(WireMessage(WireKind::syncGet, SyncGetHeader { "a.txt", { 900, t }, 0, 1'048'576 }));
    ASSERT_TRUE(waitFor([&] { return replies().size() == 1; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(status().text, "Syncing b.txt…");

    // b.txt is held back. A plan that adds c.txt (200 bytes) keeps the
    // fetch of b.txt going, begins c.txt and grows the batch: 300 bytes to
    // do, only 100 left of it, so 900 done + 300.
    list.insert("c.txt", { 200, t });
    sendList(list);
    ASSERT_TRUE(settled());
    EXPECT_EQ(status().batchBytes, 1200);
    EXPECT_EQ(status().batchDone, 900);
    EXPECT_EQ(status().pendingFiles, 2);
    EXPECT_EQ(fetchingPaths(), (QStringList { "b.txt", "c.txt" }));
    EXPECT_TRUE(live().jobs.empty());
    ASSERT_EQ(requests().size(), 3u) << "the running fetch was not started again";
    EXPECT_EQ(requests()[2].path, "c.txt");

    // b.txt changes on the guest: its fetch is cancelled, its partial file
    // goes, and it is fetched afresh once the old request is answered.
    list.insert("b.txt", { 150, t + 10 });
    sendList(list);
    ASSERT_TRUE(settled());
    EXPECT_EQ(fetchingPaths(), (QStringList { "c.txt", "b.txt" }));
    EXPECT_EQ(live().fetching.rbegin()->second.job.state, (FileState { 150, t + 10 }));
    EXPECT_EQ(status().batchBytes, 1250);
    EXPECT_EQ(requests().size(), 3u) << "no request of the new version before the old one is answered";
    answer(requests()[1], b); // the old version's answer: dropped
    ASSERT_TRUE(waitFor([&] { return requests().size() == 4; }));
    EXPECT_EQ(requests()[3], (SyncGetHeader { "b.txt", { 150, t + 10 }, 0, 1'048'576 }));
    answer(requests()[3], b2);
    answer(requests()[2], c);
    ASSERT_TRUE(waitFor([&] { return status().pendingFiles == 0 && live().fetching.empty(); }));
    ASSERT_TRUE(waitFor([&] { return status().text.startsWith("Up to date"); })) << status().text.toStdString();
    EXPECT_EQ(readFile(folder() + "/b.txt"), b2);
    EXPECT_EQ(readFile(folder() + "/c.txt"), c);
    // The batch is over: no figures left, the idle text.
    EXPECT_EQ(status().kind, Syncer::Status::Kind::linked);
    EXPECT_EQ(status().batchBytes, 0);
    EXPECT_EQ(status().batchDone, 0);
    EXPECT_EQ(status().current, std::nullopt);
    EXPECT_EQ(status().readout, std::nullopt);
    EXPECT_EQ(hosted().remote, list);
    EXPECT_EQ(hosted().local.keys(), list.keys());

    // A new batch of 1,000 bytes with 500 done: adding a file of nothing
    // leaves 500 to do, which the batch still holds.
    list.insert("d.txt", { 500, t });
    list.insert("e.txt", { 500, t });
    sendList(list);
    ASSERT_TRUE(waitFor([&] { return requests().size() == 6; }));
    answer(requests()[4], bytes(500, 'd'));
    ASSERT_TRUE(waitFor([&] { return status().pendingFiles == 1; }));
    EXPECT_EQ(status().batchBytes, 1000);
    EXPECT_EQ(status().batchDone, 500);
    list.insert("f.txt", { 0, t });
    sendList(list);
    // The empty file needs no request and goes in place at once.
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(folder() + "/f.txt") && status().pendingFiles == 1; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(status().batchBytes, 1000);
    answer(requests()[5], bytes(500, 'e'));
    ASSERT_TRUE(waitFor([&] { return status().pendingFiles == 0; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests().size(), 6u);
    EXPECT_EQ(readFile(folder() + "/e.txt"), bytes(500, 'e'));
    EXPECT_EQ(QFileInfo(folder() + "/f.txt").size(), 0);
    EXPECT_EQ(SyncScan::state(folder() + "/f.txt"), (FileState { 0, t }));
}

TEST_F(SyncScriptedSync, ALinkLostMidBatchLeavesItsFilesToMoveWithoutCountingAsStalled)
{
    link(true);
    const double t = 1'690'000'000;
    sendList({ { "a.txt", { 900, t } } });
    ASSERT_TRUE(waitFor([&] { return requests().size() == 1; }));
    EXPECT_EQ(status().kind, Syncer::Status::Kind::moving);

    // The guest goes away before answering: the file is still to come, over
    // the next link, and the share waits for it rather than stalls.
    guest.reset();
    ASSERT_TRUE(waitFor([&] { return !status().connected; }));
    EXPECT_EQ(status().kind, Syncer::Status::Kind::interrupted);
    EXPECT_EQ(status().pendingFiles, 1);
    EXPECT_TRUE(status().hasFilesToMove());
    EXPECT_TRUE(rig.host.engine->isBusy());
    EXPECT_EQ(status().text, "Waiting for Gus to open Kestrove");
}

TEST_F(SyncScriptedSync, OneWindowOfRequestsSpansSeveralFiles)
{
    link(true);
    const double t = 1'690'000'000;
    // Twenty small files and one of three pieces, listed first.
    Files list { { "big.bin", { 2 * 1'048'576 + 5, t } } };
    for (int i = 0; i < 20; ++i)
        list.insert(QStringLiteral("f%1.txt").arg(i, 2, 10, QChar(u'0')), { 3, t });
    sendList(list);
    // One link: eight requests out, the big file's three pieces first.
    ASSERT_TRUE(waitFor([&] { return requests().size() == 8; }));
    ASSERT_TRUE(settled());
    ASSERT_EQ(requests().size(), 8u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(requests()[size_t(i)], (SyncGetHeader { "big.bin", list["big.bin"], i, 1'048'576 }));
    for (size_t i = 3; i < 8; ++i)
        EXPECT_EQ(requests()[i].path, QStringLiteral("f%1.txt").arg(i - 3, 2, 10, QChar(u'0')));
    EXPECT_EQ(live().fetching.size(), 6u);

    // Every answer lets one more request out, until every file is asked for.
    const QByteArray big = bytes(2 * 1'048'576 + 5, 'B');
    size_t answered = 0;
    while (answered < requests().size()) {
        const SyncGetHeader r = requests()[answered++];
        answer(r, r.path == "big.bin" ? big : QByteArray("abc"));
        if (answered < 23) {
            ASSERT_TRUE(waitFor([&] { return requests().size() == std::min<size_t>(answered + 8, 23); }));
        }
    }
    ASSERT_TRUE(waitFor([&] { return status().pendingFiles == 0; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests().size(), 23u);
    EXPECT_EQ(readFile(folder() + "/big.bin"), big);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(readFile(folder() + QStringLiteral("/f%1.txt").arg(i, 2, 10, QChar(u'0'))), "abc");
    EXPECT_EQ(hosted().remote, list);
    QStringList partials = QDir(folder()).entryList({ "*.kspart" }, QDir::Files | QDir::Hidden);
    EXPECT_TRUE(partials.isEmpty()) << partials.join(", ").toStdString();
}

TEST_F(SyncScriptedSync, AnEditOnBothSidesKeepsTheHostsVersionAsACopyNamedAfterThisComputer)
{
    link(true);
    const double t = 1'690'000'000;
    writeFile(folder() + "/docs/notes.txt", "host's edit", t);
    writeFile(folder() + "/docs/same.txt", "same", t);
    // Never agreed before: both sides changed notes.txt, the guest later.
    const QByteArray theirs = "the guest's later edit";
    const Files list { { "docs/notes.txt", { theirs.size(), t + 60 } }, { "docs/same.txt", { 4, t + 0.5 } } };
    sendList(list);
    ASSERT_TRUE(waitFor([&] { return requests().size() == 1; }));
    EXPECT_EQ(requests()[0].path, "docs/notes.txt");
    ASSERT_EQ(live().fetching.size(), 1u);
    EXPECT_TRUE(live().fetching.begin()->second.job.conflictFirst);
    answer(requests()[0], theirs);
    ASSERT_TRUE(waitFor([&] { return hosted().remote.contains("docs/notes.txt"); }));

    QStringList names = QDir(folder() + "/docs").entryList(QDir::Files | QDir::Hidden);
    names.sort();
    ASSERT_EQ(names.size(), 3) << names.join(", ").toStdString();
    const QRegularExpression copy("^notes \\(conflict from " + QRegularExpression::escape(SyncPlace::computerName())
        + " (\\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d)\\) 2\\.txt$");
    const auto match = copy.match(names[0]);
    ASSERT_TRUE(match.hasMatch()) << names[0].toStdString();
    const QDateTime when = QDateTime::fromString(match.captured(1), "yyyy-MM-dd HH.mm");
    EXPECT_LE(std::abs(when.secsTo(QDateTime::currentDateTime())), 120);
    EXPECT_EQ(readFile(folder() + "/docs/" + names[0]), "host's edit");
    EXPECT_EQ(readFile(folder() + "/docs/notes.txt"), theirs);
    EXPECT_EQ(SyncScan::state(folder() + "/docs/notes.txt"), list["docs/notes.txt"]);
    // Both baselines hold the version both sides now have.
    EXPECT_EQ(hosted().remote, list);
    EXPECT_EQ(hosted().local["docs/notes.txt"], list["docs/notes.txt"]);
    EXPECT_TRUE(hosted().lastSynced.has_value());
    // The host's next list shows the copy to the guest.
    ASSERT_TRUE(waitFor([&] { return hostList() && hostList()->contains("docs/" + names[0]); }));
}

TEST_F(SyncScriptedSync, AFileThatCanNotBePutInPlaceIsFetchedAgainAfterGrowingPausesThenGivenUp)
{
    link(true);
    const double t = 1'690'000'000;
    Files list { { "a.txt", { 6, t } } };
    // A folder takes the name just before the fetched file would, each time
    // (the test takes it away again after each try).
    bool blocking = true;
    int renames = 0;
    host().renameHook = [&](const QString&, const QString& to) {
        if (to != "a.txt")
            return;
        ++renames;
        if (blocking)
            QDir().mkpath(folder() + "/a.txt");
    };
    QStringList texts;
    QObject::connect(&host(), &Syncer::changed, [&] {
        if (texts.isEmpty() || texts.last() != status().text)
            texts.append(status().text);
    });
    sendList(list);
    ASSERT_TRUE(waitFor([&] { return requests().size() == 1; }));
    answer(requests()[0], "first!");
    ASSERT_TRUE(waitFor([&] { return texts.contains("Couldn’t put “a.txt” in place: Is a directory"); }))
        << texts.join(" | ").toStdString();
    EXPECT_FALSE(hosted().remote.contains("a.txt"));
    EXPECT_FALSE(hosted().local.contains("a.txt"));
    EXPECT_FALSE(hosted().lastSynced);
    EXPECT_TRUE(QFileInfo(folder() + "/a.txt").isDir());
    EXPECT_FALSE(QFileInfo::exists(folder() + "/a.txt.kspart"));
    ASSERT_TRUE(QDir().rmdir(folder() + "/a.txt"));

    // Each failure doubles the pause before the next try: 5, 10, 20, 40 s.
    double pause = LiveShare::firstRetry;
    for (int tries = 1; tries < LiveShare::maxTries; ++tries) {
        SCOPED_TRACE(tries);
        pass(pause - 0.5);
        ASSERT_TRUE(settled());
        EXPECT_EQ(requests().size(), size_t(tries)) << "asked again before its pause is over";
        pass(1.0);
        ASSERT_TRUE(waitFor([&] { return requests().size() == size_t(tries + 1); }));
        EXPECT_EQ(requests()[size_t(tries)], requests()[0]);
        answer(requests()[size_t(tries)], "first!");
        ASSERT_TRUE(waitFor([&] { return renames == tries + 1 && live().finishing.isEmpty(); }));
        ASSERT_TRUE(QDir().rmdir(folder() + "/a.txt"));
        pause *= 2;
    }
    // Given up: however long it waits, this version is not asked for again,
    // and the report stays.
    pass(300);
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests().size(), size_t(LiveShare::maxTries));
    EXPECT_EQ(status().text, "Couldn’t put “a.txt” in place: Is a directory");
    EXPECT_FALSE(hosted().remote.contains("a.txt"));

    // The folder goes and the other side has a new version: it is fetched
    // and put in place.
    blocking = false;
    list.insert("a.txt", { 7, t + 5 });
    sendList(list);
    ASSERT_TRUE(waitFor([&] { return requests().size() == size_t(LiveShare::maxTries + 1); }));
    answer(requests().back(), "second!");
    ASSERT_TRUE(waitFor([&] { return hosted().remote.contains("a.txt"); }));
    EXPECT_EQ(readFile(folder() + "/a.txt"), "second!");
    EXPECT_FALSE(QFileInfo::exists(folder() + "/a.txt.kspart"));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(status().text.startsWith("Up to date")) << status().text.toStdString();
    EXPECT_TRUE(live().failures.isEmpty());
}

TEST_F(SyncScriptedSync, ALocalFileWhoseCopyCanNotBeMadeStaysAndIsNotFetchedAgain)
{
    link(true);
    const double t = 1'690'000'000;
    // A copy of this name would be longer than a name may be.
    const QString name = QString(236, u'n') + ".txt";
    writeFile(folder() + "/" + name, "edited here", t);
    const Files list { { name, { 14, t + 60 } } };
    sendList(list);
    ASSERT_TRUE(waitFor([&] { return requests().size() == 1; }));
    answer(requests()[0], "the other side");
    ASSERT_TRUE(waitFor([&] { return live().fetching.empty() && hosted().remote.contains(name); }));
    // The report stays after the rescan that follows the batch.
    ASSERT_TRUE(settled());
    EXPECT_EQ(status().text, "Couldn’t put “" + name + "” in place: File name too long");
    EXPECT_EQ(readFile(folder() + "/" + name), "edited here");
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList { name });

    // The other side's version counts as seen: the same list fetches nothing.
    sendList(list);
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(readFile(folder() + "/" + name), "edited here");
}

TEST_F(SyncScriptedSync, FilesTheGuestDeletedGoToTheTrashUnlessEditedHere)
{
    link(true);
    const double t = 1'690'000'000;
    for (const char* name : { "x.txt", "y.txt", "z.txt" })
        writeFile(folder() + "/" + name, name, t);
    const Files same { { "x.txt", { 5, t } }, { "y.txt", { 5, t } }, { "z.txt", { 5, t } } };
    sendList(same);
    ASSERT_TRUE(waitFor([&] { return hosted().local.size() == 3 && hosted().remote.size() == 3; }));
    EXPECT_TRUE(requests().empty());

    // z.txt is edited here and scanned; y.txt is edited after that scan.
    writeFile(folder() + "/z.txt", "z, edited", t + 100);
    platform::Clock::advance(6);
    host().tick();
    ASSERT_TRUE(waitFor([&] { return live().localList && live().localList->value("z.txt").size == 9; }));
    writeFile(folder() + "/y.txt", "y, edited", t + 100);

    // The guest deletes all three.
    sendList({});
    ASSERT_TRUE(settled());
    EXPECT_FALSE(QFileInfo::exists(folder() + "/x.txt"));
    EXPECT_EQ(readFile(home.filePath("data/Trash/files/x.txt")), "x.txt");
    EXPECT_EQ(readFile(folder() + "/y.txt"), "y, edited");
    EXPECT_EQ(readFile(folder() + "/z.txt"), "z, edited");
    // x.txt leaves both baselines; y.txt and z.txt, edited here (y.txt
    // found so when the folder is listed again before planning), keep their
    // local ones.
    EXPECT_EQ(hosted().remote, Files {});
    EXPECT_EQ(hosted().local, (Files { { "y.txt", { 5, t } }, { "z.txt", { 5, t } } }));
}

TEST_F(SyncScriptedSync, WithoutATrashFolderADeletedFileStaysInTheShare)
{
    // A fresh account or a container: where the trash would go, a file.
    writeFile(home.filePath("plain"), "", 1'690'000'000);
    qputenv("XDG_DATA_HOME", home.filePath("plain/share").toUtf8());
    struct Back {
        QString path;
        ~Back() { QDir::setCurrent(path); }
    } back { QDir::currentPath() };
    ASSERT_TRUE(QDir().mkpath(home.filePath("cwd")));
    ASSERT_TRUE(QDir::setCurrent(home.filePath("cwd")));
    link(true);
    const double t = 1'690'000'000;
    writeFile(folder() + "/x.txt", "x.txt", t);
    sendList({ { "x.txt", { 5, t } } });
    ASSERT_TRUE(waitFor([&] { return hosted().local.size() == 1 && hosted().remote.size() == 1; }));

    // The guest deletes it: planned, but with no trash to take it the file
    // stays, and nothing lands in the current folder.
    sendList({});
    ASSERT_TRUE(settled());
    ASSERT_TRUE(waitFor([&] { return hosted().remote.isEmpty(); }));
    EXPECT_EQ(readFile(folder() + "/x.txt"), "x.txt");
    EXPECT_EQ(QDir(home.filePath("cwd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(SyncScriptedSync, PiecesAreServedFromTheirOffsetsAndEveryRequestGetsOneAnswer)
{
    link(false);
    const double t = 1'690'000'000;
    QByteArray big(5'000'000, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 13 + i / 7919);
    writeFile(folder() + "/a.txt", "0123456789", t);
    writeFile(folder() + "/b.txt", bytes(20, 'b'), t);
    writeFile(folder() + "/d/big.bin", big, t);
    // The guest has b.txt already: it is expected to fetch a.txt and big.bin.
    sendList({ { "b.txt", { 20, t } } });
    ASSERT_TRUE(waitFor([&] { return hostList().has_value(); }));
    EXPECT_EQ(hostList()->size(), 3);

    struct Case {
        const char* name;
        SyncGetHeader request;
        std::optional<QByteArray> answer;
        qint64 counted; // bytes the request adds to what was served
    };
    const FileState bigState { 5'000'000, t };
    const std::vector<Case> cases = {
        { "a whole small file", { "a.txt", { 10, t }, 0, 1'048'576 }, "0123456789", 10 },
        { "the shorter last piece", { "d/big.bin", bigState, 1, 4'194'304 }, big.mid(4'194'304), 805'696 },
        { "a middle piece", { "d/big.bin", bigState, 3, 1'048'576 }, big.mid(3 * 1'048'576, 1'048'576), 1'048'576 },
        { "time 0.5 s off", { "d/big.bin", { 5'000'000, t + 0.5 }, 4, 1'048'576 }, big.mid(4 * 1'048'576),
            5'000'000 - 4 * 1'048'576 },
        { "time 1 s off", { "d/big.bin", { 5'000'000, t + 1 }, 0, 1'000 }, std::nullopt, 1'000 },
        { "size changed, piece inside both", { "d/big.bin", { 4'999'999, t }, 0, 1'000 }, std::nullopt, 1'000 },
        { "offset at the end", { "d/big.bin", bigState, 5, 1'000'000 }, std::nullopt, 0 },
        { "dot-dot", { "../Holiday Photos/a.txt", { 10, t }, 0, 1'048'576 }, std::nullopt, 10 },
        { "absolute", { folder() + "/a.txt", { 10, t }, 0, 1'048'576 }, std::nullopt, 10 },
        { "hidden", { ".a.txt", { 10, t }, 0, 1'048'576 }, std::nullopt, 10 },
        { "no piece size", { "a.txt", { 10, t }, 0, 0 }, std::nullopt, 0 },
        { "negative index", { "a.txt", { 10, t }, -1, 1'048'576 }, std::nullopt, 0 },
        { "an offset past 64 bits", { "d/big.bin", bigState, qint64(1) << 62, 4'194'304 }, std::nullopt, 0 },
        { "a piece larger than served", { "a.txt", { 10, t }, 0, qint64(1) << 40 }, std::nullopt, 10 },
    };
    qint64 served = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        guest->send(WireMessage(WireKind::syncGet, c.request));
        ASSERT_TRUE(waitFor([&] { return replies().size() == i + 1; }));
        const WireMessage reply = replies().back();
        const auto header = reply.decode<SyncPieceHeader>();
        ASSERT_TRUE(header);
        EXPECT_EQ(header->path, c.request.path);
        EXPECT_EQ(header->index, c.request.index);
        EXPECT_EQ(header->ok, c.answer.has_value());
        EXPECT_TRUE(reply.payload == c.answer.value_or(QByteArray())) << reply.payload.size() << " bytes";
        // Refused or not, a request counts for what it asks.
        served += c.counted;
        ASSERT_TRUE(settled());
        EXPECT_EQ(live().servedDone, served);
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(replies().size(), cases.size()) << "one answer per request";

    // The batch expected a.txt and big.bin, 5,000,010 bytes.
    EXPECT_EQ(live().servedCount, 2);
    EXPECT_EQ(live().servedTotal, 5'000'010);
    const Syncer::Status st = status();
    EXPECT_EQ(st.text, "Sending a.txt to Gus…");
    EXPECT_EQ(st.batchDone, served);
    EXPECT_EQ(st.batchBytes, 5'000'010);
    // Two files expected, five paths asked for: at least one.
    EXPECT_EQ(st.pendingFiles, 1);
    EXPECT_EQ(st.current, "a.txt");

    // Quiet for 4 s is not yet the end of the batch; more is.
    platform::Clock::advance(4.0);
    host().tick();
    EXPECT_TRUE(live().serving);
    EXPECT_FALSE(hosted().lastSynced);
    platform::Clock::advance(0.1);
    host().tick();
    EXPECT_FALSE(live().serving);
    EXPECT_TRUE(hosted().lastSynced);
    EXPECT_EQ(status().pendingFiles, 0);
    EXPECT_EQ(status().batchBytes, 0);
    EXPECT_EQ(status().batchDone, 0);
    EXPECT_EQ(status().current, std::nullopt);
    EXPECT_TRUE(status().text.startsWith("Up to date")) << status().text.toStdString();
}

TEST_F(SyncScriptedSync, AServingBatchCountsTheFilesThePeerLacks)
{
    link(false);
    const double t = 1'690'000'000;
    writeFile(folder() + "/a.txt", bytes(10, 'a'), t);
    writeFile(folder() + "/b.txt", bytes(20, 'b'), t);
    sendList({ { "b.txt", { 20, t + 0.4 } } });
    ASSERT_TRUE(waitFor([&] { return hostList().has_value(); }));
    guest->send(WireMessage(WireKind::syncGet, SyncGetHeader { "a.txt", { 10, t }, 0, 1'048'576 }));
    ASSERT_TRUE(waitFor([&] { return replies().size() == 1; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(live().servedCount, 1);
    EXPECT_EQ(live().servedTotal, 10);
    EXPECT_EQ(status().text, "Sending a.txt to Gus…");
    EXPECT_EQ(status().pendingFiles, 1);
    EXPECT_EQ(status().batchBytes, 10);

    // With both lists equal a batch still counts one file, and grows with
    // what is asked for.
    platform::Clock::advance(4.5);
    host().tick();
    ASSERT_FALSE(live().serving);
    sendList({ { "a.txt", { 10, t } }, { "b.txt", { 20, t } } });
    ASSERT_TRUE(settled());
    guest->send(WireMessage(WireKind::syncGet, SyncGetHeader { "b.txt", { 20, t }, 0, 1'048'576 }));
    ASSERT_TRUE(waitFor([&] { return replies().size() == 2; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(live().servedCount, 1);
    EXPECT_EQ(live().servedTotal, 20);
    EXPECT_EQ(status().batchBytes, 20);
}
