/*
 * Unpacks tar archives into temporary folders and compares what lands on disk, as a map from path
 * to content, with what should be there. Archives come from a small in-memory writer, which can
 * produce entries an ordinary tool wouldn't, and from the system's tar for its real long-name and
 * sparse layouts. Unpacking reports through an optional problem: empty means success, otherwise
 * its kind tells why the archive was refused. The refusal tests also compare the surroundings of
 * the target folder before and after, since a correct error is worth little if a file was written
 * elsewhere first.
 */
#include "platform/archive.h"
#include "support/tar_writer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <archive.h>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>

using platform::Archive::Problem;
using testsupport::TarWriter;

namespace {

// Every path under `root` with what it is: "f:content", "d", "l:target".
QMap<QString, QString> tree(const QString& root)
{
    QMap<QString, QString> out;
    // Hidden and System bring in dot files, pipes and devices, so an unexpected entry shows up in
    // the comparison. Links are listed but not followed, which keeps the walk inside the root.
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString rel = QDir(root).relativeFilePath(path);
        // Links are tested first because isDir() follows them, and a link to a folder would be
        // listed as a folder. symLinkTarget() gives an absolute path; cutting off the root makes
        // trees in different places comparable.
        if (info.isSymLink())
            out.insert(rel, QStringLiteral("l:") + info.symLinkTarget().remove(root + u'/'));
        else if (info.isDir())
            out.insert(rel, QStringLiteral("d"));
        else {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            out.insert(rel, QStringLiteral("f:") + QString::fromUtf8(f.readAll()));
        }
    }
    return out;
}

// A work folder inside a sandbox, with a neighbour that must stay untouched.
struct Sandbox {
    // Declared first because the paths below are built from it, and members are initialised in the
    // order they are declared.
    QTemporaryDir dir;
    // The target sits two levels down, so an entry that climbs one or two levels still lands in
    // the temporary folder, where around() sees it.
    QString work = dir.filePath(QStringLiteral("work/in"));
    QString outside = dir.filePath(QStringLiteral("work"));
    Sandbox()
    {
        QDir().mkpath(work);
        // The file that the climbing entries aim at: seen from work/in, lib/../../keep.txt is
        // work/keep.txt.
        QFile f(dir.filePath(QStringLiteral("work/keep.txt")));
        f.open(QIODevice::WriteOnly);
        f.write("keep");
    }
    // Everything outside the work folder.
    QMap<QString, QString> around() const
    {
        auto all = tree(dir.path());
        // erase() already returns the next position, so the iterator is advanced only when the
        // entry stays.
        for (auto it = all.begin(); it != all.end();)
            it = it.key().startsWith(QLatin1String("work/in")) ? all.erase(it) : std::next(it);
        return all;
    }
};

} // namespace

TEST(Archive, UnpacksFilesFoldersAndLinksInsideTheTree)
{
    Sandbox box;
    TarWriter tar;
    // The leading "./" has to vanish from the result. Only this folder has an entry of its own;
    // bin and share must be made on the way to their files.
    tar.folder("./lib/kestrove/");
    tar.file("./lib/kestrove/bin/kestrove", "#!/bin/sh\n", 0755);
    tar.file("lib/kestrove/share/kestrove/build.json", "{\"build\": \"10\"}");
    tar.symlink("lib/kestrove/share/kestrove/latest.json", "build.json");
    // A target with ".." is fine as long as it stays in the tree: from lib/kestrove/bin this leads
    // to lib/kestrove/share/kestrove.
    tar.symlink("lib/kestrove/bin/up", "../share/kestrove");
    const QString archive = box.dir.filePath(QStringLiteral("a.tar.gz"));
    ASSERT_TRUE(tar.writeGz(archive));

    EXPECT_FALSE(platform::Archive::unpackFile(archive, box.work));
    const QMap<QString, QString> expected {
        { "lib", "d" },
        { "lib/kestrove", "d" },
        { "lib/kestrove/bin", "d" },
        { "lib/kestrove/bin/kestrove", "f:#!/bin/sh\n" },
        { "lib/kestrove/bin/up", "l:lib/kestrove/share/kestrove" },
        { "lib/kestrove/share", "d" },
        { "lib/kestrove/share/kestrove", "d" },
        { "lib/kestrove/share/kestrove/build.json", "f:{\"build\": \"10\"}" },
        { "lib/kestrove/share/kestrove/latest.json", "l:lib/kestrove/share/kestrove/build.json" },
    };
    EXPECT_EQ(tree(box.work), expected);
    // Checked separately, as tree() doesn't record permissions.
    EXPECT_TRUE(QFileInfo(box.work + QStringLiteral("/lib/kestrove/bin/kestrove")).isExecutable());
}

