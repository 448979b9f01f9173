/*
 * Builds the settings window and its tabs, and wires their controls to preferences, the login item
 * and the model. Receiving controls read their state once at construction and write each change
 * straight through. The connection tab instead funnels typing, model changes and mapper changes
 * into one refresh, which recomputes all it shows; its port is written only through applyPort,
 * using the rules in SettingsRules. The tabs keep a reference to the model, which must outlive the
 * window. A factory registered at the end creates the window on request.
 */
#include "settings_view.h"

#include "app/app_model.h"
#include "app/background_prefs.h"
#include "app/login_item.h"
#include "app/transfer_texts.h"
#include "model/prefs.h"
#include "net/port_mapper.h"
#include "platform/user_defaults.h"
#include "ui/choosers.h"
#include "ui/look.h"
#include "ui/main_window.h"
#include "ui/settings_rules.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

const QString askWhereKey = QStringLiteral("kestrove.askWhere");

QLabel* caption(const QString& text, QWidget* parent, const QColor& color = Theme::secondary())
{
    return Look::textLabel(text, Theme::font(Theme::TextStyle::caption), color, parent);
}

// Shared frame for a tab. A row added with one widget spans both columns, as the check boxes and
// captions do, while a row with a label keeps its field beside it.
QFormLayout* form(QWidget* tab)
{
    auto* f = new QFormLayout(tab);
    f->setContentsMargins(20, 20, 20, 20);
    f->setHorizontalSpacing(14);
    f->setVerticalSpacing(10);
    f->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
    f->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    f->setRowWrapPolicy(QFormLayout::DontWrapRows);
    return f;
}

// Changes a copy of the label's palette and sets it back, so its other colours survive. This lets
// a label change colour on each refresh without being rebuilt.
void setColor(QLabel* label, const QColor& color)
{
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

} // namespace

// ---- Receiving

