/*
 * Stores and serves cloud objects as plain files under the run's test folder. Paths act as
 * references: makeFolder() returns the directory that uploads later take as their folder, and an
 * upload returns the file's path, which fetch() can read back. Uploads go through testRoot() and
 * testObject() before they open a file, then wait out any hold; the chunked ones also pause after
 * each chunk. Reads go through fetchTest(), which reports a reference it cannot open as gone. The
 * coroutines take their strings by value, since a caller's argument may not live through a
 * suspension.
 */
#include "test_cloud_back_end.h"

#include "cloud/cloud_download.h"
#include "cloud/cloud_prefs.h"
#include "cloud/part_reader.h"
#include "cloud/test_cloud.h"
#include "model/cloud_error.h"
#include "platform/config.h"
#include "platform/debug_log.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>

namespace {

// The test provider exists only with a test folder, and touches nothing
// outside it: references come from records and other computers.
QString testRoot()
{
    const auto& dir = CloudPrefs::testDir();
    if (!dir)
        throw CloudError(QStringLiteral("Test Cloud isn’t connected (Settings ▸ Cloud)"));
    return *dir;
}

// A test object's path: `name` as one component inside `folder`, which lies
// in the test folder. None for anything else.
std::optional<QString> testObject(const QString& folder, const QString& name)
{
    // TestCloud::inside() below judges only the folder, so the name must not be able to lead
    // elsewhere, as "a/b" or ".." would.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;
    const auto dir = TestCloud::inside(folder);
    if (!dir)
        return std::nullopt;
    return QDir(*dir).filePath(name);
}

// Waits while a test holds the object `name` back. A hold is a file the
// test makes and removes, not a time-out: it is looked for again on real
// time whatever the clock, so a test on a manual clock is not stuck behind it.
QCoro::Task<> holdWhileHeld(QString name, CloudHTTP::Stop stop = {})
{
    // The stop is checked on both sides of the 50 ms sleep, so a held transfer ends soon after it
    // is stopped, and once after the loop for an object that was not held.
    while (TestCloud::held(name)) {
        CloudHTTP::throwIfStopped(stop);
        co_await QCoro::sleepFor(std::chrono::milliseconds(qint64(TestCloud::holdCheckSeconds * 1000)));
        CloudHTTP::throwIfStopped(stop);
    }
    CloudHTTP::throwIfStopped(stop);
}

// Waits the configured number of milliseconds: 250 gives 0.25 s, 90000000 is cut to 86400 s. An
// unset, negative or non-numeric setting gives no wait, but the stop is still checked; the loop in
// uploadToSlot() has no other check.
QCoro::Task<> slowDown(CloudHTTP::Stop stop)
{
    bool okNumber = false;
    const qint64 ms = platform::Config::current()->cloudTestSlow.value_or(QString()).trimmed().toLongLong(&okNumber);
    // A value past a day is taken as a day: the wait is a test's slow-down.
    if (okNumber && ms >= 0)
        co_await CloudUpload::sleep(double(std::min<qint64>(ms, 86'400'000)) / 1000.0, stop);
    CloudHTTP::throwIfStopped(stop);
}

QByteArray fetchTest(const QString& ref, qint64 offset, std::optional<qint64> length)
{
    const QString missing = QStringLiteral("Not in the cloud");
    const auto path = TestCloud::inside(ref);
    if (!path)
        throw CloudError(missing, CloudError::Kind::gone);
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        throw CloudError(missing, CloudError::Kind::gone);
    if (!file.seek(offset))
        throw CloudError(QStringLiteral("Couldn’t read the cloud copy"));
    // An offset past the end leaves 0 bytes, so the result is empty. For a file of 1000 bytes,
    // offset 900 and length 200 read 100; without a length, the rest is read up to
    // wholeObjectLimit.
    const qint64 left = std::max<qint64>(0, file.size() - offset);
    const qint64 want = length ? std::min(*length, left) : std::min(left, CloudDownload::wholeObjectLimit);
    return file.read(want);
}

} // namespace

bool TestCloudBackEnd::isAvailable() const
{
    return CloudPrefs::offered(CloudProvider::test);
}

QCoro::Task<std::optional<QString>> TestCloudBackEnd::fetchEmail(QString) const
{
    co_return std::nullopt;
}

QCoro::Task<> TestCloudBackEnd::revoke(QString) const
{
    co_return;
}

QCoro::Task<QString> TestCloudBackEnd::makeFolder(QString, QString upperID, QString) const
{
    const QString path = QDir(testRoot()).absoluteFilePath(upperID);
    // mkpath() also succeeds when the directory exists, so asking for the same copy again gives
    // the same reference.
    if (!QDir().mkpath(path))
        throw CloudError(QStringLiteral("Test cloud not writable"));
    co_return QDir::cleanPath(path);
}

QCoro::Task<std::optional<qint64>> TestCloudBackEnd::freeSpace(QString) const
{
    co_return std::nullopt;
}

