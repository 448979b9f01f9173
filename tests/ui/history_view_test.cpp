/*
 * Drives the history window as a user would, with keys, clicks and menu actions, and checks what
 * follows in the table, the labels, the clipboard, the main window's pane and the saved history.
 * The model is a real AppModel that reads its entries from history.json in the test's home folder.
 * Live transfers are put straight into its sender and receiver and meet their entries by id. A
 * test seeds the history first, then sets the transfers, and in most cases opens the view last.
 */
#include "model/history.h"
#include "platform/wire_json.h"
#include "service/links.h"
#include "support/linkd_process.h"
#include "ui/history_view.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/widget_rig.h"
#include "ui/widget_walk.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

using namespace widgets;
using testsupport::waitFor;
using A = HistoryRules::MenuItem::Action;

namespace {

// Call seed before making a HistoryView or MainWindow. Both are built on the current model, and
// seed destroys that one and puts another in its place.
class HistoryViewTest : public ModelRig {
protected:
    // A test home whose history.json holds `entries`, under a model made anew.
    void seed(const std::vector<HistoryEntry>& entries)
    {
        // The delegate is given a bare pointer to the model, so it has to let go before the model
        // is destroyed.
        delegate->setModel(nullptr);
        model.reset();
        QJsonArray array;
        for (const HistoryEntry& e : entries)
            array.append(e.toJson());
        QFile f(home.filePath(QStringLiteral("history.json")));
        // An ASSERT returns only from the function it stands in, which must be void. When it fails
        // here, the test is marked as failed but the calling body carries on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(wirejson::encode(array));
        // Closing flushes the data, so the model created next reads a complete file.
        f.close();
        model = std::make_unique<AppModel>();
        delegate->setModel(model.get());
        // The entries are there as soon as the model is constructed. The count shows that none was
        // lost between toJson and loading.
        ASSERT_EQ(model->history()->entries().size(), entries.size());
    }

    static HistoryEntry entry(bool sent, const QString& project, const QString& who, std::optional<QString> link)
    {
        HistoryEntry e;
        e.id = QUuid::createUuid();
        e.sent = sent;
        e.project = project;
        e.who = who;
        e.link = link;
        e.bytes = 1'000'000;
        e.files = 3;
        // The same moment for all entries, so the row order the tests expect is the order in which
        // they were seeded.
        e.created = platform::Date { 1'700'000'000 };
        e.state = QStringLiteral("done");
        return e;
    }

    // The action of the menu for `ids` titled `title`; null when absent.
    static QAction* item(HistoryView& view, const QSet<QUuid>& ids, const QString& title)
    {
        // menuFor gives no menu when there is nothing to act on; that counts as "item absent"
        // here, just like a menu without the title.
        QMenu* menu = view.menuFor(ids);
        if (!menu)
            return nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == title)
                return a;
        return nullptr;
    }

    // Reads the rows the view shows after filter and search, in order, not the whole history.
    static QStringList projects(const HistoryView& view)
    {
        QStringList out;
        for (const HistoryEntry& e : view.rows())
            out << e.project;
        return out;
    }
};

// Walks through one session: open by shortcut, search, filter, then the shortcut again. Every step
// starts from the search text and filter the one before left behind.
TEST_F(HistoryViewTest, CtrlYOpensTheHistoryAndASearchNarrowsIt)
{
    HistoryEntry a
        = entry(true, QStringLiteral("Brand Film"), QStringLiteral("bo@example.com"), QStringLiteral("ABCDEFGHJKMN"));
    // This code is the first one moved on by a letter, so "BCDEFGHJ" lies within both, while
    // "abcd-ef" fits the first alone.
    HistoryEntry b = entry(false, QStringLiteral("Proofs"), QStringLiteral("Cy Moss"), QStringLiteral("BCDEFGHJKMNP"));
    HistoryEntry c = entry(true, QStringLiteral("Press Kit"), QStringLiteral("Link"), std::nullopt);
    seed({ a, b, c });

    MainWindow window(*model, *delegate);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::keyClick(&window, Qt::Key_Y, Qt::ControlModifier);
    auto* view = qobject_cast<HistoryView*>(window.window(MainWindow::Window::history));
    ASSERT_NE(view, nullptr);
    // Qt reports a widget as not visible until its window is shown, so the checks on the empty
    // label need this wait to mean anything.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_EQ(view->windowTitle(), QStringLiteral("Package History"));
    EXPECT_GE(view->minimumWidth(), 820);
    EXPECT_EQ(projects(*view), (QStringList { "Brand Film", "Proofs", "Press Kit" }));
    EXPECT_EQ(view->table()->model()->rowCount(), 3);
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("3 packages"));
    EXPECT_FALSE(view->emptyLabel()->isVisible());
    EXPECT_EQ(view->table()->model()->headerData(7, Qt::Horizontal).toString(), QStringLiteral("Available"));

