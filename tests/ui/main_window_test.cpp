#include "app/updater.h"
#include "e2e/kestrove_process.h"
#include "fakes/fake_update_host.h"
#include "links/receiving_links.h"
#include "model/receive_box.h"
#include "model/sync_share.h"
#include "platform/user_defaults.h"
#include "support/linkd_process.h"
#include "sync/syncer.h"
#include "ui/activity_bar.h"
#include "ui/desktop_app.h"
#include "ui/detail_pane.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/menu_bar_content.h"
#include "ui/sidebar.h"
#include "ui/single_instance.h"
#include "ui/theme.h"
#include "ui/transfer_row.h"
#include "ui/tray_icon.h"
#include "ui/widget_rig.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDialog>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

using namespace widgets;
using testsupport::waitFor;
using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;

namespace {

// Records the addresses the desktop would be asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher()
    {
        for (const char* scheme : { "file", "https", "http" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~UrlCatcher() override
    {
        for (const char* scheme : { "file", "https", "http" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class MainWindowTest : public ModelRig {
protected:
    std::unique_ptr<MainWindow> open()
    {
        auto w = std::make_unique<MainWindow>(*model, *delegate);
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        return w;
    }
};

// Clicks the button titled `text` in the modal dialog once it is up.
void answerModal(QObject* owner, const QString& text, QString* seen = nullptr, QMessageBox::Icon* icon = nullptr)
{
    auto* poll = new QTimer(owner);
    poll->setInterval(10);
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, tries, text, seen, icon] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) {
            if (++*tries > 3000) {
                ADD_FAILURE() << "no question came up";
                poll->deleteLater();
                poll->stop();
            }
            return;
        }
        poll->stop();
        poll->deleteLater();
        if (auto* box = qobject_cast<QMessageBox*>(modal); box && seen)
            *seen = box->text() + QStringLiteral("|") + box->informativeText();
        if (auto* box = qobject_cast<QMessageBox*>(modal); box && icon)
            *icon = box->icon();
        for (QAbstractButton* b : modal->findChildren<QAbstractButton*>())
            if (b->text() == text) {
                b->click();
                return;
            }
        ADD_FAILURE() << "no button " << text.toStdString();
    });
    poll->start();
}

} // namespace

TEST_F(MainWindowTest, OpensAsKestroveWithItsSizesAndTellsTheModel)
{
    auto w = open();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Kestrove"));
    EXPECT_EQ(w->minimumSize(), QSize(820, 560));
    EXPECT_EQ(w->size(), QSize(980, 660));
    EXPECT_TRUE(model->mainWindowOpen());
    // The test home never shows the welcome sheet.
    EXPECT_FALSE(model->showWelcome());
    EXPECT_EQ(w->view()->detail()->current()->objectName(), QStringLiteral("newTransferView"));
    // Nothing moves: neither divider nor activity bar.
    EXPECT_FALSE(w->view()->activityBar()->isVisible());
    EXPECT_FALSE(w->view()->divider()->isVisible());

    // Without a tray (as here) closing only minimises: the running copy is
    // never out of reach.
    w->close();
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->isMinimized());
    EXPECT_TRUE(model->mainWindowOpen());
    model->showMainWindow();
    EXPECT_FALSE(w->isMinimized());

    // With a tray it goes away, and the model can bring it back.
    w->hide();
    EXPECT_FALSE(model->mainWindowOpen());
    model->showMainWindow();
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(model->mainWindowOpen());
}

TEST_F(MainWindowTest, MenuShortcutsRunTheirCommands)
{
    UrlCatcher urls;
    auto w = open();
    const IncomingTransfer t = incoming(In::done);
    model->receiver()->setTransfers({ t });
    model->setPane(AppModel::Pane::incoming(t.id));

    QTest::keyClick(w.get(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());

    QTest::keyClick(w.get(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(model->showReceiveSheet());
    ASSERT_NE(w->sheet(MainWindow::Sheet::receive), nullptr);
    EXPECT_TRUE(w->sheet(MainWindow::Sheet::receive)->isVisible());
    EXPECT_EQ(w->sheet(MainWindow::Sheet::receive)->windowModality(), Qt::WindowModal);
    // However the sheet closes, its flag goes back.
    w->sheet(MainWindow::Sheet::receive)->reject();
    EXPECT_FALSE(model->showReceiveSheet());
    EXPECT_TRUE(waitFor([&] { return w->sheet(MainWindow::Sheet::receive) == nullptr; }));

    QTest::keyClick(w.get(), Qt::Key_Y, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(model->showSyncSheet());
    // Lowering the flag closes the sheet.
    model->setShowSyncSheet(false);
    EXPECT_TRUE(waitFor([&] { return w->sheet(MainWindow::Sheet::sync) == nullptr; }));

    QTest::keyClick(w.get(), Qt::Key_Y, Qt::ControlModifier);
    ASSERT_NE(w->window(MainWindow::Window::history), nullptr);
    EXPECT_TRUE(w->window(MainWindow::Window::history)->isVisible());
    EXPECT_EQ(w->window(MainWindow::Window::history)->windowTitle(), QStringLiteral("Package History"));
    // A single window: asking again raises the same one.
    QWidget* history = w->window(MainWindow::Window::history);
    w->activateWindow();
    QTest::keyClick(w.get(), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(w->window(MainWindow::Window::history), history);

    w->activateWindow();
    QTest::keyClick(w.get(), Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_NE(w->window(MainWindow::Window::settings), nullptr);
    EXPECT_TRUE(w->window(MainWindow::Window::settings)->isVisible());

    // Help opens the guide beside the executable, else the web copy.
    w->activateWindow();
    QTest::keyClick(w.get(), Qt::Key_F1);
    ASSERT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(urls.opened[0], QUrl(QStringLiteral("https://kestrove.app/Kestrove-Help.pdf")));

    // The links commands choose what the links sheet opens on.
    w->action(QStringLiteral("Setup Project Receiving Link…"))->trigger();
    EXPECT_EQ(model->linksSelection().kind, AppModel::LinksSelection::Kind::newProject);
    EXPECT_TRUE(model->showLinksSheet());
    w->action(QStringLiteral("Setup Permanent Receiving Link…"))->trigger();
    EXPECT_EQ(model->linksSelection().kind, AppModel::LinksSelection::Kind::permanent);

    struct Shortcut {
        const char* text;
        QKeySequence keys;
    };
    for (const Shortcut& s : { Shortcut { "Quit Kestrove", QKeySequence(Qt::CTRL | Qt::Key_Q) },
             Shortcut { "Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma) },
             Shortcut { "Kestrove Help", QKeySequence(Qt::Key_F1) } }) {
        SCOPED_TRACE(s.text);
        ASSERT_NE(w->action(QString::fromUtf8(s.text)), nullptr);
        EXPECT_EQ(w->action(QString::fromUtf8(s.text))->shortcut(), s.keys);
    }
    ASSERT_NE(w->action(QStringLiteral("About Kestrove")), nullptr);
    ASSERT_NE(w->action(QStringLiteral("Check for Updates…")), nullptr);
}

// "Check for Updates…" runs a loud check; its outcome comes up as an alert,
// and "Later" on an offer is remembered.
TEST_F(MainWindowTest, CheckForUpdatesShowsTheOutcomeInAnAlert)
{
    QTemporaryDir site;
    fakes::FakeUpdateHost host(site.path());
    platform::UserDefaults::setValue(QStringLiteral("kestrove.webBase"), host.webBase());
    DesktopApp desktop(*model, *delegate, nullptr);
    desktop.window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&desktop.window()));
    QAction* check = desktop.window().action(QStringLiteral("Check for Updates…"));
    ASSERT_NE(check, nullptr);
    ASSERT_TRUE(check->isEnabled());

    QString seen;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    answerModal(&desktop, QStringLiteral("OK"), &seen, &icon);
    check->trigger();
    ASSERT_TRUE(waitFor([&] { return !seen.isEmpty() && !Updater::checking(); }));
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(seen,
        QStringLiteral("Couldn’t check for updates|Is this computer online? You can also download the latest "
                       "version from %1.")
            .arg(QString(host.webBase()).replace(QStringLiteral("/get/"), QStringLiteral("/"))));

    QFile feed(site.filePath(QStringLiteral("version.json")));
    ASSERT_TRUE(feed.open(QIODevice::WriteOnly));
    feed.write("{\"build\": \"99999\"}");
    feed.close();
    seen.clear();
    answerModal(&desktop, QStringLiteral("Later"), &seen, &icon);
    check->trigger();
    ASSERT_TRUE(waitFor([&] { return !seen.isEmpty() && !Updater::checking(); }));
    EXPECT_EQ(icon, QMessageBox::Information);
    EXPECT_TRUE(seen.startsWith(QStringLiteral("A new version of Kestrove is available|Version 99999 (you have ")));
    EXPECT_EQ(platform::UserDefaults::string(QStringLiteral("kestrove.skippedBuild")), QStringLiteral("99999"));
}

TEST_F(MainWindowTest, QuitWhileReceivingAsksAndKeepRunningKeepsRunning)
{
    DesktopApp desktop(*model, *delegate, nullptr);
    desktop.window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&desktop.window()));
    model->receiver()->setTransfers({ incoming(In::receiving) });

    // Runs the application's loop as the process does: a quit ends it with
    // 0. After "Keep Running" the test ends it with 42; after "Quit" only a
    // watchdog would, should the quit never come.
    // The watchdog belongs to the test: a later test in this process must
    // never meet it.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(42); });
    const auto quitOnce = [&](const QString& answer, QString* seen) {
        answerModal(&desktop.window(), answer, seen);
        QTimer::singleShot(0, &desktop.window(), [&, answer] {
            QApplication::setActiveWindow(&desktop.window());
            QTest::keyClick(&desktop.window(), Qt::Key_Q, Qt::ControlModifier);
            watchdog.start(answer == QStringLiteral("Quit") ? 60000 : 0);
        });
        const int code = QCoreApplication::exec();
        watchdog.stop();
        return code;
    };

    QString seen;
    EXPECT_EQ(quitOnce(QStringLiteral("Keep Running"), &seen), 42);
    EXPECT_EQ(seen,
        QStringLiteral("Files are still arriving|If you quit, the transfer pauses and picks up where it left off the "
                       "next time Kestrove is open on both computers."));
    EXPECT_TRUE(QFile::exists(home.filePath(QStringLiteral("transfers.json"))));
    EXPECT_TRUE(model->receiver() != nullptr);

    // "Quit" ends the application's loop.
    EXPECT_EQ(quitOnce(QStringLiteral("Quit"), nullptr), 0);
}

TEST_F(MainWindowTest, QuittingWorksWhileTheWelcomeSheetIsUp)
{
    DesktopApp desktop(*model, *delegate, nullptr);
    desktop.window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&desktop.window()));
    model->setShowWelcome(true);
    QDialog* sheet = desktop.window().sheet(MainWindow::Sheet::welcome);
    ASSERT_TRUE(sheet && sheet->isVisible());
    auto* tray = desktop.findChild<TrayIcon*>();
    ASSERT_TRUE(tray);

    struct Case {
        const char* name;
        std::function<void()> quit;
    };
    const Case cases[] = {
        { "Ctrl+Q on the sheet", [&] { QTest::keyClick(sheet, Qt::Key_Q, Qt::ControlModifier); } },
        { "the tray's Quit", [&] { tray->content()->button(QStringLiteral("Quit Kestrove"))->click(); } },
        // What the signal handler runs for SIGTERM.
        { "the session's terminate", [] { AppDelegate::terminate(); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A quit that never comes is ended by the test's watchdog with 42.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(42); });
        QTimer::singleShot(0, sheet, [&] {
            QApplication::setActiveWindow(sheet);
            watchdog.start(60000);
            c.quit();
        });
        EXPECT_EQ(QCoreApplication::exec(), 0);
        // The question stays unanswered: it comes back at the next start.
        EXPECT_TRUE(model->showWelcome());
    }
}

TEST_F(MainWindowTest, TheSessionsTerminateEndsTheApplicationWhileTheQuitQuestionIsOpen)
{
    DesktopApp desktop(*model, *delegate, nullptr);
    desktop.window().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&desktop.window()));
    model->receiver()->setTransfers({ incoming(In::receiving) });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(42); });
    // Once the question is up, the session ends the application under it.
    auto* poll = new QTimer(&desktop.window());
    QObject::connect(poll, &QTimer::timeout, [poll] {
        if (qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            poll->stop();
            AppDelegate::terminate();
        }
    });
    poll->start(10);
    QTimer::singleShot(0, &desktop.window(), [&] {
        watchdog.start(60000);
        delegate->requestQuit();
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(poll->isActive());
}

TEST_F(MainWindowTest, ASecondProcessHandsItsAddressToTheRunningCopy)
{
    testsupport::LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    linkd.useForThisProcess();
    auto instance = std::make_unique<SingleInstance>();
    ASSERT_FALSE(instance->handOver({}));
    DesktopApp desktop(*model, *delegate, std::move(instance));
    QSignalSpy handed(desktop.instance(), &SingleInstance::received);

    // The second copy, with windows, in the same home.
    e2e::KestroveProcess second(home.path());
    linkd.addTo(second.environment());
    second.unset(QStringLiteral("KESTROVE_HEADLESS"));
    const QString address = QStringLiteral("kestrove://get/ABCD-EFGH-JKMN");
    second.setArguments({ address });
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.waitForExit(60000), std::optional<int>(0)) << second.transcript().toStdString();

    ASSERT_TRUE(waitFor([&] { return handed.count() == 1; }, 30000));
    EXPECT_EQ(handed[0][0].toStringList(), QStringList { address });
    // The running copy brought its window forward and asked the receiving
    // engine, whose answer for a code nobody published shows as the error.
    EXPECT_TRUE(desktop.window().isVisible());
    EXPECT_TRUE(waitFor([&] { return model->openError().has_value(); }, 60000));
    // The second copy made no state of its own.
    EXPECT_TRUE(model->receiver()->transfers().empty());
}

TEST_F(MainWindowTest, SidebarSelectsRowsOpensTheReceiveSheetAndDeletesWithTheKey)
{
    const IncomingTransfer a = incoming(In::done);
    const IncomingTransfer b = incoming(In::receiving);
    const OutgoingTransfer s = outgoing(QStringLiteral("Catalogue"), Out::waiting);
    model->receiver()->setTransfers({ a, b });
    model->sender()->add(s);
    auto w = open();
    QListWidget* list = w->view()->sidebar()->list();
    using K = SidebarRows::Entry::Kind;
    const auto rowOf = [&](K kind, int index) {
        const auto& entries = w->view()->sidebar()->entries();
        for (int i = 0; i < int(entries.size()); ++i)
            if (entries[i].kind == kind && entries[i].index == index)
                return i;
        return -1;
    };
    ASSERT_EQ(list->item(0)->text(), QStringLiteral("New Transfer"));
    ASSERT_EQ(list->item(1)->text(), QStringLiteral("Receive Link…"));

    const int rowA = rowOf(K::received, 0);
    ASSERT_GE(rowA, 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(rowA)).center());
    EXPECT_EQ(model->pane(), AppModel::Pane::incoming(a.id));
    EXPECT_EQ(w->view()->detail()->choice(), (DetailChoice { DetailChoice::View::incoming, a.id }));

