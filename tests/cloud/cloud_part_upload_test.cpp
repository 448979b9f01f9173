// Sealed part uploads and small uploads against both fakes and the test
// provider: what is stored opens piece by piece where the layout says, the
// requests go out in the order and with the ranges and offsets the services
// expect, and failures are retried or reported as they must be.
#include "cloud/body_client.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_seal.h"
#include "cloud/cloud_upload.h"
#include "cloud_ops_support.h"
#include "support/test_config.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <atomic>

using namespace cloudtest;
using fakes::FakeCloudServer;
using Kind = FakeCloudServer::Failure::Kind;

namespace {

// Typed as 64 bits so that products with it are computed in 64 bits as well.
constexpr qint64 MiB = 1 << 20;

// The same seed gives the same bytes, so a failure can be repeated. The array starts
// uninitialized: fillRange() writes the whole four-byte words and the loop adds the rest. For 20
// MiB + 1234 bytes that leaves two for the loop, since 1234 = 308 * 4 + 2.
QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(out.data()), size / 4);
    for (qint64 i = size / 4 * 4; i < size; ++i)
        out[i] = char(random.generate());
    return out;
}

// Gives bytes that differ from one another (3, 10, 17 and so on), so a key with bytes moved or
// left out would not match.
SymmetricKey testKey()
{
    SymmetricKey k;
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = (unsigned char)(i * 7 + 3);
    return k;
}

// Adds to the base fixture a folder for source files, the sealing key, and a record of the
// progress reported.
class PartUpload : public CloudOpsTest {
protected:
    void SetUp() override
    {
        // Must come first: it points the settings at the fakes and issues the tokens that
        // tokenOf() hands out.
        CloudOpsTest::SetUp();
        ASSERT_TRUE(dir.isValid());
    }

    // Replaces a file of the same name. The file is closed on return, so an upload started
    // afterwards finds all the bytes on disk.
    QString writeFile(const QByteArray& bytes, const QString& name = QStringLiteral("movie.mov"))
    {
        const QString path = QDir(dir.path()).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    QString folderFor(CloudProvider p)
    {
        // A new UUID for each call, because the tests of this executable share one test-cloud
        // directory.
        return run(CloudUpload::makeFolder(p, QStringLiteral("copy"), QUuid::createUuid(), tokenOf(p)));
    }

    CloudUpload::Part part(CloudProvider p, const QString& path, qint64 fileSize, qint64 firstPiece, qint64 pieces,
        qint64 piece, const QString& folder, const QString& name)
    {
        CloudUpload::Part part;
        part.provider = p;
        part.path = path;
        part.fileSize = fileSize;
        // expectPart() opens the pieces under this same file number, 3. The two have to agree, or
        // no piece would open.
        part.fileIndex = 3;
        part.firstPiece = firstPiece;
        part.pieces = pieces;
        part.name = name;
        part.folder = folder;
        part.key = key;
        part.piece = piece;
        part.token = tokenSource(p);
        // The lock allows the upload to report from another thread. The callback refers to the
        // fixture, which outlives the upload because the tests wait for it to end.
        part.progress = [this](qint64 n) {
            std::lock_guard lock(progressLock);
            progress.push_back(n);
        };
        return part;
    }

    // The stored object's bytes, read as a receiver reads them.
    QByteArray stored(CloudProvider p, const QString& ref)
    {
        // What a reference is depends on the provider: for Drive a file id, looked up in the fake;
        // for Dropbox a link, fetched through the download code; for the test provider the path of
        // a local file.
        if (p == CloudProvider::google)
            return QByteArray::fromStdString(google.file(ref.toStdString())->bytes);
        if (p == CloudProvider::dropbox)
            return run(CloudDownload::fetch(p, ref, 0, std::nullopt, false));
        QFile f(ref);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }

    // Every piece of the part opens at its place and gives the file's bytes.
    void expectPart(const QByteArray& object, const QByteArray& file, qint64 piece, qint64 perPart, qint64 part)
    {
        // The length is checked before the pieces, since the offsets below are meaningful only in
        // an object of the right size.
        const auto length = CloudSeal::partLength(piece, perPart, file.size(), part);
        ASSERT_TRUE(length);
        ASSERT_EQ(object.size(), *length);
        const qint64 pieces = *CloudSeal::pieceCount(piece, file.size());
        // The upper bound stops at the file's last piece. With 11 pieces and 9 to a part, part 1
        // covers pieces 9 and 10, not 9 to 17.
        for (qint64 k = part * perPart; k < std::min(pieces, (part + 1) * perPart); ++k) {
            const auto span = CloudSeal::pieceSpan(piece, perPart, file.size(), k);
            ASSERT_TRUE(span);
            ASSERT_EQ(span->part, part);
            // The label carries the piece's number within the file, not within the part: the first
            // piece of part 1 is labelled 9 in that example. A piece stored in the wrong place
            // therefore does not open.
            const auto plain = CloudSeal::open(object.mid(span->offset, span->length), key, CloudSeal::aad(3, k));
            ASSERT_TRUE(plain) << "piece " << k;
            // Taking the overhead off the sealed length gives the plain length, which also fits a
            // shorter last piece.
            ASSERT_EQ(*plain, file.mid(k * piece, span->length - CloudSeal::overhead)) << "piece " << k;
        }
    }

    std::vector<qint64> progressSeen()
    {
        std::lock_guard lock(progressLock);
        return progress;
    }

    QTemporaryDir dir;
    SymmetricKey key = testKey();
    std::mutex progressLock;
    std::vector<qint64> progress;
};

} // namespace

