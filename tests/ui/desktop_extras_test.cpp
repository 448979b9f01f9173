#include "ui/desktop_app.h"
#include "ui/main_window.h"
#include "ui/menu_bar_content.h"
#include "ui/receive_sheet.h"
#include "ui/single_instance.h"
#include "ui/tray_icon.h"
#include "ui/welcome_sheet.h"
#include "ui/widget_rig.h"

#include <QAbstractButton>
#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

using testsupport::waitFor;

namespace {

class DesktopExtrasTest : public widgets::ModelRig { };

} // namespace

// The windowed application brings its tray icon, and the main window presents
// the receive and welcome sheets for the model's flags.
TEST_F(DesktopExtrasTest, TrayAndSheetsJoinTheWindowedApplication)
{
    DesktopApp desktop(*model, *delegate, nullptr);
    auto* tray = desktop.findChild<TrayIcon*>();
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->icon()->toolTip(), QStringLiteral("Kestrove"));

    MainWindow& w = desktop.window();
    model->showMainWindow();
    ASSERT_TRUE(w.isVisible());

    // "Receive…" in the tray panel raises the window's receive sheet.
    tray->showPopup(QRect(600, 0, 22, 22));
    QAbstractButton* receive = tray->content()->button(QStringLiteral("Receive…"));
    ASSERT_NE(receive, nullptr);
    QTest::mouseClick(receive, Qt::LeftButton);
    auto* sheet = qobject_cast<ReceiveSheet*>(w.sheet(MainWindow::Sheet::receive));
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->parentWidget(), &w);
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(model->showReceiveSheet());
    EXPECT_TRUE(waitFor([&] { return w.sheet(MainWindow::Sheet::receive) == nullptr; }));

    // The menu command opens the same sheet.
    w.action(QStringLiteral("Receive…"))->trigger();
    ASSERT_NE(qobject_cast<ReceiveSheet*>(w.sheet(MainWindow::Sheet::receive)), nullptr);
    w.sheet(MainWindow::Sheet::receive)->reject();

    // The welcome sheet, when the model asks for it, leaves only by "Continue".
    model->setShowWelcome(true);
    auto* welcome = qobject_cast<WelcomeSheet*>(w.sheet(MainWindow::Sheet::welcome));
    ASSERT_NE(welcome, nullptr);
    QTest::keyClick(welcome, Qt::Key_Escape);
    EXPECT_TRUE(model->showWelcome());
    QTest::mouseClick(welcome->continueButton(), Qt::LeftButton);
    EXPECT_FALSE(model->showWelcome());
    EXPECT_TRUE(waitFor([&] { return w.sheet(MainWindow::Sheet::welcome) == nullptr; }));
}

// The windows are the delegate's face while they live; once they go, the
// application asks and shows nothing rather than reach a window that is gone.
TEST_F(DesktopExtrasTest, TheWindowsAreTheFaceOnlyWhileTheyLive)
{
    EXPECT_NE(dynamic_cast<HeadlessFace*>(&delegate->face()), nullptr);
    {
        DesktopApp desktop(*model, *delegate, nullptr);
        EXPECT_EQ(&delegate->face(), static_cast<AppFace*>(&desktop));
    }
    EXPECT_NE(dynamic_cast<HeadlessFace*>(&delegate->face()), nullptr);
}
