/*
 * Checks the question asked at first start: when it may appear, how it holds its place until
 * answered, and what each answer stores. Raising the model's welcome flag makes a SheetPresenter
 * create the sheet over a window. The two check boxes hold their choice in the sheet alone until
 * Continue, which writes the settings, records the answer and lowers the flag, and that removes
 * the sheet.
 */
#include "app/app_model.h"
#include "app/background_prefs.h"
#include "app/login_item.h"
#include "platform/desktop.h"
#include "platform/user_defaults.h"
#include "support/test_config.h"
#include "ui/sheet_presenter.h"
#include "ui/welcome_sheet.h"
#include "ui/widget_walk.h"

#include <QCheckBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

TEST(WelcomeRules, AskedUntilAnsweredAndNeverInTheTestHome)
{
    EXPECT_TRUE(WelcomeRules::shouldAsk(false, false));
    EXPECT_FALSE(WelcomeRules::shouldAsk(true, false));
    EXPECT_FALSE(WelcomeRules::shouldAsk(false, true));
    EXPECT_FALSE(WelcomeRules::shouldAsk(true, true));
}

namespace {

// A check box takes clicks on its box and its text, not on the empty rest of its row.
void toggle(QCheckBox* box)
{
    // A plain click lands in the middle of the widget, which may be empty space in a wide row. Six
    // pixels from the left edge is on the box.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

class WelcomeSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::configure([this](platform::Config& c) {
            c.home = home.path();
            c.port = QStringLiteral("0");
        });
        // Settings kept under the user's configuration directory, such as login entries, would
        // land in the temporary home instead of the real one.
        qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral("config")).toUtf8());
        model = std::make_unique<AppModel>();
        window.show();
        // The presenter reads the flag to decide whether a sheet is due and writes it back through
        // the second function. The last function builds the sheet with the window as its parent.
        presenter = std::make_unique<SheetPresenter>(*model, &window,
            SheetPresenter::Flag {
                [](const AppModel& m) { return m.showWelcome(); }, [](AppModel& m, bool on) { m.setShowWelcome(on); } },
            [](AppModel& m, QWidget* w) { return new WelcomeSheet(m, w); });
    }
    void TearDown() override
    {
        // The presenter refers to the model, so it goes first. The variable belongs to the whole
        // process and is removed for the tests that follow.
        presenter.reset();
        model.reset();
        qunsetenv("XDG_CONFIG_HOME");
    }

    // Raising the flag is enough: the sheet exists as soon as the setter returns. Gives null if no
    // sheet of this type came up.
    WelcomeSheet* present()
    {
        model->setShowWelcome(true);
        return qobject_cast<WelcomeSheet*>(presenter->sheet());
    }

    QTemporaryDir home;
    std::unique_ptr<AppModel> model;
    QWidget window;
    std::unique_ptr<SheetPresenter> presenter;
};

} // namespace

TEST_F(WelcomeSheetTest, OpeningTheWindowInTheTestHomeNeverAsks)
{
    WelcomeRules::windowOpened(*model);
    EXPECT_FALSE(model->showWelcome());
    EXPECT_EQ(presenter->sheet(), nullptr);
}

TEST_F(WelcomeSheetTest, ContinueWithBothOnStoresThemAndCloses)
{
    WelcomeSheet* sheet = present();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->width(), 460);
    EXPECT_TRUE(sheet->atLoginBox()->isChecked());
    EXPECT_TRUE(sheet->menuBarBox()->isChecked());
    EXPECT_FALSE(BackgroundPrefs::welcomed());

    // Escape does not dismiss it; moving a toggle stores nothing yet.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(presenter->sheet(), sheet);
    // Closing the window directly is refused as well, so the question cannot be skipped that way.
    sheet->close();
    EXPECT_TRUE(sheet->isVisible());
    toggle(sheet->atLoginBox());
    EXPECT_FALSE(sheet->atLoginBox()->isChecked());
    // Null means the key was never written, which a stored false would not give.
    EXPECT_TRUE(platform::UserDefaults::value(LoginItem::openAtLoginKey).isNull());
    toggle(sheet->atLoginBox());

    QTest::mouseClick(sheet->continueButton(), Qt::LeftButton);
    EXPECT_TRUE(LoginItem::isOn());
    // The fallback is the opposite of the expected value, so only a stored answer passes. The test
    // with both off turns it round for the same reason.
    EXPECT_TRUE(BackgroundPrefs::storedBool(BackgroundPrefs::menuBarIconKey, false));
    EXPECT_TRUE(BackgroundPrefs::welcomed());
    EXPECT_FALSE(model->showWelcome());
    EXPECT_EQ(presenter->sheet(), nullptr);
    // A test runner never registers at login, whatever was chosen.
    EXPECT_FALSE(platform::Autostart::isRegistered());
}

TEST_F(WelcomeSheetTest, BothOffWithReturnKeepsTheTaskbarEntryAfterTheWindowCloses)
{
    WelcomeSheet* sheet = present();
    ASSERT_TRUE(sheet);
    toggle(sheet->atLoginBox());
    toggle(sheet->menuBarBox());
    QSignalSpy dock(model.get(), &AppModel::dockIconRequested);
    // Return in the sheet has the same effect as clicking Continue.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_FALSE(LoginItem::isOn());
    EXPECT_FALSE(BackgroundPrefs::storedBool(BackgroundPrefs::menuBarIconKey, true));
    EXPECT_FALSE(model->menuBarIcon());
    EXPECT_TRUE(BackgroundPrefs::welcomed());
    EXPECT_EQ(presenter->sheet(), nullptr);

    // With the window closed and no tray icon wanted, the taskbar entry is the way back to the
    // application. Earlier requests may have been sent too, so the last one counts.
    model->setMainWindowOpen(false);
    model->updateDockIcon();
    ASSERT_FALSE(dock.isEmpty());
    EXPECT_TRUE(dock.last().at(0).toBool());
}

TEST_F(WelcomeSheetTest, EveryControlIsNamedAndTabFollowsTheLayout)
{
    WelcomeSheet* sheet = present();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(testsupport::unnamed(sheet), QStringList());
    EXPECT_EQ(testsupport::names(testsupport::tabOrder(sheet)),
        QStringList({ "Start Kestrove when I log in",
            "Keep it in the tray (no taskbar icon while the window is closed)", "Continue" }));
}