// A layout gives the part's start in the file, its plain length, its number of pieces and its
// sealed length. The start is the first piece times the piece size, and sealing adds 28 bytes a
// piece: 268,435,456 + 64 * 28 = 268,437,248. For 100 bytes in pieces of 10 it is 100 + 10 * 28 =
// 380.
TEST(PartLayout, NumbersFromRecordsAreCheckedBeforeUse)
{
    // 4 MiB pieces, 64 a part: 256 MiB plain, 268,437,248 sealed.
    EXPECT_EQ(CloudUpload::partLayout(1LL << 40, 64, 64, 4 * MiB),
        (CloudUpload::PartLayout { 256 * MiB, 256 * MiB, 64, 268'437'248 }));
    // The last part of a file is shorter, its last piece too.
    EXPECT_EQ(CloudUpload::partLayout(10 * MiB + 5, 2, 64, 4 * MiB),
        (CloudUpload::PartLayout { 8 * MiB, 2 * MiB + 5, 1, 2 * MiB + 5 + 28 }));
    // An empty file is valid and has one part with no pieces, so it gets a layout of zeros and is
    // not refused.
    EXPECT_EQ(CloudUpload::partLayout(0, 0, 64, 4 * MiB), (CloudUpload::PartLayout { 0, 0, 0, 0 }));
    // A huge count of pieces is capped by the file.
    EXPECT_EQ(CloudUpload::partLayout(100, 0, std::numeric_limits<qint64>::max(), 10),
        (CloudUpload::PartLayout { 0, 100, 10, 380 }));
    struct Case {
        const char* name;
        qint64 fileSize, firstPiece, pieces, piece;
    };
    // Each row breaks one rule. Piece 11 of 10 bytes would start at 110, past a file of 100. In
    // the last two rows the arithmetic itself would overflow: half the largest number times 4, and
    // 28 extra bytes for each of the largest number of one-byte pieces. Those must be refused
    // before the result is used.
    const std::vector<Case> refused {
        { "zero piece size", 100, 0, 1, 0 },
        { "negative piece size", 100, 0, 1, -4 },
        { "piece size past 64 MiB", 100, 0, 1, (64 * MiB) + 1 },
        { "no pieces", 100, 0, 0, 10 },
        { "negative pieces", 100, 0, -3, 10 },
        { "negative first piece", 100, -1, 1, 10 },
        { "negative file size", -1, 0, 1, 10 },
        { "start past the end", 100, 11, 1, 10 },
        { "start past 64 bits", std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max() / 2, 1, 4 },
        { "sealed length past 64 bits", std::numeric_limits<qint64>::max(), 0, std::numeric_limits<qint64>::max(), 1 },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CloudUpload::partLayout(c.fileSize, c.firstPiece, c.pieces, c.piece), std::nullopt);
    }
}