    // Typing narrows at once; the code in either form finds its entry.
    QTest::keyClicks(view->searchField(), QStringLiteral("abcd-ef"));
    EXPECT_EQ(projects(*view), QStringList { "Brand Film" });
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("1 package"));
    view->searchField()->clear();
    QTest::keyClicks(view->searchField(), QStringLiteral("BCDEFGHJ"));
    EXPECT_EQ(projects(*view), (QStringList { "Brand Film", "Proofs" })) << "both hold the run of letters";
    // Matches the person, Cy Moss; the search is not limited to project and code.
    view->searchField()->setText(QStringLiteral("cy"));
    EXPECT_EQ(projects(*view), QStringList { "Proofs" });

    // The filter and the search together can hide everything.
    QTest::mouseClick(view->filterButton(HistoryView::Filter::sent), Qt::LeftButton);
    // The only match for "cy" was received, so switching to sent leaves no rows even though both
    // conditions have matches of their own.
    EXPECT_EQ(view->filter(), HistoryView::Filter::sent);
    // The chosen filter is the segment filled with the accent.
    for (HistoryView::Filter f : HistoryRules::filters)
        EXPECT_EQ(testsupport::faceColor(view->filterButton(f)).name() == Theme::accent().name(),
            f == HistoryView::Filter::sent)
            << HistoryRules::rawValue(f).toStdString();
    EXPECT_TRUE(view->rows().empty());
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("0 packages"));
    EXPECT_TRUE(view->emptyLabel()->isVisible());
    EXPECT_EQ(view->emptyLabel()->text(), QStringLiteral("Nothing matches."));
    // A blank search counts as none, but the filter stays on: the two sent entries return and
    // Proofs does not.
    view->searchField()->setText(QStringLiteral(" \t"));
    EXPECT_EQ(projects(*view), (QStringList { "Brand Film", "Press Kit" }));

    // The same command raises the one window.
    QTest::keyClick(&window, Qt::Key_Y, Qt::ControlModifier);
    // The same pointer as before, so the window was reused and not built a second time.
    EXPECT_EQ(window.window(MainWindow::Window::history), view);
}

// Nothing is seeded, so the view opens on the rig's own model with an empty history.
TEST_F(HistoryViewTest, EmptyHistory)
{
    HistoryView view(*model);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("0 packages"));
    EXPECT_TRUE(view.emptyLabel()->isVisible());
    EXPECT_EQ(view.emptyLabel()->text(), QStringLiteral("Packages you send and receive are listed here."));
    // With no rows there is no menu at all, not an empty one, so callers have to check for null.
    EXPECT_EQ(view.menuFor({}), nullptr);

    // At the window's starting size every column fits, "Available" whole.
    QHeaderView* h = view.table()->horizontalHeader();
    const int last = h->count() - 1;
    // The right edge of the last column lies within the viewport, so nothing has to be scrolled
    // sideways. 140 is also that column's minimum in the column width tests.
    EXPECT_LE(h->sectionViewportPosition(last) + h->sectionSize(last), view.table()->viewport()->width());
    EXPECT_GE(h->sectionSize(last), 140);
    // The ideal column widths add up to 1090 pixels, more than this, so the fit checked above
    // depends on columns narrower than their ideals.
    EXPECT_EQ(view.width(), 1080);
}