    // Delete removes the selected received transfer at once and the
    // selection moves to the new-transfer form.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    ASSERT_EQ(model->receiver()->transfers().size(), 1u);
    EXPECT_EQ(model->receiver()->transfers()[0].id, b.id);
    // The list follows within a redraw.
    EXPECT_TRUE(waitFor([&] { return rowOf(K::received, 1) < 0 && rowOf(K::received, 0) >= 0; }));
    EXPECT_EQ(list->currentRow(), 0);

    model->setOpenError(QStringLiteral("old"));
    const int receive = rowOf(K::receiveLink, -1);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(receive)).center());
    EXPECT_TRUE(model->showReceiveSheet());
    EXPECT_EQ(model->openError(), std::nullopt);
    // It is a button, never the selection.
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
}

TEST_F(MainWindowTest, SidebarListsReceivingLinksAndSyncedFoldersAndReopensTheirViews)
{
    QTemporaryDir folder;
    ReceiveBox box;
    box.id = QUuid::createUuid();
    box.secret = QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZg==");
    box.linkID = QStringLiteral("ABCDEFGHJKMN");
    box.primary = folder.path();
    model->links()->setBoxes({ box });
    SyncShare host;
    host.id = QUuid::createUuid();
    host.name = QStringLiteral("Plans");
    host.readWrite = true;
    host.secret = box.secret;
    host.folder = folder.path();
    host.accepted = true;
    // Offered to this computer and not accepted yet: its view holds the Accept box.
    SyncShare offered;
    offered.id = QUuid::createUuid();
    offered.role = SyncShare::Role::guest;
    offered.name = QStringLiteral("Offered");
    offered.hostName = QStringLiteral("Bo");
    offered.secret = box.secret;
    model->syncer()->setShares({ host, offered });

    auto w = open();
    Sidebar* sidebar = w->view()->sidebar();
    QListWidget* list = sidebar->list();
    using K = SidebarRows::Entry::Kind;
    const auto rowOf = [&](K kind, int index) {
        const auto& entries = sidebar->entries();
        for (int i = 0; i < int(entries.size()); ++i)
            if (entries[i].kind == kind && entries[i].index == index)
                return i;
        return -1;
    };
    const auto click = [&](int row) {
        ASSERT_GE(row, 0);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    };
    ASSERT_TRUE(waitFor([&] { return rowOf(K::share, 1) >= 0; }));
    EXPECT_EQ(list->item(rowOf(K::groupHeader, -1))->text(), QStringLiteral("Synced Folders"));
    EXPECT_EQ(list->item(rowOf(K::box, 0))->data(Qt::AccessibleTextRole).toString(),
        QStringLiteral("Permanent Link, Code ABCD-EFGH-JKMN"));
    auto* hostRow = qobject_cast<TransferRow*>(list->itemWidget(list->item(rowOf(K::share, 0))));
    ASSERT_TRUE(hostRow);
    EXPECT_EQ(hostRow->data().subtitle, QStringLiteral("Read & Write · not linked yet"));

    // The offered folder's row opens its view, again after the pane left it.
    click(rowOf(K::share, 1));
    EXPECT_EQ(model->pane(), AppModel::Pane::sync(offered.id));
    EXPECT_EQ(w->view()->detail()->choice(), (DetailChoice { DetailChoice::View::sync, offered.id }));
    model->setPane(std::nullopt);
    click(rowOf(K::share, 1));
    EXPECT_EQ(model->pane(), AppModel::Pane::sync(offered.id));

    // A receiving link's row opens the links sheet on that link; it is never the selection.
    click(rowOf(K::box, 0));
    EXPECT_TRUE(model->showLinksSheet());
    EXPECT_EQ(model->linksSelection().kind, AppModel::LinksSelection::Kind::permanent);
    EXPECT_EQ(model->pane(), AppModel::Pane::sync(offered.id));
    model->setShowLinksSheet(false);

    // Collapsed, the group shows its count and no rows; the state is kept.
    click(rowOf(K::groupHeader, -1));
    ASSERT_TRUE(waitFor([&] { return rowOf(K::box, 0) < 0; }));
    EXPECT_EQ(rowOf(K::share, 0), -1);
    EXPECT_EQ(list->item(rowOf(K::groupHeader, -1))->text(), QStringLiteral("Synced Folders  3"));
    EXPECT_FALSE(SidebarRows::syncedOpen());

    // Stopping the folder shown: the pane leaves it first, then the engine drops it.
    answerModal(w.get(), QStringLiteral("Stop Syncing"));
    sidebar->stopSyncing(model->syncer()->shares()[1]);
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    ASSERT_EQ(model->syncer()->shares().size(), 1u);
    EXPECT_EQ(model->syncer()->shares()[0].id, host.id);
    EXPECT_TRUE(
        waitFor([&] { return list->item(rowOf(K::groupHeader, -1))->text() == QStringLiteral("Synced Folders  2"); }));
}

