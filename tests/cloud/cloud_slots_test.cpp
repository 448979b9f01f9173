// Upload slots: minted by the account's owner, written by another computer,
// against both fakes and the test provider.
#include "cloud/cloud_download.h"
#include "cloud/cloud_upload.h"
#include "cloud_ops_support.h"

#include <QDirIterator>

using namespace cloudtest;
using fakes::FakeCloudServer;
using Kind = FakeCloudServer::Failure::Kind;

namespace {

// Gives each test a folder, a slot and a source of chunks for any provider, and counts how often
// an upload asks for a chunk or reports progress. The usual order is folderFor, mint, uploadToSlot
// with feeder and counter, then read with the reference that the upload returned.
class Slots : public CloudOpsTest {
protected:
    QString folderFor(CloudProvider p)
    {
        return run(CloudUpload::makeFolder(p, QStringLiteral("hosted"), QUuid::createUuid(), tokenOf(p)));
    }
    CloudUpload::Slot mint(
        CloudProvider p, const QString& folder, const QString& name = QStringLiteral("00000-0000.ksc"))
    {
        return run(CloudUpload::mintSlot(p, name, folder, tokenOf(p)));
    }
    // Hands out `chunks` in order, then the empty chunk; counts the calls.
    CloudUpload::NextChunk feeder(std::vector<QByteArray> chunks)
    {
        // The chunks and the index live in the returned function, so each feeder starts from its
        // first chunk, while nextCalls is shared by all feeders of a test. The call that returns
        // the empty chunk counts too: three chunks read to the end make four calls. It holds a
        // pointer to the fixture and must not outlive it.
        return [this, chunks, i = size_t(0)]() mutable {
            ++nextCalls;
            return i < chunks.size() ? chunks[i++] : QByteArray();
        };
    }
    std::function<void()> counter()
    {
        return [this] { ++progressCalls; };
    }
    // Looks into the fake servers' own storage for Drive and Dropbox, so those checks don't lean
    // on the download code; the test provider is read through CloudDownload. For the fakes the
    // file must exist, as the result of the lookup is dereferenced unchecked.
    QByteArray read(CloudProvider p, const QString& ref)
    {
        if (p == CloudProvider::google)
            return QByteArray::fromStdString(google.file(ref.toStdString())->bytes);
        if (p == CloudProvider::dropbox)
            return QByteArray::fromStdString(*dropbox.file(ref.toStdString()));
        return run(CloudDownload::fetch(p, ref, 0, std::nullopt, false));
    }

    // GoogleTest builds a new fixture for each test, so both start at zero there; a test that
    // loops over cases and checks the counts has to reset them itself.
    int nextCalls = 0;
    int progressCalls = 0;
};

// Lists folders and hidden entries as well as files, so even a new empty folder shows up in a
// comparison. Sorting is needed because QDirIterator promises no order.
QStringList filesUnder(const QString& dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(it.next());
    out.sort();
    return out;
}

} // namespace

TEST_F(Slots, MintAndUploadOnEveryProvider)
{
    // The chunks differ in length and letter, so a lost, repeated or swapped one changes the 1524
    // bytes compared below.
    const std::vector<QByteArray> chunks { QByteArray(1000, 'a'), QByteArray(500, 'b'), QByteArray(24, 'c') };
    const QByteArray whole = chunks[0] + chunks[1] + chunks[2];
    for (CloudProvider p : allCloudProviders) {
        SCOPED_TRACE(name(p).toStdString());
        nextCalls = progressCalls = 0;
        const QString folder = folderFor(p);
        const CloudUpload::Slot slot = mint(p, folder);
        // What a slot carries depends on the provider: Drive gives an address and no location,
        // Dropbox an address plus the path the file will have, and the test provider the same file
        // path in both.
        switch (p) {
        case CloudProvider::google:
            EXPECT_TRUE(slot.slot.startsWith(google.base() + "/upload/drive/v3/files?"));
            EXPECT_EQ(slot.loc, std::nullopt);
            break;
        case CloudProvider::dropbox:
            EXPECT_TRUE(slot.slot.startsWith(dropbox.base() + "/apitul/"));
            EXPECT_EQ(slot.loc, folder + "/00000-0000.ksc");
            break;
        case CloudProvider::test:
            EXPECT_EQ(slot.slot, QDir(folder).filePath("00000-0000.ksc"));
            EXPECT_EQ(slot.loc, slot.slot);
            break;
        }
        // The reference for a finished file comes from the upload itself. For Drive it can't be
        // known earlier, since the slot has no location; for the other two it equals what mint
        // already gave.
        const QString ref
            = run(CloudUpload::uploadToSlot(p, slot.slot, slot.loc, whole.size(), feeder(chunks), counter()));
        EXPECT_EQ(read(p, ref), whole);
        switch (p) {
        case CloudProvider::google:
            // Ends with the chunk that reaches the size, without asking for more.
            EXPECT_EQ(nextCalls, 3);
            EXPECT_EQ(progressCalls, 3);
            EXPECT_EQ(google.file(ref.toStdString())->parents, std::vector<std::string> { folder.toStdString() });
            break;
        case CloudProvider::dropbox:
            // Everything is gathered first and goes in one request.
            EXPECT_EQ(nextCalls, 4);
            EXPECT_EQ(progressCalls, 1);
            EXPECT_EQ(ref, slot.loc);
            break;
        case CloudProvider::test:
            // The fourth call fetches the empty chunk that marks the end, while progress is
            // reported once for each of the three chunks with bytes.
            EXPECT_EQ(nextCalls, 4);
            EXPECT_EQ(progressCalls, 3);
            EXPECT_EQ(ref, slot.slot);
            break;
        }
    }
    int uploads = 0;
    // rfind with position 0 matches at the start alone, so this counts paths that begin with the
    // upload prefix. The request that minted the slot goes to another path and isn't counted.
    for (const auto& r : dropbox.requests())
        uploads += r.path.rfind("/apitul/", 0) == 0;
    EXPECT_EQ(uploads, 1);
}

