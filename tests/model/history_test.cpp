/*
 * Exercises a log of sent and received packages kept in a JSON file. update() is given the current
 * outgoing and incoming transfers; it adds new entries, refreshes known ones by id, and marks
 * those no longer listed as removed instead of dropping them. noteDownload() adds a download to an
 * entry and forget() deletes entries. The tests build small transfers with the helpers below, step
 * the test clock by hand, and read the file or open a second log on it to see what was written.
 */
#include "model/history.h"
#include "model/incoming_transfer.h"
#include "model/link_payload.h"
#include "model/outgoing_transfer.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "store_file_test.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

constexpr double kNow = 1'700'000'000;
constexpr double kDay = 86'400;

// Two files of 1000 and 24 bytes, which is where the 1024 bytes expected later come from. Without
// recipients it stands for a plain link.
OutgoingTransfer outgoing(double created, QStringList recipients = {})
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.secret = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA==");
    t.fromName = QStringLiteral("Ann");
    t.project = QStringLiteral("Catalogue");
    t.recipients = recipients;
    t.files = { { 0, "a.jpg", 1000 }, { 1, "b/c.txt", 24 } };
    t.paths = { "/tmp/a.jpg", "/tmp/b/c.txt" };
    t.created = platform::Date { created };
    return t;
}

// Gives totals but no file list, so an entry made from it has to take its size and count from
// totalBytes and fileCount.
IncomingTransfer incoming(double added)
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ZZZZYYYYXXXX");
    t.fromName = QStringLiteral("Bo");
    t.project = QStringLiteral("Raw files");
    t.totalBytes = 5000;
    t.fileCount = 3;
    t.added = platform::Date { added };
    return t;
}

// Packs the cloud details into a link code, the place where the log must find them when the
// transfer itself does not name a provider.
QString codeWithCloud(const QString& provider, double expiry)
{
    LinkPayload p;
    p.t = QUuid::createUuid();
    p.s = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA==");
    p.p = 8460;
    p.n = QStringLiteral("Bo");
    p.j = QStringLiteral("Raw files");
    p.o = CloudInfo { provider, QStringLiteral("m"), expiry, 4'194'304, std::nullopt };
    return p.code();
}

class HistoryTest : public StoreFileTest {
protected:
    HistoryTest()
        : StoreFileTest(QStringLiteral("history.json"), kNow)
    {
    }

    // Looks an entry up by id, for tests where its place in the date order does not matter. The
    // pointer leads into the log's own entries, so it must not be used after a change to them; it
    // is null when the id is unknown.
    static const HistoryEntry* find(const History& h, const QUuid& id)
    {
        for (const HistoryEntry& e : h.entries())
            if (e.id == id)
                return &e;
        return nullptr;
    }
};

TEST_F(HistoryTest, LivesBesideTheSavedState)
{
    // Most tests below create a log without giving a path, and so rely on the default being the
    // fixture's file.
    EXPECT_EQ(History().url(), url());
}

TEST_F(HistoryTest, SentEntriesFollowTheirTransfers)
{
    History h;
    OutgoingTransfer link = outgoing(kNow - 30);
    OutgoingTransfer two = outgoing(kNow - 20, { "bo@x.io", "cy@x.io" });
    OutgoingTransfer drop = outgoing(kNow - 10, { "bo@x.io" });
    // A drop name takes precedence: this transfer has a recipient too, but the entry names the
    // receiving link.
    drop.dropName = QStringLiteral("Dee");
    // A transfer without files gets no entry, so four go in and three come out.
    OutgoingTransfer empty = outgoing(kNow);
    empty.files.clear();
    empty.paths.clear();
    h.update({ link, two, drop, empty }, {});

    ASSERT_EQ(h.entries().size(), 3u);
    // Newest first.
    EXPECT_EQ(h.entries()[0].id, drop.id);
    EXPECT_EQ(h.entries()[0].who, QStringLiteral("Dee’s receiving link"));
    EXPECT_EQ(h.entries()[1].who, QStringLiteral("bo@x.io, cy@x.io"));
    // The oldest entry is last. It has no recipients and no drop name, so "Link" stands in for
    // them.
    const HistoryEntry& e = h.entries()[2];
    EXPECT_EQ(e.who, QStringLiteral("Link"));
    EXPECT_TRUE(e.sent);
    EXPECT_EQ(e.project, QStringLiteral("Catalogue"));
    EXPECT_EQ(e.link, QStringLiteral("ABCDEFGHJKMN"));
    EXPECT_EQ(e.bytes, 1024);
    EXPECT_EQ(e.files, 2);
    EXPECT_EQ(e.state, QStringLiteral("waiting"));
    EXPECT_EQ(e.created, platform::Date { kNow - 30 });
    EXPECT_FALSE(e.via);
    EXPECT_FALSE(e.completed);
    EXPECT_TRUE(e.downloads.empty());
}