TEST_F(HistoryViewTest, OpeningARowShowsItsTransferInTheMainWindow)
{
    HistoryEntry sent
        = entry(true, QStringLiteral("Brand Film"), QStringLiteral("bo@example.com"), QStringLiteral("ABCDEFGHJKMN"));
    HistoryEntry gone = entry(true, QStringLiteral("Old"), QStringLiteral("Link"), std::nullopt);
    seed({ sent, gone });
    OutgoingTransfer t = outgoing(QStringLiteral("Brand Film"), OutgoingTransfer::State::done);
    // The rig's transfer comes with an id of its own; only with the entry's id does the row lead
    // to it.
    t.id = sent.id;
    model->sender()->setTransfers({ t });

    HistoryView view(*model);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QSignalSpy raised(model.get(), &AppModel::mainWindowRequested);

    QTableView* table = view.table();
    // visualRect answers in viewport coordinates, which is why the clicks below go to the viewport
    // and not to the table.
    const QPoint row0 = table->visualRect(table->model()->index(0, 1)).center();
    // A widget's double-click arrives after the click that began it.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row0);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row0);
    EXPECT_EQ(model->pane(), AppModel::Pane::outgoing(sent.id));
    EXPECT_EQ(raised.count(), 1);

    // Opening the row of a transfer the engines let go does nothing at all.
    model->setPane(AppModel::Pane::newTransfer());
    // Row 1 is "Old", which neither engine lists. Both the pane and the signal count must stay
    // put, so the main window is not raised for nothing.
    view.open(view.idsAt(1));
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    EXPECT_EQ(raised.count(), 1);

    // "Show" from the menu does the same.
    model->setPane(AppModel::Pane::newTransfer());
    QAction* show = item(view, { sent.id }, QStringLiteral("Show"));
    ASSERT_NE(show, nullptr);
    show->trigger();
    EXPECT_EQ(model->pane(), AppModel::Pane::outgoing(sent.id));
    // One more than before; the count of 1 had survived the row without a transfer.
    EXPECT_EQ(raised.count(), 2);

    // Copy Code and Copy Link put the grouped id and the web link on the clipboard.
    item(view, { sent.id }, QStringLiteral("Copy Code"))->trigger();
    // The entry stores the code without dashes; they are added for the clipboard.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("ABCD-EFGH-JKMN"));
    item(view, { sent.id }, QStringLiteral("Copy Link"))->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), Links::webLink(QStringLiteral("ABCDEFGHJKMN")));
}

TEST_F(HistoryViewTest, DownloadAgainOpensTheCodeThroughTheModel)
{
    // The local service is started and chosen for this process before seed builds the model, so
    // the model under test never exists without it.
    testsupport::LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    linkd.useForThisProcess();
    // No folder and no listed transfer: the state in which the menu offers the download again.
    HistoryEntry received
        = entry(false, QStringLiteral("Proofs"), QStringLiteral("Cy"), QStringLiteral("BCDEFGHJKMNP"));
    seed({ received });

    HistoryView view(*model);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QSignalSpy raised(model.get(), &AppModel::mainWindowRequested);
    QAction* again = item(view, { received.id }, QStringLiteral("Download Again…"));
    ASSERT_NE(again, nullptr);
    again->trigger();
    // The signal must come during the trigger itself, while the answer about the code arrives
    // later and has to be waited for. How often the window is raised is left open.
    EXPECT_GE(raised.count(), 1);
    // Nobody published that code: the receiving engine's answer lands where
    // an opened code's problem goes.
    ASSERT_TRUE(waitFor([&] { return model->openError().has_value(); }));
    EXPECT_FALSE(model->openError()->isEmpty());

    // While its transfer is listed, in any state, the item is not offered.
    IncomingTransfer t = incoming(IncomingTransfer::State::failed);
    // With this id the failed transfer counts as the entry's own, and that alone withdraws the
    // item.
    t.id = received.id;
    model->receiver()->setTransfers({ t });
    // No waiting here: the menu is worked out from the receiver's list at the moment it is asked
    // for.
    EXPECT_EQ(item(view, { received.id }, QStringLiteral("Download Again…")), nullptr);
}