TEST_F(Slots, MintingInTheTestProviderTouchesNoDisk)
{
    const QString folder = folderFor(CloudProvider::test);
    // Taken after folderFor, so that whatever making the folder leaves on disk is already in the
    // list and a difference can come from minting alone.
    const QStringList before = filesUnder(testCloudDir());
    const CloudUpload::Slot slot = mint(CloudProvider::test, folder, QStringLiteral("manifest.ksc"));
    // Minting under a folder that doesn't exist succeeds as well, because it just builds the path.
    const CloudUpload::Slot inMissing = mint(CloudProvider::test, folder + "/not-made", QStringLiteral("x.ksc"));
    EXPECT_EQ(filesUnder(testCloudDir()), before);
    EXPECT_EQ(inMissing.slot, folder + "/not-made/x.ksc");
    // Writing creates the file, and writing again replaces it.
    run(CloudUpload::uploadToSlot(CloudProvider::test, slot.slot, slot.loc, 3, feeder({ "abc" }), counter()));
    // The second content is shorter on purpose: overwriting "abc" in place would leave "zbc", not
    // "z".
    run(CloudUpload::uploadToSlot(CloudProvider::test, slot.slot, slot.loc, 1, feeder({ "z" }), counter()));
    EXPECT_EQ(read(CloudProvider::test, slot.slot), "z");
}

TEST_F(Slots, ZeroSizeDriveSlotIsOneEmptyPut)
{
    const CloudUpload::Slot slot = mint(CloudProvider::google, folderFor(CloudProvider::google));
    // The feeder has a byte to give, but with size 0 it must never be asked, which nextCalls shows
    // below.
    const QString ref
        = run(CloudUpload::uploadToSlot(CloudProvider::google, slot.slot, slot.loc, 0, feeder({ "x" }), counter()));
    EXPECT_TRUE(read(CloudProvider::google, ref).isEmpty());
    EXPECT_EQ(nextCalls, 0);
    EXPECT_EQ(progressCalls, 0);
    int puts = 0;
    // The list also holds the requests that made the folder and the slot, hence the filter on the
    // method. The one PUT carries no Content-Range, as a range of first to last byte can't
    // describe zero bytes.
    for (const auto& r : google.requests())
        if (r.method == "PUT") {
            ++puts;
            EXPECT_TRUE(r.contentRange.empty());
            EXPECT_TRUE(r.body.empty());
        }
    EXPECT_EQ(puts, 1);
    // A negative size is an error, not another way to say empty.
    EXPECT_EQ(failure(CloudUpload::uploadToSlot(CloudProvider::google, slot.slot, slot.loc, -1, feeder({}), counter())),
        Flags { QStringLiteral("Upload to Google Drive didn’t finish") });
}

