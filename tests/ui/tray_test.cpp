/*
 * Checks the tray from the inside out: the rules as pure functions on plain values, then the drawn
 * icon by sampling pixels, then a whole popup on top of a real AppModel. In the popup tests the
 * panel draws its rows from a state function, a click goes to the model or to one of four
 * callbacks, and the model's new state decides the rows shown next. Choosing a row closes the
 * popup, so the tests call showPopup again before each further click. The clock can be set by hand
 * and is shared by the process, so the fixture puts the system clock back after each test.
 */
#include "app/app_model.h"
#include "model/format.h"
#include "support/test_config.h"
#include "support/wait_for.h"
#include "ui/menu_bar_content.h"
#include "ui/theme.h"
#include "ui/tray_icon.h"
#include "ui/widget_walk.h"

#include <QLabel>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using MenuBarRules::PauseRow;
using platform::Date;

namespace {

// Reads the day and time as wall clock time in the given zone. The UTC offset therefore depends on
// the day: 23:30 in Berlin is 21:30 UTC in May and 22:30 UTC on 28 March.
Date at(const QTimeZone& zone, QDate day, QTime time)
{
    return Date::fromQDateTime(QDateTime(day, time, zone));
}

// Builds the smallest useful activity. Rate, remaining bytes, next line and stall flag keep their
// defaults, so a test sets just the ones it is about. The fresh id keeps two activities distinct
// even with equal titles.
ActivityList::Activity activity(const QString& title, bool upload, double fraction)
{
    ActivityList::Activity a;
    a.id = QUuid::createUuid();
    a.upload = upload;
    a.title = title;
    a.fraction = fraction;
    return a;
}

} // namespace

