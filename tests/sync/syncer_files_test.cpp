// Two folder-sync engines over real loopback links keeping real folders in
// step: the first sync, edits, renames and deletions, conflicts, read-only
// guests, a restart in the middle of a sync and a folder that goes away.
#include "platform/main_thread.h"
#include "support/links_settled.h"
#include "support/test_config.h"
#include "sync_rig.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>

using namespace testsupport;

namespace {

using Tree = std::map<QString, QByteArray>;

// Every regular file below `root` (hidden ones included) with its bytes.
Tree treeOf(const QString& root)
{
    Tree out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        out[QDir(root).relativeFilePath(path)] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    return out;
}

std::string describe(const Tree& t)
{
    std::string s;
    for (const auto& [path, bytes] : t)
        s += path.toStdString() + " (" + std::to_string(bytes.size()) + ")\n";
    return s;
}

void writeFile(const QString& path, const QByteArray& bytes, std::optional<double> mtime = std::nullopt)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    if (mtime) {
        struct timeval times[2];
        for (auto& t : times) {
            t.tv_sec = time_t(*mtime);
            t.tv_usec = 0;
        }
        ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
    }
}

QByteArray pattern(qint64 size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

quint64 inodeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

// Descriptors this process holds open on anything at or below `folder`.
int descriptorsBelow(const QString& folder)
{
    int n = 0;
    const QString root = QDir(folder).canonicalPath();
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files)) {
        const QString target = fd.symLinkTarget();
        if (target == root || target.startsWith(root + u'/'))
            ++n;
    }
    return n;
}

QStringList partialFiles(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, { QStringLiteral("*.kspart") }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(it.next());
    return out;
}

