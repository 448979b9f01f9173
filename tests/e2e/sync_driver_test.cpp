// Folder sync between two real `kestrove` processes, set up by the sync test
// driver: each process with its own test home and port, both pointed at one
// kestrove-linkd. Every check waits on the contents of the two folders.
#include "e2e/kestrove_process.h"
#include "model/link_payload.h"
#include "support/linkd_process.h"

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
    void startHost(bool readWrite)
    {
        if (host)
            earlier.push_back(std::move(host));
        host = instance(hostHome, &hostPort);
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