TEST_F(MainWindowTest, ActivityBarComesWithTheFirstMovingItemAndActsOnItsRows)
{
    auto w = open();
    ActivityBar* bar = w->view()->activityBar();
    const int sidebarWidth = w->view()->sidebar()->width();
    model->sender()->add(outgoing(QStringLiteral("Catalogue"), Out::waiting));
    ASSERT_TRUE(waitFor([&] { return bar->isVisible(); }));
    EXPECT_TRUE(w->view()->divider()->isVisible());
    EXPECT_TRUE(waitFor([&] { return bar->height() == 46; })) << bar->height();
    EXPECT_EQ(w->view()->sidebar()->width(), sidebarWidth);

    const IncomingTransfer t = incoming(In::receiving);
    model->receiver()->setTransfers({ t });
    ASSERT_TRUE(waitFor([&] { return bar->rows().size() == 2u; }));
    EXPECT_TRUE(waitFor([&] { return bar->height() == 76; })) << bar->height();
    ActivityRow* row = bar->rows()[1];
    EXPECT_EQ(row->item().id, t.id);
    row->titleButton()->click();
    EXPECT_EQ(model->pane(), AppModel::Pane::incoming(t.id));
    row->pauseButton()->click();
    EXPECT_EQ(model->receiver()->transfers()[0].state, In::paused);
    // The row stays and turns into a resume row.
    EXPECT_TRUE(waitFor([&] { return row->pauseButton()->toolTip() == QStringLiteral("Resume"); }));
    EXPECT_EQ(bar->rows()[1], row);
    row->deleteButton()->click();
    EXPECT_TRUE(model->receiver()->transfers().empty());
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    ASSERT_TRUE(waitFor([&] { return bar->rows().size() == 1u; }));
    EXPECT_TRUE(waitFor([&] { return bar->height() == 46; })) << bar->height();

    // The last item gone takes the bar and the divider with it.
    model->sender()->remove(model->sender()->transfers()[0].id);
    EXPECT_TRUE(waitFor([&] { return !bar->isVisible() && !w->view()->divider()->isVisible(); }));
}