// Only failures without an answer are tried again (five times, after 2, 4,
// 6, 8 and 10 s); every answered failure ends the upload at once.
TEST_F(Slots, DriveSlotRetriesOnlyTransportFailures)
{
    const QString folder = folderFor(CloudProvider::google);
    struct Case {
        const char* name;
        FakeCloudServer::Failure answer;
        int times;
        Flags expected;
        std::vector<double> waits;
    };
    // Minting and uploading use the same path on the fake, so the answer names PUT to strike the
    // upload and not a mint.
    const auto put = [](Kind kind, int status, std::string body) {
        return FakeCloudServer::Failure { kind, status, std::move(body), "application/json", "PUT" };
    };
    // Five cuts use up the five waits and the sixth attempt succeeds; a sixth cut has no wait left
    // and surfaces as the network error. The two 403 cases differ in the body alone: the quota
    // word changes the message and sets the last flag, which marks a lack of space. A 308 normally
    // means "continue", but one that reports no bytes held counts as a dropped upload.
    const std::vector<Case> cases {
        { "cut five times", put(Kind::cut, 200, ""), 5, { "no error" }, { 2, 4, 6, 8, 10 } },
        { "cut six times", put(Kind::cut, 200, ""), 6, { "network error" }, { 2, 4, 6, 8, 10 } },
        { "500", put(Kind::status, 500, "{}"), 1, { QStringLiteral("Google Drive dropped the upload (500)") }, {} },
        { "403", put(Kind::status, 403, "rate"), 1, { QStringLiteral("Google Drive dropped the upload (403)") }, {} },
        { "403 quota", put(Kind::status, 403, "storageQuotaExceeded"), 1,
            { QStringLiteral("there isn’t enough free space in their account"), false, true }, {} },
        { "308 holding nothing", put(Kind::status, 308, ""), 1,
            { QStringLiteral("Google Drive dropped the upload (308)") }, {} },
    };
    const QByteArray bytes(3000, 'q');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recorded waits pile up across cases, so they are cleared before each one.
        clearWaits();
        // Every case gets a slot of its own, so an upload broken off in one case can't affect the
        // next.
        const CloudUpload::Slot slot = mint(CloudProvider::google, folder);
        google.failNext("/upload/drive/v3/files", c.answer, c.times);
        std::exception_ptr error;
        // Passing &error hands the exception to the test rather than letting it fail there; ref
        // means something only while error stays null.
        const QString ref = run(CloudUpload::uploadToSlot(CloudProvider::google, slot.slot, slot.loc, bytes.size(),
                                    feeder({ bytes }), counter()),
            &error);
        EXPECT_EQ(errorOf(error), c.expected);
        EXPECT_EQ(waits(), c.waits);
        if (!error) {
            EXPECT_EQ(read(CloudProvider::google, ref), bytes);
        }
    }
}

TEST_F(Slots, DriveSlotHonoursAShortCommitAndNeedsEveryByte)
{
    const QString folder = folderFor(CloudProvider::google);
    const QByteArray a(4000, 'a'), b(3000, 'b');
    CloudUpload::Slot slot = mint(CloudProvider::google, folder);
    // The server will keep just 1024 of the first 4000 bytes. The client has to resend the rest of
    // that chunk, 1024 to 3999, before it moves on to the second; going straight on would leave a
    // gap.
    google.shortCommitNext(1024);
    const QString ref = run(CloudUpload::uploadToSlot(
        CloudProvider::google, slot.slot, slot.loc, a.size() + b.size(), feeder({ a, b }), counter()));
    EXPECT_EQ(read(CloudProvider::google, ref), a + b);
    std::vector<std::string> ranges;
    // Gathered before the second slot is used, so the three ranges belong to the first upload
    // alone.
    for (const auto& r : google.requests())
        if (r.method == "PUT")
            ranges.push_back(r.contentRange);
    EXPECT_EQ(
        ranges, (std::vector<std::string> { "bytes 0-3999/7000", "bytes 1024-3999/7000", "bytes 4000-6999/7000" }));

    // The chunks run dry before the size: every chunk answered 308, no file.
    slot = mint(CloudProvider::google, folder);
    // The size announced is 9000 but the feeder ends after 4000, so the upload must fail rather
    // than report a shorter file as complete.
    EXPECT_EQ(
        failure(CloudUpload::uploadToSlot(CloudProvider::google, slot.slot, slot.loc, 9000, feeder({ a }), counter())),
        Flags { QStringLiteral("Upload to Google Drive didn’t finish") });
}

