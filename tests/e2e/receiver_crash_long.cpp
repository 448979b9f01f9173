#include "e2e/kestrove_process.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <sys/stat.h>

using e2e::KestroveProcess;

namespace {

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

QByteArray sha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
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
    constexpr int killsPerRound = 24;
    constexpr int wantedKills = 20;
    QTemporaryDir root;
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

    int killed = 0;
    // One transfer, its receiver killed up to killsPerRound times. A receiver
    // can finish everything it had fetched in one burst after a restart, so
    // a transfer may end before enough kills: then another one follows.
    auto round = [&](int n) {
        QTemporaryDir senderHome, receiverHome, out;
        const QString codeFile = root.path() + QStringLiteral("/code-%1.txt").arg(n);
        // The receiver keeps the port the system gave its first run.
        quint16 receiverPort = 0;

        KestroveProcess sender(senderHome.path());
        sender.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        sender.set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/Package"));
        sender.set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
        ASSERT_TRUE(sender.start());
        ASSERT_TRUE(sender.waitForLine(QStringLiteral("send test: code written"), 60000))
            << sender.transcript().toStdString();

        auto receiver = [&](bool open) {
            auto p = std::make_unique<KestroveProcess>(receiverHome.path(), &receiverPort);
            p->set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
            if (open)
                p->set(QStringLiteral("KESTROVE_OPEN"), codeFile);
            p->set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
            p->set(QStringLiteral("KESTROVE_RETRY_SECONDS"), QStringLiteral("0.2"));
            return p;
        };

        // Files complete at some kill, with what they were then.
        QMap<QString, Identity> complete;
        QString logs;
        auto b = receiver(true);
        ASSERT_TRUE(b->start());
        int atLastKill = 0;
        std::optional<QRegularExpressionMatch> done;
        for (int k = 0; k < killsPerRound && !done; ++k) {
            // Kill points spread over the transfer, each at a random moment
            // past its share of files and past some progress of this run of
            // the receiver, so some fall mid-batch and some between files.
            const int threshold = std::max((k + 1) * fileCount / (killsPerRound + 3), atLastKill + 1);
            const bool reached = testsupport::waitFor(
                [&] {
                    done = b->waitForLine(e2e::receivedPattern, 0);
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

            // Whatever is under a final name is whole and the sender's. A
            // file seen complete before must be the same file, untouched
            // (same inode and modification time), so only new ones are read.
            const QString folder = transferFolder(out.path());
            ASSERT_FALSE(folder.isEmpty());
            atLastKill = 0;
            for (const QString& name : filesBelow(folder)) {
                if (name.endsWith(partialSuffix) || isReceipt(name))
                    continue;
                ++atLastKill;
                const QString path = folder + u'/' + name;
                const auto id = identity(path);
                ASSERT_TRUE(id) << name.toStdString();
                if (const auto before = complete.constFind(name); before != complete.constEnd()) {
                    ASSERT_EQ(*before, *id) << "kill " << k << ": " << name.toStdString() << " was written again";
                    continue;
                }
                ASSERT_TRUE(sent.contains(name)) << "kill " << k << ": unexpected file " << name.toStdString();
                ASSERT_EQ(sha256(path), sent.value(name))
                    << "kill " << k << ": " << name.toStdString() << " differs from the sender's ("
                    << QFileInfo(path).size() << " bytes)";
                complete.insert(name, *id);
            }

            b = receiver(false);
            ASSERT_TRUE(b->start());
        }
        if (!done)
            done = b->waitForLine(e2e::receivedPattern, 240000);
        ASSERT_TRUE(done) << b->transcript().toStdString() << sender.transcript().toStdString();
        logs += b->err();

        const QString folder = done->captured(1);
        const QMap<QString, QByteArray> got = e2e::received(folder);
        for (auto it = sent.begin(); it != sent.end(); ++it) {
            if (!got.contains(it.key()))
                ADD_FAILURE() << it.key().toStdString() << " is missing";
            else if (got.value(it.key()) != it.value())
                ADD_FAILURE() << it.key().toStdString() << " differs from the sender's";
        }
        for (auto it = got.begin(); it != got.end(); ++it)
            EXPECT_TRUE(sent.contains(it.key()) || isReceipt(it.key())) << "unexpected file " << it.key().toStdString();
        for (const QString& name : filesBelow(folder))
            EXPECT_FALSE(name.endsWith(partialSuffix)) << name.toStdString();
        // A file complete at a kill was neither fetched again nor touched.
        for (auto it = complete.begin(); it != complete.end(); ++it)
            EXPECT_EQ(identity(folder + u'/' + it.key()), std::optional<Identity>(it.value()))
                << it.key().toStdString() << " was written again after a restart";
        EXPECT_FALSE(logs.contains(QStringLiteral("fetching it again"))) << logs.toStdString();
    };
    for (int n = 0; n < 4 && killed < wantedKills; ++n) {
        SCOPED_TRACE(testing::Message() << "transfer " << n + 1 << ", " << killed << " kills before it");
        round(n);
        if (HasFailure())
            return;
    }
    EXPECT_GE(killed, wantedKills);
}
