// The Cloud, Logo and Account tabs of the settings window.
#include "app/app_model.h"
#include "cloud/cloud_account.h"
#include "send/sender.h"
#include "service/account.h"
#include "service/links.h"
#include "ui/choosers.h"
#include "ui/look.h"
#include "ui/settings_rules.h"
#include "ui/settings_view.h"
#include "ui/theme.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// The default colour is evaluated at each call, so a new caption takes the theme's colour of that
// moment.
QLabel* caption(const QString& text, QWidget* parent, const QColor& color = Theme::secondary())
{
    return Look::textLabel(text, Theme::font(Theme::TextStyle::caption), color, parent);
}

QLabel* secondaryText(const QString& text, QWidget* parent)
{
    return Look::textLabel(text, Theme::font(Theme::TextStyle::body), Theme::secondary(), parent);
}

// Creates the layout that all three tabs share and installs it on the tab, which must not have a
// layout yet. CloudSettings::refresh relies on it being the tab's own layout.
QFormLayout* form(QWidget* tab)
{
    auto* f = new QFormLayout(tab);
    f->setContentsMargins(20, 20, 20, 20);
    f->setHorizontalSpacing(14);
    f->setVerticalSpacing(10);
    f->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
    // Set explicitly because the default differs between platform styles. Fields take the full
    // width unless their size policy is fixed.
    f->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return f;
}

// A form row's label: a symbol and the provider's name.
QWidget* providerLabel(const QString& symbol, const QString& title, QWidget* parent)
{
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* glyph = Look::plainLabel(QString(), w);
    glyph->setPixmap(Theme::symbolPixmap(symbol, 16, Theme::text()));
    row->addWidget(glyph);
    row->addWidget(Look::plainLabel(title, w));
    return w;
}

// Draws the logo, or a placeholder symbol for a null image, into a rounded box of 96 by 64 logical
// pixels. The ratio is that of the screen: at 2 the pixmap holds 192 by 128 real pixels.
QPixmap logoBox(const QImage& logo, qreal ratio)
{
    const QSize size(96, 64);
    QPixmap box(size * ratio);
    // Must be set before the painter opens, so that everything below can be drawn in logical
    // coordinates.
    box.setDevicePixelRatio(ratio);
    // A new pixmap starts with undefined content, which would show through the corners and the
    // faint fill.
    box.fill(Qt::transparent);
    QPainter p(&box);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::secondary();
    fill.setAlphaF(0.08f);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, size.width(), size.height()), 8, 8);
    p.fillPath(shape, fill);
    if (!logo.isNull()) {
        // Leaves a margin of 6 on each side, so 84 by 52 remain. A logo of 400 by 100 becomes 84
        // by 21 and lands at (6, 21.5), centred on (48, 32). Small logos are enlarged in the same
        // way: 20 by 20 becomes 52 by 52.
        const QRectF room(6, 6, size.width() - 12, size.height() - 12);
        QSizeF fitted = QSizeF(logo.size()).scaled(room.size(), Qt::KeepAspectRatio);
        const QRectF at(room.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(at, logo);
    } else {
        QColor tertiary = Theme::secondary();
        tertiary.setAlphaF(0.3f);
        const int side = 26;
        // Centres the symbol: (96 - 26) / 2 = 35 across and (64 - 26) / 2 = 19 down.
        p.drawPixmap(QPointF((size.width() - side) / 2.0, (size.height() - side) / 2.0),
            Theme::symbolPixmap(QStringLiteral("photo"), side, tertiary));
    }
    return box;
}

} // namespace

// ---- Cloud

