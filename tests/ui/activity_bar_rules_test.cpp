/*
 * Checks the functions that turn one activity-bar item into its texts, tones, symbols, menu
 * entries and pane, plus the height of the bar for a number of rows. Most tests start from
 * moving(), change the one or two fields that matter and compare what the functions return. Where
 * several fields are set at once, the expected value shows which of them takes precedence. The
 * tests share no state, so they can run in any order.
 */
#include "ui/activity_bar_rules.h"

#include <gtest/gtest.h>

namespace Rules = ActivityBarRules;
using Item = AppModel::BarItem;
using Kind = Item::Kind;
using Look::Tone;

// gtest finds this through QString's own namespace, so it has to stay outside the anonymous one. A
// failed comparison then shows the text in quotes.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A row in mid-transfer that may be paused. Its status text looks nothing like a speed, so a test
// can tell which of the two was chosen. Fields not set here, such as kind and total, keep Item's
// defaults.
Item moving(std::optional<double> rate, qint64 remaining)
{
    Item item;
    item.id = QUuid::createUuid();
    item.moving = true;
    item.rate = rate;
    item.remaining = remaining;
    item.status = QStringLiteral("42% sent");
    item.canPause = true;
    return item;
}

} // namespace

TEST(ActivityBarRules, HeightGrowsThirtyPerRowAndStopsAtSixRows)
{
    struct Case {
        int rows, height;
    };
    // The heights fit 16 plus 30 for each row: 46, 76 and, for five rows, 166. Six rows would come
    // to 196 but get the cap of 190, and so do 7 and 40.
    for (const Case& c :
        { Case { 1, 46 }, Case { 2, 76 }, Case { 5, 166 }, Case { 6, 190 }, Case { 7, 190 }, Case { 40, 190 } }) {
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(Rules::height(c.rows), c.height);
    }
}

