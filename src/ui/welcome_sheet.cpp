/*
 * Asks the first-run question and stores the answer. Opening the main window may raise a flag in
 * the model; the provider registered at the end, during static initialisation, lets the main
 * window create the sheet for it. The Continue button hands both check boxes to
 * WelcomeRules::answer, which writes the settings and lowers the flag. Until then answered_ makes
 * the sheet refuse to close.
 */
#include "welcome_sheet.h"

#include "app/app_model.h"
#include "app/background_prefs.h"
#include "app/login_item.h"
#include "model/prefs.h"
#include "platform/debug_log.h"
#include "ui/look.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace WelcomeRules {

bool shouldAsk(bool welcomed, bool testHome)
{
    return !welcomed && !testHome;
}

void windowOpened(AppModel& model)
{
    // A preferences home that is set counts as the test home, and the question is skipped there.
    if (shouldAsk(BackgroundPrefs::welcomed(), Prefs::home().has_value()))
        model.setShowWelcome(true);
}

void answer(AppModel& model, bool atLogin, bool menuBar)
{
    LoginItem::set(atLogin);
    model.setMenuBarIcon(menuBar);
    // Marked before the flag is lowered, so code that reacts to the flag already finds the
    // question answered.
    BackgroundPrefs::setWelcomed();
    if (model.showWelcome())
        model.setShowWelcome(false);
}

} // namespace WelcomeRules

WelcomeSheet::WelcomeSheet(AppModel& model, QWidget* parent)
    : QDialog(parent)
    , model_(model)
{
    debugLog(QStringLiteral("welcome: asking"));
    setWindowTitle(QStringLiteral("Welcome"));
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    column->addLayout(Look::sheetTitle(QStringLiteral("paperplane.circle.fill"),
        QStringLiteral("Keep Kestrove listening?"), Theme::font(Theme::TextStyle::title2, QFont::DemiBold), this));

    column->addWidget(
        Look::textLabel(QStringLiteral("Packages, receiving links and sync folders work while Kestrove runs, even "
                                       "with its window closed. It waits quietly and uses almost nothing until "
                                       "something arrives."),
            Theme::font(Theme::TextStyle::body), Theme::secondary(), this));

    atLogin_ = new QCheckBox(QStringLiteral("Start Kestrove when I log in"), this);
    // Starts from the present login state, so pressing Continue without touching the box passes
    // that same state back.
    atLogin_->setChecked(LoginItem::isOn());
    menuBar_ = new QCheckBox(QStringLiteral("Keep it in the tray (no taskbar icon while the window is closed)"), this);
    // The stored choice, not the test home's forced "off": the sheet shows
    // what the person chose before.
    menuBar_->setChecked(BackgroundPrefs::storedBool(BackgroundPrefs::menuBarIconKey, true));
    column->addWidget(atLogin_);
    column->addWidget(menuBar_);

    column->addWidget(Look::textLabel(QStringLiteral("You can change these any time in Settings ▸ Receiving."),
        Theme::font(Theme::TextStyle::caption), Theme::secondary(), this));

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    continue_ = new QPushButton(QStringLiteral("Continue"), this);
    continue_->setDefault(true);
    row->addWidget(continue_);
    column->addLayout(row);

    // The element type is spelled out because the three pointers have different classes, from
    // which no common list type can be deduced.
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*> { atLogin_, menuBar_, continue_ })
        b->setAccessibleName(b->text());
    adjustSize();
    setTabOrder(atLogin_, menuBar_);
    setTabOrder(menuBar_, continue_);

    connect(continue_, &QPushButton::clicked, this, [this] {
        // Must be set before the answer is stored: lowering the model's flag may close the sheet
        // at once, and closeEvent ignores a close while this is false.
        answered_ = true;
        WelcomeRules::answer(model_, atLogin_->isChecked(), menuBar_->isChecked());
        // Shown without the model's flag (a preview): close it here.
        if (isVisible())
            done(QDialog::Accepted);
    });
}

void WelcomeSheet::closeEvent(QCloseEvent* event)
{
    // An ignored close event leaves the dialog open, which covers the window's close button as the
    // empty reject covers Escape.
    if (!answered_)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

namespace {

// The main window presents this sheet while the model asks for it.
const MainWindow::Provide provided(MainWindow::Sheet::welcome,
    [](AppModel& model, QWidget* window) -> QDialog* { return new WelcomeSheet(model, window); });

} // namespace