TEST(PartPieces, EnvironmentValues)
{
    // A number below 1 is raised to 1. Unset, empty or unreadable text gives 64, and so does a
    // number too large for the type, which is not capped. A leading plus sign is accepted, a
    // leading space is not.
    const std::vector<std::pair<std::optional<QString>, int>> cases {
        { std::nullopt, 64 },
        { QStringLiteral("1"), 1 },
        { QStringLiteral("0"), 1 },
        { QStringLiteral("-5"), 1 },
        { QStringLiteral("+8"), 8 },
        { QStringLiteral("2"), 2 },
        { QStringLiteral(""), 64 },
        { QStringLiteral("ten"), 64 },
        { QStringLiteral("4x"), 64 },
        { QStringLiteral(" 4"), 64 },
        { QStringLiteral("99999999999999999999"), 64 },
    };
    for (const auto& [value, pieces] : cases) {
        // Prints a marker for the unset value, so that it can be told from the empty string in a
        // failure message.
        SCOPED_TRACE(value.value_or(QStringLiteral("(unset)")).toStdString());
        EXPECT_EQ(CloudUpload::partPiecesFrom(value), pieces);
    }
}

// A file of ten 2 MiB pieces and a bit, in parts of nine: the first part goes
// out as a 16 MiB chunk and a rest, the second is short.
TEST_F(PartUpload, PartsOpenAtTheirPlacesOnEveryProvider)
{
    // The file has 11 pieces, the last of 1234 bytes. Part 0 holds 18 MiB of plain bytes, more
    // than one 16 MiB chunk, and part 1 holds the remaining 2 MiB + 1234.
    const qint64 piece = 2 * MiB;
    const qint64 perPart = 9;
    const QByteArray file = randomBytes(20 * MiB + 1234, 7);
    const QString path = writeFile(file);
    // The count belongs to the whole process, so only its growth during this test means anything.
    const int connections = BodyClient::connectionsOpened();
    for (CloudProvider p : allCloudProviders) {
        SCOPED_TRACE(name(p).toStdString());
        const QString folder = folderFor(p);
        for (qint64 j = 0; j < 2; ++j) {
            progress.clear();
            const QString ref = run(CloudUpload::uploadPart(part(
                p, path, file.size(), j * perPart, perPart, piece, folder, QStringLiteral("00003-%1.ksc").arg(j))));
            ASSERT_FALSE(ref.isEmpty());
            expectPart(stored(p, ref), file, piece, perPart, j);
            const auto seen = progressSeen();
            ASSERT_FALSE(seen.empty());
            // Progress is a running total that does not fall back, and it counts plain bytes, not
            // sealed ones. It ends at 18 MiB for part 0 and at 2 MiB + 1234 for part 1.
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
            EXPECT_EQ(seen.back(), std::min(perPart * piece, file.size() - j * perPart * piece));
        }
    }
    // The chunks went out through the client of large bodies.
    EXPECT_GT(BodyClient::connectionsOpened(), connections);
    // Drive: the first part's ranges; every chunk but the last 16 MiB.
    std::vector<std::string> ranges;
    for (const auto& r : google.requests())
        if (r.method == "PUT" && !r.contentRange.empty())
            ranges.push_back(r.contentRange);
    // 9 * (2,097,152 + 28) = 18,874,620 bytes. The first chunk ends at 16,777,215 because range
    // ends are inclusive, and the second runs to 18,874,619. A chunk boundary may fall inside a
    // sealed piece.
    const qint64 sealed = 9 * (piece + 28);
    // Two requests for part 0 and at least one for part 1. The check also guards the indexing
    // below.
    ASSERT_GE(ranges.size(), 3u);
    EXPECT_EQ(ranges[0], "bytes 0-16777215/" + std::to_string(sealed));
    EXPECT_EQ(ranges[1], "bytes 16777216-" + std::to_string(sealed - 1) + "/" + std::to_string(sealed));
    // The Drive objects are public to holders of their id.
    for (const auto& id : google.ids())
        if (const auto f = google.file(id); f && f->name.rfind("00003-", 0) == 0) {
            EXPECT_TRUE(f->publicRead) << f->name;
        }
}

