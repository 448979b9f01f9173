/*
 * Runs FilePicking::expand over real files and folders and checks the flat list of PickedFile
 * entries it returns. Each test builds its tree in the fixture's temporary folder with make,
 * passes local file URLs through url, and compares the relative paths pulled out by paths.
 * Together the tests pin the order, the relative names, what is skipped inside a folder, and that
 * nothing is merged.
 */
#include "app/file_picking.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class FilePickingTest : public ::testing::Test {
protected:
    // Creates the parent folders first, because opening a QFile for writing does not make them.
    // The content is size bytes of 'x', so the default of 3 is the size a test can expect back.
    QString make(const QString& relative, qint64 size = 3)
    {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(size, 'x'));
        return path;
    }
    QUrl url(const QString& relative) { return QUrl::fromLocalFile(dir.filePath(relative)); }
    static QStringList paths(const std::vector<PickedFile>& picked)
    {
        QStringList out;
        for (const auto& p : picked)
            out << p.relativePath;
        return out;
    }
    // Googletest builds a new fixture for each test, so each one starts with an empty folder,
    // which is removed afterwards.
    QTemporaryDir dir;
};

} // namespace

TEST_F(FilePickingTest, FolderFilesComeInFileManagerOrder)
{
    for (const char* name : { "c10.jpg", "B.jpg", "c9.jpg", "a.jpg" })
        make(QStringLiteral("Photos/") + name);
    const auto picked = FilePicking::expand({ url(QStringLiteral("Photos")) });
    // Case is ignored and digits compare as numbers. Plain character order would put B.jpg first
    // and c10.jpg ahead of c9.jpg.
    EXPECT_EQ(paths(picked), QStringList({ "Photos/a.jpg", "Photos/B.jpg", "Photos/c9.jpg", "Photos/c10.jpg" }));
    EXPECT_EQ(picked[0].url, url(QStringLiteral("Photos/a.jpg")));
    EXPECT_EQ(picked[0].size, 3);
}

TEST_F(FilePickingTest, NestedFoldersKeepTheirPathAndTheGivenOrderStays)
{
    make(QStringLiteral("Photos/2024/a.jpg"), 10);
    make(QStringLiteral("Photos/2023/z.jpg"), 0);
    make(QStringLiteral("notes.txt"), 7);
    // The trailing slash on Photos/ must not cost the entries their leading folder name.
    const auto picked = FilePicking::expand({ url(QStringLiteral("notes.txt")), url(QStringLiteral("Photos/")) });
    EXPECT_EQ(paths(picked), QStringList({ "notes.txt", "Photos/2023/z.jpg", "Photos/2024/a.jpg" }));
    EXPECT_EQ(picked[0].size, 7);
    EXPECT_EQ(picked[1].size, 0);
}

TEST_F(FilePickingTest, HiddenLinksAndSpecialFilesAreLeftOut)
{
    make(QStringLiteral("Box/seen.txt"));
    make(QStringLiteral("Box/.hidden"));
    make(QStringLiteral("Box/.secret/inside.txt"));
    make(QStringLiteral("elsewhere.txt"));
    QFile::link(dir.filePath(QStringLiteral("elsewhere.txt")), dir.filePath(QStringLiteral("Box/link.txt")));
    // This link points at the folder that holds it, so following it would lead back into Box again
    // and again.
    QFile::link(dir.filePath(QStringLiteral("Box")), dir.filePath(QStringLiteral("Box/loop")));
    ::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("Box/pipe"))).constData(), 0600);
    QDir().mkpath(dir.filePath(QStringLiteral("Empty")));
    make(QStringLiteral("OnlyHidden/.x"));

    EXPECT_EQ(paths(FilePicking::expand({ url(QStringLiteral("Box")) })), QStringList({ "Box/seen.txt" }));
    EXPECT_TRUE(FilePicking::expand(
        { url(QStringLiteral("Empty")), url(QStringLiteral("OnlyHidden")), url(QStringLiteral("vanished")) })
                    .empty());
    // Picked directly, a hidden file counts.
    EXPECT_EQ(paths(FilePicking::expand({ url(QStringLiteral("Box/.hidden")) })), QStringList({ ".hidden" }));
}

TEST_F(FilePickingTest, DuplicatesAreKept)
{
    make(QStringLiteral("F/a.txt"));
    // The same file arrives twice under different relative paths: below F when its folder is
    // picked, and by bare name when picked itself.
    const auto picked = FilePicking::expand({ url(QStringLiteral("F")), url(QStringLiteral("F/a.txt")) });
    EXPECT_EQ(paths(picked), QStringList({ "F/a.txt", "a.txt" }));
}