// Follows a removal from the mouse selection through the menu to the saved file, and checks that
// the selection does not go on naming entries that are gone.
TEST_F(HistoryViewTest, RemovingASelectionForgetsItAndClearsIt)
{
    const QString folder = home.filePath(QStringLiteral("Received/Proofs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    HistoryEntry a = entry(true, QStringLiteral("A"), QStringLiteral("x"), std::nullopt);
    HistoryEntry b = entry(false, QStringLiteral("B"), QStringLiteral("y"), std::nullopt);
    // "Show in Folder" needs the folder to exist on disk, so it is created above and given to this
    // entry alone.
    b.folder = folder;
    HistoryEntry c = entry(true, QStringLiteral("C"), QStringLiteral("z"), std::nullopt);
    HistoryEntry d = entry(true, QStringLiteral("D"), QStringLiteral("w"), std::nullopt);
    seed({ a, b, c, d });

    HistoryView view(*model);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_NE(item(view, { b.id }, QStringLiteral("Show in Folder")), nullptr);

    // Three rows selected with the mouse; a right-click on one of them acts on all three.
    QTableView* table = view.table();
    const auto rowCentre = [&](int row) { return table->visualRect(table->model()->index(row, 1)).center(); };
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rowCentre(0));
    // A plain click starts a new selection, while Ctrl adds to it; without the modifier only the
    // last row would be selected.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(1));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(2));
    EXPECT_EQ(view.selection(), (QSet<QUuid> { a.id, b.id, c.id }));
    // Row 1 is part of the selection, so asking for its ids gives all three.
    const QSet<QUuid> ids = view.idsAt(1);
    EXPECT_EQ(ids, view.selection());
    // A row outside the selection acts alone.
    EXPECT_EQ(view.idsAt(3), QSet<QUuid> { d.id });

    QMenu* menu = view.menuFor(ids);
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    for (QAction* act : menu->actions())
        titles << act->text();
    // "Show in Folder", offered for the second entry by itself a moment ago, disappears once
    // several rows are chosen.
    EXPECT_EQ(titles, QStringList { "Remove from History" });
    // The checks follow without any wait, so the removal has to be complete when trigger returns.
    menu->actions().first()->trigger();

    EXPECT_TRUE(view.selection().isEmpty());
    EXPECT_EQ(projects(view), QStringList { "D" });
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("1 package"));
    ASSERT_EQ(model->history()->entries().size(), 1u);
    // Written through: a new model reads the same.
    delegate->setModel(nullptr);
    model.reset();
    // Unlike seed, the test writes no file in between, so the one remaining entry can come only
    // from what the removal saved.
    model = std::make_unique<AppModel>();
    delegate->setModel(model.get());
    ASSERT_EQ(model->history()->entries().size(), 1u);
    EXPECT_EQ(model->history()->entries()[0].id, d.id);
}

TEST_F(HistoryViewTest, RowsFollowTheEnginesAndGreyOut)
{
    HistoryEntry sent
        = entry(true, QStringLiteral("Brand Film"), QStringLiteral("bo@example.com"), QStringLiteral("ABCDEFGHJKMN"));
    seed({ sent });
    OutgoingTransfer t = outgoing(QStringLiteral("Brand Film"), OutgoingTransfer::State::done);
    t.id = sent.id;
    // Done and without a cloud copy, which gives the text about this computer expected below.
    model->sender()->setTransfers({ t });
    HistoryView view(*model);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QAbstractItemModel* rows = view.table()->model();
    const QModelIndex available = rows->index(0, 7);
    EXPECT_EQ(available.data().toString(), QStringLiteral("From this computer, while Kestrove is open"));
    // Taken while the row is still available, as the measure for the greyed colour later.
    const QColor bright = available.data(Qt::ForegroundRole).value<QColor>();

    // The engine lets the transfer go: the row greys out by itself.
    model->sender()->setTransfers({});
    // The view hears of the change through the event loop, hence the wait. The index is asked for
    // anew each time, because a plain QModelIndex may no longer be valid once the model has
    // changed.
    ASSERT_TRUE(waitFor([&] { return rows->index(0, 7).data().toString() == QStringLiteral("No longer available"); }));
    // Read from another column than the bright colour, so greying out has to reach more than the
    // "Available" cell.
    const QColor dim = rows->index(0, 1).data(Qt::ForegroundRole).value<QColor>();
    EXPECT_LT(dim.alphaF(), bright.alphaF());
    // The first column tells the direction in its tooltip, and still does so once the row is grey.
    EXPECT_EQ(rows->index(0, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("Sent"));
}

} // namespace
