// Planning decisions: what the pulling side fetches, trashes and records.
#include "sync/sync_plan.h"
#include "sync/sync_scan.h"

#include <gtest/gtest.h>

namespace {

using Files = QMap<QString, FileState>;

// Returns its argument unchanged, as a std::optional<FileState>, so the lookups in DecisionTable
// compare directly with the expected entries.
std::optional<FileState> opt(std::optional<FileState> s)
{
    return s;
}

// What a row expects from decide(). The defaults mean no job and no trash; conflictFirst and
// localBefore are looked at only when a job is expected.
struct Expect {
    bool job = false;
    bool conflictFirst = false;
    std::optional<FileState> localBefore;
    bool trash = false;
    std::optional<FileState> local; // baseline entries after the plan
    std::optional<FileState> remote;
};

// An empty state adds no key, which is how the lists and baselines say that the file is absent.
void put(Files& map, const std::optional<FileState>& s)
{
    if (s)
        map.insert("p", *s);
}

} // namespace

TEST(SyncPlan, DecisionTable)
{
    // a and a2 are 0.9 s apart with equal sizes and so count as one version. The others are
    // ordered by time: older (500), a (1000), b (2000), c (3000).
    const FileState a { 10, 1000 }, a2 { 10, 1000.9 }, b { 20, 2000 }, older { 30, 500 }, c { 40, 3000 };
    const std::nullopt_t none = std::nullopt;
    struct Case {
        const char* name;
        // The file now on the remote and local side, then the remote and local baseline: what was
        // recorded for each side before.
        std::optional<FileState> r, l, br, bl;
        bool readOnlyGuest;
        Expect want;
    };
    // If the remote still matches its baseline, nothing is done. If both sides agree, both states
    // are recorded. Otherwise the newer edit wins, by any margin: 2000.25 beats 2000 even with a
    // smaller size. A job leaves both baselines as they were, since nothing is fetched yet. When
    // the local edit wins, only the remote entry moves on: b against older gives a and older. A
    // read-only guest always takes a changed remote, without a conflict copy.
    const std::vector<Case> cases = {
        { "remote unchanged, local edited: nothing", a, b, a, a, false, { false, false, none, false, a, a } },
        { "remote unchanged within 0.9 s", a2, a, a, a, false, { false, false, none, false, a, a } },
        { "remote time 1 s off counts as a change", FileState { 10, 1001 }, a, a, a, false,
            { true, false, a, false, a, a } },
        { "both already agree", b, b, a, a, false, { false, false, none, false, b, b } },
        { "first contact, same within 1 s", a2, a, none, none, false, { false, false, none, false, a, a2 } },
        { "both changed, local deleted", b, none, a, a, false, { true, false, none, false, a, a } },
        { "both changed, remote newer", c, b, a, a, false, { true, true, b, false, a, a } },
        { "both changed, local newer", older, b, a, a, false, { false, false, none, false, a, older } },
        // Of two edits equally old the larger wins on both sides, so the two
        // folders end alike: the larger as the file, the other as a copy.
        { "both changed, equally old, remote larger", FileState { 99, 2000 }, b, a, a, false,
            { true, true, b, false, a, a } },
        { "both changed, equally old, remote smaller", FileState { 5, 2000 }, b, a, a, false,
            { false, false, none, false, a, FileState { 5, 2000 } } },
        { "first contact, equally old, remote larger", FileState { 99, 2000 }, b, none, none, false,
            { true, true, b, false, none, none } },
        { "first contact, equally old, remote smaller", FileState { 5, 2000 }, b, none, none, false,
            { false, false, none, false, none, FileState { 5, 2000 } } },
        { "both changed, remote a hair newer and smaller", FileState { 5, 2000.25 }, b, a, a, false,
            { true, true, b, false, a, a } },
        { "read-only guest: equally old and smaller still fetched", FileState { 5, 2000 }, b, a, a, true,
            { true, false, b, false, a, a } },
        { "both changed, remote deleted", none, b, a, a, false, { false, false, none, false, a, none } },
        { "deleted on both sides", none, none, a, a, false, { false, false, none, false, a, none } },
        { "remote changed only", b, a, a, a, false, { true, false, a, false, a, a } },
        { "remote new, absent here", b, none, none, none, false, { true, false, none, false, none, none } },
        { "remote deleted, untouched here: trash", none, a, a, a, false, { false, false, none, true, none, none } },
        { "remote deleted, gone here too", none, none, a, none, false, { false, false, none, false, none, none } },
        { "first contact, both differ, remote newer", c, b, none, none, false, { true, true, b, false, none, none } },
        { "first contact, local newer", older, b, none, none, false, { false, false, none, false, none, older } },
        { "first contact, only the other side has it", c, none, none, none, false,
            { true, false, none, false, none, none } },
        { "read-only guest: local edit overwritten", c, b, a, a, true, { true, false, b, false, a, a } },
        { "read-only guest: local deletion undone", c, none, a, a, true, { true, false, none, false, a, a } },
        { "read-only guest: local deletion stays while the other side is unchanged", a, none, a, a, true,
            { false, false, none, false, a, a } },
        { "read-only guest: local copy newer still fetched", older, b, a, a, true, { true, false, b, false, a, a } },
        { "read-only guest: local edit trashed", none, b, a, a, true, { false, false, none, true, none, none } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files r, l, br, bl;
        put(r, c.r);
        put(l, c.l);
        put(br, c.br);
        put(bl, c.bl);
        const SyncPlan::Decision d = SyncPlan::decide(r, l, br, bl, c.readOnlyGuest);
        // Stops the test on a mismatch, because jobs[0] is read next.
        ASSERT_EQ(d.jobs.size(), c.want.job ? 1u : 0u);
        if (c.want.job) {
            EXPECT_EQ(d.jobs[0].path, "p");
            EXPECT_EQ(d.jobs[0].state, *c.r);
            EXPECT_EQ(d.jobs[0].conflictFirst, c.want.conflictFirst);
            // This is the state that SyncPlace::place later compares with the file on disk to
            // notice edits made after planning.
            EXPECT_EQ(d.jobs[0].localBefore, c.want.localBefore);
        }
        EXPECT_EQ(d.trash, c.want.trash ? QStringList { "p" } : QStringList {});
        // contains() is asked first because reading a missing key gives a default FileState, which
        // would look like a real entry.
        EXPECT_EQ(opt(d.local.contains("p") ? std::optional(d.local["p"]) : std::nullopt), c.want.local);
        EXPECT_EQ(opt(d.remote.contains("p") ? std::optional(d.remote["p"]) : std::nullopt), c.want.remote);
    }
}

// Each side plans with the other's list as remote: for any two differing
// edits of one file exactly one side takes the other's, so the folders end
// alike whichever way the times and sizes fall.
TEST(SyncPlan, TwoSidesThatBothEditedAFileAgreeOnOneWinner)
{
    // Differs from all the edits below in time by far more than a second, so both sides count as
    // changed.
    const FileState base { 1, 100 };
    // The times include ties and gaps of 0.4 s, with equal and different sizes. For example, { 10,
    // 2000.4 } beats { 20, 2000 } on time, while { 20, 2000 } beats { 10, 2000 } on size.
    const std::vector<FileState> edits { { 10, 2000 }, { 20, 2000 }, { 10, 2000.4 }, { 20, 2000.4 }, { 10, 2003 },
        { 0, 2000 }, { 10, 1500 } };
    for (const FileState& x : edits) {
        for (const FileState& y : edits) {
            // Skips a state paired with itself and pairs such as { 10, 2000 } and { 10, 2000.4 },
            // which count as one version and leave nothing to fetch.
            if (SyncScan::same(x, y))
                continue;
            SCOPED_TRACE(testing::Message() << x.size << "@" << x.mtime << " against " << y.size << "@" << y.mtime);
            const Files baseline { { "p", base } };
            // The arguments are remote, local, remote baseline and local baseline, so x is local
            // here and remote in the next call.
            const SyncPlan::Decision onX = SyncPlan::decide({ { "p", y } }, { { "p", x } }, baseline, baseline, false);
            const SyncPlan::Decision onY = SyncPlan::decide({ { "p", x } }, { { "p", y } }, baseline, baseline, false);
            // A sum of 0 would leave the folders different for good, and 2 would make the sides
            // swap their versions.
            EXPECT_EQ(onX.jobs.size() + onY.jobs.size(), 1u);
            // The side that fetches has an edit of its own, so its job must ask for a conflict
            // copy.
            for (const auto* d : { &onX, &onY })
                for (const SyncPlan::Job& j : d->jobs)
                    EXPECT_TRUE(j.conflictFirst);
        }
    }
}

TEST(SyncPlan, OnlyPathsTheOtherSideKnowsAreVisitedInComposedOrder)
{
    const FileState s { 1, 1 };
    // One accented name is stored composed, as a single character, and the other as "e" plus a
    // combining accent, so sorting by raw characters and by composed form give different orders.
    const Files remote { { "b", s }, { QStringLiteral("e\u0301"), s }, { "a/z", s }, { QStringLiteral("\u00E0"), s } };
    // A path known to this side alone gets no job and no trash entry, and its baseline entry is
    // left as it is.
    const Files local { { "mine only", s } };
    const Files localBase { { "mine only", s } };
    const SyncPlan::Decision d = SyncPlan::decide(remote, local, {}, localBase, false);
    QStringList order;
    for (const auto& j : d.jobs)
        order.append(j.path);
    EXPECT_EQ(order, (QStringList { "a/z", "b", QStringLiteral("\u00E0"), QStringLiteral("e\u0301") }));
    // Both spellings of one composed name, in either order of arrival: one order out.
    const QString composed = QStringLiteral("caf\u00E9"), decomposed = QStringLiteral("cafe\u0301");
    // The two names are equal once composed, so a sort on that form alone could keep the order of
    // arrival; something further has to break the tie.
    EXPECT_EQ(SyncScan::sortedPaths({ composed, decomposed }), SyncScan::sortedPaths({ decomposed, composed }));
    EXPECT_EQ(d.local, localBase);
    EXPECT_TRUE(d.remote.isEmpty());
    EXPECT_TRUE(d.trash.isEmpty());
}
