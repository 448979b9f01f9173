// Folder sync between two real `kestrove` processes, set up by the sync test
// driver: each process with its own test home and port, both pointed at one
// kestrove-linkd. Every check waits on the contents of the two folders.
#include "e2e/kestrove_process.h"
#include "model/link_payload.h"
#include "support/linkd_process.h"
#include "sync/sync_rig.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <cstdio>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/time.h>

using e2e::KestroveProcess;

namespace {

using Files = QMap<QString, QByteArray>;

// Only bounds a test that has already failed: a sanitizer build on a machine
// loaded many times over its cores still gets there.
constexpr int deadlineMs = 240000;

// Writes the file under a hidden name (which no scan lists), gives it its
// time and then its name, so a scan never sees it half done.
void writeText(const QString& path, const QByteArray& text, std::optional<double> mtime = std::nullopt)
{
    const QFileInfo info(path);
    QDir().mkpath(info.path());
    const QString writing = info.path() + QStringLiteral("/.writing ") + info.fileName();
    QFile f(writing);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << writing.toStdString();
    ASSERT_EQ(f.write(text), text.size());
    f.close();
    if (mtime) {
        struct timeval times[2];
        for (auto& t : times) {
            t.tv_sec = time_t(*mtime);
            t.tv_usec = 0;
        }
        ASSERT_EQ(::utimes(QFile::encodeName(writing).constData(), times), 0);
    }
    ASSERT_EQ(::rename(QFile::encodeName(writing).constData(), QFile::encodeName(path).constData()), 0);
}

// Waits for `pred`, asking it at most five times a second: hashing whole
// folders in a tight loop would load the machine the processes share.
bool poll(const std::function<bool()>& pred)
{
    QElapsedTimer since;
    bool asked = false;
    return testsupport::waitFor(
        [&] {
            if (asked && since.elapsed() < 200)
                return false;
            asked = true;
            since.start();
            return pred();
        },
        deadlineMs);
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::string differences(const Files& want, const Files& have)
{
    std::string out;
    for (auto it = want.begin(); it != want.end(); ++it)
        if (!have.contains(it.key()))
            out += "missing: " + it.key().toStdString() + "\n";
        else if (have.value(it.key()) != it.value())
            out += "differs: " + it.key().toStdString() + "\n";
    for (auto it = have.begin(); it != have.end(); ++it)
        if (!want.contains(it.key()))
            out += "unexpected: " + it.key().toStdString() + "\n";
    return out.empty() ? "(none)" : out;
}

class SyncDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        ASSERT_TRUE(QDir().mkpath(hostFolder()));
        ASSERT_TRUE(QDir().mkpath(guestParent()));
        codeFile = root.filePath("code.txt");
    }
    void TearDown() override
    {
        if (HasFailure()) {
            for (const auto& p : earlier)
                std::cerr << "host, first run:\n" << p->transcript().toStdString() << "\n";
            if (host)
                std::cerr << "host:\n" << host->transcript().toStdString() << "\n";
            if (guest)
                std::cerr << "guest:\n" << guest->transcript().toStdString() << "\n";
        }
    }

    QString hostFolder() const { return root.filePath("Shared Plans"); }
    QString guestParent() const { return root.filePath("guest"); }
    // The guest's engine makes a folder named after the host's inside the parent.
    QString guestFolder() const { return guestParent() + "/Shared Plans"; }