TEST_F(PartUpload, AStopEndsThePartUnderWayAndNothingOfItFollows)
{
    // Each provider is held at the request that opens the part: Drive's on
    // Qt's client (a small body), Dropbox's with the whole sealed part on the
    // client of large bodies.
    const QByteArray file = randomBytes(3 * MiB, 23);
    const QString path = writeFile(file);
    struct Case {
        CloudProvider provider;
        std::string held;
    };
    const std::vector<Case> cases {
        { CloudProvider::google, "/upload/drive/v3/files" },
        { CloudProvider::dropbox, "/2/files/upload_session/start" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name(c.provider).toStdString());
        // The casts give both branches the same type, so one reference can stand for either fake.
        FakeCloudServer& server = c.provider == CloudProvider::google ? static_cast<FakeCloudServer&>(google)
                                                                      : static_cast<FakeCloudServer&>(dropbox);
        const QString folder = folderFor(c.provider);
        // Set before the upload starts, so that the request cannot be answered before the stop.
        server.hold(c.held);
        CloudUpload::Part p = part(c.provider, path, file.size(), 0, 64, 2 * MiB, folder, QStringLiteral("stopped"));
        // The test keeps its own handle to the flag because the part holding the other one is
        // moved into the coroutine.
        const CloudHTTP::Stop stop = CloudHTTP::makeStop();
        p.stop = stop;
        bool done = false;
        std::exception_ptr error;
        // The lambda captures nothing and takes what it needs as parameters. Those are kept in the
        // coroutine's frame, so the temporary lambda may disappear at the first suspension. The
        // pointers refer to locals that the test keeps while it waits.
        [](CloudUpload::Part p, bool* done, std::exception_ptr* error) -> QCoro::Task<> {
            try {
                co_await CloudUpload::uploadPart(std::move(p));
            } catch (...) {
                *error = std::current_exception();
            }
            *done = true;
        }(std::move(p), &done, &error);
        // Waits until the request has reached the fake, so that the stop really comes while it is
        // under way.
        ASSERT_TRUE(testsupport::waitFor([&] { return server.held() == 1; }, 30000));

        QElapsedTimer timer;
        timer.start();
        stop->store(true);
        ASSERT_TRUE(testsupport::waitFor([&] { return done; }, 30000));
        const qint64 took = timer.elapsed();
        RecordProperty(name(c.provider).toStdString() + " stop ms", int(took));
        // Looked at every 50 to 100 ms; the bound leaves room for a loaded machine.
        EXPECT_LT(took, 2000) << "the part ended " << took << " ms after the stop";
        bool stoppedError = false;
        // A stop has an exception type of its own, which errorOf() would report only as not being
        // a CloudError. Rethrowing it here checks the type itself.
        try {
            std::rethrow_exception(error);
        } catch (const CloudHTTP::Stopped&) {
            stoppedError = true;
        } catch (...) {
        }
        EXPECT_TRUE(stoppedError) << errorOf(error);

        // The held request is answered only now, after the part has ended:
        // nothing was stored and no link made.
        server.release();
        // Waits for the late answer to be done with, so that anything it led to would show in the
        // checks below.
        ASSERT_TRUE(testsupport::waitFor([&] { return server.held() == 0; }, 30000));
        if (c.provider == CloudProvider::dropbox) {
            // For Dropbox the session was opened but not finished. No file exists, and neither the
            // finishing call nor the link call went out.
            EXPECT_TRUE(dropbox.paths().empty());
            EXPECT_EQ(dropbox.count("/2/files/upload_session/finish"), 0);
            EXPECT_EQ(dropbox.count("/2/sharing/create_shared_link_with_settings"), 0);
        } else {
            // The fake may hold other entries, so what counts is that none bears the part's name.
            for (const auto& id : google.ids())
                EXPECT_NE(google.file(id)->name, "stopped");
        }
    }
    // A stop set before the part begins sends nothing.
    const auto before = dropbox.requests().size();
    CloudUpload::Part early = part(CloudProvider::dropbox, path, file.size(), 0, 64, 2 * MiB,
        folderFor(CloudProvider::dropbox), QStringLiteral("early"));
    early.stop = CloudHTTP::makeStop();
    early.stop->store(true);
    // The text is what errorOf() gives for an exception that is none of the cloud, network or
    // application errors, which is how a stop arrives.
    EXPECT_EQ(failure(CloudUpload::uploadPart(early)), Flags { QStringLiteral("not a CloudError") });
    // The count was taken before folderFor() ran, so this also requires that making a Dropbox
    // folder path sends no request.
    EXPECT_EQ(dropbox.requests().size(), before);
}