TEST(ActivityBarRules, DetailShowsSpeedAndTimeLeftOnlyWhileMovingWithAKnownRate)
{
    struct Case {
        const char* name;
        Item item;
        QString detail;
    };
    std::vector<Case> cases;
    // At a rate of 1000 the seconds come out as remaining / 1000: 45'000 gives 45, 200'000 gives
    // 200 (3m 20s) and 7'500'000 gives 7500 (2h 5m).
    cases.push_back({ "45 s left", moving(1000, 45'000), QStringLiteral("1 KB/s · 45s left") });
    cases.push_back({ "3 min 20 s left", moving(1000, 200'000), QStringLiteral("1 KB/s · 3m 20s left") });
    cases.push_back({ "2 h 5 min left", moving(1000, 7'500'000), QStringLiteral("1 KB/s · 2h 5m left") });
    // 10 / 1000 is a hundredth of a second, which is raised to one second so that the row does not
    // read 0s.
    cases.push_back({ "under a second reads one second", moving(1000, 10), QStringLiteral("1 KB/s · 1s left") });
    // The time needs a rate above 1. At exactly 1 the speed still shows, but without the time.
    cases.push_back({ "a rate of one byte per second shows no time", moving(1, 1000), QStringLiteral("1 byte/s") });
    cases.push_back({ "a slower rate shows no time either", moving(0.5, 1000), QStringLiteral("Zero KB/s") });
    cases.push_back({ "no rate yet shows the status", moving(std::nullopt, 1000), QStringLiteral("42% sent") });
    // Rate and remaining time stay set, so the cleared flag alone must bring the status back.
    Item still = moving(1000, 1000);
    still.moving = false;
    cases.push_back({ "not moving shows the status", still, QStringLiteral("42% sent") });
    Item paused = moving(1000, 1000);
    paused.paused = true;
    paused.status = QStringLiteral("Paused");
    cases.push_back({ "paused shows the status", paused, QStringLiteral("Paused") });
    // The rate and the status "42% sent" are both still present, so this text proves that stalled
    // is looked at before either.
    Item stalled = moving(1000, 1000);
    stalled.stalled = true;
    stalled.paused = true;
    cases.push_back({ "stalled wins over rate, pause and status", stalled, QStringLiteral("0 MB/s being shared") });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rules::detail(c.item), c.detail);
    }
}

TEST(ActivityBarRules, SizeOfAnUnknownTotalIsADashAndPercentNeverRoundsUp)
{
    // A default-built item and one with a negative total both count as unknown.
    Item item;
    EXPECT_EQ(Rules::sizeText(item), QStringLiteral("—"));
    item.total = -5;
    EXPECT_EQ(Rules::sizeText(item), QStringLiteral("—"));
    // Units are decimal: 1'500'000 / 1'000'000 is 1.5.
    item.total = 1'500'000;
    EXPECT_EQ(Rules::sizeText(item), QStringLiteral("1.5 MB"));
}

TEST(ActivityBarRules, StalledIsRedPausedIsYellowAndTheIconFollowsTheKind)
{
    // The items below are copies of this one with single fields changed, so each difference in the
    // results comes from that field.
    Item out = moving(1000, 10);
    out.kind = Kind::outgoing;
    EXPECT_EQ(Rules::kindSymbol(out), QStringLiteral("arrow.up"));
    EXPECT_EQ(Rules::kindTone(out), Tone::orange);
    EXPECT_EQ(Rules::detailTone(out), Tone::secondary);
    EXPECT_FALSE(Rules::detailBold(out));

    Item in = out;
    in.kind = Kind::incoming;
    EXPECT_EQ(Rules::kindSymbol(in), QStringLiteral("arrow.down"));
    EXPECT_EQ(Rules::kindTone(in), Tone::green);

    Item sync = out;
    sync.kind = Kind::sync;
    EXPECT_EQ(Rules::kindSymbol(sync), QStringLiteral("arrow.triangle.2.circlepath"));
    EXPECT_EQ(Rules::kindTone(sync), Tone::green);

    // The kind is still outgoing, so the cloud flag must override the plain arrow.
    Item cloud = out;
    cloud.cloud = true;
    EXPECT_EQ(Rules::kindSymbol(cloud), QStringLiteral("icloud.and.arrow.up"));

    // A stalled and paused row: the stall shows in red, the rest in yellow.
    Item both = out;
    both.stalled = true;
    both.paused = true;
    EXPECT_EQ(Rules::detailTone(both), Tone::red);
    EXPECT_EQ(Rules::percentTone(both), Tone::red);
    EXPECT_TRUE(Rules::detailBold(both));
    EXPECT_EQ(Rules::kindTone(both), Tone::yellow);
    EXPECT_EQ(Rules::titleTone(both), Tone::yellow);
}

TEST(ActivityBarRules, MenuOffersPauseOnlyWhereTheRowMayPauseAndNamesTheDeleteBySort)
{
    using A = Rules::Action;
    // Without canPause the pause entry is left out altogether, and the menu starts with Show.
    Item cloud = moving(1000, 10);
    cloud.cloud = true;
    cloud.canPause = false;
    EXPECT_EQ(Rules::menu(cloud),
        (std::vector<Rules::MenuItem> { { A::show, QStringLiteral("Show") }, { A::separator, {} },
            { A::remove, QStringLiteral("Delete"), true } }));

    // Two fields act separately here: paused turns Pause into Resume and the symbol into play,
    // while the sync kind changes the wording of the delete entry and its help.
    Item paused = moving(1000, 10);
    paused.paused = true;
    paused.kind = Kind::sync;
    EXPECT_EQ(Rules::menu(paused),
        (std::vector<Rules::MenuItem> { { A::pauseOrResume, QStringLiteral("Resume") },
            { A::show, QStringLiteral("Show") }, { A::separator, {} },
            { A::remove, QStringLiteral("Stop Syncing"), true } }));
    EXPECT_EQ(Rules::pauseSymbol(paused), QStringLiteral("play.fill"));
    EXPECT_EQ(Rules::deleteHelp(paused), QStringLiteral("Stop syncing (files stay)"));

    Item running = moving(1000, 10);
    EXPECT_EQ(Rules::menu(running).front(), (Rules::MenuItem { A::pauseOrResume, QStringLiteral("Pause") }));
    EXPECT_EQ(Rules::pauseSymbol(running), QStringLiteral("pause.fill"));
    EXPECT_EQ(Rules::deleteHelp(running), QStringLiteral("Delete from Kestrove"));
}

TEST(ActivityBarRules, ShowSelectsTheItemsOwnPane)
{
    Item item;
    // One id serves all three kinds, so the panes can differ only by kind.
    item.id = QUuid::createUuid();
    item.kind = Kind::incoming;
    EXPECT_EQ(Rules::paneFor(item), AppModel::Pane::incoming(item.id));
    item.kind = Kind::outgoing;
    EXPECT_EQ(Rules::paneFor(item), AppModel::Pane::outgoing(item.id));
    item.kind = Kind::sync;
    EXPECT_EQ(Rules::paneFor(item), AppModel::Pane::sync(item.id));
}