    std::unique_ptr<KestroveProcess> instance(const QTemporaryDir& home, quint16* port)
    {
        auto p = std::make_unique<KestroveProcess>(home.path(), port);
        linkd.addTo(p->environment());
        p->set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        // The host offers its loopback address only: nothing else is dialled.
        p->set(QStringLiteral("KESTROVE_TEST_HOSTS"), QStringLiteral("127.0.0.1"));
        // Files the other side deleted go to a trash inside the test home.
        p->set(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        return p;
    }

    // Starts the host sharing its folder (again, with the share its home
    // keeps, on a second start) and waits until it has written the code.
    void startHost(bool readWrite, rlim_t openFiles = 0)
    {
        if (host)
            earlier.push_back(std::move(host));
        host = instance(hostHome, &hostPort);
        host->setOpenFileLimit(openFiles);
        host->set(QStringLiteral("KESTROVE_SYNC_HOST"), hostFolder());
        host->set(QStringLiteral("KESTROVE_SYNC_CODE"), codeFile);
        host->set(QStringLiteral("KESTROVE_SYNC_RW"), readWrite ? QStringLiteral("1") : QStringLiteral("0"));
        ASSERT_TRUE(host->start());
        ASSERT_TRUE(host->waitForLine(QStringLiteral("^\\[kestrove\\] sync host ready$"), 60000));
        ASSERT_TRUE(contents(codeFile).startsWith("ks1:"));
        // The code carries the share's secret: only its owner may read it.
        EXPECT_EQ(QFileInfo(codeFile).permissions() & 0x0077, 0);
    }

    // Starts the host, then the guest opening the code the host wrote, and
    // waits until the guest has accepted the share.
    void startBoth(bool readWrite)
    {
        ASSERT_NO_FATAL_FAILURE(startHost(readWrite));
        guest = instance(guestHome, &guestPort);
        guest->set(QStringLiteral("KESTROVE_SYNC_GUEST"), codeFile);
        guest->set(QStringLiteral("KESTROVE_SYNC_OUT"), guestParent());
        ASSERT_TRUE(guest->start());
        ASSERT_TRUE(guest->waitForLine(QStringLiteral("^\\[kestrove\\] sync guest accepted$"), 120000));
    }

    // Waits until the two folders hold the same files with the same bytes
    // (and `also` holds); says what differs when they never do.
    ::testing::AssertionResult inStep(const std::function<bool()>& also = [] { return true; })
    {
        Files h, g;
        const bool same = poll([&] {
            h = e2e::hashes(hostFolder());
            g = e2e::hashes(guestFolder());
            return h == g && also();
        });
        if (same)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the guest's folder against the host's:\n" << differences(h, g);
    }

    bool waitForGuest(const QString& relative, const QByteArray& bytes)
    {
        return poll([&] { return contents(guestFolder() + u'/' + relative) == bytes; });
    }
    bool waitForHost(const QString& relative, const QByteArray& bytes)
    {
        return poll([&] { return contents(hostFolder() + u'/' + relative) == bytes; });
    }

    testsupport::LinkdProcess linkd;
    QTemporaryDir root, hostHome, guestHome;
    // Each instance keeps the port the system gave its first run.
    quint16 hostPort = 0;
    quint16 guestPort = 0;
    QString codeFile;
    std::unique_ptr<KestroveProcess> host, guest;
    std::vector<std::unique_ptr<KestroveProcess>> earlier;
};

} // namespace

TEST_F(SyncDriverTest, AHostFolderArrivesAtTheGuestByteIdenticalAndAReadOnlyGuestsEditIsOverwritten)
{
    // A few hundred files in nested folders, empty files and a file of many
    // pieces (more than one window of requests).
    for (int i = 0; i < 300; ++i)
        e2e::writeFile(hostFolder() + QStringLiteral("/folder %1/sub %2/file %3.txt").arg(i % 9).arg(i % 4).arg(i),
            1 + (i * 397) % 20000, quint32(i + 1));
    e2e::writeFile(hostFolder() + "/empty", 0, 1000);
    e2e::writeFile(hostFolder() + "/folder 3/deeper/still deeper/empty too", 0, 1001);
    e2e::writeFile(hostFolder() + "/video/large.bin", 12 * 1024 * 1024 + 4321, 1002);
    const Files sent = e2e::hashes(hostFolder());
    ASSERT_EQ(sent.size(), 303);

    ASSERT_NO_FATAL_FAILURE(startBoth(false));
    ASSERT_TRUE(inStep());
    EXPECT_EQ(e2e::hashes(guestFolder()), sent);
    EXPECT_EQ(QFileInfo(guestFolder() + "/folder 3/deeper/still deeper/empty too").size(), 0);

    // The guest's own edit stays while the host changes other files...
    const QString edited = QStringLiteral("folder 1/sub 1/file 1.txt");
    const QByteArray hostsBefore = contents(hostFolder() + u'/' + edited);
    writeText(guestFolder() + u'/' + edited, "the guest's own edit");
    writeText(hostFolder() + "/folder 2/sub 2/file 2.txt", "changed on the host");
    ASSERT_TRUE(waitForGuest("folder 2/sub 2/file 2.txt", "changed on the host"));
    EXPECT_EQ(contents(guestFolder() + u'/' + edited), "the guest's own edit");
    // ...and never reaches the host of a read-only share.
    EXPECT_EQ(contents(hostFolder() + u'/' + edited), hostsBefore);

    // When the host changes that file too, the host's version overwrites the
    // guest's edit, and no conflict copy is made.
    writeText(hostFolder() + u'/' + edited, "the host's newer version of the file");
    ASSERT_TRUE(inStep());
    EXPECT_EQ(contents(guestFolder() + u'/' + edited), "the host's newer version of the file");
    for (const QString& path : e2e::hashes(guestFolder()).keys()) {
        EXPECT_FALSE(path.contains(QStringLiteral("(conflict from "))) << path.toStdString();
        EXPECT_FALSE(path.endsWith(QStringLiteral(".kspart"))) << path.toStdString();
    }

    // A second start of the host with the same home shares the same folder
    // again under the same share and secret, and the guest follows it.
    const auto before = LinkPayload::fromCode(QString::fromUtf8(contents(codeFile)));
    ASSERT_TRUE(before);
    host->stop();
    ASSERT_TRUE(QFile::remove(codeFile));
    ASSERT_NO_FATAL_FAILURE(startHost(true));
    const auto after = LinkPayload::fromCode(QString::fromUtf8(contents(codeFile)));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->t, before->t);
    EXPECT_EQ(after->s, before->s);
    // Read only as it was made, whatever this start asks.
    EXPECT_EQ(after->rw.value_or(false), false);
    writeText(hostFolder() + "/after the restart.txt", "written after the host started again");
    ASSERT_TRUE(inStep());
}