CloudSettings::CloudSettings(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    QFormLayout* f = form(this);
    // Without cloud accounts the tab has no provider rows, and the rest of it is built as usual.
    if (CloudAccounts* cloud = model_.cloud()) {
        for (auto [account, symbol] : { std::pair { &cloud->google(), "externaldrive.badge.icloud" },
                 std::pair { &cloud->dropbox(), "shippingbox" } }) {
            QWidget* row = makeRow(*account, QString::fromLatin1(symbol));
            // The order of this list is what row(index) counts by: Google Drive is 0, Dropbox is
            // 1.
            providerRows_.emplace_back(row, account);
            f->addRow(providerLabel(QString::fromLatin1(symbol), name(account->provider()), this), row);
            // A change in one account redraws the whole tab, not only that account's row.
            connect(account, &CloudAccount::changed, this, &CloudSettings::refresh);
        }
    }
    f->addRow(caption(QStringLiteral("Your own account. Kestrove only sees the files it puts there (Google Drive: a "
                                     "“Kestrove” folder; Dropbox: its own folder inside Apps). Everything is encrypted "
                                     "before it leaves this computer."),
        this));

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    f->addRow(line);

    auto* daysRow = new QWidget(this);
    auto* days = new QHBoxLayout(daysRow);
    days->setContentsMargins(0, 0, 0, 0);
    days->setSpacing(10);
    // One number: the stepper's own field reads "15 days", digits of equal
    // width, and its arrows step it.
    keepDays_ = new QSpinBox(daysRow);
    keepDays_->setRange(SettingsRules::minKeepDays, SettingsRules::maxKeepDays);
    keepDays_->setSuffix(QStringLiteral(" days")); // the longest, for its width
    keepDays_->setFont(Theme::monospaced(Theme::TextStyle::body));
    // Set before valueChanged is connected below, so loading the stored number neither saves it
    // again nor asks for republishing.
    keepDays_->setValue(SettingsRules::keepDays());
    keepDays_->setAccessibleName(QStringLiteral("Delete uploads after"));
    keepDays_->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    // Fixes the width while the plural suffix is in place, so the field doesn't shrink when
    // showKeepDays changes it to " day".
    keepDays_->setMinimumWidth(keepDays_->sizeHint().width());
    days->addWidget(keepDays_);
    days->addStretch(1);
    f->addRow(QStringLiteral("Delete uploads after"), daysRow);
    f->addRow(caption(QStringLiteral("With Google Drive or Dropbox picked on New Transfer, the package goes to your "
                                     "cloud before the link goes out, so they can download it while this computer is "
                                     "off. After this many days Kestrove deletes it from your cloud and lets you know; "
                                     "the link then works only while this computer is on."),
        this));

    onCloudRow_ = new QWidget(this);
    auto* on = new QHBoxLayout(onCloudRow_);
    on->setContentsMargins(0, 0, 0, 0);
    onCloud_ = Look::plainLabel(QString(), onCloudRow_);
    on->addWidget(onCloud_);
    f->addRow(QStringLiteral("On your cloud now"), onCloudRow_);

    // Runs for each arrow step and also while digits are typed, since keyboard tracking is left
    // on. Republishing is handed over as a callback, so setKeepDays decides when it happens.
    connect(keepDays_, &QSpinBox::valueChanged, this, [this](int value) {
        SettingsRules::setKeepDays(value, [this] { model_.republishAll(); });
        showKeepDays(value);
    });
    connect(&model_, &AppModel::changed, this, &CloudSettings::refresh);
    // The line about what is on the cloud is worked out from the sender's transfers, so it has to
    // follow their changes too.
    if (Sender* sender = model_.sender())
        connect(sender, &Sender::changed, this, &CloudSettings::refresh);
    // Comes last because refresh uses the day field, the cloud row and the form built above.
    refresh();
}

// Builds the empty widgets of one provider row; refreshRow fills them in. The two are tied
// together by the object names set here, which refreshRow looks up and uses without a null check,
// so a name has to change in both places.
QWidget* CloudSettings::makeRow(CloudAccount& account, const QString&)
{
    auto* row = new QWidget(this);
    auto* lines = new QVBoxLayout(row);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    // The leading stretch pushes spinner, status and button to the right edge.
    top->addStretch(1);
    auto* spinner = Look::smallProgress(row);
    spinner->setObjectName(QStringLiteral("spinner"));
    auto* status = secondaryText(QString(), row);
    status->setWordWrap(false);
    status->setObjectName(QStringLiteral("status"));
    auto* button = new QPushButton(row);
    button->setObjectName(QStringLiteral("button"));
    // In a dialog an auto-default button can be pressed by Return from another field. That must
    // not start a sign-in or sign-out.
    button->setAutoDefault(false);
    top->addWidget(spinner);
    top->addWidget(status);
    top->addWidget(button);
    lines->addLayout(top);
    auto* error = caption(QString(), row, Theme::red());
    error->setObjectName(QStringLiteral("error"));
    error->setAlignment(Qt::AlignRight);
    lines->addWidget(error);
    // The choice is made from the account's state at the click, not from the button's text. The
    // account is captured by reference, so it has to outlive this tab; the tab as context ends the
    // connection when it goes.
    connect(button, &QPushButton::clicked, this, [&account] {
        if (account.isConnected())
            account.signOut();
        else
            account.signIn();
    });
    return row;
}

