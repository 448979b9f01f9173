/*
 * Checks HistoryRules, which decides what a history entry says about its availability, which rows
 * a filter and search keep, how wide the columns are, what a row's menu offers and which pane it
 * opens. The rules read entries, transfers, files and settings through callbacks, so the fixture
 * points those at its own vectors and a temporary folder; a test changes them and asks again. The
 * fixture freezes the clock at kNow, which makes ages and expiry plain arithmetic. Entries and
 * live transfers are paired by id. The larger tests are tables of named cases, each run against a
 * freshly built entry or query.
 */
#include "model/cloud_copy.h"
#include "model/history_entry.h"
#include "platform/clock.h"
#include "service/links.h"
#include "ui/history_rules.h"

#include <QDir>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <numeric>

// GoogleTest finds PrintTo by argument-dependent lookup, so this stays outside the anonymous
// namespace, beside QString itself. With it a failed comparison shows the text in quotes, as
// UTF-8.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using Filter = HistoryRules::Filter;
using A = HistoryRules::MenuItem::Action;
using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;

// In seconds, the unit handed to Date::adding: -15 * kDay - 60 means fifteen days and one minute
// ago.
constexpr double kDay = 86'400;
// The instant the manual clock shows during the fixture's tests. Expected ages and dates are
// offsets from it, so the day the tests run on does not matter.
const platform::Date kNow { 1'780'000'000 };

// Month names follow the default locale and the day follows the date's conversion to QDateTime, so
// expected texts are computed here instead of being written out.
QString shortDate(platform::Date d)
{
    return QLocale().toString(d.toQDateTime().date(), QStringLiteral("MMM d, yyyy"));
}

// The history, the engines' lists, the file system of a temporary folder and
// the keep-days setting, all in the test's hands.
class HistoryRulesTest : public ::testing::Test {
protected:
    // The clock is set through static calls and so is shared by the whole process. TearDown has to
    // give it back, or tests run later would still see kNow. GoogleTest calls TearDown even when
    // an ASSERT ends the test early.
    void SetUp() override { platform::Clock::setManual(kNow); }
    void TearDown() override { platform::Clock::useSystem(); }

    // Builds new rules on every call, over the same fixture members. The lambdas hold `this`, so a
    // change to entries, outgoing, incoming or keepDays is seen by the next call without any
    // further setup.
    HistoryRules rules()
    {
        HistoryRules::Sources s;
        // The return type has to be spelled out. Left to deduction, the lambda would return a copy
        // of the vector instead of a reference to the fixture's own.
        s.entries = [this]() -> const std::vector<HistoryEntry>& { return entries; };
        s.outgoing = [this]() -> const std::vector<OutgoingTransfer>& { return outgoing; };
        s.incoming = [this]() -> const std::vector<IncomingTransfer>& { return incoming; };
        // Asks the real file system, so a test that needs a folder to exist must create it under
        // dir.
        s.exists = [](const QString& path) { return QFileInfo::exists(path); };
        s.keepDaysSetting = [this] { return keepDays; };
        s.incomingStatus
            = [](const IncomingTransfer& t) { return QStringLiteral("status ") + IncomingTransfer::rawValue(t.state); };
        return HistoryRules(std::move(s));
    }

    // The plain finished entry the tests start from. Link, folder, via, removal and the cloud
    // fields keep their defaults, so a test sets just those its rule depends on. The id is new
    // each time, and no two entries match the same transfer by accident.
    static HistoryEntry entry(bool sent, const QString& project = QStringLiteral("Catalogue"))
    {
        HistoryEntry e;
        e.id = QUuid::createUuid();
        e.sent = sent;
        e.project = project;
        e.who = sent ? QStringLiteral("bo@example.com") : QStringLiteral("Cy Moss");
        e.bytes = 2'000'000;
        e.files = 2;
        e.created = kNow.adding(-kDay);
        e.state = QStringLiteral("done");
        return e;
    }
    // Copies the entry's id, which is what ties the transfer to its history row. The cloud copy is
    // left at its default; tests that need one assign it afterwards.
    static OutgoingTransfer live(const HistoryEntry& e, Out state = Out::done)
    {
        OutgoingTransfer t;
        t.id = e.id;
        t.project = e.project;
        t.state = state;
        return t;
    }
    static IncomingTransfer liveIn(const HistoryEntry& e, In state)
    {
        IncomingTransfer t;
        t.id = e.id;
        t.state = state;
        return t;
    }
    // A finished upload has both an upload time and a manifest here. The unfinished copies in the
    // tests leave the manifest out, even the stopped one that does have an upload time. The
    // manifest's content plays no part; it just has to be present.
    static CloudCopy readyCopy(CloudProvider p, platform::Date uploaded)
    {
        CloudCopy c;
        c.provider = p;
        c.uploadedAt = uploaded;
        c.manifest = QStringLiteral("m");
        return c;
    }

    std::vector<HistoryEntry> entries;
    std::vector<OutgoingTransfer> outgoing;
    std::vector<IncomingTransfer> incoming;
    // Zero is not "keep for no days": the rules then fall back to fifteen, as
    // KeepDaysBelowOneCountAsFifteen shows. The expiry cases of the other tests count on that.
    qint64 keepDays = 0;
    // Each test gets its own folder, deleted together with the fixture.
    QTemporaryDir dir;
};

// The raw values double as the titles and must parse back to the same filter, so a changed title
// also changes what filterFromRawValue accepts.
TEST_F(HistoryRulesTest, FilterTitlesRoundTrip)
{
    QStringList titles;
    for (Filter f : HistoryRules::filters) {
        titles << HistoryRules::rawValue(f);
        EXPECT_EQ(HistoryRules::filterFromRawValue(HistoryRules::rawValue(f)), f);
    }
    EXPECT_EQ(titles, (QStringList { "All", "Sent", "Received", "In the Cloud" }));
    // Parsing is exact, including case. Unknown text gives no filter and does not fall back to
    // All, so the caller has to handle the missing value.
    EXPECT_EQ(HistoryRules::filterFromRawValue(QStringLiteral("all")), std::nullopt);
    EXPECT_EQ(HistoryRules::filterFromRawValue(QString()), std::nullopt);
}

// The S numbers give the order in which the rules are tried, and the first that fits decides. A
// cancelled transfer with a ready copy therefore reads "No longer available" (S1) and never gets
// as far as the cloud texts of S7.
TEST_F(HistoryRulesTest, SentRulesInOrder)
{
    // The printed date is the entry's cloudUntil, not upload time plus keep days. In "S7 within"
    // the copy is fourteen days old and would run out in one day, yet the text names the day ten
    // days from now.
    const platform::Date until = kNow.adding(10 * kDay);
    struct Case {
        const char* name;
        std::optional<Out> state; // none: no live transfer
        std::optional<CloudCopy> copy;
        bool removed = false;
        bool withUntil = true;
        QString text;
        bool available;
    };
    // Deleted while it had neither upload time nor manifest. S3 has to come before S4, or this
    // copy would be reported as still uploading.
    CloudCopy deletedUnfinished;
    deletedUnfinished.deleted = true;
    // Carries an upload time as well as a problem, but no manifest. The problem decides the text,
    // and the entry still counts as available.
    CloudCopy stopped;
    stopped.problem = QStringLiteral("quota");
    stopped.uploadedAt = kNow;
    CloudCopy uploading;
    uploading.provider = CloudProvider::dropbox;
    // Forty days is well past the fifteen kept, so S6 would call this copy expired. That it reads
    // as delivered or stored instead shows that a copy hosted by someone else is settled by S5
    // first.
    CloudCopy hosted = readyCopy(CloudProvider::google, kNow.adding(-40 * kDay));
    hosted.hostedBy = QStringLiteral("Bo");
    const std::vector<Case> cases = {
        { "S1 gone, removed", std::nullopt, std::nullopt, true, true, "No longer available (removed)", false },
        { "S1 gone", std::nullopt, std::nullopt, false, true, "No longer available", false },
        { "S1 cancelled", Out::cancelled, readyCopy(CloudProvider::google, kNow), false, true, "No longer available",
            false },
        { "S2 no copy", Out::done, std::nullopt, false, true, "From this computer, while Kestrove is open", true },
        { "S2 waiting", Out::waiting, std::nullopt, true, true, "From this computer, while Kestrove is open", true },
        { "S3 deleted before finishing", Out::sending, deletedUnfinished, false, true, "Cloud copy deleted", false },
        { "S4 stopped", Out::sending, stopped, false, true, "Upload stopped", true },
        { "S4 uploading", Out::sending, uploading, false, true, "Uploading to Dropbox", true },
        { "S5 delivered", Out::done, hosted, false, true, "Delivered via Bo’s Google Drive", true },
        { "S5 before done", Out::queued, hosted, false, true, "In Bo’s Google Drive", true },
        { "S6 expired", Out::done, readyCopy(CloudProvider::google, kNow.adding(-15 * kDay - 60)), false, true,
            "Cloud copy expired", false },
        { "S7 within", Out::done, readyCopy(CloudProvider::google, kNow.adding(-14 * kDay)), false, true,
            "On Google Drive until " + shortDate(until), true },
        { "S7 no until", Out::done, readyCopy(CloudProvider::test, kNow), false, false, "On Test Cloud until ?", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryEntry e = entry(true);
        // Removal matters only once the transfer is gone: "S1 gone, removed" gains the words in
        // brackets, while "S2 waiting", removed as well, keeps its usual text.
        if (c.removed)
            e.removed = kNow;
        // Left unset for "S7 no until", where the text ends in a question mark and the entry is
        // still available.
        if (c.withUntil)
            e.cloudUntil = until;
        // The sent rules name the live copy's provider, not the entry's.
        e.via = QStringLiteral("d");
        entries = { e };
        outgoing.clear();
        // Without a state the outgoing list stays empty, which is how a case says that the engine
        // has let the transfer go.
        if (c.state) {
            OutgoingTransfer t = live(e, *c.state);
            t.cloud = c.copy;
            outgoing = { t };
        }
        EXPECT_EQ(rules().availability(e), (HistoryRules::Availability { c.text, c.available }));
    }
}

// Follows one copy aged fifteen days and a minute through several settings. Zero and a negative
// number must behave exactly like an explicit 15.
TEST_F(HistoryRulesTest, KeepDaysBelowOneCountAsFifteen)
{
    // Still a day ahead, yet the copy is reported as expired: expiry is worked out from the upload
    // time and the keep days, not from this field.
    HistoryEntry e = entry(true);
    e.cloudUntil = kNow.adding(kDay);
    OutgoingTransfer t = live(e);
    t.cloud = readyCopy(CloudProvider::google, kNow.adding(-15 * kDay - 60));
    entries = { e };
    outgoing = { t };
    for (qint64 setting : { 0LL, -3LL, 15LL }) {
        SCOPED_TRACE(setting);
        keepDays = setting;
        EXPECT_EQ(rules().keepDays(), 15);
        EXPECT_EQ(rules().availability(e).text, QStringLiteral("Cloud copy expired"));
    }
    // One more day is enough. The same copy now has 23 hours and 59 minutes left.
    keepDays = 16;
    EXPECT_TRUE(rules().availability(e).available);
    // Expiry is strict: exactly the keep period later still counts.
    keepDays = 0;
    outgoing[0].cloud->uploadedAt = kNow.adding(-15 * kDay);
    EXPECT_TRUE(rules().availability(e).available);
    // From exactly fifteen days to fifteen days and one second, the first moment at which the copy
    // counts as expired.
    platform::Clock::advance(1);
    EXPECT_FALSE(rules().availability(e).available);
}

// A transfer that is listed and not done answers first, with its own status. Otherwise the folder
// on disk decides, then the sender's cloud copy, and last comes "No longer available".
TEST_F(HistoryRulesTest, ReceivedRulesInOrder)
{
    const QString folder = dir.filePath(QStringLiteral("Proofs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Only a path; nothing is created there, so the cases that use it have lost their folder.
    const QString gone = dir.filePath(QStringLiteral("moved away"));
    struct Case {
        const char* name;
        std::optional<In> state;
        std::optional<QString> folder;
        bool removed = false;
        std::optional<QString> via;
        // Days from kNow, negative for the past. When empty, the entry has no cloud date at all.
        std::optional<double> untilInDays;
        QString text;
        bool available;
    };
    const QString tomorrow = shortDate(kNow.adding(kDay));
    // The R1 cases all name a folder that exists, so their status texts show that R1 comes before
    // R2; stopped and failed are unavailable despite the folder. In R4 either a date gone by or a
    // provider letter that is not known is enough to rule out the cloud copy.
    const std::vector<Case> cases = {
        { "R1 receiving", In::receiving, folder, false, {}, {}, "status receiving", true },
        { "R1 paused", In::paused, folder, false, {}, {}, "status paused", true },
        { "R1 stopped", In::stopped, folder, false, {}, {}, "status stopped", false },
        { "R1 failed", In::failed, folder, false, {}, {}, "status failed", false },
        { "R2 done and listed", In::done, folder, false, {}, {}, "In its folder", true },
        { "R2 removed", std::nullopt, folder, true, {}, {}, "In its folder (removed from list)", true },
        { "R3 moved, cloud left", In::done, gone, false, QStringLiteral("d"), 1.0,
            "Files moved; still on their Dropbox until " + tomorrow, true },
        { "R4 cloud gone by", std::nullopt, gone, true, QStringLiteral("d"), -1.0, "No longer available", false },
        { "R4 unknown provider", std::nullopt, gone, false, QStringLiteral("x"), 1.0, "No longer available", false },
        { "R4 no folder", std::nullopt, std::nullopt, true, {}, {}, "No longer available", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryEntry e = entry(false);
        e.folder = c.folder;
        if (c.removed)
            e.removed = kNow;
        e.via = c.via;
        if (c.untilInDays)
            e.cloudUntil = kNow.adding(*c.untilInDays * kDay);
        entries = { e };
        incoming.clear();
        if (c.state)
            incoming = { liveIn(e, *c.state) };
        EXPECT_EQ(rules().availability(e), (HistoryRules::Availability { c.text, c.available }));
    }

    // The folder is looked at each time: moving it away changes the answer.
    HistoryEntry e = entry(false);
    e.folder = folder;
    entries = { e };
    EXPECT_TRUE(rules().availability(e).available);
    // The entry keeps its old path, no transfer is listed and via is unset. Once the folder is
    // renamed, no earlier rule is left to answer.
    ASSERT_TRUE(QDir().rename(folder, gone + QStringLiteral("2")));
    EXPECT_EQ(rules().availability(e).text, QStringLiteral("No longer available"));
}

// A received entry is judged by its own fields. A sent one needs, besides these, a live transfer
// that is not cancelled and has a ready copy.
TEST_F(HistoryRulesTest, InCloudFollowsTheEntryAndTheLiveCopy)
{
    HistoryEntry received = entry(false);
    received.via = QStringLiteral("g");
    received.cloudUntil = kNow.adding(kDay);
    received.folder = dir.path(); // still there: does not matter
    HistoryEntry sent = entry(true);
    sent.via = QStringLiteral("g");
    sent.cloudUntil = kNow.adding(kDay);
    entries = { received, sent };

    EXPECT_TRUE(rules().inCloud(received));
    // No live transfer: not in the cloud, whatever the entry says.
    EXPECT_FALSE(rules().inCloud(sent));
    OutgoingTransfer t = live(sent);
    // A default copy has no upload time and no manifest, so having a copy object at all is not
    // enough.
    CloudCopy unfinished;
    t.cloud = unfinished;
    outgoing = { t };
    EXPECT_FALSE(rules().inCloud(sent));
    // A second listing with the same id and a ready copy qualifies.
    OutgoingTransfer ready = t;
    // Listed behind the unfinished one, so the search must not stop at the first transfer with a
    // matching id. At a hundred days old, availability would call this copy expired.
    ready.cloud = readyCopy(CloudProvider::google, kNow.adding(-100 * kDay));
    outgoing.push_back(ready);
    EXPECT_TRUE(rules().inCloud(sent)) << "keep days do not apply";
    outgoing[1].cloud->hostedBy = QStringLiteral("Bo");
    EXPECT_TRUE(rules().inCloud(sent));
    // The copy itself is unchanged and still ready; the cancelled state alone takes the entry out
    // of the cloud.
    outgoing[1].state = Out::cancelled;
    EXPECT_FALSE(rules().inCloud(sent));

    struct Case {
        const char* name;
        std::function<void(HistoryEntry&)> change;
    };
    // Each change breaks one condition of an entry that otherwise qualifies. The last one sets the
    // limit: a copy kept until this very second is already out.
    const std::vector<Case> out = {
        { "no via", [](HistoryEntry& e) { e.via.reset(); } },
        { "deleted", [](HistoryEntry& e) { e.cloudDeleted = true; } },
        { "no until", [](HistoryEntry& e) { e.cloudUntil.reset(); } },
        { "until now", [](HistoryEntry& e) { e.cloudUntil = kNow; } },
    };
    for (const Case& c : out) {
        SCOPED_TRACE(c.name);
        HistoryEntry e = received;
        c.change(e);
        EXPECT_FALSE(rules().inCloud(e));
    }
    // An explicit false has to count the same as a field that was never set.
    HistoryEntry notDeleted = received;
    notDeleted.cloudDeleted = false;
    EXPECT_TRUE(rules().inCloud(notDeleted));

    // The filter "In the Cloud" keeps exactly these.
    const auto rows = rules().rows(Filter::cloud, {});
    // The sent entry is missing because its ready transfer was cancelled above. The size is
    // asserted, not just expected, since the next line reads the first row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, received.id);
}

// The filter picks entries by direction first; the query then looks, ignoring case, in project,
// person, code and the names of downloaders.
TEST_F(HistoryRulesTest, FilterAndSearch)
{
    HistoryEntry a = entry(true, QStringLiteral("Spring Catalogue"));
    // Stored without dashes, yet a query may use either form: "abcd-efgh" matches the grouped code
    // and "ABCDEFGH" the stored one.
    a.link = QStringLiteral("ABCDEFGHJKMN");
    a.downloads = { { QStringLiteral("Dee Lane"), kNow } };
    HistoryEntry b = entry(false, QStringLiteral("Raw Files"));
    b.who = QStringLiteral("Émile Roy");
    // The line break sits inside the name, so "\nsecond" finds this entry only if the query keeps
    // its leading break.
    HistoryEntry c = entry(true, QStringLiteral("Proofs\nsecond line"));
    entries = { a, b, c };

    // Returns ids in row order, so the comparisons below also fail when the right rows come back
    // in another order.
    const auto ids = [&](Filter f, const QString& q) {
        std::vector<QUuid> out;
        for (const HistoryEntry& e : rules().rows(f, q))
            out.push_back(e.id);
        return out;
    };
    struct Case {
        const char* name;
        Filter filter;
        QString query;
        std::vector<QUuid> want;
    };
    // Trimming takes spaces and tabs but no line breaks: "\t raw " becomes "raw" and finds Raw
    // Files, while "\nspring" keeps its break and misses Spring Catalogue. Accents count as
    // different letters, though their case does not.
    const std::vector<Case> cases = {
        { "all in order", Filter::all, "", { a.id, b.id, c.id } },
        { "sent", Filter::sent, "", { a.id, c.id } },
        { "received", Filter::received, "", { b.id } },
        { "blanks only", Filter::sent, " \t ", { a.id, c.id } },
        { "grouped code, lower case", Filter::all, "abcd-efgh", { a.id } },
        { "plain code", Filter::all, "ABCDEFGH", { a.id } },
        { "downloader", Filter::all, "dee", { a.id } },
        { "person", Filter::all, "émile", { b.id } },
        { "project, trimmed", Filter::all, "\t raw ", { b.id } },
        { "filter first", Filter::received, "spring", {} },
        { "leading line break", Filter::all, "\nsecond", { c.id } },
        { "line break is not trimmed", Filter::all, "\nspring", {} },
        { "no diacritic folding", Filter::all, "emile", {} },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(ids(k.filter, k.query), k.want);
    }
}

// Columns take their ideal widths when there is room and otherwise give way toward their minimums.
// It needs no fixture, since columnWidths is static and depends on the given width alone.
TEST(HistoryColumns, StartAtTheirIdealWidthsOrShrinkTowardTheirMinimumsToFit)
{
    // The minimums add up to 790 pixels and the ideals to 1090; the widths in between are where
    // shrinking happens.
    const std::array<int, 8> minimum { 20, 120, 110, 110, 110, 80, 100, 140 };
    const std::array<int, 8> ideal { 20, 170, 160, 130, 130, 110, 150, 220 };
    const auto sum = [](const std::array<int, 8>& w) { return std::accumulate(w.begin(), w.end(), 0); };
    // The 510 pixels left over are not handed out: columns never grow beyond their ideals.
    EXPECT_EQ(HistoryRules::columnWidths(1600), ideal);
    EXPECT_EQ(HistoryRules::columnWidths(sum(ideal)), ideal);
    EXPECT_EQ(HistoryRules::columnWidths(300), minimum); // never below the minimums
    // Runs from 1089, one pixel short of the ideals, down to 790, where the bounds below leave
    // nothing but the exact minimums.
    for (int available : { sum(ideal) - 1, 1060, 1040, 900, sum(minimum) }) {
        SCOPED_TRACE(available);
        const std::array<int, 8> w = HistoryRules::columnWidths(available);
        EXPECT_LE(sum(w), available);
        // For 900 pixels the columns may add up to anything from 892 to 900.
        EXPECT_GE(sum(w), available - 8); // rounding leaves at most a pixel a column
        // Minimum and ideal are both 20 for this column, so it must not take part in the
        // shrinking.
        EXPECT_EQ(w[0], 20);
        for (size_t c = 0; c < w.size(); ++c) {
            EXPECT_GE(w[c], minimum[c]) << c;
            EXPECT_LE(w[c], ideal[c]) << c;
        }
    }
}

TEST_F(HistoryRulesTest, CountsAndEmptyTexts)
{
    EXPECT_EQ(HistoryRules::countText(0), QStringLiteral("0 packages"));
    EXPECT_EQ(HistoryRules::countText(1), QStringLiteral("1 package"));
    EXPECT_EQ(HistoryRules::countText(2), QStringLiteral("2 packages"));

    // The rules get the number of visible rows and look up for themselves whether the history
    // holds anything. That is how no rows at all and no matching rows lead to different texts.
    EXPECT_EQ(rules().emptyText(rules().rows(Filter::all, {}).size()),
        QStringLiteral("Packages you send and receive are listed here."));
    entries = { entry(true) };
    EXPECT_EQ(rules().emptyText(rules().rows(Filter::received, {}).size()), QStringLiteral("Nothing matches."));
    EXPECT_EQ(rules().emptyText(rules().rows(Filter::all, {}).size()), std::nullopt);
}

// Covers the static text helpers, including what they show when a value is missing: "Untitled" for
// the project, a dash for code and downloads.
TEST_F(HistoryRulesTest, ColumnTexts)
{
    HistoryEntry sent = entry(true, QString());
    sent.files = 1;
    // Sizes are shown in whole units: 1500 bytes come out as "2 KB".
    sent.bytes = 1500;
    EXPECT_EQ(HistoryRules::projectText(sent), QStringLiteral("Untitled"));
    EXPECT_EQ(HistoryRules::whoText(sent), QStringLiteral("To bo@example.com"));
    EXPECT_EQ(HistoryRules::codeText(sent), QStringLiteral("—"));
    EXPECT_EQ(HistoryRules::sizeText(sent), QStringLiteral("2 KB, 1 file"));
    sent.files = 0;
    EXPECT_EQ(HistoryRules::sizeText(sent), QStringLiteral("2 KB, 0 files"));
    sent.link = QStringLiteral("ABCDEFGHJKMN");
    EXPECT_EQ(HistoryRules::codeText(sent), QStringLiteral("ABCD-EFGH-JKMN"));
    EXPECT_EQ(HistoryRules::webLink(sent), Links::webBase() + QStringLiteral("ABCD-EFGH-JKMN"));

    // Downloads, in the order recorded, with their short dates.
    EXPECT_EQ(HistoryRules::downloadedBy(sent), QStringLiteral("—"));
    // Noon keeps both moments well away from midnight, so the day stays the same when the date is
    // turned back into a calendar day.
    const platform::Date first = platform::Date::fromQDateTime(QDateTime(QDate(2026, 3, 4), QTime(12, 0)));
    const platform::Date second = platform::Date::fromQDateTime(QDateTime(QDate(2026, 3, 11), QTime(12, 0)));
    // Zed stands before Amy, so a list sorted by name would fail the check.
    sent.downloads = { { QStringLiteral("Zed"), first }, { QStringLiteral("Amy"), second } };
    const QLocale l;
    EXPECT_EQ(HistoryRules::downloadedBy(sent),
        QStringLiteral("Zed (") + l.toString(QDate(2026, 3, 4), QStringLiteral("MMM d")) + QStringLiteral("), Amy (")
            + l.toString(QDate(2026, 3, 11), QStringLiteral("MMM d")) + u')');

    HistoryEntry received = entry(false);
    EXPECT_EQ(HistoryRules::whoText(received), QStringLiteral("From Cy Moss"));
    EXPECT_EQ(HistoryRules::downloadedBy(received), QStringLiteral("You"));
    // "You" needs the state to be exactly "done". A capital letter is enough to get the dash.
    for (const char* state : { "receiving", "failed", "Done", "" }) {
        received.state = QString::fromLatin1(state);
        EXPECT_EQ(HistoryRules::downloadedBy(received), QStringLiteral("—")) << state;
    }
}

// Compares the whole action list for each row, so order and divider count too. Link, folder on
// disk and listed transfer each add or hold back their own items.
TEST_F(HistoryRulesTest, MenuPerRow)
{
    const QString folder = dir.filePath(QStringLiteral("Proofs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    HistoryEntry sentWithLink = entry(true);
    sentWithLink.link = QStringLiteral("ABCDEFGHJKMN");
    HistoryEntry sentNoLink = entry(true);
    HistoryEntry receivedListed = entry(false);
    receivedListed.link = QStringLiteral("BCDEFGHJKMNP");
    receivedListed.folder = folder;
    HistoryEntry receivedGone = entry(false);
    receivedGone.link = QStringLiteral("CDEFGHJKMNPQ");
    // This folder is never created and the entry is not in incoming, which rules out "Show in
    // Folder" and allows the new download.
    receivedGone.folder = dir.filePath(QStringLiteral("moved"));
    HistoryEntry receivedNoLink = entry(false);
    entries = { sentWithLink, sentNoLink, receivedListed, receivedGone, receivedNoLink };
    // Listed in any state: no "Download Again…".
    incoming = { liveIn(receivedListed, In::failed) };

    const auto actions = [&](const QSet<QUuid>& ids) {
        std::vector<A> out;
        for (const auto& item : rules().menu(ids))
            out.push_back(item.action);
        return out;
    };
    struct Case {
        const char* name;
        QSet<QUuid> ids;
        std::vector<A> want;
    };
    // Several rows leave nothing but removal. No ids, or an id the history does not hold, give an
    // empty menu without even a divider.
    const std::vector<Case> cases = {
        { "sent with a link", { sentWithLink.id }, { A::show, A::copyCode, A::copyLink, A::divider, A::remove } },
        { "sent without a link", { sentNoLink.id }, { A::show, A::divider, A::remove } },
        { "received, listed, folder there", { receivedListed.id },
            { A::show, A::copyCode, A::copyLink, A::showInFolder, A::divider, A::remove } },
        { "received, let go, folder moved", { receivedGone.id },
            { A::show, A::copyCode, A::copyLink, A::downloadAgain, A::divider, A::remove } },
        { "received without link or folder", { receivedNoLink.id }, { A::show, A::divider, A::remove } },
        { "three rows", { sentWithLink.id, receivedListed.id, receivedGone.id }, { A::remove } },
        { "no row", {}, {} },
        { "unknown id", { QUuid::createUuid() }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(actions(c.ids), c.want);
    }
    const auto titles = rules().menu({ receivedGone.id });
    QStringList names;
    for (const auto& i : titles)
        names << i.title;
    // The empty title belongs to the divider.
    EXPECT_EQ(names, (QStringList { "Show", "Copy Code", "Copy Link", "Download Again…", "", "Remove from History" }));
    EXPECT_EQ(rules().menu({ receivedListed.id })[3].title, QStringLiteral("Show in Folder"));

    // Built when it opens: the transfer let go, the menu offers the download.
    incoming.clear();
    // The folder is still on disk, so both items appear. A present folder does not hold back the
    // new download; only a listed transfer does.
    EXPECT_EQ(actions({ receivedListed.id }),
        (std::vector<A> {
            A::show, A::copyCode, A::copyLink, A::showInFolder, A::downloadAgain, A::divider, A::remove }));
}

// The id is looked up in both engines' lists whatever the transfer's state, so even a cancelled
// one opens. An entry known to the history alone has no pane.
TEST_F(HistoryRulesTest, ShowFindsTheTransferInEitherEngine)
{
    HistoryEntry s = entry(true);
    HistoryEntry r = entry(false);
    HistoryEntry gone = entry(true);
    entries = { s, r, gone };
    outgoing = { live(s, Out::cancelled) };
    incoming = { liveIn(r, In::done) };
    EXPECT_EQ(rules().paneFor(s.id), AppModel::Pane::outgoing(s.id));
    EXPECT_EQ(rules().paneFor(r.id), AppModel::Pane::incoming(r.id));
    EXPECT_EQ(rules().paneFor(gone.id), std::nullopt);
}

} // namespace