TEST_F(SyncDriverTest, ChangesOnEitherSideOfAReadWriteShareReachTheOtherAndBothEditingMakesAConflictCopy)
{
    for (int i = 0; i < 24; ++i)
        e2e::writeFile(hostFolder() + QStringLiteral("/%1/file %2.txt").arg(QChar(u'a' + i % 3)).arg(i), 100 + i * 31,
            quint32(i + 1));
    e2e::writeFile(hostFolder() + "/empty", 0, 100);
    e2e::writeFile(hostFolder() + "/pictures/large.raw", 3 * 1024 * 1024 + 5, 101);
    writeText(hostFolder() + "/notes.txt", "first");
    ASSERT_NO_FATAL_FAILURE(startBoth(true));
    ASSERT_TRUE(inStep());

    // On the host: an edit, a new file, a rename and a deletion reach the guest.
    const QByteArray moved = contents(hostFolder() + "/a/file 0.txt");
    writeText(hostFolder() + "/notes.txt", "second, and longer");
    writeText(hostFolder() + "/new folder/added.txt", "added on the host");
    ASSERT_TRUE(QFile::rename(hostFolder() + "/a/file 0.txt", hostFolder() + "/a/renamed.txt"));
    ASSERT_TRUE(QFile::remove(hostFolder() + "/b/file 1.txt"));
    ASSERT_TRUE(inStep());
    EXPECT_EQ(contents(guestFolder() + "/notes.txt"), "second, and longer");
    EXPECT_EQ(contents(guestFolder() + "/new folder/added.txt"), "added on the host");
    EXPECT_EQ(contents(guestFolder() + "/a/renamed.txt"), moved);
    EXPECT_FALSE(QFileInfo::exists(guestFolder() + "/a/file 0.txt"));
    EXPECT_FALSE(QFileInfo::exists(guestFolder() + "/b/file 1.txt"));

    // On the guest: an edit and a new file reach the host.
    writeText(guestFolder() + "/c/file 2.txt", "edited on the guest");
    writeText(guestFolder() + "/from the guest.txt", "new on the guest");
    ASSERT_TRUE(waitForHost("c/file 2.txt", "edited on the guest"));
    ASSERT_TRUE(waitForHost("from the guest.txt", "new on the guest"));
    ASSERT_TRUE(inStep());

    // Both edit one file between syncs, the host's edit the later one: both
    // sides end with the host's version as the file and the guest's as a
    // conflict copy named after the computer that made it.
    const double now = double(QDateTime::currentSecsSinceEpoch());
    writeText(guestFolder() + "/notes.txt", "the guest's edit", now - 60);
    writeText(hostFolder() + "/notes.txt", "the host's edit, later", now - 30);
    const QString prefix = QStringLiteral("notes (conflict from ") + QHostInfo::localHostName() + u' ';
    const auto copyOf = [&](const Files& files) {
        for (const QString& path : files.keys())
            if (path.startsWith(prefix))
                return path;
        return QString();
    };
    ASSERT_TRUE(inStep([&] { return !copyOf(e2e::hashes(guestFolder())).isEmpty(); }));
    const QString copy = copyOf(e2e::hashes(guestFolder()));
    EXPECT_TRUE(copy.endsWith(QStringLiteral(") 2.txt"))) << copy.toStdString();
    EXPECT_EQ(contents(guestFolder() + u'/' + copy), "the guest's edit");
    EXPECT_EQ(contents(hostFolder() + u'/' + copy), "the guest's edit");
    EXPECT_EQ(contents(guestFolder() + "/notes.txt"), "the host's edit, later");
    EXPECT_EQ(contents(hostFolder() + "/notes.txt"), "the host's edit, later");

    // Both edit one file with the same modification time: the larger edit
    // is the file on both sides, and the host, which fetched it, keeps its
    // own as a copy.
    writeText(guestFolder() + "/a/renamed.txt", "the guest's edit, the longer one", now - 10);
    writeText(hostFolder() + "/a/renamed.txt", "the host's", now - 10);
    const QString tiePrefix = QStringLiteral("a/renamed (conflict from ") + QHostInfo::localHostName() + u' ';
    const auto tieCopyOf = [&](const Files& files) {
        for (const QString& path : files.keys())
            if (path.startsWith(tiePrefix))
                return path;
        return QString();
    };
    ASSERT_TRUE(inStep([&] { return !tieCopyOf(e2e::hashes(guestFolder())).isEmpty(); }));
    const QString tieCopy = tieCopyOf(e2e::hashes(hostFolder()));
    EXPECT_EQ(contents(hostFolder() + u'/' + tieCopy), "the host's");
    EXPECT_EQ(contents(guestFolder() + "/a/renamed.txt"), "the guest's edit, the longer one");
    EXPECT_EQ(contents(hostFolder() + "/a/renamed.txt"), "the guest's edit, the longer one");
    for (const QString& path : e2e::hashes(guestFolder()).keys())
        EXPECT_FALSE(path.endsWith(QStringLiteral(".kspart"))) << path.toStdString();
}