TEST_F(MainWindowTest, SidebarToolbarAndActivityBarAreDrawnInTheSidebarColour)
{
    model->sender()->add(outgoing(QStringLiteral("Catalogue"), Out::waiting));
    auto w = open();
    ActivityBar* bar = w->view()->activityBar();
    ASSERT_TRUE(waitFor([&] { return bar->isVisible(); }));
    auto* toolbar = w->findChild<QToolBar*>(QStringLiteral("toolbar"));
    ASSERT_TRUE(toolbar);
    struct Case {
        const char* name;
        QWidget* widget;
        QPoint at; // a spot with nothing drawn on it
    };
    QWidget* sidebar = w->view()->sidebar();
    const Case cases[] = {
        { "the sidebar's list, below its rows", sidebar, QPoint(sidebar->width() / 2, sidebar->height() - 4) },
        { "the toolbar's empty end", toolbar, QPoint(toolbar->width() - 4, toolbar->height() / 2) },
        { "the activity bar's corner", bar, QPoint(3, bar->height() - 3) },
    };
    const QImage window = w->grab().toImage();
    // Within a step of rounding: the style lays its toolbar gradient over the colour.
    const auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2
            && std::abs(a.blue() - b.blue()) <= 2;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QColor seen = window.pixelColor(c.widget->mapTo(w.get(), c.at) * window.devicePixelRatio());
        EXPECT_TRUE(near(seen, Theme::sidebar())) << seen.name().toStdString();
    }
    // The detail pane stays on the window's own colour.
    const QPoint detail = w->view()->detail()->mapTo(w.get(), QPoint(w->view()->detail()->width() - 4, 4));
    const QColor seen = window.pixelColor(detail * window.devicePixelRatio());
    EXPECT_TRUE(near(seen, Theme::base())) << seen.name().toStdString();
    EXPECT_FALSE(near(Theme::base(), Theme::sidebar()));
}