TEST_F(HistoryTest, RemovedIsMarkedOnceAndClearedOnReturn)
{
    History h;
    OutgoingTransfer t = outgoing(kNow);
    h.update({ t }, {});
    platform::Clock::advance(100);
    // Leaving the transfer out marks its entry with the present time. The second empty update, 100
    // seconds later, must keep the first mark and not move it.
    h.update({}, {});
    EXPECT_EQ(h.entries()[0].removed, platform::Date { kNow + 100 });
    platform::Clock::advance(100);
    h.update({}, {});
    EXPECT_EQ(h.entries()[0].removed, platform::Date { kNow + 100 });

    // A transfer whose files are gone counts as missing too.
    t.files.clear();
    h.update({ t }, {});
    EXPECT_EQ(h.entries()[0].removed, platform::Date { kNow + 100 });

    t.files = { { 0, "a", 1 } };
    h.update({ t }, {});
    // Coming back with files clears the mark and reuses the same entry, so there is still just
    // one.
    EXPECT_FALSE(h.entries()[0].removed);
    ASSERT_EQ(h.entries().size(), 1u);
}

TEST_F(HistoryTest, ReceivedEntries)
{
    IncomingTransfer plain = incoming(kNow);
    IncomingTransfer company = incoming(kNow - 1);
    company.company = QStringLiteral("Acme");
    IncomingTransfer emptyCompany = incoming(kNow - 2);
    // The company is present but empty here, which must not leave a comma after the name.
    emptyCompany.company = QString();
    emptyCompany.linkID = std::nullopt;

    IncomingTransfer manifest = incoming(kNow - 3);
    manifest.files = { { 0, "a", 100 }, { 1, "b", 200 }, { 2, "c", 300 } };
    manifest.totalBytes = 600;
    // Skipped files do not count: leaving out index 1 takes 200 of the 600 bytes and one of the
    // three files, which gives 400 bytes and 2 files.
    manifest.skipped = std::set<qint64> { 1 };
    manifest.folder = QStringLiteral("/home/bo/Downloads/Kestrove/Raw files");
    manifest.completed = platform::Date { kNow + 5 };
    manifest.state = IncomingTransfer::State::done;

    History h;
    h.update({}, { plain, company, emptyCompany, manifest });
    EXPECT_EQ(find(h, plain.id)->who, QStringLiteral("Bo"));
    EXPECT_EQ(find(h, company.id)->who, QStringLiteral("Bo, Acme"));
    EXPECT_EQ(find(h, emptyCompany.id)->who, QStringLiteral("Bo"));
    EXPECT_FALSE(find(h, emptyCompany.id)->link);
    EXPECT_EQ(find(h, plain.id)->bytes, 5000);
    EXPECT_EQ(find(h, plain.id)->files, 3);
    EXPECT_EQ(find(h, plain.id)->state, QStringLiteral("connecting"));
    const HistoryEntry* m = find(h, manifest.id);
    EXPECT_FALSE(m->sent);
    EXPECT_EQ(m->bytes, 400);
    EXPECT_EQ(m->files, 2);
    EXPECT_EQ(m->folder, manifest.folder);
    EXPECT_EQ(m->completed, manifest.completed);
    EXPECT_EQ(m->state, QStringLiteral("done"));
    EXPECT_EQ(m->created, platform::Date { kNow - 3 });
}