TEST_F(Slots, DropboxSlotFailures)
{
    const QString folder = folderFor(CloudProvider::dropbox);
    CloudUpload::Slot slot = mint(CloudProvider::dropbox, folder);
    dropbox.failNext("/apitul/", { Kind::status, 409, R"({"error_summary":"path/insufficient_space/"})" });
    // The server's answer is quoted in the message, and its insufficient_space text sets the last
    // flag.
    EXPECT_EQ(failure(CloudUpload::uploadToSlot(
                  CloudProvider::dropbox, slot.slot, slot.loc, 3, feeder({ "abc" }), counter())),
        (Flags { QStringLiteral("Dropbox refused the upload (409) {\"error_summary\":\"path/insufficient_space/\"}"),
            false, true }));
    // The bytes go in a single request, so when that fails there is no progress to report.
    EXPECT_EQ(progressCalls, 0);
    slot = mint(CloudProvider::dropbox, folder);
    // A Dropbox upload returns the location as its reference, so a slot without one is refused
    // even though its address is good.
    EXPECT_EQ(failure(CloudUpload::uploadToSlot(
                  CloudProvider::dropbox, slot.slot, std::nullopt, 3, feeder({ "abc" }), counter())),
        Flags { QStringLiteral("No Dropbox path for the upload") });
    // The status says success but the body has no link, so the status alone must not be taken as a
    // slot.
    dropbox.failNext("/2/files/get_temporary_upload_link", { Kind::status, 200, "{}" });
    EXPECT_EQ(failure(CloudUpload::mintSlot(CloudProvider::dropbox, "n", folder, dropboxToken)),
        Flags { QStringLiteral("Dropbox wouldn’t open an upload") });
    google.failNext("/upload/drive/v3/files", { Kind::status, 403, "quotaExceeded", "text/plain", "POST" });
    // folderFor runs after the failure is armed, yet the failure waits for the mint because it is
    // tied to the upload path. The wording here is "the account", while an upload says "their
    // account": the one minting owns it, the one uploading doesn't.
    EXPECT_EQ(failure(CloudUpload::mintSlot(CloudProvider::google, "n", folderFor(CloudProvider::google), googleToken)),
        (Flags { QStringLiteral("there isn’t enough free space in the account"), false, true }));
    google.failNext("/upload/drive/v3/files", { Kind::status, 400, "{}", "application/json", "POST" });
    EXPECT_EQ(failure(CloudUpload::mintSlot(CloudProvider::google, "n", folderFor(CloudProvider::google), googleToken)),
        Flags { QStringLiteral("Google Drive wouldn’t open an upload (400)") });
}

// A slot comes from another computer: only an address of that provider is
// written to, and a test slot only inside the test folder.
TEST_F(Slots, SlotsOutsideTheProviderAreRefused)
{
    struct Case {
        const char* name;
        CloudProvider provider;
        QString slot;
    };
    // Each entry breaks one rule: wrong host, no TLS, a name that merely starts like the right
    // host, a user in the address, the other provider's host, no address at all, a local file, or
    // a path that leaves the test folder directly or through "..".
    const std::vector<Case> cases {
        { "Drive slot on another host", CloudProvider::google, "https://uploads.example.com/upload?id=1" },
        { "Drive slot in clear text", CloudProvider::google,
            "http://www.googleapis.com/upload/drive/v3/files?upload_id=1" },
        { "Drive slot on a look-alike host", CloudProvider::google, "https://googleapis.com.example.net/u" },
        { "Drive slot with a user", CloudProvider::google, "https://me@www.googleapis.com/u" },
        { "Drive slot at Dropbox", CloudProvider::google, "https://content.dropboxapi.com/apitul/1/x" },
        { "Dropbox slot at Google", CloudProvider::dropbox, "https://www.googleapis.com/apitul/1/x" },
        { "Dropbox slot not an address", CloudProvider::dropbox, "apitul/1/x" },
        { "Dropbox slot by file", CloudProvider::dropbox, "file:///etc/passwd" },
        { "test slot outside the test folder", CloudProvider::test, QDir::tempPath() + "/kestrove-escape.ksc" },
        { "test slot climbing out", CloudProvider::test, testCloudDir() + "/../kestrove-escape.ksc" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nextCalls = 0;
        // The slot is passed as the location too; with none, the Dropbox cases could fail for the
        // missing path and prove nothing about the address.
        EXPECT_EQ(failure(CloudUpload::uploadToSlot(c.provider, c.slot, c.slot, 3, feeder({ "abc" }), counter())),
            Flags { QStringLiteral("Bad upload address") });
        // Drive must refuse before asking for the first chunk. The count isn't checked for the
        // other two providers.
        if (c.provider == CloudProvider::google) {
            EXPECT_EQ(nextCalls, 0);
        }
    }
    // Looks at the disk as well as the error, since a refusal that came after writing would give
    // the same message. A file of that name left there beforehand would also fail this.
    EXPECT_FALSE(QFileInfo::exists(QDir::tempPath() + "/kestrove-escape.ksc"));
    // The owner's provider handing back a foreign address is refused as well.
    google.failNext("/upload/drive/v3/files",
        { Kind::status, 200, "{}", "application/json", "POST", { { "Location", "https://evil.example.com/u" } } });
    // The answer has status 200, so the foreign Location is the reason for the failure, and the
    // owner never gets a slot to pass on.
    EXPECT_EQ(failure(CloudUpload::mintSlot(CloudProvider::google, "n", folderFor(CloudProvider::google), googleToken)),
        Flags { QStringLiteral("Not a Google Drive address") });
}