TEST_F(MainWindowTest, EveryInteractiveWidgetHasANameAndTabFollowsTheLayout)
{
    model->sender()->add(outgoing(QStringLiteral("Catalogue"), Out::waiting));
    model->receiver()->setTransfers({ incoming(In::receiving) });
    auto w = open();
    w->activateWindow();
    QApplication::setActiveWindow(w.get());

    std::vector<QWidget*> walk;
    QWidget* first = w->view()->sidebar()->list();
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == first; }));
    for (int i = 0; i < 50; ++i) {
        walk.push_back(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (QApplication::focusWidget() == first)
            break;
    }
    std::vector<QString> names;
    for (QWidget* widget : walk) {
        ASSERT_NE(widget, nullptr);
        EXPECT_FALSE(widget->accessibleName().isEmpty()) << widget->metaObject()->className();
        names.push_back(widget->accessibleName());
    }
    // Sidebar, the sign-in page that stands for the new-transfer form while
    // signed out (its mode picker is one stop, arrows move inside it; the
    // disabled button is skipped), then the activity rows left to right and
    // top to bottom, then round through the toolbar back to the sidebar.
    EXPECT_EQ(names,
        (std::vector<QString> { QStringLiteral("Sidebar"), QStringLiteral("Sign In"), QStringLiteral("Email"),
            QStringLiteral("Password"), QStringLiteral("Show password"), QStringLiteral("Forgot Password"),
            QStringLiteral("Catalogue → link"), QStringLiteral("Pause"), QStringLiteral("Delete from Kestrove"),
            QStringLiteral("Proofs ← Bo"), QStringLiteral("Pause"), QStringLiteral("Delete from Kestrove"),
            QStringLiteral("New Transfer"), QStringLiteral("Sync Folder"), QStringLiteral("Receive") }));

    // Whatever takes focus anywhere in the window carries a name.
    for (QWidget* widget : w->findChildren<QWidget*>()) {
        if (widget->isVisible() && widget->focusPolicy() != Qt::NoFocus) {
            EXPECT_FALSE(widget->accessibleName().isEmpty()) << widget->metaObject()->className();
        }
    }
}