TEST_F(HistoryTest, ReceivedCloudDetailsComeFromTheTransferOrItsCode)
{
    // The code names provider "d" and an end date. A provider on the transfer itself wins over the
    // one in the code, a failed cloud download clears the provider but keeps the date, and a code
    // that cannot be read gives neither.
    IncomingTransfer fromCode = incoming(kNow);
    fromCode.code = codeWithCloud("d", kNow + 3 * kDay);
    IncomingTransfer viaCloud = fromCode;
    viaCloud.id = QUuid::createUuid();
    viaCloud.viaCloud = QStringLiteral("g");
    IncomingTransfer failed = fromCode;
    failed.id = QUuid::createUuid();
    failed.cloudFailed = true;
    IncomingTransfer badCode = incoming(kNow);
    badCode.code = QStringLiteral("ks1:not-a-code");

    History h;
    h.update({}, { fromCode, viaCloud, failed, badCode });
    EXPECT_EQ(find(h, fromCode.id)->via, QStringLiteral("d"));
    EXPECT_EQ(find(h, fromCode.id)->cloudUntil, platform::Date { kNow + 3 * kDay });
    EXPECT_EQ(find(h, viaCloud.id)->via, QStringLiteral("g"));
    EXPECT_FALSE(find(h, failed.id)->via);
    EXPECT_EQ(find(h, failed.id)->cloudUntil, platform::Date { kNow + 3 * kDay });
    EXPECT_FALSE(find(h, badCode.id)->via);
    EXPECT_FALSE(find(h, badCode.id)->cloudUntil);
}

TEST_F(HistoryTest, SentCloudCopyKeepsItsDays)
{
    struct Case {
        const char* name;
        std::optional<QVariant> keepDays;
        double until;
    };
    // A missing, zero or negative setting falls back to 15 days, and a number stored as text is
    // still read as a number.
    const Case cases[] = {
        { "unset", std::nullopt, 15 * kDay },
        { "zero", 0, 15 * kDay },
        { "negative", -4, 15 * kDay },
        { "three", 3, 3 * kDay },
        { "stored as text", QStringLiteral("7"), 7 * kDay },
    };
    OutgoingTransfer t = outgoing(kNow);
    CloudCopy c;
    c.provider = CloudProvider::dropbox;
    // The days count from the upload, not from the creation of the transfer: with three days the
    // copy lasts until kNow - 100 + 259,200.
    c.uploadedAt = platform::Date { kNow - 100 };
    c.deleted = true;
    t.cloud = c;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.keepDays)
            platform::UserDefaults::setValue("kestrove.cloudKeepDays", *k.keepDays);
        else
            platform::UserDefaults::remove("kestrove.cloudKeepDays");
        // Each case gets a file of its own, so no entry from the case before is read back in.
        History h(home.filePath(QStringLiteral("h-%1.json").arg(k.name)));
        h.update({ t }, {});
        EXPECT_EQ(h.entries()[0].cloudUntil, platform::Date { kNow - 100 + k.until });
        EXPECT_EQ(h.entries()[0].via, QStringLiteral("d"));
        EXPECT_EQ(h.entries()[0].cloudDeleted, true);
    }
    // Without an upload time there is nothing to count from, so the entry must lose its end date
    // rather than show a made-up one.
    t.cloud->uploadedAt = std::nullopt;
    // An unknown deletion state stays absent and does not turn into false.
    t.cloud->deleted = std::nullopt;
    History h;
    h.update({ t }, {});
    EXPECT_FALSE(h.entries()[0].cloudUntil);
    EXPECT_FALSE(h.entries()[0].cloudDeleted);
}

TEST_F(HistoryTest, AnIdInBothListsGetsOneEntry)
{
    OutgoingTransfer out = outgoing(kNow - 50);
    IncomingTransfer in = incoming(kNow);
    // With one id in both lists, the direction and creation time stay those of the outgoing
    // transfer, while the other details checked here come from the incoming one: the size is 5000,
    // not 1024.
    in.id = out.id;
    in.completed = platform::Date { kNow + 9 };
    History h;
    h.update({ out }, { in });
    ASSERT_EQ(h.entries().size(), 1u);
    const HistoryEntry& e = h.entries()[0];
    EXPECT_TRUE(e.sent);
    EXPECT_EQ(e.created, platform::Date { kNow - 50 });
    EXPECT_EQ(e.project, in.project);
    EXPECT_EQ(e.who, QStringLiteral("Bo"));
    EXPECT_EQ(e.link, in.linkID);
    EXPECT_EQ(e.bytes, 5000);
    EXPECT_EQ(e.state, QStringLiteral("connecting"));
    EXPECT_EQ(e.completed, in.completed);
}