// Archives made by GNU tar in both of its long-name layouts (GNU long-name
// records and pax headers) come out as the tree that went in.
TEST(Archive, ReadsLongNamesOfGnuAndPaxArchives)
{
    const QString tarTool = QStringLiteral("/usr/bin/tar");
    if (!QFileInfo::exists(tarTool))
        GTEST_SKIP() << "no tar here";
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source"));
    // A classic tar header has 100 bytes for the name, so this path needs an extra record. The
    // accented letters check that the name comes through as UTF-8.
    const QString deep = QStringLiteral("a-folder-name-long-enough-to-need-more-than-one-hundred-characters/"
                                        "and-another-one-to-be-sure-of-it-%1/ünïcødé file name with spaces.txt")
                             .arg(QString(40, u'x'));
    // Opening a file doesn't create its folders, so they are made first.
    QDir().mkpath(QFileInfo(source + u'/' + deep).path());
    QFile f(source + u'/' + deep);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(70000, 'k'));
    f.close();
    ASSERT_TRUE(QFile::link(QStringLiteral("../a-folder-name-long-enough-to-need-more-than-one-hundred-characters"),
        source + QStringLiteral("/sub-link-with-a-name")));
    // An empty folder reaches the output through its own entry only, as no file inside would cause
    // it to be made.
    QDir().mkpath(source + QStringLiteral("/empty"));

    for (const QString& format : { QStringLiteral("gnu"), QStringLiteral("pax") }) {
        SCOPED_TRACE(format.toStdString());
        const QString archive = dir.filePath(format + QStringLiteral(".tar.gz"));
        QProcess p;
        p.start(tarTool,
            { QStringLiteral("--format=") + format, QStringLiteral("-czf"), archive, QStringLiteral("-C"), source,
                QStringLiteral(".") });
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        const QString out = dir.filePath(QStringLiteral("out-") + format);
        QDir().mkpath(out);
        // The link leads to the parent of the tree; inside it is refused,
        // inside a folder it is fine. Here it sits at the top: refused.
        const auto problem = platform::Archive::unpackFile(archive, out);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, Problem::Kind::linkOutside);
    }

    // Without the link the tree comes out whole.
    QFile::remove(source + QStringLiteral("/sub-link-with-a-name"));
    // One level further down, the same kind of "../" target ends at the empty folder inside the
    // tree and is accepted.
    ASSERT_TRUE(QFile::link(QStringLiteral("../empty"),
        source + QStringLiteral("/a-folder-name-long-enough-to-need-more-than-one-hundred-characters/up")));
    for (const QString& format : { QStringLiteral("gnu"), QStringLiteral("pax") }) {
        SCOPED_TRACE(format.toStdString());
        const QString archive = dir.filePath(format + QStringLiteral("2.tar.gz"));
        QProcess p;
        p.start(tarTool,
            { QStringLiteral("--format=") + format, QStringLiteral("-czf"), archive, QStringLiteral("-C"), source,
                QStringLiteral(".") });
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0);
        // A new folder for the second round, so that nothing left by the refused unpacking can
        // collide with this one.
        const QString out = dir.filePath(QStringLiteral("out2-") + format);
        QDir().mkpath(out);
        EXPECT_FALSE(platform::Archive::unpackFile(archive, out));
        EXPECT_EQ(tree(out), tree(source));
    }
}