TEST_F(PartUpload, DropboxSessionOffsets)
{
    const qint64 piece = 4 * MiB;
    // Longer than the part's 32 MiB, so the part must stop at its last piece and not at the end of
    // the file.
    const QByteArray file = randomBytes(40 * MiB + 123, 11);
    const QString path = writeFile(file);
    const QString folder = folderFor(CloudProvider::dropbox);
    const QString ref = run(CloudUpload::uploadPart(
        part(CloudProvider::dropbox, path, file.size(), 0, 8, piece, folder, QStringLiteral("00000-0000.ksc"))));
    // 32 MiB plus 8 * 28 = 224 bytes. The 224 bytes past the second 16 MiB boundary get a request
    // of their own.
    const qint64 sealed = 8 * (piece + 28);
    std::vector<std::pair<std::string, qint64>> calls;
    for (const auto& r : dropbox.requests()) {
        if (r.path.rfind("/2/files/upload_session/", 0) != 0)
            continue;
        const QJsonObject arg = QJsonDocument::fromJson(QByteArray::fromStdString(r.apiArg)).object();
        // The prefix is 24 characters long, which leaves the bare name of the call. The opening
        // call has no cursor, so its offset reads as -1.
        calls.push_back({ r.path.substr(24), arg.value("cursor").toObject().value("offset").toInteger(-1) });
    }
    // An offset says how much the session already holds: nothing is stated at the start, then 16
    // MiB, then 32 MiB. The finishing call names the full sealed length, so all the data has been
    // sent by then.
    const std::vector<std::pair<std::string, qint64>> expected { { "start", -1 }, { "append_v2", 16 * MiB },
        { "append_v2", 32 * MiB }, { "finish", sealed } };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(QByteArray::fromStdString(*dropbox.file((folder + "/00000-0000.ksc").toStdString())).size(), sealed);
    EXPECT_TRUE(ref.contains(QLatin1String("dl=1")));
    expectPart(stored(CloudProvider::dropbox, ref), file, piece, 8, 0);
}

TEST_F(PartUpload, EmptyPartOnEveryProvider)
{
    const QString path = writeFile(QByteArray());
    for (CloudProvider p : allCloudProviders) {
        SCOPED_TRACE(name(p).toStdString());
        progress.clear();
        const QString ref = run(
            CloudUpload::uploadPart(part(p, path, 0, 0, 64, 4 * MiB, folderFor(p), QStringLiteral("00000-0000.ksc"))));
        EXPECT_TRUE(stored(p, ref).isEmpty());
        // With no pieces there is nothing to count. Dropbox still reports a single 0, the other
        // providers report nothing.
        EXPECT_EQ(progressSeen(), p == CloudProvider::dropbox ? std::vector<qint64> { 0 } : std::vector<qint64> {});
    }
    int emptyPuts = 0;
    for (const auto& r : google.requests())
        if (r.method == "PUT") {
            ++emptyPuts;
            // A content range names its first and last byte, so it cannot describe zero bytes. The
            // request goes without one.
            EXPECT_TRUE(r.contentRange.empty());
        }
    // Even an empty part takes one PUT, as that is the request that completes the file.
    EXPECT_EQ(emptyPuts, 1);
}

