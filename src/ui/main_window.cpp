/*
 * Runs the application's main window as a mirror of the model. A command such as Receive raises a
 * flag in the model, and the model's change signal leads back to syncSheets(), which opens or
 * closes dialogs until they match the flags. A dialog that finishes lowers its own flag, which
 * closes the circle. Sheets and side windows come from makers looked up in two static tables, with
 * placeholders where none is registered. Show and hide events tell the model whether the window is
 * open, and closing without a system tray turns into minimising.
 */
#include "main_window.h"

#include "app/app_delegate.h"
#include "app/background_prefs.h"
#include "app/help_guide.h"
#include "model/prefs.h"
#include "ui/look.h"
#include "ui/main_view.h"
#include "ui/theme.h"
#include "ui/welcome_sheet.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A function-local static is built on first use, so a Provide object in another source file can
// register during static initialisation, whatever the order in which the files are initialised.
// The keys are the enum's int values.
QHash<int, MainWindow::SheetMaker>& sheetMakers()
{
    static QHash<int, MainWindow::SheetMaker> table;
    return table;
}

QHash<int, MainWindow::WindowMaker>& windowMakers()
{
    static QHash<int, MainWindow::WindowMaker> table;
    return table;
}

QString sheetTitle(MainWindow::Sheet sheet)
{
    switch (sheet) {
    case MainWindow::Sheet::receive:
        return QStringLiteral("Receive Files");
    case MainWindow::Sheet::sync:
        return QStringLiteral("Sync Folder");
    case MainWindow::Sheet::links:
        return QStringLiteral("Receiving Links");
    case MainWindow::Sheet::welcome:
        return QStringLiteral("Welcome to Kestrove");
    }
    return {};
}