TEST(MenuBarRules, UntilTomorrowIsEightOClockOfTheNextCalendarDayAcrossClockChanges)
{
    const QTimeZone berlin("Europe/Berlin");
    // Every expected figure below relies on Berlin's clock changes, so without time zone data the
    // test stops here.
    ASSERT_TRUE(berlin.isValid());
    struct Case {
        const char* name;
        QDate day;
        QTime time;
        // Real elapsed hours, not the difference between two clock readings. From 23:30 to 08:00
        // the clock always shows 8.5 hours, but 7.5 pass when 02:00 jumps to 03:00 and 9.5 when an
        // hour is repeated.
        double hours; // from now to the end of the pause
        QDate morning;
    };
    const Case cases[] = {
        { "late evening", { 2026, 5, 4 }, { 23, 30 }, 8.5, { 2026, 5, 5 } },
        { "just after midnight: the next morning, not this one", { 2026, 5, 5 }, { 0, 30 }, 31.5, { 2026, 5, 6 } },
        { "clocks go forward overnight", { 2026, 3, 28 }, { 23, 30 }, 7.5, { 2026, 3, 29 } },
        { "after midnight on the day clocks go forward", { 2026, 3, 29 }, { 0, 30 }, 30.5, { 2026, 3, 30 } },
        { "clocks go back overnight", { 2026, 10, 24 }, { 23, 30 }, 9.5, { 2026, 10, 25 } },
        { "last day of the year", { 2026, 12, 31 }, { 12, 0 }, 20.0, { 2027, 1, 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Date now = at(berlin, c.day, c.time);
        const Date until = MenuBarRules::tomorrowMorning(now, berlin);
        // since() counts in seconds, so 8.5 hours is expected as 30600.
        EXPECT_DOUBLE_EQ(until.since(now), c.hours * 3600);
        // The elapsed time and the local reading are checked separately. Adding a fixed 24 hours
        // to today's 08:00 would be an hour off in the rows that cross a clock change.
        const QDateTime local = until.toQDateTime().toTimeZone(berlin);
        EXPECT_EQ(local.date(), c.morning);
        EXPECT_EQ(local.time(), QTime(8, 0));
    }
    // The same moment in another zone gives that zone's morning.
    const QTimeZone tokyo("Asia/Tokyo");
    const Date now = at(berlin, { 2026, 5, 4 }, { 23, 30 }); // 06:30 on the 5th in Tokyo
    // Berlin would give 5 May for this moment. In Tokyo the 5th has already begun, so the next
    // calendar day is the 6th: the zone passed in decides, not the one the moment was built from.
    EXPECT_EQ(MenuBarRules::tomorrowMorning(now, tokyo).toQDateTime().toTimeZone(tokyo),
        QDateTime(QDate(2026, 5, 6), QTime(8, 0), tokyo));
}

TEST(MenuBarRules, PauseRowsDependOnlyOnWhetherAPauseIsSet)
{
    const QTimeZone zone("Europe/Berlin");
    const Date now = at(zone, { 2026, 5, 4 }, { 23, 30 });
    // Each row carries the moment its pause would end, worked out from the same now: one hour on,
    // and 8.5 hours from 23:30 to 08:00.
    EXPECT_EQ(MenuBarRules::pauseRows(std::nullopt, now, zone),
        (std::vector<PauseRow> {
            { "Pause Sync Folders for 1 Hour", "pause.circle", now.adding(3600) },
            { "Pause Sync Folders Until Tomorrow", "moon", now.adding(8.5 * 3600) },
        }));
    // A pause with just a minute left still replaces both pause rows. The resume row carries no
    // end, the same value that clears a pause when given to pauseSync.
    EXPECT_EQ(MenuBarRules::pauseRows(now.adding(60), now, zone),
        (std::vector<PauseRow> { { "Resume Sync Folders", "play.circle", std::nullopt } }));

    EXPECT_FALSE(MenuBarRules::showSyncRows(false, 3)); // signed out
    EXPECT_FALSE(MenuBarRules::showSyncRows(true, 0)); // no synced folder
    EXPECT_TRUE(MenuBarRules::showSyncRows(true, 1));
}

TEST(MenuBarRules, SpeedAndWaitingLines)
{
    struct Case {
        const char* name;
        std::optional<double> rate;
        qint64 remaining;
        QString speed;
    };
    // Time left is remaining bytes divided by rate: 125000 / 1000 gives 125 seconds. 10 bytes at a
    // million a second would round to nothing, so one second is the floor. At one byte a second
    // the 5000 seconds are left out. Building the expected text with Format ties the test to how
    // the parts are joined, not to how numbers are worded.
    const Case cases[] = {
        { "no rate", std::nullopt, 5000, "" },
        { "a byte a second: rate only", 1.0, 5000, Format::rate(1.0) },
        { "rate and time left", 1000.0, 125000, Format::rate(1000.0) + " · " + Format::timeLeft(125) + " left" },
        { "almost done: at least a second", 1e6, 10, Format::rate(1e6) + " · " + Format::timeLeft(1) + " left" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = activity("x", false, 0.5);
        a.rate = c.rate;
        a.remaining = c.remaining;
        EXPECT_EQ(MenuBarRules::speedLine(a), c.speed);
    }
    // An upload's next entry is a bare title and gets the "Next in line: " prefix. A download's is
    // already a full sentence and passes through unchanged.
    auto up = activity("Proofs → Bo", true, 0.1);
    EXPECT_EQ(MenuBarRules::nextLine(up), std::nullopt);
    up.next = QStringLiteral("Covers → Cy");
    EXPECT_EQ(MenuBarRules::nextLine(up), QStringLiteral("Next in line: Covers → Cy"));
    auto down = activity("Proofs ← Ann", false, 0.1);
    down.next = QStringLiteral("You’re next in line");
    EXPECT_EQ(MenuBarRules::nextLine(down), QStringLiteral("You’re next in line"));
}

TEST(TrayRules, PresenceTooltipSymbolAndRing)
{
    // Either reason is enough to show the icon; it is absent when both are missing.
    EXPECT_TRUE(TrayRules::visible(true, false));
    EXPECT_TRUE(TrayRules::visible(false, true));
    EXPECT_FALSE(TrayRules::visible(false, false));
    // An empty summary falls back to the application's name, so the tooltip is not blank.
    EXPECT_EQ(TrayRules::tooltip(QString()), QStringLiteral("Kestrove"));
    EXPECT_EQ(TrayRules::tooltip(QStringLiteral("↑ 42% · 2 next")), QStringLiteral("↑ 42% · 2 next"));
    EXPECT_EQ(TrayRules::symbol(false), QStringLiteral("paperplane.circle"));
    EXPECT_EQ(TrayRules::symbol(true), QStringLiteral("pause.circle"));
    EXPECT_EQ(TrayRules::ring({}), std::nullopt);
    // The ring takes the fraction of the first entry, not the larger 0.9 or the average of 0.575.
    EXPECT_EQ(TrayRules::ring({ activity("a", true, 0.25), activity("b", false, 0.9) }), 0.25);
}

TEST(TrayIcon, RingIsDrawnClockwiseFromTheTopAsFarAsTheFraction)
{
    const int size = 64;
    const QImage quarter = TrayIcon::drawIcon(QStringLiteral("paperplane.circle"), 0.25, size);
    // Pixels are judged by thresholds instead of exact colours, which leaves room for antialiasing
    // and small changes of shade.
    const auto lit = [&](const QImage& image, int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return c.alpha() > 200 && c.blue() > 200 && c.red() < 200; // light blue, not the white track
    };
    const int edge = 3; // inside the ring's width
    // With a size of 64 this samples (60, 26), six pixels before the arc's end at 3 o'clock. The
    // next sample, (38, 3), lies six pixels past its start. Staying clear of both ends avoids
    // their soft edges, and a quarter drawn anticlockwise would miss both points.
    EXPECT_TRUE(lit(quarter, size - 1 - edge, size / 2 - 6)) << "3 o'clock is reached";
    EXPECT_TRUE(lit(quarter, size / 2 + 6, edge)) << "12 o'clock starts it";
    EXPECT_FALSE(lit(quarter, size / 2, size - 1 - edge)) << "6 o'clock is not";
    EXPECT_FALSE(lit(quarter, edge, size / 2)) << "9 o'clock is not";
    const QImage resting = TrayIcon::drawIcon(QStringLiteral("paperplane.circle"), std::nullopt, size);
    EXPECT_FALSE(lit(resting, size - 1 - edge, size / 2));
    // The symbol has to change the picture too; two blank images would be equal and fail here.
    EXPECT_NE(resting, TrayIcon::drawIcon(QStringLiteral("pause.circle"), std::nullopt, size));
}

namespace {

// Gives each test its own model in a temporary home. The tray is left to makeTray, so that a test
// can set the clock before the tray exists.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The configuration has to be in place before AppModel is constructed, so that the model
        // starts in the temporary home.
        testsupport::configure([this](platform::Config& c) {
            c.home = home.path();
            c.port = QStringLiteral("0");
        });
        model = std::make_unique<AppModel>();
    }
    void TearDown() override
    {
        // The tray was built on a reference to the model, so it has to go first.
        tray.reset();
        model.reset();
        platform::Clock::useSystem();
    }

    void makeTray()
    {
        // Each callback just adds a word to called, which lets a test see both which action ran
        // and in what order.
        tray = std::make_unique<TrayIcon>(*model,
            MenuBarContent::Actions { [this] { called << "history"; }, [this] { called << "help"; },
                [this] { called << "settings"; }, [this] { called << "quit"; } });
    }

    // Returns the panel's widgets with this object name, leaving out hidden ones. isVisibleTo asks
    // whether a widget would show if the panel did, so the answer does not depend on the popup
    // being open.
    QList<QWidget*> named(const QString& objectName) const
    {
        QList<QWidget*> out;
        for (QWidget* w : tray->content()->findChildren<QWidget*>(objectName))
            if (w->isVisibleTo(tray->content()))
                out << w;
        return out;
    }

    QTemporaryDir home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<TrayIcon> tray;
    QStringList called;
};

} // namespace

TEST_F(TrayTest, RestingIconAndPanelWithoutActivity)
{
    makeTray();
    // The test home keeps the tray icon setting off: with nothing moving it is absent.
    EXPECT_FALSE(tray->icon()->isVisible());
    EXPECT_EQ(tray->icon()->toolTip(), QStringLiteral("Kestrove"));
    // The popup can be opened even while the icon itself is absent.
    tray->showPopup(QRect(500, 0, 22, 22));
    EXPECT_TRUE(tray->popup()->isVisible());
    EXPECT_TRUE(tray->popup()->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(tray->content()->width(), 320);

    EXPECT_TRUE(named("activity").isEmpty());
    EXPECT_EQ(named("divider").size(), 1); // only the one above Settings and Quit
    // value(0) gives null for an empty list and the cast passes null on, so a missing label ends
    // at the assertion below.
    auto* summary = qobject_cast<QLabel*>(named("summary").value(0));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text(), model->listeningSummary());
    EXPECT_FALSE(named("dot").value(0)->property("paused").toBool());
    EXPECT_EQ(tray->content()->button("Resume Sync Folders"), nullptr); // signed out: no sync rows

    EXPECT_EQ(testsupport::unnamed(tray->content()), QStringList());
    // This doubles as the complete list of buttons when signed out: a sync row that slipped in
    // would show up here.
    EXPECT_EQ(testsupport::names(testsupport::tabOrder(tray->content())),
        QStringList({ "New Transfer…", "Receive…", "Open Kestrove", "Package History", "Kestrove Help", "Settings…",
            "Quit Kestrove" }));
}

TEST_F(TrayTest, ActivityRowsShowTheirLinesAndPeerTextsAsPlainText)
{
    makeTray();
    auto sending = activity("Proofs → <b>Bo</b>", true, 0.42);
    // 6,000,000 bytes at 2,000,000 a second gives the 3 seconds expected further down.
    sending.rate = 2'000'000;
    sending.remaining = 6'000'000;
    sending.next = QStringLiteral("Covers → Cy");
    auto stalled = activity("Plans ← Ann", false, 0.07);
    stalled.stalled = true;
    stalled.rate = 1;
    // Starts from the model's real state and replaces just the activities, so two transfers can be
    // shown without running any.
    tray->content()->setSource([&] {
        MenuBarContent::State s = MenuBarContent::stateOf(*model);
        s.activities = { sending, stalled };
        return s;
    });
    tray->showPopup(QRect(500, 0, 22, 22));

    const auto rows = named("activity");
    ASSERT_EQ(rows.size(), 2);
    // The list of activities brings a divider of its own; the resting panel has one.
    EXPECT_EQ(named("divider").size(), 2);
    // A label that is missing and one that is hidden both count as no text, so the rows are free
    // to do either.
    auto text = [](QWidget* row, const char* name) {
        auto* l = row->findChild<QLabel*>(QString::fromLatin1(name));
        return l && l->isVisibleTo(row) ? std::optional(l->text()) : std::nullopt;
    };
    auto* title = rows[0]->findChild<QLabel*>(QStringLiteral("title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), QStringLiteral("Proofs → <b>Bo</b>"));
    // QLabel guesses the format by default and would render the tags as bold. Plain text shows
    // what a peer typed letter for letter.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(text(rows[0], "percent"), QStringLiteral("42%"));
    EXPECT_EQ(text(rows[0], "speed"), Format::rate(2e6) + " · " + Format::timeLeft(3) + " left");
    EXPECT_EQ(text(rows[0], "next"), QStringLiteral("Next in line: Covers → Cy"));
    EXPECT_EQ(text(rows[0], "stall"), std::nullopt);

    // A stalled download shows the stall line in addition to its speed, not in place of it.
    EXPECT_EQ(text(rows[1], "stall"), QStringLiteral("0 MB/s being shared"));
    EXPECT_EQ(text(rows[1], "speed"), Format::rate(1)); // a rate of 1: no time left
    EXPECT_EQ(text(rows[1], "next"), std::nullopt);
    EXPECT_EQ(text(rows[1], "percent"), QStringLiteral("7%"));
}

TEST_F(TrayTest, UntilTomorrowPausesToEightNextMorningAndResumeEndsIt)
{
    const QTimeZone berlin("Europe/Berlin");
    const Date now = at(berlin, { 2026, 3, 28 }, { 23, 30 }); // the clocks go forward tonight
    platform::Clock::setManual(now);
    makeTray();
    // Without this the length of the pause would depend on the time zone of the machine running
    // the test.
    tray->content()->setTimeZone(berlin);
    // Forces only the sync rows. Whether a pause is set still comes from the model, so the clicks
    // below change what the panel shows.
    tray->content()->setSource([&] {
        MenuBarContent::State s = MenuBarContent::stateOf(*model);
        s.syncRows = true; // a verified account with synced folders
        return s;
    });
    tray->showPopup(QRect(500, 0, 22, 22));
    ASSERT_TRUE(tray->content()->button("Pause Sync Folders for 1 Hour"));
    ASSERT_TRUE(tray->content()->button("Pause Sync Folders Until Tomorrow"));
    EXPECT_EQ(tray->content()->button("Resume Sync Folders"), nullptr);

    QTest::mouseClick(tray->content()->button("Pause Sync Folders Until Tomorrow"), Qt::LeftButton);
    ASSERT_TRUE(model->syncPausedUntil());
    EXPECT_DOUBLE_EQ(model->syncPausedUntil()->since(now), 7.5 * 3600);
    EXPECT_FALSE(tray->popup()->isVisible()); // an action closes the panel

    tray->showPopup(QRect(500, 0, 22, 22));
    EXPECT_EQ(tray->content()->button("Pause Sync Folders Until Tomorrow"), nullptr);
    ASSERT_TRUE(tray->content()->button("Resume Sync Folders"));
    EXPECT_TRUE(named("dot").value(0)->property("paused").toBool());
    QTest::mouseClick(tray->content()->button("Resume Sync Folders"), Qt::LeftButton);
    EXPECT_EQ(model->syncPausedUntil(), std::nullopt);

    // The open panel follows the model by itself.
    tray->showPopup(QRect(500, 0, 22, 22));
    model->pauseSync(now.adding(60));
    // The panel may catch up after pauseSync has returned, so the check waits for it. The manual
    // clock stands still meanwhile, so the one-minute pause does not run out.
    EXPECT_TRUE(testsupport::waitFor([&] { return tray->content()->button("Resume Sync Folders") != nullptr; }));
    model->pauseSync(std::nullopt);
    EXPECT_TRUE(testsupport::waitFor([&] { return tray->content()->button("Resume Sync Folders") == nullptr; }));

    // An hour from the moment the row is chosen.
    tray->showPopup(QRect(500, 0, 22, 22));
    // Ten minutes pass with the panel open. The pause has to end 4200 seconds after now; an end
    // fixed when the panel opened would give 3600.
    platform::Clock::advance(600);
    QTest::mouseClick(tray->content()->button("Pause Sync Folders for 1 Hour"), Qt::LeftButton);
    EXPECT_EQ(model->syncPausedUntil(), now.adding(600 + 3600));
}

TEST_F(TrayTest, MenuButtonsReachTheMainWindowTheReceiveSheetAndTheApplication)
{
    makeTray();
    QSignalSpy raised(model.get(), &AppModel::mainWindowRequested);
    const QUuid shown = QUuid::createUuid();
    // Selects something first, so that opening the window can be seen to leave the selection
    // alone.
    model->setPane(AppModel::Pane::incoming(shown));

    tray->showPopup(QRect(500, 0, 22, 22));
    QTest::mouseClick(tray->content()->button("Open Kestrove"), Qt::LeftButton);
    // The spy is not cleared between clicks, so the count grows by one for each button that raises
    // the window.
    EXPECT_EQ(raised.count(), 1);
    EXPECT_EQ(model->pane(), std::optional(AppModel::Pane::incoming(shown))); // selection kept

    tray->showPopup(QRect(500, 0, 22, 22));
    QTest::mouseClick(tray->content()->button("New Transfer…"), Qt::LeftButton);
    EXPECT_EQ(raised.count(), 2);
    EXPECT_EQ(model->pane(), std::optional(AppModel::Pane::newTransfer()));

    tray->showPopup(QRect(500, 0, 22, 22));
    QTest::mouseClick(tray->content()->button("Receive…"), Qt::LeftButton);
    EXPECT_EQ(raised.count(), 3);
    EXPECT_TRUE(model->showReceiveSheet());

    // These four go to the callbacks instead of the model. Each one closes the popup, so it is
    // opened again on every round.
    for (const char* title : { "Package History", "Kestrove Help", "Settings…", "Quit Kestrove" }) {
        tray->showPopup(QRect(500, 0, 22, 22));
        QAbstractButton* b = tray->content()->button(QString::fromUtf8(title));
        ASSERT_TRUE(b) << title;
        b->setFocus();
        QTest::keyClick(b, Qt::Key_Space); // from the keyboard
        EXPECT_FALSE(tray->popup()->isVisible()) << title;
    }
    // Exact equality also shows that no action ran twice and that the three clicks above reached
    // none of these callbacks.
    EXPECT_EQ(called, QStringList({ "history", "help", "settings", "quit" }));
}