ReceivingSettings::ReceivingSettings(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , folder_(Prefs::receiveFolder())
{
    QFormLayout* f = form(this);
    atLogin_ = new QCheckBox(QStringLiteral("Open Kestrove at login and keep it running in the background"), this);
    // The starting state is set before the signals are connected below; the other way round,
    // opening the tab could already write a setting.
    atLogin_->setChecked(LoginItem::isOn());
    f->addRow(atLogin_);
    f->addRow(caption(QStringLiteral("So files people send you arrive even when you haven’t opened Kestrove, and you "
                                     "get a notification for each new package."),
        this));

    menuBar_ = new QCheckBox(QStringLiteral("Keep Kestrove in the tray"), this);
    menuBar_->setChecked(BackgroundPrefs::menuBarIcon());
    f->addRow(menuBar_);
    f->addRow(caption(QStringLiteral("Its icon shows what Kestrove is listening for and lets you send, receive or "
                                     "pause sync folders. The taskbar icon then appears only while the window is "
                                     "open."),
        this));

    auto* folderRow = new QWidget(this);
    auto* row = new QHBoxLayout(folderRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    folderLabel_ = Look::elidedLabel(
        TransferTexts::homeShortened(folder_), Theme::font(Theme::TextStyle::body), Theme::text(), folderRow);
    change_ = new QPushButton(QStringLiteral("Change…"), folderRow);
    change_->setAutoDefault(false);
    row->addWidget(folderLabel_, 1);
    row->addWidget(change_);
    f->addRow(QStringLiteral("Save received files in"), folderRow);

    ask_ = new QCheckBox(QStringLiteral("Ask where to save each time"), this);
    // A setting that was never stored reads as false, so the box starts unticked.
    ask_->setChecked(platform::UserDefaults::value(askWhereKey).toBool());
    f->addRow(ask_);
    f->addRow(caption(QStringLiteral("Each transfer gets its own folder (project, sender, date) with a “Transfer "
                                     "Info.txt” listing who sent what, and when it finished."),
        this));

    for (QAbstractButton* b : std::initializer_list<QAbstractButton*> { atLogin_, menuBar_, change_, ask_ })
        b->setAccessibleName(b->text());

    connect(atLogin_, &QCheckBox::toggled, this, [](bool on) { LoginItem::set(on); });
    // The tray setting goes through the model, while the other boxes write straight to the login
    // item or the preferences.
    connect(menuBar_, &QCheckBox::toggled, this, [this](bool on) { model_.setMenuBarIcon(on); });
    connect(change_, &QPushButton::clicked, this, &ReceivingSettings::choose);
    connect(ask_, &QCheckBox::toggled, this, [](bool on) { platform::UserDefaults::setValue(askWhereKey, on); });
}

void ReceivingSettings::choose()
{
    const std::optional<QString> chosen = Choosers::folder(this, QStringLiteral("Choose"), folder_);
    // A cancelled chooser gives no value; this and an empty path leave both the stored folder and
    // the label alone.
    if (!chosen || chosen->isEmpty())
        return;
    // The full path is kept and stored, and only the label gets the shortened form. The member
    // also serves as the starting folder the next time the chooser opens.
    folder_ = *chosen;
    platform::UserDefaults::setValue(Prefs::receiveFolderKey, folder_);
    Look::setElidedText(folderLabel_, TransferTexts::homeShortened(folder_));
}

// ---- Connection

ConnectionSettings::ConnectionSettings(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    QFormLayout* f = form(this);

    auto* statusBox = new QWidget(this);
    auto* lines = new QVBoxLayout(statusBox);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    auto* head = new QHBoxLayout;
    head->setSpacing(6);
    // The status labels start empty and are filled by the refresh that ends this constructor.
    symbol_ = Look::plainLabel(QString(), statusBox);
    status_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::body), Theme::orange(), statusBox);
    head->addWidget(symbol_, 0, Qt::AlignTop);
    head->addWidget(status_, 1);
    lines->addLayout(head);
    advice_ = caption(QString(), statusBox);
    detail_ = caption(QString(), statusBox);
    problem_ = caption(QString(), statusBox, Theme::red());
    lines->addWidget(advice_);
    lines->addWidget(detail_);
    lines->addWidget(problem_);
    checkAgain_ = new QPushButton(QStringLiteral("Check Again"), statusBox);
    checkAgain_->setAutoDefault(false);
    lines->addWidget(checkAgain_, 0, Qt::AlignLeft);
    f->addRow(QStringLiteral("Status"), statusBox);

    auto* portRow = new QWidget(this);
    auto* row = new QHBoxLayout(portRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    port_ = new QLineEdit(QString::number(Prefs::port()), portRow);
    port_->setFixedWidth(80);
    port_->setAccessibleName(QStringLiteral("Port"));
    apply_ = new QPushButton(QStringLiteral("Apply"), portRow);
    apply_->setAutoDefault(false);
    row->addWidget(port_);
    row->addWidget(apply_);
    row->addStretch(1);
    f->addRow(QStringLiteral("Port"), portRow);
    f->addRow(caption(QStringLiteral("Receiving always works. Sending works best when other computers can reach this "
                                     "one; Kestrove asks your router to open the port by itself (UPnP / NAT-PMP)."),
        this));

    checkAgain_->setAccessibleName(checkAgain_->text());
    apply_->setAccessibleName(apply_->text());

    // Looks up the mapper at click time, so the button does nothing while the model has none.
    connect(checkAgain_, &QPushButton::clicked, this, [this] {
        if (PortMapper* mapper = model_.portMapper())
            mapper->refresh();
    });
    // Every edit runs refresh, which is what switches Apply on and off while typing. Return
    // bypasses the button's enabled state, so applyPort has to check the text again itself.
    connect(port_, &QLineEdit::textChanged, this, &ConnectionSettings::refresh);
    connect(port_, &QLineEdit::returnPressed, this, &ConnectionSettings::applyPort);
    connect(apply_, &QPushButton::clicked, this, &ConnectionSettings::applyPort);
    connect(&model_, &AppModel::changed, this, &ConnectionSettings::refresh);
    // Reachability changes are signalled by the mapper itself; without this connection the tab
    // would rely on the model's signal to notice them.
    if (PortMapper* mapper = model_.portMapper())
        connect(mapper, &PortMapper::changed, this, &ConnectionSettings::refresh);
    refresh();
}

bool ConnectionSettings::applyPort()
{
    // Refreshes even when the port was refused. After a success, Apply goes grey because the field
    // now matches the port in use; after a refusal the typed text stays in the field.
    const bool applied = SettingsRules::applyPort(port_->text(), Prefs::port(), SettingsRules::steps(model_));
    refresh();
    return applied;
}

// Unchanged or invalid text makes applyPort return false, so an ordinary tab switch leaves the
// listener running undisturbed.
void ConnectionSettings::hideEvent(QHideEvent* event)
{
    // Leaving the tab, or closing the window, applies a changed port as
    // "Apply" would; a minimised window has not left it.
    if (!event->spontaneous())
        applyPort();
    QWidget::hideEvent(event);
}

// Safe to call repeatedly, since it derives everything from the current state and leaves the port
// field alone. Text being typed therefore survives a model or mapper signal.
void ConnectionSettings::refresh()
{
    const PortMapper* mapper = model_.portMapper();
    // Having no mapper is shown as still checking, with no advice and an empty detail line.
    const auto reach = mapper ? mapper->reachability() : PortMapper::Reachability::checking;
    const SettingsRules::Status s = SettingsRules::status(reach);
    const QColor color = s.good ? Theme::green() : Theme::orange();
    status_->setText(s.text);
    setColor(status_, color);
    // The symbol is drawn at the height of the status text, in the same colour. Its name is kept
    // as a property as well, because a pixmap can't be asked which symbol it shows.
    symbol_->setPixmap(Theme::symbolPixmap(s.symbol, QFontMetrics(status_->font()).height(), color));
    symbol_->setProperty("symbol", s.symbol);
    const QString advice = mapper ? mapper->advice() : QString();
    advice_->setText(advice);
    advice_->setVisible(!advice.isEmpty());
    detail_->setText(mapper ? mapper->status() : QString());
    const std::optional<QString> problem = model_.listenerProblem();
    problem_->setText(problem.value_or(QString()));
    // Advice and problem labels are hidden when they have nothing to say, so they leave no gap in
    // the column.
    problem_->setVisible(problem.has_value());
    // Reads the port preference afresh, so the button follows a port that was just applied.
    apply_->setEnabled(SettingsRules::canApply(port_->text(), Prefs::port()));
}

// ---- The window

SettingsView::SettingsView(AppModel& model, QWidget* parent)
    : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Settings"));
    setFixedWidth(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    tabs_ = new QTabWidget(this);
    tabs_->setDocumentMode(false);
    receiving_ = new ReceivingSettings(model, tabs_);
    connection_ = new ConnectionSettings(model, tabs_);
    cloud_ = new CloudSettings(model, tabs_);
    logo_ = new LogoSettings(model, tabs_);
    account_ = new AccountSettings(model, tabs_);
    // The order here fixes the tab indexes and has to match the Tab enum in the class: receiving
    // is 0 and account is 4. A new tab needs its place in both.
    const struct {
        QWidget* tab;
        const char* symbol;
        const char* label;
    } tabs[] = {
        { receiving_, "tray.and.arrow.down", "Receiving" },
        { connection_, "network", "Connection" },
        { cloud_, "icloud", "Cloud" },
        { logo_, "photo", "Logo" },
        { account_, "person.crop.circle", "Account" },
    };
    for (const auto& t : tabs)
        tabs_->addTab(t.tab, Theme::icon(QString::fromLatin1(t.symbol), Theme::text()), QString::fromLatin1(t.label));
    tabs_->setCurrentIndex(0);
    column->addWidget(tabs_);
}

namespace {

// Built during static initialisation, so the factory is in place without a call from elsewhere.
// The window deletes itself on close, so a pointer to it must not be used afterwards. Closing
// hides it first, which gives a visible connection tab the chance to apply its port.
const MainWindow::Provide provided(MainWindow::Window::settings, [](AppModel& model) -> QWidget* {
    auto* view = new SettingsView(model);
    view->setAttribute(Qt::WA_DeleteOnClose);
    return view;
});

} // namespace