// A sheet nobody provides yet: its title, a note and a way out.
QDialog* placeholderSheet(const QString& title, QWidget* parent)
{
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    auto* heading = Look::plainLabel(title, dialog);
    QFont f = heading->font();
    f.setWeight(QFont::DemiBold);
    f.setPointSizeF(f.pointSizeF() * 1.3);
    heading->setFont(f);
    column->addWidget(heading);
    column->addWidget(Look::plainLabel(QStringLiteral("This comes with a later version of Kestrove."), dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    buttons->button(QDialogButtonBox::Close)->setAccessibleName(QStringLiteral("Close"));
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    return dialog;
}

QWidget* placeholderWindow(const QString& title, QSize size)
{
    // Without a parent it is a window of its own, which MainWindow's destructor has to delete.
    // Closing it merely hides it, and openWindow() shows the same object again.
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(title);
    window->resize(size);
    auto* column = new QVBoxLayout(window);
    column->addStretch(1);
    auto* note = Look::plainLabel(QStringLiteral("This comes with a later version of Kestrove."), window);
    note->setAlignment(Qt::AlignCenter);
    column->addWidget(note);
    column->addStretch(1);
    return window;
}

} // namespace

void MainWindow::provideSheet(Sheet sheet, SheetMaker maker)
{
    // A second maker for the same sheet replaces the first. The table is read when a sheet is
    // opened, so a dialog already up is unaffected.
    sheetMakers().insert(int(sheet), std::move(maker));
}

void MainWindow::provideWindow(Window window, WindowMaker maker)
{
    windowMakers().insert(int(window), std::move(maker));
}

bool MainWindow::welcomeDue()
{
    return WelcomeRules::shouldAsk(BackgroundPrefs::welcomed(), Prefs::home().has_value());
}

MainWindow::MainWindow(AppModel& model, AppDelegate& delegate, QWidget* parent)
    : QMainWindow(parent)
    , model_(model)
    , delegate_(delegate)
{
    setWindowTitle(QStringLiteral("Kestrove"));
    setObjectName(QStringLiteral("main"));
    setMinimumSize(820, 560);
    resize(980, 660);
    view_ = new MainView(model_, this);
    setCentralWidget(view_);
    buildMenus();
    buildToolbar();

    connect(&model_, &AppModel::changed, this, [this] {
        syncSheets();
        updateLogo();
    });
    connect(&model_, &AppModel::mainWindowRequested, this, &MainWindow::bringForward);
    // Flags may have been raised before this window was connected to the change signal.
    syncSheets();
}

MainWindow::~MainWindow()
{
    // Makers are handed no parent, so these windows are deleted here. A pointer is null if its
    // window was not opened or has already gone, and deleting null does nothing.
    for (auto& w : windows_)
        delete w.data();
}

// Runs when a dialog finishes, whether the person closed it or syncSheets() did. In the second
// case the flag is already down and is merely set to false again.
void MainWindow::lowerFlag(Sheet sheet)
{
    switch (sheet) {
    case Sheet::receive:
        model_.setShowReceiveSheet(false);
        break;
    case Sheet::sync:
        model_.setShowSyncSheet(false);
        break;
    case Sheet::links:
        model_.setShowLinksSheet(false);
        break;
    case Sheet::welcome:
        model_.setShowWelcome(false);
        break;
    }
}

// Searches the menu commands only, since the toolbar's actions are not added to actions_. The text
// must match exactly, ellipsis character included; the result is null when nothing matches.
QAction* MainWindow::action(const QString& text) const
{
    for (QAction* a : actions_)
        if (a->text() == text)
            return a;
    return nullptr;
}

void MainWindow::buildMenus()
{
    const auto add = [this](QMenu* menu, const QString& text, const QKeySequence& keys, auto slot) {
        QAction* a = menu->addAction(text);
        if (!keys.isEmpty())
            a->setShortcut(keys);
        // Application-wide, so the keys also work while the history or settings window is active.
        a->setShortcutContext(Qt::ApplicationShortcut);
        connect(a, &QAction::triggered, this, slot);
        actions_ << a;
        return a;
    };

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    add(file, QStringLiteral("New Transfer"), QKeySequence(Qt::CTRL | Qt::Key_N),
        [this] { model_.setPane(AppModel::Pane::newTransfer()); });
    add(file, QStringLiteral("Receive…"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
        [this] { model_.setShowReceiveSheet(true); });
    add(file, QStringLiteral("Sync Folder…"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Y),
        [this] { model_.setShowSyncSheet(true); });
    file->addSeparator();
    add(file, QStringLiteral("Setup Permanent Receiving Link…"), {}, [this] {
        // The selection goes in before the flag, so the sheet that the flag brings up finds it
        // already set.
        model_.setLinksSelection({ AppModel::LinksSelection::Kind::permanent, {} });
        model_.setShowLinksSheet(true);
    });
    add(file, QStringLiteral("Setup Project Receiving Link…"), {}, [this] {
        model_.setLinksSelection({ AppModel::LinksSelection::Kind::newProject, {} });
        model_.setShowLinksSheet(true);
    });
    file->addSeparator();
    add(file, QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
        [this] { openWindow(Window::settings); });
    file->addSeparator();
    add(file, QStringLiteral("Close Window"), QKeySequence(Qt::CTRL | Qt::Key_W), [this] { close(); });
    add(file, QStringLiteral("Quit Kestrove"), QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { delegate_.requestQuit(); });

    QMenu* window = menuBar()->addMenu(QStringLiteral("&Window"));
    add(window, QStringLiteral("Package History"), QKeySequence(Qt::CTRL | Qt::Key_Y),
        [this] { openWindow(Window::history); });

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    add(help, QStringLiteral("Kestrove Help"), QKeySequence(Qt::Key_F1), [] { HelpGuide::open(); });
    help->addSeparator();
    add(help, QStringLiteral("Check for Updates…"), {}, [this] { delegate_.checkForUpdates(); });
    add(help, QStringLiteral("About Kestrove"), {}, [this] {
        QMessageBox::about(this, QStringLiteral("About Kestrove"),
            QStringLiteral("Kestrove %1\nMoves files directly between two computers, end-to-end encrypted.")
                .arg(QCoreApplication::applicationVersion()));
    });
}

void MainWindow::buildToolbar()
{
    toolbar_ = addToolBar(QStringLiteral("Toolbar"));
    toolbar_->setObjectName(QStringLiteral("toolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    // Keeps the toolbar from being hidden: the main window's context menu lists this toggle, and
    // the context menu policy set next stops a right click on the toolbar from opening that menu.
    toolbar_->toggleViewAction()->setEnabled(false);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    QPalette bar = toolbar_->palette();
    bar.setColor(QPalette::Window, Theme::sidebar());
    toolbar_->setPalette(bar);
    toolbar_->setAutoFillBackground(true);

    logo_ = Look::plainLabel({}, toolbar_);
    logo_->setToolTip(QStringLiteral("Your company logo (Settings ▸ Logo)"));
    logo_->setAccessibleName(QStringLiteral("Your company logo"));
    logoAction_ = toolbar_->addWidget(logo_);

    const auto add = [this](const QString& text, const QString& symbol, const QString& help, auto slot) {
        QAction* a = toolbar_->addAction(Look::symbol(symbol), text);
        a->setToolTip(help);
        connect(a, &QAction::triggered, this, slot);
        if (auto* button = qobject_cast<QToolButton*>(toolbar_->widgetForAction(a))) {
            button->setAccessibleName(text);
            // Buttons a toolbar makes take no keyboard focus by default. TabFocus lets Tab reach
            // them, while a click leaves the focus where it was.
            button->setFocusPolicy(Qt::TabFocus);
        }
    };
    add(QStringLiteral("New Transfer"), QStringLiteral("paperplane"), QStringLiteral("Send files"),
        [this] { model_.setPane(AppModel::Pane::newTransfer()); });
    add(QStringLiteral("Sync Folder"), QStringLiteral("arrow.triangle.2.circlepath"),
        QStringLiteral("Keep a folder in sync with someone"), [this] { model_.setShowSyncSheet(true); });
    add(QStringLiteral("Receive"), QStringLiteral("tray.and.arrow.down"),
        QStringLiteral("Open a link or code someone sent you"), [this] { model_.setShowReceiveSheet(true); });
    updateLogo();
}

void MainWindow::updateLogo()
{
    const QImage& image = model_.logo();
    logoAction_->setVisible(!image.isNull());
    if (image.isNull())
        return;
    // Fits the logo into 120 by 26 with its proportions kept. A logo of 400 by 100 is limited by
    // the height, as 26/100 is less than 120/400, and becomes 104 by 26. Smaller logos are
    // enlarged to the same box.
    const QPixmap pixmap
        = QPixmap::fromImage(image.scaled(QSize(120, 26), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // The change signal also fires when the logo is the same as before; comparing the pixels
    // avoids setting the label again each time.
    if (!logo_->pixmap().isNull() && logo_->pixmap().toImage() == pixmap.toImage())
        return;
    logo_->setPixmap(pixmap);
}

QDialog* MainWindow::sheet(Sheet s) const
{
    return sheets_[int(s)].data();
}

void MainWindow::syncSheets()
{
    struct Flag {
        Sheet sheet;
        bool wanted;
    };
    const Flag flags[] = {
        { Sheet::receive, model_.showReceiveSheet() },
        { Sheet::sync, model_.showSyncSheet() },
        { Sheet::links, model_.showLinksSheet() },
        { Sheet::welcome, model_.showWelcome() },
    };
    for (const Flag& f : flags) {
        QPointer<QDialog>& open = sheets_[int(f.sheet)];
        if (f.wanted && !open) {
            // An unregistered sheet yields an empty function, which tests false and selects the
            // placeholder. A maker must return a dialog, as the result is used unchecked.
            const auto maker = sheetMakers().value(int(f.sheet));
            QDialog* dialog = maker ? maker(model_, this) : placeholderSheet(sheetTitle(f.sheet), this);
            dialog->setWindowModality(Qt::WindowModal);
            // Deletion clears the QPointer, so the next request builds a fresh dialog.
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            // A window-modal sheet blocks this window's menu shortcuts:
            // Ctrl+Q, unused by the sheet's widgets, quits from it too.
            dialog->installEventFilter(this);
            // Stored before anything is shown: showing the window may change the model and run
            // syncSheets() again, which would build a second dialog if this pointer were still
            // null.
            open = dialog;
            // However the sheet closes, its flag goes back to false.
            connect(dialog, &QDialog::finished, this, [this, sheet = f.sheet] { lowerFlag(sheet); });
            if (!isVisible())
                bringForward();
            dialog->open();
        } else if (!f.wanted && open) {
            QDialog* dialog = open;
            // Cleared before done(), whose finished signal lowers the flag and may run
            // syncSheets() again. With the pointer still set, that inner call would close the same
            // dialog once more.
            open = nullptr;
            dialog->done(QDialog::Rejected);
        }
    }
}

void MainWindow::openWindow(Window w)
{
    QPointer<QWidget>& open = windows_[int(w)];
    // Null on first use and also after a window has been deleted. A window that was merely hidden
    // is kept and shown again below.
    if (!open) {
        const auto maker = windowMakers().value(int(w));
        if (maker)
            open = maker(model_);
        else if (w == Window::history)
            open = placeholderWindow(QStringLiteral("Package History"), QSize(1080, 520));
        else
            open = placeholderWindow(QStringLiteral("Settings"), QSize(640, 480));
        open->setObjectName(w == Window::history ? QStringLiteral("history") : QStringLiteral("settings"));
    }
    open->show();
    open->raise();
    open->activateWindow();
}

QWidget* MainWindow::window(Window w) const
{
    return windows_[int(w)].data();
}

void MainWindow::bringForward()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Spontaneous events come from the window system, for example on restoring a minimised window.
    // They do not change whether the window counts as open, so only shows made by the program go
    // on.
    if (event->spontaneous())
        return;
    model_.setMainWindowOpen(true);
    model_.updateDockIcon();
    if (welcomeDue())
        model_.setShowWelcome(true);
}

void MainWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    if (event->spontaneous())
        return;
    model_.setMainWindowOpen(false);
    model_.updateDockIcon();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The key combination includes the modifiers, so Ctrl+Shift+Q does not match. Returning true
    // ends the event here; everything else goes on to the base class.
    if (event->type() == QEvent::KeyPress) {
        for (const QPointer<QDialog>& sheet : sheets_)
            if (sheet && watched == sheet.data()
                && QKeySequence(static_cast<QKeyEvent*>(event)->keyCombination())
                    == QKeySequence(Qt::CTRL | Qt::Key_Q)) {
                delegate_.requestQuit();
                return true;
            }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Setting the dynamic property closeForGood to true lets a close through even without a tray.
// While unset it reads as an invalid QVariant, which converts to false.
void MainWindow::closeEvent(QCloseEvent* event)
{
    // Without a tray the window only minimises, so the running copy is never
    // out of reach.
    if (!QSystemTrayIcon::isSystemTrayAvailable() && !property("closeForGood").toBool()) {
        event->ignore();
        showMinimized();
        return;
    }
    event->accept();
}
