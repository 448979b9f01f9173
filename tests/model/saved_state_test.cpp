/*
 * Checks how SavedState is written to its file, read back, and kept when it cannot be read. Most
 * tests save a sample() and expect load() to return an equal state; others plant a damaged file
 * first and follow the copy whose path load() reports through its argument. The rest check which
 * folder is used for a test home, a self-test or neither, and that the text save() writes matches
 * the JSON of toJson(). The fixture points all these places into one temporary folder.
 */
#include "env_guard.h"
#include "model/picked_file.h"
#include "model/saved_state.h"
#include "platform/wire_json.h"
#include "support/test_config.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uses lstat, so a link reports its own mode and not that of its target. The -1 for a missing path
// matches no mode the tests expect.
int modeOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

QByteArray contentOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE needs a void function and on failure leaves only this helper, not the test that
// called it. The bytes are on disk on return, because the QFile closes as it goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Puts one record in each of the four lists. The ids are new on each call, so two samples are
// never equal and a state left from an earlier save cannot pass for the new one.
SavedState sample()
{
    SavedState s;
    OutgoingTransfer out;
    out.id = QUuid::createUuid();
    out.linkID = "ABCDEFGHJKMN";
    out.secret = "q82fHhMSgCs44nJkJEtXso==";
    out.fromName = "Ann";
    out.project = "Photos";
    out.files = { { 0, "a.jpg", 10 } };
    out.paths = { "/tmp/a.jpg" };
    out.created = platform::Date { 1700000000.25 };
    s.outgoing.push_back(out);
    IncomingTransfer in;
    in.id = QUuid::createUuid();
    in.code = "ks1:x";
    in.fromName = "Bo";
    in.project = "Plans";
    in.partial = { { 0, { 1, 3 } } };
    in.added = platform::Date { 1700000001.5 };
    s.incoming.push_back(in);
    SyncShare share;
    share.id = QUuid::createUuid();
    share.name = "Shared";
    share.secret = "x";
    share.hostName = "Ann";
    share.local = { { "a", { 1, 2.5 } } };
    s.syncs.push_back(share);
    ReceiveBox box;
    box.id = QUuid::createUuid();
    box.name = "Permanent Receiving Link";
    box.secret = "s";
    box.linkID = "23456789ABCD";
    box.primary = "/tmp";
    s.boxes.push_back(box);
    return s;
}

// Every test gets its own test home, temporary folder and data folder.
class SavedStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        testsupport::configure([this](platform::Config& c) {
            c.home = root.filePath("home");
            // Cleared so that each test chooses for itself whether it is a self-test.
            c.selfTest.reset();
        });
        // These two count once a test clears the home: the self-test state goes below TMPDIR, the
        // default state below XDG_DATA_HOME.
        env.set("TMPDIR", QFile::encodeName(root.filePath("tmp")));
        env.set("XDG_DATA_HOME", QFile::encodeName(root.filePath("data")));
        QDir().mkpath(root.filePath("tmp"));
    }
    // Some tests stop the clock, which is shared by the whole process, so it is set going again
    // after each test.
    void TearDown() override { platform::Clock::useSystem(); }

    QTemporaryDir root;
    EnvGuard env;
};

} // namespace

TEST_F(SavedStateTest, SaveCreatesTheTestHomeAndLoadsBackEqual)
{
    // Without this check the test could not show that save() makes the folder.
    ASSERT_FALSE(QFileInfo::exists(root.filePath("home")));
    const SavedState state = sample();
    state.save();
    const QString file = root.filePath("home/transfers.json");
    EXPECT_EQ(SavedState::url(), file);
    ASSERT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(SavedState::load(), state);

    const auto json = wirejson::parseObject(contentOf(file));
    ASSERT_TRUE(json);
    // QJsonObject gives its keys sorted, so this checks which keys exist and not their order in
    // the file.
    EXPECT_EQ(json->keys(), (QStringList { "boxes", "incoming", "outgoing", "syncs" }));
    // Compact JSON, dates as seconds since 1970.
    EXPECT_FALSE(contentOf(file).contains('\n'));
    EXPECT_EQ((*json)["outgoing"].toArray()[0].toObject()["created"].toDouble(), 1700000000.25);
}