// The code carries the share's key, and anyone may come to hold it. After
// the two computers have linked, a connection holding only that key passes
// as neither: an empty list from it (every file deleted, as far as it says)
// moves no file on either side.
TEST_F(SyncDriverTest, AfterLinkingAConnectionHoldingTheCodesKeyMovesNoFileOnEitherSide)
{
    for (int i = 0; i < 5; ++i)
        e2e::writeFile(hostFolder() + QStringLiteral("/file %1.txt").arg(i), 1000 + i, quint32(i + 1));
    ASSERT_NO_FATAL_FAILURE(startBoth(true));
    ASSERT_TRUE(inStep());
    const Files before = e2e::hashes(guestFolder());
    ASSERT_EQ(before.size(), 5);
    const auto payload = LinkPayload::fromCode(QString::fromUtf8(contents(codeFile)));
    ASSERT_TRUE(payload);
    const WireCrypto key(payload->t, WireCrypto::key(*WireCrypto::decodeSecret(payload->s)));
    const QByteArray offered
        = *Syncer::decodeExact(WireCrypto::newSecret(Syncer::pairSecretBytes), Syncer::pairSecretBytes);
    const quint16 guestListens = guest->port().value_or(0);
    const quint16 hostListens = host->port().value_or(0);
    ASSERT_NE(guestListens, 0);
    ASSERT_NE(hostListens, 0);

    using Role = SyncShare::Role;
    // Toward the guest, as its host dialling back; toward the host, as its
    // guest. Each tries to prove, then says what it came to say.
    testsupport::ScriptedPeer asHost(QStringLiteral("127.0.0.1"), guestListens, key);
    asHost.send(WireMessage(WireKind::ping, PingHeader { false, std::nullopt }));
    EXPECT_FALSE(asHost.prove(Role::host, payload->t, std::nullopt, offered));
    testsupport::ScriptedPeer asGuest(QStringLiteral("127.0.0.1"), hostListens, key);
    asGuest.send(testsupport::guestHello(QUuid::createUuid(), QStringLiteral("Eve")));
    EXPECT_FALSE(asGuest.prove(Role::guest, payload->t, std::nullopt));
    for (auto* stranger : { &asHost, &asGuest }) {
        stranger->send(WireMessage(WireKind::syncList, SyncListHeader {}));
        stranger->send(WireMessage(
            WireKind::syncGet, SyncGetHeader { QStringLiteral("file 0.txt"), FileState { 1000, 1 }, 0, 1000 }));
    }
    ASSERT_TRUE(poll([&] { return asHost.isClosed() && asGuest.isClosed(); }));
    EXPECT_TRUE(asHost.messages().empty());
    EXPECT_TRUE(asGuest.messages().empty());

    // The two go on syncing, and every file is still on both sides.
    writeText(hostFolder() + "/after.txt", "written after the strangers left");
    ASSERT_TRUE(inStep([&] { return e2e::hashes(guestFolder()).contains("after.txt"); }));
    Files expected = before;
    expected.insert("after.txt", e2e::hashes(guestFolder()).value("after.txt"));
    EXPECT_EQ(e2e::hashes(guestFolder()), expected);
    EXPECT_EQ(e2e::hashes(hostFolder()), expected);
}