void CloudSettings::refreshRow(QWidget* row, CloudAccount& account)
{
    // Takes the whole state of the row in one go, so spinner, texts and button all come from the
    // same reading of the account.
    const SettingsRules::CloudRow r = SettingsRules::cloudRow(account);
    auto* status = row->findChild<QLabel*>(QStringLiteral("status"));
    auto* button = row->findChild<QPushButton*>(QStringLiteral("button"));
    auto* error = row->findChild<QLabel*>(QStringLiteral("error"));
    row->findChild<QWidget*>(QStringLiteral("spinner"))->setVisible(r.signingIn);
    // While the browser step is pending, the hint replaces whatever text the rules gave.
    status->setText(r.signingIn ? QStringLiteral("Finish in your browser…") : r.text);
    // Empty labels are hidden so they take no room or spacing in the row.
    status->setVisible(!status->text().isEmpty());
    button->setText(r.button);
    button->setAccessibleName(r.button);
    button->setVisible(!r.button.isEmpty());
    error->setText(r.error.value_or(QString()));
    error->setVisible(r.error.has_value());
}

QLabel* CloudSettings::onCloudLabel() const
{
    // isVisibleTo asks whether the row would show if the tab did, so the answer also holds while
    // the window is closed or another tab is in front.
    return onCloudRow_->isVisibleTo(this) ? onCloud_ : nullptr;
}

void CloudSettings::showKeepDays(int days)
{
    // "1 day", "15 days": the number and its word as the rules write them.
    const QString text = SettingsRules::daysText(days);
    // Takes the text from the space on: "15 days" gives " days" and "1 day" gives " day". The
    // space has to stay, because the spin box puts the suffix straight after the number.
    keepDays_->setSuffix(text.mid(text.indexOf(u' ')));
}

QWidget* CloudSettings::row(int index) const
{
    // Gives null past the last row, which includes index 0 when there are no cloud accounts. The
    // index must not be negative.
    return index < int(providerRows_.size()) ? providerRows_[size_t(index)].first : nullptr;
}

// Brings the whole tab up to date from the accounts, the day field and the sender. It reads
// everything afresh, so any of the connected signals can call it, in any order and as often as
// they like.
void CloudSettings::refresh()
{
    for (auto& [row, account] : providerRows_)
        refreshRow(row, *account);
    showKeepDays(keepDays_->value());
    std::vector<OutgoingTransfer> transfers;
    // Without a sender the list stays empty, and the rules decide what that means for the text.
    if (Sender* sender = model_.sender())
        transfers = sender->transfers();
    const std::optional<QString> text = SettingsRules::onCloudText(SettingsRules::onCloud(transfers));
    onCloud_->setText(text.value_or(QString()));
    // The cast holds because the constructor installed a QFormLayout through form().
    auto* f = static_cast<QFormLayout*>(layout());
    // Hides the row's label along with its field. Hiding only the widget would leave "On your
    // cloud now" standing alone.
    f->setRowVisible(onCloudRow_, text.has_value());
}

// ---- Logo

LogoSettings::LogoSettings(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    QFormLayout* f = form(this);
    auto* content = new QWidget(this);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    picture_ = Look::plainLabel(QString(), content);
    picture_->setFixedSize(96, 64);
    // Top-aligned beside its buttons: the form gives the row the tab's spare
    // height, and a centred box sank far below them.
    row->addWidget(picture_, 0, Qt::AlignTop);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(6);
    choose_ = new QPushButton(content);
    choose_->setAutoDefault(false);
    remove_ = new QPushButton(QStringLiteral("Remove"), content);
    remove_->setAutoDefault(false);
    remove_->setAccessibleName(remove_->text());
    // Starts from the button's own palette and changes just the text colour, so its other colours
    // stay as the style set them.
    QPalette destructive = remove_->palette();
    destructive.setColor(QPalette::ButtonText, Theme::red());
    remove_->setPalette(destructive);
    buttons->addWidget(choose_, 0, Qt::AlignLeft);
    buttons->addWidget(remove_, 0, Qt::AlignLeft);
    buttons->addStretch(1);
    row->addLayout(buttons);
    row->setAlignment(buttons, Qt::AlignTop);
    row->addStretch(1);
    f->addRow(QStringLiteral("Company logo"), content);
    f->addRow(caption(QStringLiteral("Shown in the header of Kestrove, and sent with everything you send: the receiver "
                                     "sees it with your transfer, and their folder for it gets your logo as its icon."),
        this));
    problem_ = caption(QString(), this, Theme::red());
    // Added without a label, so the message spans both columns.
    f->addRow(problem_);

    connect(choose_, &QPushButton::clicked, this, &LogoSettings::choose);
    // Doesn't redraw by itself; the tab follows when the model reports a change.
    connect(remove_, &QPushButton::clicked, this, [this] { SettingsRules::removeLogo(model_); });
    connect(&model_, &AppModel::changed, this, &LogoSettings::refresh);
    refresh();
}

