#include "e2e/kestrove_process.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <sys/stat.h>

using e2e::KestroveProcess;

namespace {

const QString receivedPattern = QStringLiteral("^\\[kestrove\\] RECEIVED done: (.+)$");
const QString partialSuffix = QStringLiteral(".kspart");

// What identifies one file on the disk: a file written again (or replaced)
// gets another inode or modification time.
struct Identity {
    ino_t inode = 0;
    qint64 mtimeNs = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return Identity { st.st_ino, qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec };
}

// Every regular file below `root` by its path from `root`, the receipt left out.
QStringList filesBelow(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(root).relativeFilePath(it.next());
        if (rel != QLatin1String("Transfer Info.txt"))
            out.push_back(rel);
    }
    return out;
}

// The one folder a transfer was accepted into below `out`; empty while none.
QString transferFolder(const QString& out)
{
    const QStringList dirs = QDir(out).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return dirs.size() == 1 ? out + u'/' + dirs.first() : QString();
}

// A kill between the receipt and the save of the finished state writes the
// receipt once more on the restart, beside the first.
bool isReceipt(const QString& name)
{
    static const QRegularExpression receipt(QStringLiteral("^Transfer Info( \\d+)?\\.txt$"));
    return receipt.match(name).hasMatch();
}

int finalNames(const QString& folder)
{
    if (folder.isEmpty())
        return 0;
    int n = 0;
    for (const QString& name : filesBelow(folder))
        n += !name.endsWith(partialSuffix);
    return n;
}

} // namespace

// The receiving process is killed (SIGKILL) again and again while thousands
// of small files arrive, and started again from its saved state each time.
// After every kill each file under its final name holds exactly the sender's
// bytes, and a file that was complete at a kill is never written again.
TEST(ReceiverCrash, KilledReceiverNeverLeavesAWrongFileAndNeverFetchesACompleteOneAgain)
{
    constexpr int fileCount = 2000;
    constexpr int kills = 24;
    QTemporaryDir root, senderHome, receiverHome, out;
    QRandomGenerator random(QRandomGenerator::global()->generate());
    const quint32 seed = random.generate();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    QRandomGenerator sizes(seed);
    for (int i = 0; i < fileCount; ++i) {
        e2e::writeFile(
            root.path() + QStringLiteral("/Package/d%1/f%2.bin").arg(i / 100, 2, 10, QLatin1Char('0')).arg(i),
            sizes.bounded(4 * 1024, 64 * 1024 + 1), seed + quint32(i));
    }
    const QMap<QString, QByteArray> sent = e2e::package(root.path(), QStringLiteral("Package"));
    const QString codeFile = root.path() + QStringLiteral("/code.txt");
    const quint16 senderPort = e2e::freePort(), receiverPort = e2e::freePort();

    KestroveProcess sender(senderHome.path(), senderPort);
    sender.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
    sender.set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/Package"));
    sender.set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(sender.waitForLine(QStringLiteral("send test: code written"), 60000))
        << sender.transcript().toStdString();

    auto receiver = [&](bool open) {
        auto p = std::make_unique<KestroveProcess>(receiverHome.path(), receiverPort);
        p->set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        if (open)
            p->set(QStringLiteral("KESTROVE_OPEN"), codeFile);
        p->set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
        p->set(QStringLiteral("KESTROVE_RETRY_SECONDS"), QStringLiteral("1"));
        return p;
    };

    // Files complete at some kill, with what they were then.
    QMap<QString, Identity> complete;
    QString logs;
    auto b = receiver(true);
    ASSERT_TRUE(b->start());
    int killed = 0;
    std::optional<QRegularExpressionMatch> done;
    for (int k = 0; k < kills && !done; ++k) {
        // Kill points spread over the transfer, each at a random moment past
        // its share of files, so some fall mid-batch and some between files.
        const int threshold = (k + 1) * fileCount / (kills + 3);
        const bool reached = testsupport::waitFor(
            [&] {
                done = b->waitForLine(receivedPattern, 0);
                return done || finalNames(transferFolder(out.path())) >= threshold;
            },
            240000);
        ASSERT_TRUE(reached) << "kill " << k << ": no progress past " << threshold << " files\n"
                             << b->transcript().toStdString() << sender.transcript().toStdString();
        if (done)
            break;
        QThread::usleep(random.bounded(20000));
        b->kill();
        ++killed;
        logs += b->err();

        // Whatever is under a final name is whole and the sender's.
        const QString folder = transferFolder(out.path());
        ASSERT_FALSE(folder.isEmpty());
        const QMap<QString, QByteArray> now = e2e::received(folder);
        for (auto it = now.begin(); it != now.end(); ++it) {
            if (it.key().endsWith(partialSuffix) || isReceipt(it.key()))
                continue;
            ASSERT_TRUE(sent.contains(it.key())) << "kill " << k << ": unexpected file " << it.key().toStdString();
            ASSERT_EQ(it.value(), sent.value(it.key()))
                << "kill " << k << ": " << it.key().toStdString() << " differs from the sender's ("
                << QFileInfo(folder + u'/' + it.key()).size() << " bytes)";
            const auto id = identity(folder + u'/' + it.key());
            ASSERT_TRUE(id);
            if (const auto before = complete.constFind(it.key()); before != complete.constEnd())
                ASSERT_EQ(*before, *id) << "kill " << k << ": " << it.key().toStdString() << " was written again";
            else
                complete.insert(it.key(), *id);
        }

        b = receiver(false);
        ASSERT_TRUE(b->start());
    }
    if (!done)
        done = b->waitForLine(receivedPattern, 240000);
    ASSERT_TRUE(done) << b->transcript().toStdString() << sender.transcript().toStdString();
    logs += b->err();
    EXPECT_GE(killed, 20) << "the transfer ended before enough kills; " << complete.size() << " files seen complete";

    const QString folder = done->captured(1);
    const QMap<QString, QByteArray> got = e2e::received(folder);
    for (auto it = sent.begin(); it != sent.end(); ++it) {
        if (!got.contains(it.key()))
            ADD_FAILURE() << it.key().toStdString() << " is missing";
        else if (got.value(it.key()) != it.value())
            ADD_FAILURE() << it.key().toStdString() << " differs from the sender's";
    }
    for (auto it = got.begin(); it != got.end(); ++it)
        EXPECT_TRUE(sent.contains(it.key()) || isReceipt(it.key()))
            << "unexpected file " << it.key().toStdString();
    for (const QString& name : filesBelow(folder))
        EXPECT_FALSE(name.endsWith(partialSuffix)) << name.toStdString();
    // A file complete at a kill was neither fetched again nor touched.
    for (auto it = complete.begin(); it != complete.end(); ++it)
        EXPECT_EQ(identity(folder + u'/' + it.key()), std::optional<Identity>(it.value()))
            << it.key().toStdString() << " was written again after a restart";
    EXPECT_FALSE(logs.contains(QStringLiteral("fetching it again"))) << logs.toStdString();
}