QCoro::Task<> TestCloudBackEnd::deleteFolder(QString folder, QString) const
{
    // Only a folder inside the test folder, and never the test folder itself.
    if (const auto& root = CloudPrefs::testDir()) {
        const auto path = TestCloud::inside(folder);
        // The root is resolved like the folder; compared unresolved, a test folder reached through
        // a link would not be recognised as itself.
        const auto base = TestCloud::inside(*root);
        if (path && base && *path != *base)
            QDir(*path).removeRecursively();
    }
    co_return;
}

QCoro::Task<QString> TestCloudBackEnd::uploadPart(
    CloudUpload::Part part, ChunkSource& source, CloudUpload::PartLayout) const
{
    // Called for its throw: without a test folder this gives the message about connecting, where
    // testObject() would only return none.
    testRoot();
    const auto destination = testObject(part.folder, part.name);
    if (!destination)
        throw CloudError(QStringLiteral("Test cloud not writable"));
    co_await holdWhileHeld(part.name, part.stop);
    QFile out(*destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw CloudError(QStringLiteral("Test cloud not writable"));
    for (;;) {
        auto pendingChunk = source.next();
        const ChunkSource::Chunk next = co_await std::move(pendingChunk);
        CloudHTTP::throwIfStopped(part.stop);
        if (next.bytes.isEmpty())
            break;
        if (out.write(next.bytes) != next.bytes.size())
            throw CloudError(QStringLiteral("Test cloud not writable"));
        // Counts plain bytes read from the source file, not the sealed bytes just written.
        if (part.progress)
            part.progress(next.readSoFar);
        co_await slowDown(part.stop);
    }
    // QFile buffers writes, so a full disk may show only here; the reference is returned only once
    // the flush has succeeded.
    if (!out.flush())
        throw CloudError(QStringLiteral("Test cloud not writable"));
    debugLog(QStringLiteral("test cloud: stored ") + part.name);
    co_return *destination;
}

QCoro::Task<QString> TestCloudBackEnd::uploadSmall(
    QByteArray data, QString name, QString folder, QString, CloudHTTP::Stop stop) const
{
    testRoot();
    const auto destination = testObject(folder, name);
    if (!destination)
        throw CloudError(QStringLiteral("Test cloud not writable"));
    co_await holdWhileHeld(name, stop);
    QFile out(*destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(data) != data.size() || !out.flush())
        throw CloudError(QStringLiteral("Test cloud not writable"));
    debugLog(QStringLiteral("test cloud: stored ") + name);
    co_return *destination;
}

QCoro::Task<CloudUpload::Slot> TestCloudBackEnd::mintSlot(QString name, QString folder, QString) const
{
    // Nothing is made: the sender creates the file when it writes.
    const QString path = QDir(folder).filePath(name);
    co_return CloudUpload::Slot { path, path };
}

QCoro::Task<bool> TestCloudBackEnd::liesIn(QString ref, QString folder, QString) const
{
    const auto inFolder = TestCloud::inside(folder);
    if (!inFolder)
        co_return false;
    const auto object = TestCloud::inside(ref, *inFolder);
    // True only for a direct child: with folder /t/A, /t/A/x lies in it, while /t/A/b/x and /t/A
    // itself do not. Both paths are resolved, so comparing the strings is enough.
    co_return object&&* object != *inFolder&& QFileInfo(*object).absolutePath() == *inFolder;
}

QCoro::Task<QString> TestCloudBackEnd::uploadToSlot(QString slot, std::optional<QString>, qint64,
    CloudUpload::NextChunk next, std::function<void()> progress, CloudHTTP::Stop stop) const
{
    testRoot();
    const QFileInfo info(slot);
    // mintSlot() only joins folder and name, so the path is split again and both halves are tested
    // here before anything is opened.
    const auto destination = testObject(info.path(), info.fileName());
    if (!destination)
        throw CloudError(QStringLiteral("Bad upload address"));
    co_await holdWhileHeld(info.fileName(), stop);
    QFile out(*destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw CloudError(QStringLiteral("Test cloud not writable"));
    for (;;) {
        const QByteArray chunk = next();
        if (chunk.isEmpty())
            break;
        if (out.write(chunk) != chunk.size())
            throw CloudError(QStringLiteral("Test cloud not writable"));
        if (progress)
            progress();
        co_await slowDown(stop);
    }
    if (!out.flush())
        throw CloudError(QStringLiteral("Test cloud not writable"));
    debugLog(QStringLiteral("test cloud: stored ") + info.fileName());
    co_return slot;
}

QCoro::Task<QByteArray> TestCloudBackEnd::fetch(QString ref, qint64 offset, std::optional<qint64> length, bool) const
{
    const QString name = QFileInfo(ref).fileName();
    co_await holdWhileHeld(name);
    QByteArray bytes = fetchTest(ref, offset, length);
    debugLog(QStringLiteral("test cloud: read %1 at %2").arg(name).arg(offset));
    // Noted only after a successful read, so an observer hears nothing of a fetch that threw.
    TestCloud::noteRead(name, offset);
    co_return bytes;
}