void LogoSettings::choose()
{
    const std::optional<QString> path = Choosers::picture(this, QStringLiteral("Use as Logo"));
    // A cancelled chooser and an empty path both leave the logo and any earlier message as they
    // were.
    if (!path || path->isEmpty())
        return;
    const std::optional<QString> problem = SettingsRules::useLogo(model_, *path);
    // Success gives no problem and so clears an earlier message.
    problem_->setText(problem.value_or(QString()));
    // Called directly because a refused picture need not change the model, and refresh is what
    // makes the message visible.
    refresh();
}

void LogoSettings::refresh()
{
    const QImage& logo = model_.logo();
    const bool has = !logo.isNull();
    // Drawn for the ratio of the screen the tab is on, so the logo stays sharp on dense displays.
    picture_->setPixmap(logoBox(logo, devicePixelRatioF()));
    choose_->setText(SettingsRules::logoButton(has));
    choose_->setAccessibleName(choose_->text());
    // There is something to remove only while a logo is set. The choose button's text follows the
    // same flag.
    remove_->setVisible(has);
    problem_->setVisible(!problem_->text().isEmpty());
}

// ---- Account

AccountSettings::AccountSettings(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    QFormLayout* f = form(this);
    auto* profile = Look::plainLabel(QStringLiteral("Profile"), this);
    profile->setFont(Theme::font(Theme::TextStyle::headline, QFont::DemiBold));
    f->addRow(profile);
    // Filled in the constructor only. Refresh leaves the field alone, so an account change can't
    // overwrite what is being typed.
    company_ = new QLineEdit(SettingsRules::company(), this);
    company_->setPlaceholderText(QStringLiteral("Your company (optional)"));
    company_->setAccessibleName(QStringLiteral("Company"));
    f->addRow(QStringLiteral("Company"), company_);
    f->addRow(caption(QStringLiteral("Filled in on every new transfer, so you never type it twice."), this));

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    f->addRow(line);

    accountRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(accountRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    accountTitle_ = Look::plainLabel(QString(), accountRow_);
    accountValue_ = Look::plainLabel(QString(), accountRow_);
    accountValue_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    signOut_ = new QPushButton(QStringLiteral("Sign Out"), accountRow_);
    signOut_->setAutoDefault(false);
    signOut_->setAccessibleName(signOut_->text());
    row->addWidget(accountTitle_);
    // The stretch gives the spare width to the value, which keeps Sign Out at the right edge.
    row->addWidget(accountValue_, 1);
    row->addWidget(signOut_);
    f->addRow(accountRow_);
    signedOut_ = secondaryText(
        QStringLiteral("Not signed in. Receiving works without an account; sign in to send (New Transfer)."), this);
    f->addRow(signedOut_);

    auto* page = Look::plainLabel(Links::webBase(), this);
    page->setFont(Theme::font(Theme::TextStyle::caption));
    page->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    f->addRow(QStringLiteral("Download page"), page);

    // textEdited fires for the user's typing but not for text set by code. Each keystroke is
    // stored at once, so the tab needs no save button.
    connect(company_, &QLineEdit::textEdited, this, [](const QString& text) { SettingsRules::setCompany(text); });
    connect(signOut_, &QPushButton::clicked, this, [this] {
        // Looked up at the click, since the model may have no account.
        if (Account* account = model_.account())
            account->signOut();
    });
    if (Account* account = model_.account())
        connect(account, &Account::changed, this, &AccountSettings::refresh);
    refresh();
}

void AccountSettings::refresh()
{
    const Account* account = model_.account();
    // Having no account object is treated like being signed out.
    const Account::Stage stage = account ? account->stage() : Account::Stage::signedOut;
    // Exactly one of the account row and the signed-out notice shows, as the two conditions are
    // opposites.
    accountRow_->setVisible(stage != Account::Stage::signedOut);
    signedOut_->setVisible(stage == Account::Stage::signedOut);
    // Signed out needs no branch here, because the row holding these texts is hidden then.
    if (stage == Account::Stage::verified) {
        accountTitle_->setText(QStringLiteral("Signed in as"));
        accountValue_->setText(account->name() + QStringLiteral(" <") + account->email() + QStringLiteral(">"));
    } else if (stage == Account::Stage::awaitingConfirmation) {
        accountTitle_->setText(QStringLiteral("Waiting to confirm"));
        accountValue_->setText(account->email());
    }
}