TEST_F(HistoryTest, DownloadsAreDeduplicatedWithinAMinute)
{
    OutgoingTransfer t = outgoing(kNow);
    t.state = OutgoingTransfer::State::done;
    t.receiverName = QStringLiteral("Bo");
    t.completed = platform::Date { kNow + 10 };
    History h;
    // A finished transfer with a receiver name records a download by itself, and repeating the
    // same update must not record it again.
    h.update({ t }, {});
    h.update({ t }, {});
    ASSERT_EQ(h.entries()[0].downloads.size(), 1u);
    EXPECT_EQ(h.entries()[0].downloads[0], (HistoryDownload { "Bo", platform::Date { kNow + 10 } }));

    // The same name within less than 60 seconds, before or after, is the same download: 159 and 41
    // are both 59 seconds away from 100 and are dropped. The name must match in case, so "cy"
    // counts separately and makes three. At 160 the gap is a full 60 seconds, which makes the
    // fourth.
    h.noteDownload(t.id, QStringLiteral("Cy"), platform::Date { kNow + 100 });
    h.noteDownload(t.id, QStringLiteral("Cy"), platform::Date { kNow + 159 });
    h.noteDownload(t.id, QStringLiteral("Cy"), platform::Date { kNow + 41 });
    h.noteDownload(t.id, QStringLiteral("cy"), platform::Date { kNow + 100 });
    EXPECT_EQ(h.entries()[0].downloads.size(), 3u);
    h.noteDownload(t.id, QStringLiteral("Cy"), platform::Date { kNow + 160 });
    EXPECT_EQ(h.entries()[0].downloads.size(), 4u);

    // Without a completion time the download is dated now.
    OutgoingTransfer undated = outgoing(kNow);
    undated.state = OutgoingTransfer::State::done;
    undated.receiverName = QStringLiteral("Dee");
    // The first transfer is passed again as well, since leaving it out would mark it as removed.
    h.update({ t, undated }, {});
    EXPECT_EQ(find(h, undated.id)->downloads, (std::vector<HistoryDownload> { { "Dee", platform::Date { kNow } } }));
}

TEST_F(HistoryTest, WritesOnlyWhatChanged)
{
    History h;
    QSignalSpy spy(&h, &History::changed);
    // The first update after a start without a file writes even an empty list.
    h.update({}, {});
    EXPECT_EQ(fileBytes(), QByteArray("[]"));
    // Writing the empty list creates the file but changes no entry, so nobody is notified.
    EXPECT_EQ(spy.count(), 0);

    const OutgoingTransfer t = outgoing(kNow);
    h.update({ t }, {});
    EXPECT_EQ(spy.count(), 1);
    const QByteArray written = fileBytes();
    // A marker shows whether the next calls touch the file.
    writeFile("marker");
    h.update({ t }, {});
    // Ids the log does not know are ignored, both for a download and for forgetting: no write and
    // no signal.
    h.noteDownload(QUuid::createUuid(), QStringLiteral("Bo"), platform::Date { kNow });
    h.forget({ QUuid::createUuid() });
    EXPECT_EQ(fileBytes(), QByteArray("marker"));
    EXPECT_EQ(spy.count(), 1);

    h.forget({ t.id });
    EXPECT_TRUE(h.entries().empty());
    // Forgetting writes at once and replaces the whole content, marker included.
    EXPECT_EQ(fileBytes(), QByteArray("[]"));
    EXPECT_EQ(spy.count(), 2);
    EXPECT_NE(written, QByteArray("[]"));
}