TEST(Archive, RefusesEntriesThatWouldLandOutsideTheTree)
{
    struct Case {
        const char* name;
        std::function<void(TarWriter&)> build;
        Problem::Kind kind;
    };
    // Expected kinds follow the way an entry would escape: by its own path, by its link target,
    // through a link unpacked earlier, or by landing on a path already taken. Hard links, devices
    // and pipes are refused for their type, whatever their name; '3' and '6' are tar's type flags
    // for a character device and a pipe.
    const std::vector<Case> cases {
        { "absolute path", [](TarWriter& t) { t.file("/tmp/kestrove-pwned", "x"); }, Problem::Kind::absolutePath },
        { "parent component", [](TarWriter& t) { t.file("lib/../../keep.txt", "overwritten"); },
            Problem::Kind::parentPath },
        { "parent at the start", [](TarWriter& t) { t.file("../escaped.txt", "x"); }, Problem::Kind::parentPath },
        { "parent in a folder entry", [](TarWriter& t) { t.folder("a/../../made"); }, Problem::Kind::parentPath },
        { "absolute link", [](TarWriter& t) { t.symlink("lib/etc", "/etc"); }, Problem::Kind::linkOutside },
        { "link up and out", [](TarWriter& t) { t.symlink("lib/up", "../../keep.txt"); }, Problem::Kind::linkOutside },
        { "link to the folder above", [](TarWriter& t) { t.symlink("up", ".."); }, Problem::Kind::linkOutside },
        { "empty link", [](TarWriter& t) { t.symlink("nothing", ""); }, Problem::Kind::linkOutside },
        { "link through a link",
            [](TarWriter& t) {
                // Read as text, here/.. cancels out to the top of the tree and looks harmless. On
                // disk "here" is the top itself, so the following ".." leads out of it. That is
                // why a target may not pass through another link, even one that is fine by itself.
                t.symlink("here", ".");
                t.symlink("a", "here/..");
            },
            Problem::Kind::throughLink },
        { "file through a link",
            [](TarWriter& t) {
                // The link itself stays inside the tree; what is refused is a later entry that
                // would be written through it.
                t.symlink("l", "sub");
                t.file("l/file", "x");
            },
            Problem::Kind::throughLink },
        { "file where a link is",
            [](TarWriter& t) {
                t.symlink("l", "sub");
                t.file("l", "x");
            },
            Problem::Kind::collision },
        { "the same file twice",
            [](TarWriter& t) {
                // A repeated path is refused, not overwritten, so the first file can't be swapped
                // by a later entry.
                t.file("a", "1");
                t.file("a", "2");
            },
            Problem::Kind::collision },
        { "hard link", [](TarWriter& t) { t.hardLink("h", "../../keep.txt"); }, Problem::Kind::unsupportedEntry },
        { "character device", [](TarWriter& t) { t.special("tty", '3'); }, Problem::Kind::unsupportedEntry },
        { "named pipe", [](TarWriter& t) { t.special("pipe", '6'); }, Problem::Kind::unsupportedEntry },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // Taken before the archive is written, which is why the archive is removed from the second
        // listing before the two are compared.
        const auto before = box.around();
        TarWriter tar;
        // A good entry goes first, so the bad one is met when unpacking is already under way.
        tar.file("lib/kestrove/bin/kestrove", "#!/bin/sh\n", 0755);
        c.build(tar);
        const QString archive = box.dir.filePath(QStringLiteral("a.tar.gz"));
        ASSERT_TRUE(tar.writeGz(archive));
        const auto problem = platform::Archive::unpackFile(archive, box.work);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, c.kind);
        auto after = box.around();
        after.remove(QStringLiteral("a.tar.gz"));
        EXPECT_EQ(after, before);
        // This path lies outside the sandbox, where around() can't see it.
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/kestrove-pwned")));
        // No link is made when any is refused.
        for (const QString& kind : tree(box.work))
            EXPECT_FALSE(kind.startsWith(QLatin1String("l:")));
    }
}

TEST(Archive, RefusesDamagedArchives)
{
    TarWriter good;
    good.file("a.txt", QByteArray(3000, 'a'));
    good.file("b.txt", "b");
    struct Case {
        const char* name;
        QByteArray file; // written as given when set
        QByteArray tar; // else this, gzip-compressed
    };
    QByteArray badSum = good.tar();
    // Byte 10 is in the name field of the first header. Changing it without updating the stored
    // checksum makes the two disagree.
    badSum[10] = 'Z';
    QByteArray laterBadSum = good.tar();
    // a.txt takes a 512-byte header and 3000 bytes padded to 3072, so the next header starts at
    // 3584 and the changed byte is at 3594.
    laterBadSum[512 + 3072 + 10] = 'Z'; // in b.txt's header
    QByteArray gz;
    {
        QTemporaryDir d;
        const QString p = d.filePath(QStringLiteral("x.gz"));
        good.writeGz(p);
        QFile f(p);
        f.open(QIODevice::ReadOnly);
        gz = f.readAll();
    }
    // A cut at 1724 falls inside a.txt, whose data runs from 512 to 3512. The bzip2 archive is
    // intact and is refused for its compression alone.
    const std::vector<Case> cases {
        { "cut inside a file", {}, good.tar(1024 + 700) },
        { "bad header checksum", {}, badSum },
        { "bad checksum in a later header", {}, laterBadSum },
        { "gzip stream cut short", gz.left(gz.size() / 2), {} },
        { "not an archive", {}, QByteArray(1024, 'n') },
        { "another compression", testsupport::compress(good.tar(), ARCHIVE_FILTER_BZIP2), {} },
        { "empty file", QByteArray(), QByteArray() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString archive = dir.filePath(QStringLiteral("a.tar.gz"));
        QFile f(archive);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // With neither field set nothing is written, which leaves an archive of zero bytes.
        if (!c.file.isEmpty() || !c.tar.isEmpty()) {
            ASSERT_GT(f.write(c.file.isEmpty() ? testsupport::gzip(c.tar) : c.file), 0);
        }
        f.close();
        const QString work = dir.filePath(QStringLiteral("work"));
        QDir().mkpath(work);
        const auto problem = platform::Archive::unpackFile(archive, work);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, Problem::Kind::unreadable);
    }
    QTemporaryDir dir;
    // A missing archive is reported as a problem too, not as an empty success; its kind is left
    // open here.
    EXPECT_TRUE(platform::Archive::unpackFile(dir.filePath(QStringLiteral("missing.tar.gz")), dir.path()));
}