TEST_F(MainWindowTest, PeerTextsShowAsPlainTextEverywhere)
{
    const QString markup = QStringLiteral("<b>Bo</b> & <a href=\"x\">Co</a>");
    IncomingTransfer t = incoming(In::receiving, markup);
    t.project = markup;
    model->receiver()->setTransfers({ t });
    auto w = open();

    for (QLabel* label : all<QLabel>(w.get()))
        EXPECT_EQ(label->textFormat(), Qt::PlainText)
            << label->text().toStdString() << " in " << label->parentWidget()->metaObject()->className();
    std::vector<TransferRow*> rows = all<TransferRow>(w.get());
    ASSERT_EQ(rows.size(), 1u);
    bool subtitleSeen = false;
    for (QLabel* label : all<QLabel>(rows[0])) {
        if (label->text() == QStringLiteral("From ") + markup) {
            subtitleSeen = true;
            EXPECT_TRUE(label->toolTip().contains(QStringLiteral("&lt;b&gt;Bo&lt;/b&gt; &amp;")))
                << label->toolTip().toStdString();
        }
    }
    EXPECT_TRUE(subtitleSeen);
    // The activity row's title button keeps the ampersand and shows no markup
    // (a wide window: the title is shortened to the width it gets).
    w->resize(1400, w->height());
    ActivityRow* row = w->view()->activityBar()->rows().at(0);
    EXPECT_TRUE(waitFor([&] { return row->titleButton()->text().contains(QStringLiteral("&&")); }))
        << row->titleButton()->text().toStdString();
    EXPECT_EQ(row->titleButton()->accessibleName(), markup + QStringLiteral(" ← ") + markup);
}

#include "main_window_test.moc"