// A linked guest that keeps asking its host for extra links gets at most
// the links a share may have, once in 15 s, and only to where it asks
// from; the host, allowed the common 1,024 open files, stays up.
TEST_F(SyncDriverTest, DialBackMessagesFromTheLinkedGuestOpenFewConnectionsAndTheHostStaysUp)
{
    ASSERT_NO_FATAL_FAILURE(startHost(false, 1024));
    const auto payload = LinkPayload::fromCode(QString::fromUtf8(contents(codeFile)));
    ASSERT_TRUE(payload);
    const WireCrypto key(payload->t, WireCrypto::key(*WireCrypto::decodeSecret(payload->s)));
    const quint16 hostListens = host->port().value_or(0);
    ASSERT_NE(hostListens, 0);
    // A guest of the test's own links with the host.
    testsupport::ScriptedPeer guestLink(QStringLiteral("127.0.0.1"), hostListens, key);
    guestLink.send(testsupport::guestHello(QUuid::createUuid(), QStringLiteral("Gus")));
    ASSERT_TRUE(guestLink.prove(SyncShare::Role::guest, payload->t, std::nullopt));
    ASSERT_TRUE(poll([&] { return !guestLink.messages().empty(); }));
    ASSERT_EQ(guestLink.messages().front().kind, WireKind::syncInfo);

    testsupport::CountingListener target;
    ASSERT_NE(target.port(), 0);
    const int filesBefore = host->openFiles();
    const auto answered = [&] {
        const auto all = guestLink.messages();
        return std::count_if(
            all.begin(), all.end(), [](const WireMessage& m) { return m.kind == WireKind::syncPiece; });
    };
    for (int i = 0; i < 60; ++i)
        guestLink.send(WireMessage(WireKind::dialBack,
            DialBackHeader { Syncer::maxDialBackLinks, { QStringLiteral("203.0.113.9") }, target.port() }));
    guestLink.send(
        WireMessage(WireKind::syncGet, SyncGetHeader { QStringLiteral("missing.txt"), FileState { 1, 1 }, 0, 1024 }));
    ASSERT_TRUE(poll([&] { return answered() == 1; })) << host->transcript().toStdString();
    // One answer of the links the share has room for beside its main link.
    const int room = Syncer::maxLinks - 1;
    ASSERT_TRUE(poll([&] { return target.count() >= room; }));
    const int filesPeak = host->openFiles();
    std::cout << "[ figures  ] 60 dial-back messages of 64 links each, host limited to 1024 files: " << target.count()
              << " connections; the host's open files " << filesBefore << " before, " << filesPeak << " after\n";
    EXPECT_EQ(target.count(), room);
    EXPECT_LT(filesPeak - filesBefore, 2 * room);

    // The host is still there and answers.
    guestLink.send(
        WireMessage(WireKind::syncGet, SyncGetHeader { QStringLiteral("missing.txt"), FileState { 1, 1 }, 0, 1024 }));
    ASSERT_TRUE(poll([&] { return answered() == 2; })) << host->transcript().toStdString();
    EXPECT_FALSE(guestLink.isClosed());
    EXPECT_EQ(target.count(), room);
    EXPECT_FALSE(host->transcript().contains(QStringLiteral("Too many open files")));
}
