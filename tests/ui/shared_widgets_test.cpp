/*
 * Checks the small widgets and helpers that other parts of the UI share, partly through their
 * static functions and partly by showing them and sending mouse and key events. In the copy tests
 * ManualTimers supplies the schedule and the test moves the clock with advance, so a span of 1.6 s
 * is checked to the millisecond without waiting. What no property reveals is measured instead:
 * text colours in a list row come from grabbed pixels, and line breaks in an update alert from
 * laying its text out again at the label's real width.
 */
#include "ui/code_badge.h"
#include "ui/copy_feedback.h"
#include "ui/manual_timers.h"
#include "ui/share_buttons.h"
#include "ui/stall_warning.h"
#include "ui/theme.h"
#include "ui/transfer_progress.h"
#include "ui/transfer_row.h"
#include "ui/trash_button.h"
#include "ui/update_alerts.h"

#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QTest>
#include <QTextLayout>
#include <algorithm>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testsupport::ManualTimers;

// The last group may be short: ten characters give groups of 4, 4 and 2. A code of exactly four
// gets no trailing dash, and an empty one stays empty.
TEST(CodeBadge, CutsTheCodeIntoGroupsOfFour)
{
    struct Case {
        QString code, shown;
    };
    const Case cases[] = {
        { "ABCDEFGHJKMN", "ABCD-EFGH-JKMN" },
        { "ABCDEFGHJK", "ABCD-EFGH-JK" },
        { "ABCD", "ABCD" },
        { "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.toStdString());
        EXPECT_EQ(CodeBadge::grouped(c.code), c.shown);
    }
    // A peer's code is shown as it is, never as markup, and can be selected.
    CodeBadge badge(QStringLiteral("ABCDEFGHJKMN"), QStringLiteral("Code"));
    EXPECT_EQ(badge.codeLabel()->text(), QStringLiteral("ABCD-EFGH-JKMN"));
    EXPECT_EQ(badge.codeLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(badge.codeLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Without an object name findChild returns whichever label it meets first, so this asks only
    // that this one has some text.
    EXPECT_FALSE(badge.findChild<QLabel*>()->text().isEmpty());
}

TEST(CopyFeedback, EachClickShowsCopiedForItsOwnSpanOnly)
{
    ManualTimers timers;
    int flips = 0;
    // The callback counts changes of the shown state. One click followed through to its return
    // makes two flips, which is the total checked further down.
    CopyFeedback feedback(timers.schedule(), [&] { ++flips; });
    EXPECT_EQ(feedback.title(), QStringLiteral("Copy Link"));
    EXPECT_EQ(feedback.symbol(), QStringLiteral("link"));

    feedback.click();
    EXPECT_EQ(feedback.title(), QStringLiteral("Copied!"));
    EXPECT_EQ(feedback.symbol(), QStringLiteral("checkmark"));
    // The two steps stand on either side of the limit: at 1599 ms the message must still be there,
    // at 1600 ms it must be gone.
    timers.advance(1599ms);
    EXPECT_TRUE(feedback.copied());
    timers.advance(1ms);
    EXPECT_FALSE(feedback.copied());
    EXPECT_EQ(flips, 2);

    // A second click 1 s after the first: back at 1.6 s after the first, and
    // the second's own return changes nothing more.
    feedback.click();
    timers.advance(1000ms);
    feedback.click();
    EXPECT_TRUE(feedback.copied());
    // 1000 + 600 = 1600 ms after the first click but only 600 ms after the second, so a second
    // click does not lengthen the span. The second return comes due at 2600 ms and finds the state
    // already back.
    timers.advance(600ms);
    EXPECT_FALSE(feedback.copied());
    timers.advance(1000ms);
    EXPECT_FALSE(feedback.copied());
    // Both scheduled returns have run by now; neither click leaves a timer behind.
    EXPECT_EQ(timers.pending(), 0u);
}

// The feedback is destroyed while its return is still scheduled, and the timers outlive it. The
// scheduled call therefore has to notice that its owner is gone before it touches the state or the
// callback.
TEST(CopyFeedback, AReturnAfterTheViewIsGoneDoesNothing)
{
    ManualTimers timers;
    bool called = false;
    {
        CopyFeedback feedback(timers.schedule(), [&] { called = true; });
        feedback.click();
        // The click may itself have called back, so the flag is cleared here and only a later call
        // can set it.
        called = false;
    }
    timers.advance(2s);
    EXPECT_FALSE(called);
}

// The fourth action is optional and decides how many bubbles there are: std::nullopt leaves three,
// a function adds Push as the last one, with its own colours.
TEST(ShareButtons, BubblesInOrderPushOnlyWhenGiven)
{
    int copies = 0, mails = 0, messages = 0, pushes = 0;
    ManualTimers timers;
    ShareButtons three(
        { [&] { ++copies; }, [&] { ++mails; }, [&] { ++messages; }, std::nullopt }, 44, timers.schedule());
    QStringList titles;
    for (ShareBubble* b : three.bubbles())
        titles << b->accessibleName();
    EXPECT_EQ(titles, QStringList({ "Copy Link", "Email", "Message" }));

    ShareButtons four(
        { [&] { ++copies; }, [&] { ++mails; }, [&] { ++messages; }, [&] { ++pushes; } }, 44, timers.schedule());
    ASSERT_EQ(four.bubbles().size(), 4);
    EXPECT_EQ(four.bubbles().last()->accessibleName(), QStringLiteral("Push"));
    EXPECT_EQ(four.bubbles().last()->colors(), ShareButtons::pushColors());
    four.show();
    for (ShareBubble* b : four.bubbles())
        QTest::mouseClick(b, Qt::LeftButton);
    // Comparing the four counters together also shows that no click reaches a neighbour's action.
    EXPECT_EQ((std::array { copies, mails, messages, pushes }), (std::array { 1, 1, 1, 1 }));
}

TEST(ShareButtons, CopyCallsItsActionPerClickAndShowsCopiedFor1600Ms)
{
    ManualTimers timers;
    int copies = 0;
    // Email and Message get no action here, as the test uses the first bubble alone.
    ShareButtons buttons({ [&] { ++copies; }, {}, {}, std::nullopt }, 44, timers.schedule());
    buttons.show();
    ShareBubble* copy = buttons.bubbles().first();
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(copy->accessibleName(), QStringLiteral("Copied!"));
    EXPECT_EQ(copy->toolTip(), QStringLiteral("Copied!"));
    EXPECT_EQ(copy->symbol(), QStringLiteral("checkmark"));
    // From the keyboard too.
    copy->setFocus();
    QTest::keyClick(copy, Qt::Key_Space);
    // The clock has not moved since the mouse click, so this press falls inside the running span.
    // The action still runs a second time, although the bubble already says Copied!.
    EXPECT_EQ(copies, 2);
    timers.advance(1600ms);
    EXPECT_EQ(copy->accessibleName(), QStringLiteral("Copy Link"));
    EXPECT_EQ(copy->symbol(), QStringLiteral("link"));
}

TEST(TrashButton, HelpIsItsNameAndAClickRunsTheAction)
{
    int runs = 0;
    TrashButton trash(QStringLiteral("Remove from list"), [&] { ++runs; });
    trash.show();
    EXPECT_EQ(trash.toolTip(), QStringLiteral("Remove from list"));
    EXPECT_EQ(trash.accessibleName(), QStringLiteral("Remove from list"));
    EXPECT_EQ(trash.size(), QSize(22, 22));
    QTest::mouseClick(&trash, Qt::LeftButton, {}, QPoint(1, 1)); // the corner takes clicks too
    EXPECT_EQ(runs, 1);
}

// While stalled, the second argument of opacityFor sets the strength: 0.0 gives 0.3 and 1.0 gives
// full opacity. A moving bar is opaque even at 0.0, so it does not stay dim when a stall ends at
// the low point of the pulse.
TEST(TransferProgress, StalledIsRedAndPulsesMovingIsAccentAtOnce)
{
    EXPECT_EQ(TransferProgress::tintFor(false), Theme::accent());
    EXPECT_EQ(TransferProgress::tintFor(true), Theme::red());
    EXPECT_DOUBLE_EQ(TransferProgress::opacityFor(false, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(TransferProgress::opacityFor(true, 0.0), 0.3);
    EXPECT_DOUBLE_EQ(TransferProgress::opacityFor(true, 1.0), 1.0);

    TransferProgress bar(0.5, true);
    bar.show();
    EXPECT_TRUE(bar.pulsing());
    EXPECT_EQ(bar.tint(), Theme::red());
    // The pulse begins at its low end, and the test reads it before it waits for anything.
    EXPECT_DOUBLE_EQ(bar.opacity(), 0.3);
    bar.setStalled(false);
    EXPECT_FALSE(bar.pulsing());
    EXPECT_EQ(bar.tint(), Theme::accent());
    EXPECT_DOUBLE_EQ(bar.opacity(), 1.0);
    bar.setStalled(true);
    EXPECT_TRUE(bar.pulsing());
    // Hiding ends the pulse although the bar is still stalled, so an unseen bar keeps no animation
    // running.
    bar.hide();
    EXPECT_FALSE(bar.pulsing());
}

TEST(StallWarning, SaysTheTransferStandsStill)
{
    StallWarning warning;
    EXPECT_EQ(StallWarning::text(), QStringLiteral("0 MB/s being shared — checking again every 10 seconds"));
    bool shown = false;
    // The text may sit in any label of the widget, so the test does not depend on their order.
    for (QLabel* l : warning.findChildren<QLabel*>())
        shown = shown || l->text() == StallWarning::text();
    EXPECT_TRUE(shown);
}

namespace {

// What the pixels of a label inside a list show: any white text, any yellow.
struct Ink {
    bool white = false;
    bool yellow = false;
};
// Renders the label and looks at each pixel; a single match sets a flag. Background pixels count
// as much as those of the text, so a false flag means that the colour appears nowhere in the
// label.
Ink inkOf(QLabel* label)
{
    const QImage image = label->grab().toImage();
    Ink ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Near white needs all three channels above 215, so a secondary grey of 200, 200, 200
            // does not count.
            ink.white |= c.red() > 215 && c.green() > 215 && c.blue() > 215;
            // Yellow is strong in red and green but weak in blue: 255, 204, 0 matches, while white
            // fails on its blue of 255.
            ink.yellow |= c.red() > 200 && c.green() > 150 && c.blue() < 90;
        }
    return ink;
}

} // namespace

// In the sidebar's list, where labels take the list's text colour: the
// subtitle is secondary, the status yellow only while paused.
TEST(TransferRow, SubtitleIsSecondaryAndOnlyAPausedStatusIsYellowInsideAList)
{
    struct Case {
        const char* name;
        bool paused;
        bool statusYellow;
    };
    for (const Case& c : { Case { "moving", false, false }, Case { "paused", true, true } }) {
        SCOPED_TRACE(c.name);
        QListWidget list;
        list.resize(280, 200);
        SidebarRows::TransferRowData data;
        data.title = QStringLiteral("Pictures");
        data.subtitle = QStringLiteral("To Bo Lindqvist");
        data.status = c.paused ? QStringLiteral("Paused") : QStringLiteral("Waiting for Bo");
        data.paused = c.paused;
        auto* item = new QListWidgetItem(&list);
        auto* row = new TransferRow(data);
        // An item does not take its size from the widget set on it. Without this hint the row
        // would be squeezed into the default height of an item.
        item->setSizeHint(row->sizeHint());
        // The row was made without a parent; from here on the list owns it and deletes it.
        list.setItemWidget(item, row);
        list.show();
        // The labels are grabbed only after the list is on screen, when the row has its final size
        // and the colours it gets inside the list.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
        const Ink subtitle = inkOf(row->subtitleLabel());
        EXPECT_FALSE(subtitle.white);
        EXPECT_FALSE(subtitle.yellow);
        const Ink status = inkOf(row->statusLabel());
        EXPECT_FALSE(status.white);
        EXPECT_EQ(status.yellow, c.statusYellow);
    }
}

// A wrapped label breaks a word too long for its line anywhere: the alert is
// wide enough for the site's address on one line.
TEST(UpdateAlerts, TheSiteAddressIsNeverBrokenAcrossLines)
{
    struct Case {
        QString site;
        UpdateAlerts::Kind kind;
    };
    // One short and one long address, so a width that suits only the first would not pass.
    for (const Case& c : { Case { QStringLiteral("https://kestrove.app/"), UpdateAlerts::Kind::failure },
             Case { QStringLiteral("https://downloads.kestrove.example/releases/linux/stable/channel/"),
                 UpdateAlerts::Kind::offer } }) {
        const QString& site = c.site;
        const UpdateAlerts::Kind kind = c.kind;
        auto box = UpdateAlerts::make(QStringLiteral("Couldn’t check for updates"),
            QStringLiteral("Is this computer online? You can also download the latest version from %1.").arg(site),
            kind, nullptr);
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        // Qt gives this label its object name inside QMessageBox and offers no accessor for it.
        // The lookup can come back empty, hence the assertion before the label is used.
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_TRUE(label);
        // The full stop follows the address without a space, so both have to fit on the line
        // together.
        EXPECT_GE(label->contentsRect().width(), label->fontMetrics().horizontalAdvance(site + u'.'));
        // Laid out as the label lays it out, the address ends up on one line.
        QTextLayout layout(label->text(), label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QStringList lines;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // A line takes up text only once its width is set, so its start and length are read
            // after this call.
            line.setLineWidth(label->contentsRect().width());
            lines << label->text().mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
        // An address split in two would be found whole in none of the lines.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(site); }))
            << lines.join(u'|').toStdString();
        // Room is made by width alone: no break or space may be slipped into the address.
        EXPECT_EQ(box->informativeText(),
            QStringLiteral("Is this computer online? You can also download the latest version from %1.").arg(site));
        box->hide();
    }
}
