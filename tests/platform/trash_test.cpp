/*
 * Exercises moving files and folders to the trash below XDG_DATA_HOME, on real files in a
 * temporary folder. The fixture saves the environment variable and the current folder before a
 * test body and restores them after it; the body then sets XDG_DATA_HOME itself before calling
 * Trash. One test offers data homes where no trash can be made and expects the file untouched, the
 * other lets a new trash be made and checks its files, notes and modes. Both run from an empty
 * current folder, so an item put there by mistake shows up in its listing.
 */
#include "platform/trash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::Trash;

namespace {

// Points XDG_DATA_HOME and the current folder into the test's temporary
// folder, and puts both back: the tests of this executable share the process.
class TrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // qgetenv gives an empty array for an unset variable as well as for an empty one, so this
        // flag tells TearDown whether to restore or to unset.
        hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        savedDataHome = qgetenv("XDG_DATA_HOME");
        savedCurrent = QDir::currentPath();
        ASSERT_TRUE(QDir(tmp.path()).mkpath(QStringLiteral("cwd")));
        ASSERT_TRUE(QDir::setCurrent(tmp.filePath(QStringLiteral("cwd"))));
    }
    void TearDown() override
    {
        // The process must leave the temporary folder before tmp removes it; members are destroyed
        // only after TearDown.
        QDir::setCurrent(savedCurrent);
        if (hadDataHome)
            qputenv("XDG_DATA_HOME", savedDataHome);
        else
            qunsetenv("XDG_DATA_HOME");
        // A folder made read-only by a case must be removable again.
        ::chmod(QFile::encodeName(tmp.filePath(QStringLiteral("readonly"))).constData(), 0700);
    }

    // The file is flushed and closed when f goes out of scope, so the caller can move or read it
    // at once. The parent folder must already exist, because opening a file does not make one.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = tmp.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    QTemporaryDir tmp;
    bool hadDataHome = false;
    QByteArray savedDataHome;
    QString savedCurrent;
};

// An unreadable file and an empty one both give an empty array, so callers here compare with
// non-empty bytes.
QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The -1 for a failed stat equals no mode, so a missing folder fails a comparison with 0700.
int modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

TEST_F(TrashTest, WithoutATrashFolderTheFileStaysWhereItWas)
{
    struct Case {
        const char* name;
        // Gets the fixture's folder, sets up the obstacle there and returns the path to use as
        // XDG_DATA_HOME.
        std::function<QString(QTemporaryDir&)> dataHome; // makes what it needs
        bool needsPermissions; // root writes into read-only folders
    };
    const Case cases[] = {
        { "parent is a file",
            [](QTemporaryDir& t) {
                QFile f(t.filePath(QStringLiteral("plain")));
                EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                // A regular file cannot have children, so no folder can be made at plain/share.
                return t.filePath(QStringLiteral("plain/share"));
            },
            false },
        { "data home is a file",
            [](QTemporaryDir& t) {
                QFile f(t.filePath(QStringLiteral("datafile")));
                EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                return t.filePath(QStringLiteral("datafile"));
            },
            false },
        { "parent is read-only",
            [](QTemporaryDir& t) {
                const QString ro = t.filePath(QStringLiteral("readonly"));
                // The folder has to exist before its mode changes: 0500 lets the owner list and
                // enter it, but not create share in it.
                EXPECT_TRUE(QDir().mkpath(ro));
                ::chmod(QFile::encodeName(ro).constData(), 0500);
                return ro + QStringLiteral("/share");
            },
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsPermissions && ::geteuid() == 0)
            continue;
        // The case's function runs before the variable is set, so the obstacle is in place when
        // Trash looks for its folder.
        qputenv("XDG_DATA_HOME", QFile::encodeName(c.dataHome(tmp)));
        const QString file = write(QStringLiteral("kept.txt"), "still here");
        QString trashedAt;
        // noTrash says that no trash could be had; a missing item gives failed instead, as the
        // next test shows.
        EXPECT_EQ(Trash::moveToTrash(file, &trashedAt), Trash::Outcome::noTrash);
        EXPECT_EQ(contents(file), QByteArray("still here"));
        EXPECT_TRUE(trashedAt.isEmpty());
        // Nothing went to the current folder either.
        EXPECT_EQ(QDir(QDir::currentPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
}

TEST_F(TrashTest, MakesTheHomeTrashAndMovesFilesAndFoldersIntoIt)
{
    // Neither fresh nor share exists yet, so the first move has to make the whole chain of
    // folders.
    const QString dataHome = tmp.filePath(QStringLiteral("fresh/share"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    const QString trash = dataHome + QStringLiteral("/Trash");
    // The path is known before anything has been created on disk.
    ASSERT_EQ(Trash::homeTrash(), trash);

    const QString file = write(QStringLiteral("gone.txt"), "bytes");
    QString trashedAt;
    ASSERT_EQ(Trash::moveToTrash(file, &trashedAt), Trash::Outcome::trashed);
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(trashedAt, trash + QStringLiteral("/files/gone.txt"));
    EXPECT_EQ(contents(trashedAt), QByteArray("bytes"));
    EXPECT_TRUE(QFileInfo::exists(trash + QStringLiteral("/info/gone.txt.trashinfo")));
    for (const QString& made : { trash, trash + QStringLiteral("/files"), trash + QStringLiteral("/info") }) {
        SCOPED_TRACE(made.toStdString());
        // The trash holds private files, so only the owner may list or enter these folders.
        EXPECT_EQ(modeOf(made), 0700);
    }

    // A folder with its contents, as a stopped transfer leaves one.
    ASSERT_TRUE(QDir(tmp.path()).mkpath(QStringLiteral("transfer/inner")));
    write(QStringLiteral("transfer/inner/a.bin"), "a");
    // The second call overwrites trashedAt, which still holds the place of gone.txt.
    ASSERT_EQ(Trash::moveToTrash(tmp.filePath(QStringLiteral("transfer")), &trashedAt), Trash::Outcome::trashed);
    EXPECT_EQ(trashedAt, trash + QStringLiteral("/files/transfer"));
    EXPECT_EQ(contents(trashedAt + QStringLiteral("/inner/a.bin")), QByteArray("a"));

    // A missing item is a failure, and leaves no note behind.
    EXPECT_EQ(Trash::moveToTrash(tmp.filePath(QStringLiteral("never"))), Trash::Outcome::failed);
    EXPECT_FALSE(QFileInfo::exists(trash + QStringLiteral("/info/never.trashinfo")));
    EXPECT_EQ(QDir(QDir::currentPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}