// Holds every pool task that waits on it until released (or destroyed).
class Gate {
public:
    ~Gate() { open(); }
    void wait()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        opened_.wait(lock, [&] { return isOpen_; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        isOpen_ = true;
        opened_.notify_all();
    }
    int waiting() const
    {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool isOpen_ = false;
    int waiting_ = 0;
};

class SyncFiles : public ::testing::Test {
protected:
    enum class Side { guest, host };

    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        configure([&](platform::Config& c) { c.home = home.path(); });
        // The trash the guest moves files to: inside this test's own folder
        // (the runner puts the environment back after each test). Without it
        // a trashed file went wherever the system's trash resolved to, the
        // working folder of the run when the user has no data folder.
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        ASSERT_TRUE(QDir().mkpath(home.filePath("data")));
        ASSERT_TRUE(rig.listening());
        // Scans come when the heartbeat finds them due, and the heartbeat's
        // time is stepped here: nothing waits on the clock.
        platform::Clock::setManual(platform::Clock::now());
    }
    void TearDown() override { platform::Clock::useSystem(); }

    QString hostFolder() const { return rig.hostRoot.filePath("Holiday Photos"); }
    QString guestFolder() const { return rig.guestRoot.filePath("Holiday Photos"); }

    // Beats both hearts, a few seconds of the injected clock apart, until
    // `done` holds; enough beats for the ten-minute backstop scan, so a
    // change the watcher reports late is still found. Before each beat the links settle: every request and
    // answer sent so far has been handled, so stepping the clock never makes
    // a request look lost.
    // Whether the two sides have handled every frame the other sent. The
    // guest's links are taken afresh for each try: a link the guest is still
    // dialling (after a restart, or an extra one) is open on the host's side
    // before the guest's engine has it, and its frames would never match.
    bool settled()
    {
        return waitFor(
            [&] {
                const LiveShare* p = rig.guest.engine->liveState(rig.payload.t);
                if (p && (p->dialing || p->opening > 0))
                    return false;
                std::vector<std::shared_ptr<PeerLink>> guestLinks;
                if (p)
                    guestLinks = p->links;
                std::erase_if(guestLinks, [](const auto& link) { return link->isClosed(); });
                std::vector<std::shared_ptr<PeerLink>> hostLinks;
                for (const auto& link : *rig.host.accepted)
                    if (!link->isClosed())
                        hostLinks.push_back(link);
                return linksSettled(guestLinks, hostLinks, 5000);
            },
            180000);
    }

    bool beatUntil(const std::function<bool()>& done, int beats = 400)
    {
        for (int i = 0; i < beats; ++i) {
            for (int round = 0; round < 3; ++round) {
                if (!settled())
                    return false;
                QThreadPool::globalInstance()->waitForDone();
                QCoreApplication::processEvents();
            }
            if (done())
                return true;
            platform::Clock::advance(2.0);
            rig.host.engine->tick();
            rig.guest.engine->tick();
        }
        return done();
    }

    bool inStep()
    {
        if (beatUntil([&] { return treeOf(hostFolder()) == treeOf(guestFolder()); }))
            return true;
        const Tree h = treeOf(hostFolder()), g = treeOf(guestFolder());
        for (const auto& [path, bytes] : h)
            if (!g.count(path) || g.at(path) != bytes)
                ADD_FAILURE() << "host's " << path.toStdString() << " (" << bytes.size() << ") differs on the guest";
        for (const auto& [path, bytes] : g)
            if (!h.count(path))
                ADD_FAILURE() << "the guest has " << path.toStdString() << " (" << bytes.size() << ")";
        return false;
    }

    // A linked and accepted share of the host's folder.
    QUuid linkedShare(bool readWrite)
    {
        const QUuid id = rig.share(readWrite).id;
        rig.host.engine->start();
        rig.guest.engine->start();
        EXPECT_TRUE(rig.linked(id));
        rig.guest.engine->accept(id, rig.guestRoot.path());
        return id;
    }

    // Two thirds of the files arrive, then the host holds the rest back
    // while one side's engine ends and starts again from its saved shares,
    // as a process would. The files that were complete are not asked for
    // again and stay as they are; the rest arrive.
    void restartInTheMiddle(Side restarted)
    {
        for (int i = 0; i < 30; ++i)
            writeFile(hostFolder() + QStringLiteral("/f%1.bin").arg(i, 2, 10, QChar(u'0')), pattern(200'000, i));
        bool hold = true;
        QStringList served;
        const auto hook = [&](const SyncGetHeader& h) {
            served.append(h.path);
            return !(hold && h.path >= "f20");
        };
        rig.host.engine->serveHook = hook;
        const QUuid id = linkedShare(false);
        ASSERT_TRUE(beatUntil([&] { return rig.guest.share(id).local.size() == 20; }));
        ASSERT_TRUE(beatUntil([&] { return served.contains("f20.bin"); }));
        const quint64 firstInode = inodeOf(guestFolder() + "/f00.bin");
        ASSERT_NE(firstInode, 0u);

        SyncSide& side = restarted == Side::guest ? rig.guest : rig.host;
        const std::vector<SyncShare> saved = side.engine->shares();
        side.stop();
        side.attach();
        side.engine->setShares(saved);
        rig.host.engine->serveHook = hook;
        served.clear();
        hold = false;
        side.engine->start();
        ASSERT_TRUE(inStep()) << describe(treeOf(guestFolder()));
        for (const QString& path : std::as_const(served))
            EXPECT_GE(path, "f20") << path.toStdString() << " was fetched again";
        EXPECT_TRUE(served.contains("f29.bin"));
        EXPECT_EQ(inodeOf(guestFolder() + "/f00.bin"), firstInode);
    }

    // The side's engine ends, as a process would, leaving its shares in
    // their saved form; nothing may reach the side until it starts again.
    std::vector<QJsonObject> stopEngine(SyncSide& side)
    {
        std::vector<QJsonObject> saved;
        for (const SyncShare& s : side.engine->shares())
            saved.push_back(s.toJson());
        side.stop();
        return saved;
    }
    // It starts again from the shares read back.
    void startEngine(SyncSide& side, const std::vector<QJsonObject>& saved)
    {
        std::vector<SyncShare> shares;
        for (const QJsonObject& o : saved) {
            const auto s = SyncShare::fromJson(o);
            ASSERT_TRUE(s);
            shares.push_back(*s);
        }
        side.start(shares);
    }

    // The side's folder is emptied while its share is paused (or, with
    // `restartHost`, while the host is not running): first by a new empty
    // folder put in its place (refused: nothing changes anywhere), then for
    // real in the folder itself (the deletions reach the other side).
    void emptiedWhileNotSyncing(bool restartHost)
    {
        for (int i = 0; i < 5; ++i)
            writeFile(hostFolder() + QStringLiteral("/f%1").arg(i), pattern(1000 + i, i));
        const QUuid id = linkedShare(!restartHost);
        ASSERT_TRUE(inStep());
        // Both sides have agreed on the files (a read-only host keeps no baseline).
        ASSERT_TRUE(beatUntil([&] {
            return rig.guest.share(id).local.size() == 5 && (restartHost || rig.host.share(id).local.size() == 5);
        }));
        const Tree before = treeOf(hostFolder());
        SyncSide& emptied = restartHost ? rig.host : rig.guest;
        SyncSide& other = restartHost ? rig.guest : rig.host;
        const QString folder = restartHost ? hostFolder() : guestFolder();
        const QString otherFolder = restartHost ? guestFolder() : hostFolder();
        std::vector<QJsonObject> saved;
        const auto stop = [&] {
            if (restartHost)
                saved = stopEngine(rig.host);
            else
                rig.guest.engine->pause(id, false);
        };
        const auto go = [&] {
            if (restartHost)
                startEngine(rig.host, saved);
            else
                rig.guest.engine->resume(id);
        };
        const QString strangerText = "The folder “Holiday Photos” is empty and isn’t the folder its files were "
                                     "synced in (a drive that isn’t connected?). Nothing changes on either side until "
                                     "that folder is back.";

        // Another, empty folder in its place: refused, and said so.
        stop();
        ASSERT_TRUE(QDir().rename(folder, folder + " moved"));
        ASSERT_TRUE(QDir().mkpath(folder));
        go();
        ASSERT_TRUE(beatUntil([&] { return emptied.status(id).text == strangerText; }))
            << emptied.status(id).text.toStdString();
        for (int i = 0; i < 4; ++i) {
            platform::Clock::advance(6.0);
            rig.host.engine->tick();
            rig.guest.engine->tick();
            ASSERT_TRUE(settled());
        }
        EXPECT_EQ(treeOf(otherFolder), before);
        EXPECT_EQ(rig.guest.share(id).local.size(), 5u);
        EXPECT_EQ(emptied.status(id).text, strangerText);

        // The folder itself, emptied: its deletions go to the other side.
        stop();
        ASSERT_TRUE(QDir().rmdir(folder));
        ASSERT_TRUE(QDir().rename(folder + " moved", folder));
        for (const auto& [path, bytes] : before)
            ASSERT_TRUE(QFile::remove(folder + u'/' + path));
        go();
        ASSERT_TRUE(beatUntil([&] { return treeOf(otherFolder).empty(); })) << describe(treeOf(otherFolder));
        ASSERT_TRUE(beatUntil([&] { return other.share(id).local.isEmpty(); }));
        EXPECT_FALSE(emptied.status(id).text.contains("folder “Holiday Photos”"))
            << emptied.status(id).text.toStdString();
        EXPECT_TRUE(emptied.share(id).folderID.has_value());
    }

    // Pauses (or removes) the guest's share while it fetches: some files are
    // being fetched, one group of complete files is being flushed and more
    // wait for the next group. Every descriptor on the guest's folder is
    // closed and no partial file stays; a paused share still puts the
    // complete files in place, a removed one leaves none.
    void stoppedMidBatch(bool remove)
    {
        for (int i = 0; i < 40; ++i)
            writeFile(hostFolder() + QStringLiteral("/f%1.bin").arg(i, 2, 10, QChar(u'0')), pattern(150'000, i));
        bool hold = true;
        QStringList served;
        rig.host.engine->serveHook = [&](const SyncGetHeader& h) {
            served.append(h.path);
            return !(hold && h.path >= "f30");
        };
        Gate gate;
        rig.guest.engine->flushHook = [&gate] { gate.wait(); };
        const QUuid id = linkedShare(false);
        ASSERT_TRUE(waitFor([&] {
            const LiveShare* p = rig.guest.engine->liveState(id);
            // The held files fill the window of requests: those it has room
            // for are begun, the rest wait in the queue.
            return p && p->flushing && !p->fetching.empty() && p->fetching.size() + p->jobs.size() == 10
                && p->finishing.size() == 30 && gate.waiting() == 1;
        })) << "the guest never had files in every stage at once: "
            << [&] {
                   const LiveShare* p = rig.guest.engine->liveState(id);
                   return p ? QStringLiteral("flushing %1, fetching %2, finishing %3, complete %4, gate %5, jobs %6")
                                  .arg(p->flushing)
                                  .arg(p->fetching.size())
                                  .arg(p->finishing.size())
                                  .arg(p->complete.size())
                                  .arg(gate.waiting())
                                  .arg(p->jobs.size())
                                  .toStdString()
                            : std::string("no live state");
               }();
        const qsizetype open = qsizetype(rig.guest.engine->liveState(id)->fetching.size());
        EXPECT_GE(descriptorsBelow(guestFolder()), 30 + open);
        EXPECT_EQ(partialFiles(guestFolder()).size(), 30 + open)
            << partialFiles(guestFolder()).join(u' ').toStdString();

        if (remove)
            rig.guest.engine->remove(id);
        else
            rig.guest.engine->pause(id, false);
        gate.open();
        ASSERT_TRUE(waitFor([&] {
            QThreadPool::globalInstance()->waitForDone();
            // A removed share's live state goes a second after the notice.
            platform::Clock::advance(0.5);
            return descriptorsBelow(guestFolder()) == 0 && partialFiles(guestFolder()).isEmpty();
        })) << descriptorsBelow(guestFolder())
            << " descriptors open, partial files: " << partialFiles(guestFolder()).join(u' ').toStdString();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();

        const Tree guest = treeOf(guestFolder());
        if (remove) {
            EXPECT_TRUE(guest.empty()) << describe(guest);
            return;
        }
        // The thirty complete files are in place and booked; the rest not.
        Tree expected;
        for (int i = 0; i < 30; ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i, 2, 10, QChar(u'0'));
            expected[name] = pattern(150'000, i);
        }
        EXPECT_EQ(guest, expected) << describe(guest);
        EXPECT_EQ(rig.guest.share(id).local.size(), 30u);
        EXPECT_EQ(rig.guest.status(id).text, "Paused");

        // Resumed, the rest arrive; the files in place are not fetched again.
        hold = false;
        served.clear();
        rig.guest.engine->resume(id);
        ASSERT_TRUE(inStep()) << describe(treeOf(guestFolder()));
        for (const QString& path : std::as_const(served))
            EXPECT_GE(path, "f30") << path.toStdString() << " was fetched again";
        EXPECT_EQ(descriptorsBelow(guestFolder()), 0);
    }

    QTemporaryDir home;
    SyncRig rig;
};

} // namespace

TEST_F(SyncFiles, AFolderArrivesWholeAndChangesFlowBothWaysOnAReadWriteShare)
{
    QDir().mkpath(hostFolder());
    for (int i = 0; i < 120; ++i)
        writeFile(hostFolder() + QStringLiteral("/d%1/sub/file %2.txt").arg(i % 7).arg(i), pattern(100 + i * 37, i));
    writeFile(hostFolder() + "/empty", {});
    writeFile(hostFolder() + "/movie.bin", pattern(3 * 1'048'576 + 12'345, 99));
    writeFile(hostFolder() + "/notes.txt", "first");
    writeFile(hostFolder() + "/.hidden", "not synced");
    QDir().mkpath(hostFolder() + "/empty folder");

    const QUuid id = linkedShare(true);
    Tree expected = treeOf(hostFolder());
    expected.erase(".hidden");
    ASSERT_TRUE(beatUntil([&] { return treeOf(guestFolder()) == expected; })) << describe(treeOf(guestFolder()));
    EXPECT_EQ(rig.guest.engine->liveState(id)->pieceSize, 1'048'576);
    // Both baselines know every file, and the batch is over.
    ASSERT_TRUE(beatUntil([&] { return rig.guest.status(id).pendingFiles == 0; }));
    EXPECT_EQ(rig.guest.share(id).local.size(), expected.size());
    EXPECT_EQ(rig.guest.share(id).remote.size(), expected.size());
    EXPECT_EQ(rig.guest.status(id).batchBytes, 0);
    EXPECT_TRUE(rig.guest.status(id).text.startsWith("Up to date"));
    ASSERT_TRUE(QFile::remove(hostFolder() + "/.hidden"));

    // On the host: an edit, a new file, a rename and a deletion.
    writeFile(hostFolder() + "/notes.txt", "second, longer");
    writeFile(hostFolder() + "/new/added.txt", "added");
    ASSERT_TRUE(QFile::rename(hostFolder() + "/d1/sub/file 1.txt", hostFolder() + "/d1/renamed.txt"));
    ASSERT_TRUE(QFile::remove(hostFolder() + "/d2/sub/file 2.txt"));
    ASSERT_TRUE(inStep()) << describe(treeOf(guestFolder()));
    EXPECT_EQ(treeOf(guestFolder())["notes.txt"], "second, longer");

    // On the guest: an edit reaches the host.
    writeFile(guestFolder() + "/d3/sub/file 3.txt", "edited on the guest");
    ASSERT_TRUE(inStep()) << describe(treeOf(hostFolder()));
    EXPECT_EQ(treeOf(hostFolder())["d3/sub/file 3.txt"], "edited on the guest");

    // No partial file is left anywhere.
    for (const auto& [path, bytes] : treeOf(guestFolder()))
        EXPECT_FALSE(path.endsWith(".kspart")) << path.toStdString();
}

// Whichever side lists its edit first, the later edit stays the file: a
// list that arrives before this side has scanned its own edit is planned
// only after the folder has been listed again.
TEST_F(SyncFiles, BothEditingOneFileBetweenSyncsKeepTheLaterAsTheFileAndTheOtherAsACopy)
{
    QDir().mkpath(hostFolder());
    writeFile(hostFolder() + "/notes.txt", "first");
    writeFile(hostFolder() + "/other.txt", "other");
    linkedShare(true);
    ASSERT_TRUE(inStep()) << describe(treeOf(guestFolder()));
    const Tree expected = treeOf(hostFolder());

    // Both edit one file between syncs, the host later: the guest keeps its
    // version as a conflict copy named after this computer, and both sides
    // end with the host's version and the copy.
    const double now = platform::Clock::now().secondsSince1970();
    writeFile(guestFolder() + "/notes.txt", "guest's edit", now + 100);
    writeFile(hostFolder() + "/notes.txt", "host's edit", now + 200);
    ASSERT_TRUE(beatUntil([&] {
        const Tree h = treeOf(hostFolder());
        return h == treeOf(guestFolder()) && h.size() == expected.size() + 1;
    })) << describe(treeOf(guestFolder()));
    const Tree after = treeOf(guestFolder());
    EXPECT_EQ(after.at("notes.txt"), "host's edit");
    const QString prefix = "notes (conflict from " + SyncPlace::computerName() + " ";
    auto copy = std::find_if(after.begin(), after.end(), [&](const auto& e) { return e.first.startsWith(prefix); });
    ASSERT_NE(copy, after.end()) << describe(after);
    EXPECT_TRUE(copy->first.endsWith(") 2.txt")) << copy->first.toStdString();
    EXPECT_EQ(copy->second, "guest's edit");
}

// Two edits with one modification time: both sides pick the larger, so the
// folders end alike, the smaller kept as a copy on the side that made it.
TEST_F(SyncFiles, BothEditingOneFileWithTheSameTimeKeepTheLargerAsTheFileOnBothSides)
{
    QDir().mkpath(hostFolder());
    writeFile(hostFolder() + "/notes.txt", "first");
    linkedShare(true);
    ASSERT_TRUE(inStep()) << describe(treeOf(guestFolder()));

    const double at = platform::Clock::now().secondsSince1970() + 100;
    writeFile(guestFolder() + "/notes.txt", "the guest's longer edit", at);
    writeFile(hostFolder() + "/notes.txt", "host's", at);
    ASSERT_TRUE(beatUntil([&] {
        const Tree h = treeOf(hostFolder());
        return h == treeOf(guestFolder()) && h.size() == 2;
    })) << "host:\n"
        << describe(treeOf(hostFolder())) << "guest:\n"
        << describe(treeOf(guestFolder()));
    const Tree after = treeOf(hostFolder());
    EXPECT_EQ(after.at("notes.txt"), "the guest's longer edit");
    const QString prefix = "notes (conflict from " + SyncPlace::computerName() + " ";
    auto copy = std::find_if(after.begin(), after.end(), [&](const auto& e) { return e.first.startsWith(prefix); });
    ASSERT_NE(copy, after.end()) << describe(after);
    EXPECT_EQ(copy->second, "host's");
}

// A list that tells of a file this side edited after its last scan is
// planned against the folder as it is: the local edit is not taken for one
// made after planning, and the later of the two edits stays.
TEST_F(SyncFiles, AListArrivingBeforeTheLocalEditWasListedIsPlannedAgainstTheFolderAsItIs)
{
    const double t0 = 1'700'000'000;
    writeFile(hostFolder() + "/notes.txt", "first", t0);
    writeFile(hostFolder() + "/other.txt", "other", t0);
    const SyncShare share = rig.share(true);
    ScriptedPeer guest("127.0.0.1", rig.host.port(), keyOf(share));
    guest.send(guestHello(QUuid::createUuid(), "Gus"));
    ASSERT_TRUE(guest.prove(SyncShare::Role::guest, share.id, std::nullopt));
    const auto lists = [&] {
        std::vector<QMap<QString, FileState>> out;
        for (const WireMessage& m : guest.messages())
            if (m.kind == WireKind::syncList)
                if (const auto header = m.decode<SyncListHeader>())
                    out.push_back(header->files);
        return out;
    };
    // The guest has the same files: the host answers with its own list and
    // both sides agree on both files.
    const QMap<QString, FileState> agreed = *SyncScan::scan(hostFolder());
    guest.send(WireMessage(WireKind::syncList, SyncListHeader { agreed }));
    ASSERT_TRUE(waitFor([&] { return lists().size() == 1; }));
    EXPECT_EQ(lists()[0], agreed);
    ASSERT_TRUE(waitFor([&] { return rig.host.share(share.id).remote.size() == 2; }));

    // The host edits notes.txt; before its heartbeat has the folder listed
    // again, the guest's list tells of an earlier edit of the same file.
    writeFile(hostFolder() + "/notes.txt", "host's edit", t0 + 200);
    QMap<QString, FileState> guests = agreed;
    guests.insert("notes.txt", FileState { 12, t0 + 100 });
    guest.send(WireMessage(WireKind::syncList, SyncListHeader { guests }));
    // The host lists its folder again and sends what it found...
    ASSERT_TRUE(waitFor([&] { return lists().size() == 2; }));
    EXPECT_EQ(lists()[1].value("notes.txt").size, 11);
    // ...and keeps its later edit: nothing is asked of the guest, whose
    // version counts as seen (the guest takes the host's in turn).
    ASSERT_TRUE(linksSettled({ guest.link }, *rig.host.accepted));
    for (const WireMessage& m : guest.messages())
        EXPECT_NE(m.kind, WireKind::syncGet);
    EXPECT_EQ(rig.host.share(share.id).remote.value("notes.txt").mtime, t0 + 100);
    EXPECT_EQ(treeOf(hostFolder())["notes.txt"], "host's edit");
}

TEST_F(SyncFiles, AReadOnlyGuestKeepsItsOwnEditsUntilTheHostChangesTheFile)
{
    writeFile(hostFolder() + "/a.txt", "host a");
    writeFile(hostFolder() + "/b.txt", "host b");
    const QUuid id = linkedShare(false);
    ASSERT_TRUE(inStep());

    // The guest's own edit goes nowhere...
    writeFile(guestFolder() + "/a.txt", "guest edit");
    writeFile(guestFolder() + "/guest only.txt", "mine");
    const int scans = 6;
    for (int i = 0; i < scans; ++i) {
        platform::Clock::advance(6.0);
        rig.host.engine->tick();
        rig.guest.engine->tick();
        ASSERT_TRUE(linksSettled(rig.guest.engine->liveState(id)->links, *rig.host.accepted));
    }
    EXPECT_EQ(treeOf(hostFolder()), (Tree { { "a.txt", "host a" }, { "b.txt", "host b" } }));
    EXPECT_EQ(treeOf(guestFolder())["a.txt"], "guest edit");

    // ...until the host changes that file: then the host's version
    // overwrites it, without a conflict copy.
    writeFile(hostFolder() + "/a.txt", "host a, again", platform::Clock::now().secondsSince1970() - 50);
    ASSERT_TRUE(beatUntil([&] { return treeOf(guestFolder())["a.txt"] == "host a, again"; }));
    EXPECT_EQ(treeOf(guestFolder()),
        (Tree { { "a.txt", "host a, again" }, { "b.txt", "host b" }, { "guest only.txt", "mine" } }));
}

TEST_F(SyncFiles, ARestartOfTheGuestInTheMiddleResumesWithoutFetchingCompleteFilesAgain)
{
    restartInTheMiddle(Side::guest);
}

TEST_F(SyncFiles, ARestartOfTheHostInTheMiddleResumesWithoutFetchingCompleteFilesAgain)
{
    restartInTheMiddle(Side::host);
}

TEST_F(SyncFiles, AHostFolderThatGoesAwayTrashesNothingOnTheGuest)
{
    for (int i = 0; i < 5; ++i)
        writeFile(hostFolder() + QStringLiteral("/f%1").arg(i), pattern(1000, i));
    const QUuid id = linkedShare(false);
    ASSERT_TRUE(inStep());
    const Tree before = treeOf(guestFolder());

    // The folder is moved away: it can't be read where the share says.
    ASSERT_TRUE(QDir().rename(hostFolder(), rig.hostRoot.filePath("moved")));
    ASSERT_TRUE(beatUntil([&] { return rig.host.status(id).text.startsWith("Can’t read the folder"); }));
    // Then an empty folder takes its place (as the mount point of a volume
    // that was unmounted): not the folder the files were agreed in.
    ASSERT_TRUE(QDir().mkpath(hostFolder()));
    for (int i = 0; i < 6; ++i) {
        platform::Clock::advance(6.0);
        rig.host.engine->tick();
        rig.guest.engine->tick();
        ASSERT_TRUE(linksSettled(rig.guest.engine->liveState(id)->links, *rig.host.accepted));
    }
    EXPECT_TRUE(rig.host.status(id).text.startsWith("The folder “Holiday Photos” is empty and isn’t the folder"))
        << rig.host.status(id).text.toStdString();
    EXPECT_EQ(treeOf(guestFolder()), before);
    EXPECT_EQ(rig.guest.share(id).local.size(), 5u);

    // The real folder comes back: syncing goes on, nothing was lost.
    ASSERT_TRUE(QDir().rmdir(hostFolder()));
    ASSERT_TRUE(QDir().rename(rig.hostRoot.filePath("moved"), hostFolder()));
    writeFile(hostFolder() + "/f0", "changed");
    ASSERT_TRUE(inStep());
    EXPECT_EQ(treeOf(guestFolder()).size(), 5u);
}

TEST_F(SyncFiles, AFolderEmptiedWhileItsShareWasPausedSyncsItsDeletionsAnotherEmptyFolderIsRefused)
{
    emptiedWhileNotSyncing(false);
}

TEST_F(SyncFiles, AFolderEmptiedWhileTheApplicationWasClosedSyncsItsDeletionsAnotherEmptyFolderIsRefused)
{
    emptiedWhileNotSyncing(true);
}

TEST_F(SyncFiles, PausingMidBatchClosesEveryDescriptorPutsCompleteFilesInPlaceAndLeavesNoPartialFile)
{
    stoppedMidBatch(false);
}

TEST_F(SyncFiles, RemovingMidBatchClosesEveryDescriptorAndLeavesNoFileBehind)
{
    stoppedMidBatch(true);
}

namespace {

// The text of a list of `count` files "d/fNNNNNN" as a peer sends it.
WireMessage listOf(int count)
{
    QByteArray text = "{\"files\":{";
    text.reserve(qsizetype(count) * 48 + 16);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += "\"d/f" + QByteArray::number(i).rightJustified(7, '0')
            + "\":{\"mtime\":1700000000.5,\"size\":" + QByteArray::number(10 + i % 7) + '}';
    }
    text += "}}";
    return WireMessage(WireKind::syncList, text, QByteArray());
}

} // namespace

// A list of more files than one sync takes is refused, and the share says
// so; a large list within the bound is read and planned on the pool, never
// on the main thread, and planning goes on from it.
TEST_F(SyncFiles, ALongListIsRefusedAndALargeOneIsReadAndPlannedOffTheMainThread)
{
    const SyncShare share = rig.share(true);
    std::mutex lock;
    std::vector<std::pair<Syncer::Work, bool>> work;
    rig.host.engine->workHook = [&](Syncer::Work w) {
        std::lock_guard guard(lock);
        work.emplace_back(w, onMainThread());
    };
    const auto worked = [&](Syncer::Work w) {
        std::lock_guard guard(lock);
        return std::any_of(work.begin(), work.end(), [&](const auto& e) { return e.first == w; });
    };
    ScriptedPeer guest("127.0.0.1", rig.host.port(), keyOf(share));
    guest.send(guestHello(QUuid::createUuid(), "Gus"));
    ASSERT_TRUE(guest.prove(SyncShare::Role::guest, share.id, std::nullopt));
    ASSERT_TRUE(waitFor([&] { return rig.host.links(share.id) == 1; }));

    // One file over the bound: refused whole, and said so.
    guest.send(listOf(Syncer::maxListFiles + 1));
    const QString refused = "The other computer’s folder holds more than " + QLocale().toString(Syncer::maxListFiles)
        + " files, more than one sync can take. Nothing was changed.";
    ASSERT_TRUE(waitFor([&] { return rig.host.status(share.id).text == refused; }, 180000))
        << rig.host.status(share.id).text.toStdString();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(rig.host.engine->liveState(share.id)->remoteList);
    EXPECT_TRUE(rig.host.share(share.id).remote.isEmpty());
    for (const WireMessage& m : guest.messages())
        EXPECT_NE(m.kind, WireKind::syncList) << "the host answered a refused list with its own";

    // 60,000 files: read, planned, and the first fetched.
    const int count = 60'000;
    guest.send(listOf(count));
    ASSERT_TRUE(waitFor([&] { return rig.host.status(share.id).pendingFiles == count; }, 180000));
    ASSERT_TRUE(waitFor([&] {
        for (const WireMessage& m : guest.messages())
            if (m.kind == WireKind::syncGet)
                return true;
        return false;
    }));
    EXPECT_EQ(rig.host.engine->liveState(share.id)->remoteList->size(), count);
    EXPECT_TRUE(worked(Syncer::Work::readList));
    EXPECT_TRUE(worked(Syncer::Work::planList));
    std::lock_guard guard(lock);
    for (const auto& [w, onMain] : work)
        EXPECT_FALSE(onMain) << "work " << int(w) << " ran on the main thread";
}

// Once linked, a connection holding the share's key (anyone with the code
// has it) passes as neither side, whoever it says it is: whatever it sends,
// no file moves on either side and nothing is served to it.
TEST_F(SyncFiles, AConnectionHoldingOnlyTheShareKeyPassesAsNeitherSide)
{
    for (int i = 0; i < 5; ++i)
        writeFile(hostFolder() + QStringLiteral("/f%1").arg(i), pattern(1000, i));
    const QUuid id = linkedShare(true);
    ASSERT_TRUE(inStep());
    // Both sides have agreed on every file.
    ASSERT_TRUE(beatUntil([&] {
        const SyncShare& h = rig.host.share(id);
        const SyncShare& g = rig.guest.share(id);
        return h.local.size() == 5 && h.remote.size() == 5 && g.local.size() == 5 && g.remote.size() == 5;
    }));
    const Tree hostBefore = treeOf(hostFolder());
    const Tree guestBefore = treeOf(guestFolder());
    ASSERT_EQ(guestBefore.size(), 5u);
    const SyncShare hostShare = rig.host.share(id);
    const SyncShare guestShare = rig.guest.share(id);
    ASSERT_TRUE(hostShare.pairSecret);
    EXPECT_EQ(hostShare.pairSecret, guestShare.pairSecret);
    const WireCrypto key = keyOf(hostShare);
    const QByteArray wrong
        = *Syncer::decodeExact(WireCrypto::newSecret(Syncer::pairSecretBytes), Syncer::pairSecretBytes);
    using Role = SyncShare::Role;
    struct Case {
        const char* name;
        bool towardGuest;
        // Opens the link as the side it passes for; whether it was proven.
        std::function<bool(ScriptedPeer&)> open;
    };
    const WireMessage dialledBack(WireKind::ping, PingHeader { false, std::nullopt });
    const Case cases[] = {
        { "as the host, with a wrong secret", true,
            [&](ScriptedPeer& p) {
                p.send(dialledBack);
                return p.prove(Role::host, id, wrong).has_value();
            } },
        { "as a host linked with nobody, offering a secret", true,
            [&](ScriptedPeer& p) {
                p.send(dialledBack);
                return p.prove(Role::host, id, std::nullopt, wrong).has_value();
            } },
        { "as the host, proving nothing", true,
            [&](ScriptedPeer& p) {
                p.send(dialledBack);
                return false;
            } },
        { "as the guest's install, with a wrong secret", false,
            [&](ScriptedPeer& p) {
                p.send(guestHello(Prefs::installID(), "Dana"));
                return p.prove(Role::guest, id, wrong).has_value();
            } },
        { "as the guest's install, without a secret", false,
            [&](ScriptedPeer& p) {
                p.send(guestHello(Prefs::installID(), "Dana"));
                return p.prove(Role::guest, id, std::nullopt).has_value();
            } },
        { "as the guest's extra link, proving nothing", false,
            [&](ScriptedPeer& p) {
                p.send(WireMessage(WireKind::ping, PingHeader { true, Prefs::installID() }));
                return false;
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer stranger("127.0.0.1", c.towardGuest ? rig.guest.port() : rig.host.port(), key);
        EXPECT_FALSE(c.open(stranger));
        // What it is after: every file gone, a piece of one, the share stopped.
        stranger.send(WireMessage(WireKind::syncList, SyncListHeader {}));
        stranger.send(WireMessage(
            WireKind::syncGet, SyncGetHeader { QStringLiteral("f0"), guestShare.local.value("f0"), 0, 1000 }));
        stranger.send(WireMessage(WireKind::stopped, StoppedHeader { true, QStringLiteral("Eve"), std::nullopt }));
        ASSERT_TRUE(waitFor([&] { return stranger.isClosed(); }));
        for (int i = 0; i < 3; ++i) {
            platform::Clock::advance(2.0);
            rig.host.engine->tick();
            rig.guest.engine->tick();
            ASSERT_TRUE(settled());
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(stranger.messages().empty()) << caseName(stranger.messages().front().kind);
        EXPECT_EQ(treeOf(hostFolder()), hostBefore);
        EXPECT_EQ(treeOf(guestFolder()), guestBefore);
        EXPECT_FALSE(rig.host.share(id).paused);
        EXPECT_FALSE(rig.guest.share(id).paused);
        EXPECT_EQ(rig.host.share(id).local, hostShare.local);
        EXPECT_EQ(rig.guest.share(id).local, guestShare.local);
        EXPECT_EQ(rig.host.share(id).pairSecret, hostShare.pairSecret);
        EXPECT_EQ(rig.guest.share(id).pairSecret, guestShare.pairSecret);
        EXPECT_TRUE(rig.host.engine->liveState(id)->unproven.empty());
        EXPECT_TRUE(rig.guest.engine->liveState(id)->unproven.empty());
    }

    // The linked pair goes on syncing.
    writeFile(hostFolder() + "/after.txt", "written after the strangers left");
    writeFile(guestFolder() + "/from the guest.txt", "written on the guest");
    ASSERT_TRUE(inStep());
    EXPECT_EQ(treeOf(guestFolder()).size(), 7u);
}

// Shares linked before links were proven keep loading, but nothing is taken
// from either side: their guest can't be told from anyone who holds the code.
TEST_F(SyncFiles, ASharePairedBeforeLinksWereProvenIsRefusedWithAStatus)
{
    writeFile(hostFolder() + "/a.txt", "host a");
    const QUuid id = linkedShare(false);
    ASSERT_TRUE(inStep());
    rig.guest.engine->pause(id, false);
    rig.host.engine->pause(id, false);
    // As saved before: without the pair secret.
    for (SyncSide* side : { &rig.host, &rig.guest }) {
        std::vector<SyncShare> shares = side->engine->shares();
        shares.front().pairSecret.reset();
        shares.front().paused = false;
        QJsonObject json = shares.front().toJson();
        EXPECT_FALSE(json.contains("pairSecret"));
        const auto loaded = SyncShare::fromJson(json);
        ASSERT_TRUE(loaded);
        shares.front() = *loaded;
        side->stop();
        side->start(shares);
    }
    const auto refused = [&](SyncSide& side) {
        return side.status(id).text.startsWith("This folder was linked by an older version of Kestrove");
    };
    ASSERT_TRUE(waitFor(
        [&] {
            platform::Clock::advance(1.0);
            rig.host.engine->tick();
            rig.guest.engine->tick();
            return refused(rig.host) && refused(rig.guest);
        },
        60000));
    EXPECT_EQ(rig.guest.status(id).text,
        "This folder was linked by an older version of Kestrove. Ask Ada to share it again.");
    EXPECT_EQ(rig.host.status(id).text,
        "This folder was linked by an older version of Kestrove. To keep it in sync, remove it and share the folder "
        "again.");
    EXPECT_EQ(rig.guest.links(id), 0);
    EXPECT_EQ(rig.host.links(id), 0);
    EXPECT_FALSE(rig.host.share(id).pairSecret);
    EXPECT_FALSE(rig.guest.share(id).pairSecret);
    EXPECT_EQ(treeOf(guestFolder()).size(), 1u);
}