// The reader hands over the stream in reads of any size, plain or
// gzip-compressed; a read that fails is an unreadable archive.
TEST(Archive, ReadsPlainAndCompressedStreamsInReadsOfAnySize)
{
    TarWriter tar;
    // Far larger than the read sizes of the failing cases, so a failure at 100000 bytes comes in
    // the middle of this file's data.
    tar.file("lib/kestrove/bin/kestrove", QByteArray(200000, 'k'), 0755);
    tar.symlink("lib/kestrove/bin/self", "kestrove");
    const QByteArray plain = tar.tar();
    struct Case {
        const char* name;
        QByteArray stream;
        long long readSize;
        long long failAt; // the read after this many bytes fails; -1 never
        std::optional<Problem::Kind> problem;
    };
    const std::vector<Case> cases {
        { "plain, byte by byte", plain, 1, -1, {} },
        { "plain, odd reads", plain, 777, -1, {} },
        { "gzip, byte by byte", testsupport::gzip(plain), 1, -1, {} },
        { "gzip, large reads", testsupport::gzip(plain), 1 << 20, -1, {} },
        { "a read fails at the start", plain, 4096, 0, Problem::Kind::unreadable },
        { "a read fails inside a file", plain, 4096, 100000, Problem::Kind::unreadable },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        long long at = 0;
        // The contract of a reader: it returns the number of bytes it stored, 0 at the end of the
        // stream and -1 on failure. It may give fewer bytes than asked for, and the unpacker has
        // to ask again.
        const platform::Archive::Reader read = [&](char* data, long long size) -> long long {
            // Tested against the bytes already handed over, so the failure comes at the first read
            // at or after the mark. With full 4096-byte reads that is at 102400, after 25 good
            // ones.
            if (c.failAt >= 0 && at >= c.failAt)
                return -1;
            // The smallest of what is asked for, the cap of this case and what is left. At the end
            // the last one is 0, which becomes the end-of-stream answer.
            const long long n = std::min({ size, c.readSize, (long long)c.stream.size() - at });
            std::memcpy(data, c.stream.constData() + at, size_t(n));
            at += n;
            return n;
        };
        const auto problem = platform::Archive::unpack(read, dir.path());
        EXPECT_EQ(problem ? std::optional(problem->kind) : std::nullopt, c.problem);
        // After a failed read the folder may hold part of the tree, so its content is compared
        // only on success.
        if (c.problem)
            continue;
        const QMap<QString, QString> expected {
            { "lib", "d" },
            { "lib/kestrove", "d" },
            { "lib/kestrove/bin", "d" },
            { "lib/kestrove/bin/kestrove", "f:" + QString(200000, u'k') },
            { "lib/kestrove/bin/self", "l:lib/kestrove/bin/kestrove" },
        };
        EXPECT_EQ(tree(dir.path()), expected);
    }
}

// A sparse file would grow on disk beyond the bytes the archive holds; GNU
// tar writes them in both of its layouts, and both are refused.
TEST(Archive, RefusesSparseFiles)
{
    const QString tarTool = QStringLiteral("/usr/bin/tar");
    if (!QFileInfo::exists(tarTool))
        GTEST_SKIP() << "no tar here";
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source"));
    QDir().mkpath(source);
    QFile f(source + QStringLiteral("/holes"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("start");
    // Growing the file without writing leaves a hole: 8388608 bytes long, with only the 5 at the
    // start and the 3 at the end ever written.
    ASSERT_TRUE(f.resize(8 * 1024 * 1024));
    f.seek(f.size() - 3);
    f.write("end");
    f.close();
    for (const QString& format : { QStringLiteral("gnu"), QStringLiteral("pax") }) {
        SCOPED_TRACE(format.toStdString());
        const QString archive = dir.filePath(format + QStringLiteral(".tar.gz"));
        QProcess p;
        // Without --sparse tar would store the zeros as ordinary data, and the archive would be a
        // normal one.
        p.start(tarTool,
            { QStringLiteral("--format=") + format, QStringLiteral("--sparse"), QStringLiteral("-czf"), archive,
                QStringLiteral("-C"), source, QStringLiteral("holes") });
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        const QString out = dir.filePath(QStringLiteral("out-") + format);
        QDir().mkpath(out);
        const auto problem = platform::Archive::unpackFile(archive, out);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, Problem::Kind::unsupportedEntry);
        EXPECT_EQ(problem->entry, QStringLiteral("holes"));
        // Not even an empty "holes" may be left behind. The extra parentheses are needed because
        // the macro would split its arguments at the comma in the map type.
        EXPECT_EQ(tree(out), (QMap<QString, QString> {}));
    }
}