// Failing chunks: errors the provider may get over are tried again after 2,
// 4, 6, 8 and 10 s; a session the provider dropped (gone) and a full account
// end at once.
TEST_F(PartUpload, DriveChunkRetries)
{
    const QByteArray file = randomBytes(3 * MiB, 5);
    const QString path = writeFile(file);
    const QString folder = folderFor(CloudProvider::google);
    struct Case {
        const char* name;
        FakeCloudServer::Failure answer;
        int times;
        Flags expected;
        std::vector<double> waits;
    };
    // The failure is limited to PUT because the POST that opens the session uses the same path and
    // must succeed here.
    const auto status = [](int code, std::string body = R"({"error":"x"})") {
        return FakeCloudServer::Failure { Kind::status, code, std::move(body), "application/json", "PUT" };
    };
    // There are six tries with five waits between them. Five failures still end well, while a
    // sixth is reported with its status or as a network error. A 403 is retried unless it names
    // the quota. A 404 or 410 means that the session is gone, so repeating the chunk could not
    // help and no wait is expected.
    const std::vector<Case> cases {
        { "500 twice", status(500), 2, { "no error" }, { 2, 4 } },
        { "500 five times", status(500), 5, { "no error" }, { 2, 4, 6, 8, 10 } },
        { "500 six times", status(500), 6, { QStringLiteral("Google Drive upload error 500") }, { 2, 4, 6, 8, 10 } },
        { "cut six times", { Kind::cut, 200, "", "application/json", "PUT" }, 6, { "network error" },
            { 2, 4, 6, 8, 10 } },
        { "403 without quota", status(403, "rate limited"), 1, { "no error" }, { 2 } },
        { "404", status(404), 1, { QStringLiteral("Google Drive dropped the upload (404)"), true }, {} },
        { "410", status(410), 1, { QStringLiteral("Google Drive dropped the upload (410)"), true }, {} },
        { "quota", status(403, R"({"error":{"errors":[{"reason":"storageQuotaExceeded"}]}})"), 1,
            { QStringLiteral("there isn’t enough free space in the account"), false, true }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorded waits add up over a test, so they are emptied before each row.
        clearWaits();
        google.failNext("/upload/drive/v3/files", c.answer, c.times);
        std::exception_ptr error;
        const QString ref = run(CloudUpload::uploadPart(part(CloudProvider::google, path, file.size(), 0, 64, MiB,
                                    folder, QString::fromLatin1(c.name))),
            &error);
        EXPECT_EQ(errorOf(error), c.expected);
        // The numbers can be compared exactly because the helper rounds each wait to the
        // millisecond.
        EXPECT_EQ(waits(), c.waits);
        // After a retry the object must have its exact length and open piece by piece, so a chunk
        // stored twice or left out would be noticed.
        if (!error)
            expectPart(stored(CloudProvider::google, ref), file, MiB, 64, 0);
    }
}

TEST_F(PartUpload, DriveOpeningAndFinishingFailures)
{
    const QByteArray file = randomBytes(MiB + 10, 9);
    const QString path = writeFile(file);
    const QString folder = folderFor(CloudProvider::google);
    // The file is 10 bytes longer than one piece, so it has two pieces and carries the 28 bytes
    // twice.
    const qint64 sealed = MiB + 10 + 2 * 28;
    struct Case {
        const char* name;
        FakeCloudServer::Failure answer;
        Flags expected;
    };
    // A 200 is not enough to open a session: it needs a Location, which must be an encrypted
    // Google address. Quota text counts here even in a 200, unlike in readJson(). In the last row
    // the range claims every sealed byte, but without a file in the answer the upload is not
    // finished.
    const std::vector<Case> cases {
        { "opening without Location", { Kind::status, 200, "{}", "application/json", "POST" },
            { QStringLiteral("Google Drive refused the upload (200)") } },
        { "opening refused", { Kind::status, 401, "{}", "application/json", "POST" },
            { QStringLiteral("Google Drive refused the upload (401)") } },
        { "quota named in a 200", { Kind::status, 200, "storageQuotaExceeded", "text/plain", "POST" },
            { QStringLiteral("there isn’t enough free space in the account"), false, true } },
        { "Location elsewhere",
            { Kind::status, 200, "{}", "application/json", "POST",
                { { "Location", "https://uploads.example.com/s?id=1" } } },
            { QStringLiteral("Not a Google Drive address") } },
        { "Location in clear text on a Google host",
            { Kind::status, 200, "{}", "application/json", "POST",
                { { "Location", "http://www.googleapis.com/upload?id=1" } } },
            { QStringLiteral("Not a Google Drive address") } },
        // The last chunk answered 308 as if everything were held, but no file came of it.
        { "last chunk 308",
            { Kind::status, 308, "", "text/plain", "PUT", { { "Range", "bytes=0-" + std::to_string(sealed - 1) } } },
            { QStringLiteral("Upload to Google Drive didn’t finish") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        google.failNext("/upload/drive/v3/files", c.answer);
        EXPECT_EQ(failure(CloudUpload::uploadPart(
                      part(CloudProvider::google, path, file.size(), 0, 64, MiB, folder, QStringLiteral("p")))),
            c.expected);
    }
}

// A chunk of which the session kept only a part: the next request starts
// right after the last byte it holds, and the object is whole.
TEST_F(PartUpload, DriveShortCommitResendsTheRest)
{
    const QByteArray file = randomBytes(20 * MiB, 13);
    const QString path = writeFile(file);
    const QString folder = folderFor(CloudProvider::google);
    // The fake keeps 262,144 bytes of the first 16 MiB chunk and says so.
    google.shortCommitNext(256 * 1024);
    const QString ref = run(CloudUpload::uploadPart(
        part(CloudProvider::google, path, file.size(), 0, 64, 4 * MiB, folder, QStringLiteral("00000-0000.ksc"))));
    // 20,971,520 + 140 = 20,971,660 bytes for five pieces.
    const qint64 sealed = 20 * MiB + 5 * 28;
    std::vector<std::string> ranges;
    for (const auto& r : google.requests())
        if (r.method == "PUT")
            ranges.push_back(r.contentRange);
    const auto range = [=](qint64 first, qint64 last) {
        return QStringLiteral("bytes %1-%2/%3").arg(first).arg(last).arg(sealed).toStdString();
    };
    // The second request is a full 16 MiB again, but starts at 262,144. The third starts at
    // 17,039,360 and carries what is left, up to 20,971,659. The restart falls inside a sealed
    // piece, so the sealed bytes have to be the same when they are sent again.
    const std::vector<std::string> expected { range(0, 16 * MiB - 1), range(262144, 262144 + 16 * MiB - 1),
        range(262144 + 16 * MiB, sealed - 1) };
    EXPECT_EQ(ranges, expected);
    expectPart(stored(CloudProvider::google, ref), file, 4 * MiB, 64, 0);
    // A short commit is still progress, so it is neither a failure nor followed by a wait.
    EXPECT_TRUE(waits().empty());

    // A 308 that holds nothing new, or claims bytes never sent, is no progress.
    struct Case {
        const char* name;
        std::string range;
    };
    // All four are handled like a failing chunk: five waits, then the status is reported.
    // Believing the second row would skip bytes that were not sent.
    for (const Case& c : std::vector<Case> { { "nothing held", "" }, { "beyond what was sent", "bytes=0-99999999999" },
             { "not from 0", "bytes=5-10" }, { "garbage", "bytes=0-1x" } }) {
        SCOPED_TRACE(c.name);
        clearWaits();
        FakeCloudServer::Failure f { Kind::status, 308, "", "text/plain", "PUT" };
        // The first row sends no Range header at all, which is how a session says it holds
        // nothing.
        if (!c.range.empty())
            f.headers.push_back({ "Range", c.range });
        google.failNext("/upload/drive/v3/files", f, 6);
        EXPECT_EQ(failure(CloudUpload::uploadPart(
                      part(CloudProvider::google, path, file.size(), 0, 64, 4 * MiB, folder, QStringLiteral("q")))),
            Flags { QStringLiteral("Google Drive upload error 308") });
        EXPECT_EQ(waits(), (std::vector<double> { 2, 4, 6, 8, 10 }));
    }
}

TEST_F(PartUpload, FileThatChangesOrCannotBeRead)
{
    const QByteArray file = randomBytes(3 * MiB, 17);
    // The file has a name of its own here because the error messages contain it.
    const QString path = writeFile(file, QStringLiteral("Report.pdf"));
    for (CloudProvider p : allCloudProviders) {
        SCOPED_TRACE(name(p).toStdString());
        const QString folder = folderFor(p);
        // The transfer recorded a larger file than there is now.
        EXPECT_EQ(
            failure(CloudUpload::uploadPart(part(p, path, file.size() + MiB, 0, 64, MiB, folder, QStringLiteral("a")))),
            Flags { QStringLiteral("Report.pdf changed while uploading") });
        EXPECT_EQ(failure(CloudUpload::uploadPart(
                      part(p, path + ".gone", file.size(), 0, 64, MiB, folder, QStringLiteral("b")))),
            Flags { QStringLiteral("Couldn’t read Report.pdf.gone") });
        // A piece size of zero has no valid layout, and all providers must say so with the same
        // message.
        EXPECT_EQ(failure(CloudUpload::uploadPart(part(p, path, file.size(), 0, 64, 0, folder, QStringLiteral("c")))),
            Flags { QStringLiteral("The cloud copy’s piece layout isn’t valid") });
    }
    // A grown file is read only up to its recorded size.
    const QString ref = run(CloudUpload::uploadPart(
        part(CloudProvider::test, path, 2 * MiB, 0, 64, MiB, folderFor(CloudProvider::test), QStringLiteral("d"))));
    // The size recorded is 2 MiB while the file has 3, so the stored part must match the first 2
    // MiB alone.
    expectPart(stored(CloudProvider::test, ref), file.left(2 * MiB), MiB, 64, 0);
}

TEST_F(PartUpload, DropboxFailuresAreNotRepeated)
{
    const QByteArray file = randomBytes(MiB, 19);
    const QString path = writeFile(file);
    struct Case {
        const char* name;
        std::string path;
        FakeCloudServer::Failure answer;
        Flags expected;
    };
    // One failure for each stage: opening the session, finishing it, and making the link. The
    // first and last are answered with a 200 whose body lacks what the stage needs, so the status
    // alone does not decide.
    const std::vector<Case> cases {
        { "start without a session", "/2/files/upload_session/start", { Kind::status, 200, "{}" },
            { QStringLiteral("Dropbox refused the upload") } },
        { "full", "/2/files/upload_session/finish",
            { Kind::status, 409, R"({"error_summary":"path/insufficient_space/"})" },
            { QStringLiteral("there isn’t enough free space in the account"), false, true } },
        { "no link", "/2/sharing/create_shared_link_with_settings", { Kind::status, 200, "{}" },
            { QStringLiteral("Dropbox wouldn’t make a link (200): {}") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dropbox.failNext(c.path, c.answer);
        EXPECT_EQ(failure(CloudUpload::uploadPart(part(CloudProvider::dropbox, path, file.size(), 0, 64, MiB,
                      folderFor(CloudProvider::dropbox), QStringLiteral("p")))),
            c.expected);
    }
    // The waits are not cleared between rows, so this one check covers all three.
    EXPECT_TRUE(waits().empty());
}

TEST_F(PartUpload, SmallUploadsAndSharedLinks)
{
    const QByteArray manifest = randomBytes(5000, 23);
    for (CloudProvider p : allCloudProviders) {
        SCOPED_TRACE(name(p).toStdString());
        const QString folder = folderFor(p);
        const QString ref
            = run(CloudUpload::uploadSmall(p, manifest, QStringLiteral("manifest.ksc"), folder, tokenOf(p)));
        EXPECT_EQ(stored(p, ref), manifest);
        // Again under the same name: replaced, and Dropbox's existing link reused.
        const QByteArray again = randomBytes(300, 29);
        const QString ref2
            = run(CloudUpload::uploadSmall(p, again, QStringLiteral("manifest.ksc"), folder, tokenOf(p)));
        EXPECT_EQ(stored(p, ref2), again);
        if (p == CloudProvider::dropbox) {
            // The link belongs to the path, so a receiver who has it gets the new contents.
            EXPECT_EQ(ref2, ref);
        }
        if (p == CloudProvider::google) {
            // A receiver has no account token, so the file must be readable by its id alone.
            EXPECT_TRUE(google.file(ref.toStdString())->publicRead);
        }
    }
    // As in a part upload, an opening answer without a Location is a refusal, but this message
    // leaves out the status.
    google.failNext("/upload/drive/v3/files", { Kind::status, 200, "{}", "application/json", "POST" });
    EXPECT_EQ(failure(CloudUpload::uploadSmall(
                  CloudProvider::google, manifest, "m", folderFor(CloudProvider::google), googleToken)),
        Flags { QStringLiteral("Google Drive refused the upload") });
    // The body is valid JSON but an array, so it cannot name the file that was stored.
    google.failNext("/upload/drive/v3/files", { Kind::status, 200, "[1]", "application/json", "PUT" });
    EXPECT_EQ(failure(CloudUpload::uploadSmall(
                  CloudProvider::google, manifest, "m", folderFor(CloudProvider::google), googleToken)),
        Flags { QStringLiteral("Upload to Google Drive failed") });
    // A test object name that would leave its folder.
    EXPECT_EQ(failure(CloudUpload::uploadSmall(
                  CloudProvider::test, manifest, "../escape", folderFor(CloudProvider::test), "test")),
        Flags { QStringLiteral("Test cloud not writable") });
}

TEST(DropboxDirect, LinksBecomeDirectDownloads)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& config) { config.home = home.path(); });
    struct Case {
        QString link;
        QString direct;
    };
    // The host is replaced, every dl parameter is removed, and one dl=1 is added at the end of the
    // query. Other parameters keep their order and their percent escapes, so "%20y" is not
    // decoded, and the fragment stays last. Text that is not a link comes back unchanged.
    const std::vector<Case> cases {
        { "https://www.dropbox.com/scl/fi/abc/manifest.ksc?rlkey=k1&dl=0",
            "https://dl.dropboxusercontent.com/scl/fi/abc/manifest.ksc?rlkey=k1&dl=1" },
        { "https://www.dropbox.com/s/abc/file", "https://dl.dropboxusercontent.com/s/abc/file?dl=1" },
        { "https://www.dropbox.com/s/abc/file?dl=0&dl=5&x=%20y#frag",
            "https://dl.dropboxusercontent.com/s/abc/file?x=%20y&dl=1#frag" },
        { "not a link", "not a link" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(CloudDownload::dropboxDirect(c.link), c.direct) << c.link.toStdString();
}
