#include "platform/archive.h"
#include "support/tar_writer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zlib.h>

using platform::Archive::Problem;
using testsupport::TarWriter;

namespace {

// Every path under `root` with what it is: "f:content", "d", "l:target".
QMap<QString, QString> tree(const QString& root)
{
    QMap<QString, QString> out;
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString rel = QDir(root).relativeFilePath(path);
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
    QTemporaryDir dir;
    QString work = dir.filePath(QStringLiteral("work/in"));
    QString outside = dir.filePath(QStringLiteral("work"));
    Sandbox()
    {
        QDir().mkpath(work);
        QFile f(dir.filePath(QStringLiteral("work/keep.txt")));
        f.open(QIODevice::WriteOnly);
        f.write("keep");
    }
    // Everything outside the work folder.
    QMap<QString, QString> around() const
    {
        auto all = tree(dir.path());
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
    tar.folder("./lib/kestrove/");
    tar.file("./lib/kestrove/bin/kestrove", "#!/bin/sh\n", 0755);
    tar.file("lib/kestrove/share/kestrove/build.json", "{\"build\": \"10\"}");
    tar.symlink("lib/kestrove/share/kestrove/latest.json", "build.json");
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
    const QString deep = QStringLiteral("a-folder-name-long-enough-to-need-more-than-one-hundred-characters/"
                                        "and-another-one-to-be-sure-of-it-%1/ünïcødé file name with spaces.txt")
                             .arg(QString(40, u'x'));
    QDir().mkpath(QFileInfo(source + u'/' + deep).path());
    QFile f(source + u'/' + deep);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(70000, 'k'));
    f.close();
    ASSERT_TRUE(QFile::link(QStringLiteral("../a-folder-name-long-enough-to-need-more-than-one-hundred-characters"),
        source + QStringLiteral("/sub-link-with-a-name")));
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
                t.symlink("here", ".");
                t.symlink("a", "here/..");
            },
            Problem::Kind::throughLink },
        { "file through a link",
            [](TarWriter& t) {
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
                t.file("a", "1");
                t.file("a", "2");
            },
            Problem::Kind::collision },
        { "hard link", [](TarWriter& t) { t.hardLink("h", "../../keep.txt"); }, Problem::Kind::unsupportedEntry },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const auto before = box.around();
        TarWriter tar;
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
        QByteArray gzip; // written as given when set
        QByteArray tar;
    };
    QByteArray badSum = good.tar();
    badSum[10] = 'Z';
    QByteArray gz;
    {
        QTemporaryDir d;
        const QString p = d.filePath(QStringLiteral("x.gz"));
        good.writeGz(p);
        QFile f(p);
        f.open(QIODevice::ReadOnly);
        gz = f.readAll();
    }
    const std::vector<Case> cases {
        { "cut inside a file", {}, good.tar(1024 + 700) },
        { "bad header checksum", {}, badSum },
        { "gzip stream cut short", gz.left(gz.size() / 2), {} },
        { "not an archive", {}, QByteArray(1024, 'n') },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString archive = dir.filePath(QStringLiteral("a.tar.gz"));
        QFile f(archive);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        if (!c.gzip.isEmpty()) {
            f.write(c.gzip);
            f.close();
        } else {
            f.close();
            // Compress the raw bytes as they are.
            gzFile out = gzopen(QFile::encodeName(archive).constData(), "wb");
            gzwrite(out, c.tar.constData(), unsigned(c.tar.size()));
            gzclose(out);
        }
        const QString work = dir.filePath(QStringLiteral("work"));
        QDir().mkpath(work);
        const auto problem = platform::Archive::unpackFile(archive, work);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, Problem::Kind::unreadable);
    }
    QTemporaryDir dir;
    EXPECT_TRUE(platform::Archive::unpackFile(dir.filePath(QStringLiteral("missing.tar.gz")), dir.path()));
}