TEST_F(HistoryTest, FileRoundTrips)
{
    OutgoingTransfer out = outgoing(kNow - 5, { "bo@x.io" });
    out.state = OutgoingTransfer::State::done;
    out.receiverName = QStringLiteral("Bo");
    // Quarter and half seconds are exact in binary, so the times read back can be compared for
    // equality.
    out.completed = platform::Date { kNow + 0.25 };
    CloudCopy c;
    c.provider = CloudProvider::google;
    c.uploadedAt = platform::Date { kNow - 1.5 };
    out.cloud = c;
    IncomingTransfer in = incoming(kNow);
    in.folder = QStringLiteral("/x/y");
    {
        History h;
        h.update({ out }, { in });
        // The second update leaves the sent transfer out, so the file holds one entry with a
        // removal time and one without.
        h.update({}, { in });
    }
    const QByteArray bytes = fileBytes();
    EXPECT_FALSE(bytes.contains("null"));
    const auto array = wirejson::parseArray(bytes);
    ASSERT_TRUE(array && array->size() == 2);
    // The received transfer is five seconds newer and therefore comes first.
    const QJsonObject received = array->at(0).toObject();
    // An empty download list is written out, not omitted like the absent values below, because an
    // entry without this key makes the file unreadable.
    EXPECT_EQ(received.value("downloads"), QJsonArray());
    EXPECT_EQ(received.value("id").toString(), wirejson::uuidText(in.id));
    for (const char* absent : { "via", "completed", "cloudUntil", "cloudDeleted", "removed" })
        EXPECT_FALSE(received.contains(QLatin1String(absent))) << absent;

    History again;
    ASSERT_EQ(again.entries().size(), 2u);
    EXPECT_EQ(again.entries()[1].removed, platform::Date { kNow });
    EXPECT_EQ(again.entries()[1].downloads.size(), 1u);
    EXPECT_EQ(again.entries()[1].completed, platform::Date { kNow + 0.25 });
    // Merging the same lists into what was read writes nothing.
    History third;
    // The third log has already read the file, so overwriting it does not affect its entries and
    // only shows whether the update writes.
    writeFile("marker");
    third.update({}, { in });
    EXPECT_EQ(third.entries(), again.entries());
    EXPECT_EQ(fileBytes(), QByteArray("marker"));
}

TEST_F(HistoryTest, UnreadableFileIsMovedAsideAndReplaced)
{
    const OutgoingTransfer t = outgoing(kNow);
    History good;
    good.update({ t }, {});
    QJsonArray array = *wirejson::parseArray(fileBytes());
    QJsonObject entry = array[0].toObject();
    // This one missing key is enough to reject the whole file, although the entry before it is
    // complete.
    entry.remove("downloads");
    array.append(entry);
    const QByteArray bad = wirejson::encode(array);

    // After the incomplete entry come an object in place of the array, an array whose element is
    // no object, and text that is not JSON.
    const QByteArray cases[] = { bad, "{}", "[1]", "not json" };
    int n = 0;
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.toStdString());
        writeFile(bytes);
        platform::Clock::advance(1);
        History h;
        EXPECT_TRUE(h.entries().empty());
        const QStringList aside = asideFiles();
        ASSERT_EQ(aside.size(), ++n);
        // Moving the file aside does not create a new one yet; that happens with the next update.
        EXPECT_FALSE(QFile::exists(url()));
        h.update({ t }, {});
        EXPECT_EQ(h.entries().size(), 1u);
        EXPECT_TRUE(QFile::exists(url()));
    }
}

TEST_F(HistoryTest, AChangeCountsAsSavedOnlyOnceWritten)
{
    // The folder of the file is a plain file at first: every write fails.
    const QString blocked = home.filePath("blocked");
    {
        QFile f(blocked);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString path = blocked + "/history.json";
    History h(path);
    const OutgoingTransfer t = outgoing(kNow);
    // The entry is kept in memory although the write fails.
    h.update({ t }, {});
    EXPECT_FALSE(QFile::exists(path));

    ASSERT_TRUE(QFile::remove(blocked));
    // The same transfer again changes no entry, so the file can only appear if the log still knows
    // that its last write failed. The folder does not exist at this point and is created along
    // with the file.
    h.update({ t }, {});
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_EQ(History(path).entries(), h.entries());
}

TEST_F(HistoryTest, FileIsPrivateToTheUser)
{
    // Its link ids are enough to fetch a package while the link lives.
    History h;
    h.update({ outgoing(kNow) }, {});
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(url()).constData(), &st), 0);
    // The mask removes the file type bits; what remains must be read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