TEST_F(SavedStateTest, EmptyListsAreWrittenAsEmptyArrays)
{
    SavedState().save();
    // Empty lists must be written out, because a file with no incoming list counts as unreadable
    // when it is loaded.
    EXPECT_EQ(contentOf(SavedState::url()), QByteArray(R"({"boxes":[],"incoming":[],"outgoing":[],"syncs":[]})"));
    EXPECT_EQ(SavedState::load(), SavedState());
}

TEST_F(SavedStateTest, StateFileIsPrivateToTheUser)
{
    QDir().mkpath(root.filePath("home"));
    writeFile(root.filePath("home/transfers.json"), "{}");
    // The old file starts out readable by others, so a save that kept its mode would fail the
    // check for 0600.
    ASSERT_TRUE(QFile::setPermissions(root.filePath("home/transfers.json"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    sample().save();
    EXPECT_EQ(modeOf(root.filePath("home/transfers.json")), 0600);
}

TEST_F(SavedStateTest, FileWithOnlyTransferListsReadsWithNoSharesOrLinks)
{
    SavedState only = sample();
    only.syncs.clear();
    only.boxes.clear();
    QJsonObject o = only.toJson();
    // Only these two lists may be missing. The empty aside shows that the file was not taken for a
    // damaged one.
    o.remove("syncs");
    o.remove("boxes");
    QDir().mkpath(root.filePath("home"));
    writeFile(SavedState::url(), wirejson::encode(o));
    QString aside;
    EXPECT_EQ(SavedState::load(&aside), only);
    EXPECT_TRUE(aside.isEmpty());
}

TEST_F(SavedStateTest, MissingFileStartsEmptyAndMovesNothing)
{
    QString aside;
    EXPECT_EQ(SavedState::load(&aside), SavedState());
    EXPECT_TRUE(aside.isEmpty());
    EXPECT_EQ(QDir(root.filePath("home")).entryList(QDir::Files), QStringList());
}

TEST_F(SavedStateTest, UnreadableFileIsKeptAsideAndSurvivesLaterSaves)
{
    // The clock stands still, so all rounds fall in the same second and the time alone cannot make
    // the names differ.
    platform::Clock::setManual(platform::Date { 1700000000 });
    QDir().mkpath(root.filePath("home"));
    QJsonObject sending = sample().toJson();
    QJsonArray incoming = sending["incoming"].toArray();
    QJsonObject record = incoming[0].toObject();
    // Valid JSON with one wrong value: a bad transfer record makes the whole file unreadable,
    // whereas a bad share record costs only itself.
    record["state"] = "sending";
    incoming[0] = record;
    sending["incoming"] = incoming;

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        { "not JSON", "{\"outgoing\": [" },
        { "empty", "" },
        { "an array", "[]" },
        { "incoming record with an outgoing state", wirejson::encode(sending) },
        { "missing incoming list", R"({"outgoing":[]})" },
    };
    QStringList asides;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(SavedState::url(), c.bytes);
        QString aside;
        EXPECT_EQ(SavedState::load(&aside), SavedState());
        ASSERT_FALSE(aside.isEmpty());
        EXPECT_TRUE(QFileInfo(aside).fileName().startsWith("transfers.json.unreadable-")) << aside.toStdString();
        // The file is moved, not copied, so the save below cannot overwrite it.
        EXPECT_FALSE(QFileInfo::exists(SavedState::url()));
        EXPECT_FALSE(asides.contains(aside)); // same second, still a new name
        asides.append(aside);

        const SavedState fresh = sample();
        fresh.save();
        EXPECT_EQ(contentOf(aside), c.bytes);
        EXPECT_EQ(SavedState::load(), fresh);
    }
    // Checked again after the last round, in case a later round wrote over an earlier copy.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(contentOf(asides[int(i)]), cases[i].bytes);
}

TEST_F(SavedStateTest, AnUnreadableShareRecordCostsOnlyItselfAndIsKeptAside)
{
    platform::Clock::setManual(platform::Date { 1700000000 });
    QDir().mkpath(root.filePath("home"));
    const SavedState good = sample();
    ASSERT_FALSE(good.outgoing.empty());
    ASSERT_FALSE(good.syncs.empty());
    QJsonObject json = good.toJson();
    QJsonArray syncs = json["syncs"].toArray();
    QJsonObject broken = syncs[0].toObject();
    broken.remove("recipients");
    struct Case {
        const char* name;
        QJsonValue record;
    };
    const Case cases[] = {
        { "missing a required key", broken },
        { "not an object", QJsonValue(42) },
        { "a role that is not one", QJsonObject { { "id", "x" }, { "role", "Guest" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad record goes in front, so the reader has to get past it to reach the good one.
        QJsonArray mixed = syncs;
        mixed.insert(0, c.record);
        json["syncs"] = mixed;
        const QByteArray bytes = wirejson::encode(json);
        writeFile(SavedState::url(), bytes);

        QString aside;
        const SavedState loaded = SavedState::load(&aside);
        // Compared list by list, because the loaded state also carries a count of the records left
        // out.
        EXPECT_EQ(loaded.outgoing, good.outgoing);
        EXPECT_EQ(loaded.incoming, good.incoming);
        EXPECT_EQ(loaded.boxes, good.boxes);
        EXPECT_EQ(loaded.syncs, good.syncs);
        EXPECT_EQ(loaded.unreadableSyncs, 1);
        // The file as it was is kept beside the state, which stays in place.
        ASSERT_FALSE(aside.isEmpty());
        EXPECT_TRUE(QFileInfo(aside).fileName().startsWith("transfers.json.unreadable-")) << aside.toStdString();
        EXPECT_EQ(contentOf(aside), bytes);
        // Unlike a wholly unreadable file, this one is copied and stays in place, since the rest
        // of it is still in use.
        EXPECT_EQ(contentOf(SavedState::url()), bytes);

        // Saving writes what was read; the copy keeps the record left out.
        SavedState kept = loaded;
        // The saved file no longer holds the bad record, so the next load counts none; the count
        // must be 0 for the two states to match.
        kept.unreadableSyncs = 0;
        kept.save();
        EXPECT_EQ(contentOf(aside), bytes);
        EXPECT_EQ(SavedState::load(), kept);
    }
}

TEST_F(SavedStateTest, FolderInPlaceOfTheFileIsMovedAside)
{
    // Makes transfers.json itself a folder with something in it. It has to be moved as a whole,
    // and the next save then writes a real file under that name.
    QDir().mkpath(root.filePath("home/transfers.json/inner"));
    QString aside;
    EXPECT_EQ(SavedState::load(&aside), SavedState());
    ASSERT_FALSE(aside.isEmpty());
    EXPECT_TRUE(QFileInfo(aside + "/inner").isDir());
    const SavedState state = sample();
    state.save();
    EXPECT_EQ(SavedState::load(), state);
    EXPECT_TRUE(QFileInfo(SavedState::url()).isFile());
}

TEST_F(SavedStateTest, StateWithANumberJsonCannotHoldIsNotWritten)
{
    const SavedState good = sample();
    good.save();
    const QByteArray before = contentOf(SavedState::url());
    SavedState bad = good;
    // JSON has no way to write NaN. The save must give up before it touches the file, so the state
    // saved earlier remains.
    bad.syncs[0].remote["b"] = FileState { 1, std::nan("") };
    bad.save();
    EXPECT_EQ(contentOf(SavedState::url()), before);
    EXPECT_EQ(SavedState::load(), good);
}

TEST_F(SavedStateTest, TheTextPutTogetherDirectlyIsTheJsonWritersText)
{
    // Baselines are written without a JSON document of their own; the text
    // must be the JSON writer's, for plain paths and for those it escapes.
    SavedState state = sample();
    SyncShare second = state.syncs[0];
    second.id = QUuid::createUuid();
    second.name = "local-\"x\" \u00fc";
    // The folder number is i % 7, so the paths are not added in sorted order, and steps of 0.37
    // give times with long decimals, where two ways of writing numbers could differ.
    for (int i = 0; i < 300; ++i)
        second.local.insert(QStringLiteral("d%1/f%2.txt").arg(i % 7).arg(i), FileState { i, 1700000000.0 + i * 0.37 });
    second.remote = second.local;
    second.remote.insert(QString::fromUcs4(U"\U0001F600 \u00e9"), FileState { 5, 1600000000 });
    state.syncs.push_back(second);
    SyncShare escaped = second;
    escaped.id = QUuid::createUuid();
    // A tab and quotes must be escaped in JSON, so this share takes the path that plain names do
    // not need.
    escaped.local.insert("tab\there \"quoted\"", FileState { 1, 2.5 });
    state.syncs.push_back(escaped);
    const QByteArray direct = state.encoded();
    const QByteArray viaJson = wirejson::encode(state.toJson());
    // The two texts may order their keys differently, so the whole is compared as parsed JSON and
    // only the part from the shares on byte by byte.
    EXPECT_EQ(wirejson::parseObject(direct), state.toJson());
    // The shares come last, written as the JSON writer writes them.
    const QByteArray key = ",\"syncs\":[";
    // Quotes inside a JSON string are escaped, so this text cannot turn up within a name or a
    // path.
    ASSERT_GT(direct.indexOf(key), 0);
    EXPECT_EQ(direct.mid(direct.indexOf(key)), viaJson.mid(viaJson.indexOf(key)));
    state.save();
    EXPECT_EQ(SavedState::load(), state);
}

TEST_F(SavedStateTest, TestHomeWinsOverSelfTest)
{
    testsupport::configure([](platform::Config& c) { c.selfTest = QStringLiteral("1"); });
    EXPECT_EQ(SavedState::url(), root.filePath("home/transfers.json"));
}

TEST_F(SavedStateTest, SelfTestStateLivesInAPrivatePerUserFolder)
{
    testsupport::configure([](platform::Config& c) {
        c.home.reset();
        // Set but empty still counts as a self-test; only an absent value turns it off.
        c.selfTest = QString();
    });
    const SavedState state = sample();
    state.save();
    // The user id in the name keeps the folders of several users apart in a shared temporary
    // folder.
    const QString folder = root.filePath(QStringLiteral("tmp/kestrove-%1").arg(::geteuid()));
    EXPECT_EQ(SavedState::url(), folder + "/kestrove-selftest.json");
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(SavedState::url()), 0600);
    EXPECT_EQ(SavedState::load(), state);
    // A self-test must leave the normal data folder alone.
    EXPECT_FALSE(QFileInfo::exists(root.filePath("data/Kestrove")));

    // A folder left open to others is closed again before use.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    state.save();
    EXPECT_EQ(modeOf(folder), 0700);
}

TEST_F(SavedStateTest, SelfTestNeverUsesAFolderNameSomeoneElsePlanted)
{
    testsupport::configure([](platform::Config& c) {
        c.home.reset();
        c.selfTest = QStringLiteral("1");
    });
    const QString planted = root.filePath(QStringLiteral("tmp/kestrove-%1").arg(::geteuid()));
    QDir().mkpath(root.filePath("elsewhere"));
    // A link now stands under the name the self-test folder would have, pointing to another
    // folder.
    ASSERT_TRUE(QFile::link(root.filePath("elsewhere"), planted));
    const SavedState state = sample();
    state.save();
    // The state has to go to some other folder, and nothing may be written through the link.
    EXPECT_FALSE(SavedState::url().startsWith(planted + "/"));
    EXPECT_EQ(QDir(root.filePath("elsewhere")).entryList(QDir::Files), QStringList());
    EXPECT_EQ(modeOf(SavedState::folder()), 0700);
    // Loading finds the state only if the replacement folder stays the same from one call to the
    // next.
    EXPECT_EQ(SavedState::load(), state);
}

TEST_F(SavedStateTest, DefaultStateFolderIsKestroveInTheDataFolder)
{
    testsupport::configure([](platform::Config& c) { c.home.reset(); });
    // Asking for the path is enough to make the folder: the next check finds it before anything
    // has been saved.
    EXPECT_EQ(SavedState::url(), root.filePath("data/Kestrove/transfers.json"));
    EXPECT_TRUE(QFileInfo(root.filePath("data/Kestrove")).isDir());
    const SavedState state = sample();
    state.save();
    EXPECT_EQ(SavedState::load(), state);
}

TEST_F(SavedStateTest, AStateWithALargeTransferLoadsBackEqualAfterEachSave)
{
    // The file list's text is made once and reused; what changes between
    // saves (finished files, final names) must still reach the file.
    SavedState state = sample();
    std::vector<FileEntry> files;
    for (qint64 i = 0; i < 20000; ++i)
        files.push_back({ i, QStringLiteral("d%1/f%2.bin").arg(i / 100).arg(i), i % 16384 });
    state.incoming[0].files = files;
    state.incoming[0].fileCount = qint64(files.size());
    for (qint64 round = 0; round < 3; ++round) {
        // Each round adds the next 5000 files: 0 to 4999, then 5000 to 9999, then 10000 to 14999.
        // The final names are replaced, not added to, so text kept from an earlier round would
        // show.
        for (qint64 i = round * 5000; i < (round + 1) * 5000; ++i)
            state.incoming[0].filesDone.insert(i);
        state.incoming[0].finalNames = { { round, QStringLiteral("f%1 (2).bin").arg(round) } };
        state.save();
        EXPECT_EQ(SavedState::load(), state);
        const auto json = wirejson::parseObject(contentOf(SavedState::url()));
        ASSERT_TRUE(json);
        // Checks the file itself against toJson(), apart from what load() makes of it.
        EXPECT_EQ(*json, state.toJson());
    }
}

TEST_F(SavedStateTest, SeveralOutgoingTransfersAreSavedAsTheSameTextAsOneDocument)
{
    // Outgoing transfers are encoded one at a time into the saved text: it
    // must be the very text of the whole state encoded as one document.
    SavedState state = sample();
    OutgoingTransfer large = state.outgoing[0];
    // The copy needs an id of its own to be a separate transfer.
    large.id = QUuid::createUuid();
    std::vector<PickedFile> picked;
    for (qint64 i = 0; i < 3000; ++i)
        picked.push_back({ QUrl::fromLocalFile(QStringLiteral("/home/me/tree/d%1/f%2.txt").arg(i / 100).arg(i)),
            QStringLiteral("d%1/f%2.txt").arg(i / 100).arg(i), i % 16384 });
    large.setPicked(picked);
    state.outgoing.push_back(large);
    // With no incoming transfers the order of the keys agrees too, so the texts can be compared
    // byte for byte; once one is added below, only the parsed documents can.
    state.incoming.clear();
    state.save();
    EXPECT_EQ(contentOf(SavedState::url()), wirejson::encode(state.toJson()));
    EXPECT_EQ(SavedState::load(), state);
    // Beside an incoming transfer (whose keys come in another order): the same document.
    state.incoming = sample().incoming;
    state.save();
    const auto json = wirejson::parseObject(contentOf(SavedState::url()));
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, state.toJson());
    EXPECT_EQ(SavedState::load(), state);
}
