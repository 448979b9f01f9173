/*
 * Builds both sign-in pages once and afterwards only updates them. Clicks and edits go to
 * SignInForm, which changes its own state or asks the account; the resulting changed signal leads
 * back to refresh(), which copies the whole state into the widgets. That makes a loop, so the
 * connections use signals that programmatic updates do not raise, or refresh() blocks them. The
 * constructor has to build both pages before its first refresh(), since that call touches widgets
 * of the form and of the confirmation alike.
 */
#include "sign_in_view.h"

#include "service/account.h"
#include "ui/look.h"
#include "ui/sign_in_form.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// A maxWidth of 0 leaves the label's width unlimited.
QLabel* centred(const QString& text, const QFont& font, const QColor& color, QWidget* parent, int maxWidth = 0)
{
    QLabel* l = Look::textLabel(text, font, color, parent);
    l->setAlignment(Qt::AlignHCenter);
    if (maxWidth > 0)
        l->setMaximumWidth(maxWidth);
    return l;
}

// One line of the help card: a symbol and a wrapping text.
QWidget* helpLine(const QString& symbol, const QString& text, QWidget* parent)
{
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    const QFont font = Theme::font(Theme::TextStyle::callout);
    auto* glyph = Look::plainLabel(QString(), line);
    // The symbol is drawn as tall as the callout font, so it matches one line of the text beside
    // it and stays at the top when the text wraps.
    glyph->setPixmap(Theme::symbolPixmap(symbol, QFontMetrics(font).height(), Theme::secondary()));
    glyph->setAlignment(Qt::AlignTop);
    row->addWidget(glyph, 0, Qt::AlignTop);
    // A wrapping label gets its height only from a known width.
    QLabel* words = Look::textLabel(text, font, Theme::secondary(), line);
    // Symbol, gap and text together fill 420 pixels: with a font height of 17 and spacing of 8,
    // the text gets 395.
    words->setFixedWidth(420 - QFontMetrics(font).height() - row->spacing());
    row->addWidget(words, 1);
    return line;
}

// A wrapping line of text, `width` wide and centred, as tall as its text.
// Centred by the column's own alignment it would be given the height its
// text takes at the column's full width: one line where it needs two.
QWidget* wrappingLine(QLabel* label, QWidget* parent, int width = 380)
{
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    label->setFixedWidth(width);
    // Adding the label to this layout makes the line its parent widget. refresh() relies on that
    // when it hides the error and info lines through parentWidget().
    row->addWidget(label);
    row->addStretch(1);
    return line;
}

void setPasswordEcho(QLineEdit* field, bool show)
{
    field->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
}

} // namespace

SignInView::SignInView(Account& account, QWidget* parent)
    : QWidget(parent)
    , form_(new SignInForm(account, this))
{
    // The stretches at the top and bottom of this column take the spare height equally, which
    // keeps the content vertically centred as the window grows or a line appears.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(40, 40, 40, 40);
    outer->setSpacing(16);
    outer->addStretch(1);

    auto* glyph = Look::plainLabel(QString(), this);
    glyph->setPixmap(Theme::symbolPixmap(QStringLiteral("paperplane.circle.fill"), 44, Theme::accent()));
    glyph->setAlignment(Qt::AlignHCenter);
    outer->addWidget(glyph);

    title_ = centred(QString(), Theme::font(Theme::TextStyle::title2, QFont::DemiBold), Theme::text(), this);
    outer->addWidget(title_);

    pages_ = new QStackedWidget(this);
    // The order fixes the page numbers: the form is 0 and the confirmation is 1, as
    // showsConfirmation() and refresh() expect.
    pages_->addWidget(buildForm());
    pages_->addWidget(buildConfirmation());
    outer->addWidget(pages_, 0, Qt::AlignHCenter);

    progress_ = Look::smallProgress(this);
    outer->addWidget(progress_, 0, Qt::AlignHCenter);
    error_ = centred(QString(), Theme::font(Theme::TextStyle::body), Theme::red(), this);
    // The message sits in its own fixed-width line so that long errors wrap at 380 pixels and get
    // their full height.
    outer->addWidget(wrappingLine(error_, this));
    info_ = centred(QString(), Theme::font(Theme::TextStyle::body), Theme::secondary(), this);
    outer->addWidget(wrappingLine(info_, this));
    outer->addStretch(1);

    // The form also forwards the account's changes, so this one connection covers typing, mode
    // switches and the progress of a request. The direct call afterwards draws the starting state,
    // for which no signal arrives.
    connect(form_, &SignInForm::changed, this, &SignInView::refresh);
    refresh();
}

QWidget* SignInView::buildForm()
{
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    column->addWidget(wrappingLine(centred(QStringLiteral("Receiving needs no account. To send, sign in with your "
                                                          "Mivora or Kestrove account, or make one."),
                                       Theme::font(Theme::TextStyle::body), Theme::secondary(), page),
        page, 420));

    // The two modes as one segmented control.
    auto* segments = new QWidget(page);
    segments->setFixedWidth(240);
    auto* segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    // A button group is exclusive by default, so checking one mode unchecks the other, and
    // clicking the mode already chosen cannot leave both unchecked.
    auto* modes = new QButtonGroup(page);
    signInMode_ = new QPushButton(QStringLiteral("Sign In"), segments);
    newAccountMode_ = new QPushButton(QStringLiteral("New Account"), segments);
    for (QPushButton* b : { signInMode_, newAccountMode_ }) {
        b->setCheckable(true);
        // The mode buttons must not take over the default role, which belongs to the main button
        // below.
        b->setAutoDefault(false);
        b->setAccessibleName(b->text());
        modes->addButton(b);
        segmentRow->addWidget(b, 1);
    }
    Look::segmented({ signInMode_, newAccountMode_ });
    column->addWidget(segments, 0, Qt::AlignHCenter);

    auto* fields = new QWidget(page);
    fields->setFixedWidth(300);
    auto* fieldColumn = new QVBoxLayout(fields);
    fieldColumn->setContentsMargins(0, 0, 0, 0);
    fieldColumn->setSpacing(8);
    name_ = new QLineEdit(fields);
    name_->setPlaceholderText(QStringLiteral("Full name"));
    email_ = new QLineEdit(fields);
    email_->setPlaceholderText(QStringLiteral("Email"));
    email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    password_ = new QLineEdit(fields);
    // The placeholder is the field's only visible caption, so the loop below also uses it as the
    // accessible name.
    password_->setPlaceholderText(QStringLiteral("Password"));
    password_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // Lets eventFilter() see Return before the field handles it. The other two fields have no such
    // filter.
    password_->installEventFilter(this);
    for (QLineEdit* f : { name_, email_, password_ }) {
        f->setAccessibleName(f->placeholderText());
        fieldColumn->addWidget(f);
    }
    showPassword_ = new QCheckBox(QStringLiteral("Show password"), fields);
    showPassword_->setAccessibleName(showPassword_->text());
    fieldColumn->addWidget(showPassword_, 0, Qt::AlignLeft);
    column->addWidget(fields, 0, Qt::AlignHCenter);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    forgot_ = Look::linkButton(QStringLiteral("Forgot Password"), page);
    go_ = new QPushButton(page);
    go_->setDefault(true);
    buttons->addWidget(forgot_);
    buttons->addWidget(go_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // The tab order follows the visual order, including the name field; while that field is hidden
    // in sign-in mode, Tab skips it.
    setTabOrder(signInMode_, newAccountMode_);
    setTabOrder(newAccountMode_, name_);
    setTabOrder(name_, email_);
    setTabOrder(email_, password_);
    setTabOrder(password_, showPassword_);
    setTabOrder(showPassword_, forgot_);
    setTabOrder(forgot_, go_);

    // clicked comes from the user and not from setChecked(), so refresh() can set the checked mode
    // without calling back into the form.
    connect(signInMode_, &QPushButton::clicked, this, [this] { form_->setCreating(false); });
    connect(newAccountMode_, &QPushButton::clicked, this, [this] { form_->setCreating(true); });
    // textEdited, unlike textChanged, stays silent on setText(). When refresh() writes the form's
    // values into the fields, they are not sent back as new edits.
    connect(name_, &QLineEdit::textEdited, form_, &SignInForm::setName);
    connect(email_, &QLineEdit::textEdited, form_, &SignInForm::setEmail);
    connect(password_, &QLineEdit::textEdited, form_, &SignInForm::setPassword);
    // toggled also fires when the box is set from code, which is why refresh() blocks its signals
    // there.
    connect(showPassword_, &QCheckBox::toggled, form_, &SignInForm::setShowPassword);
    connect(forgot_, &QPushButton::clicked, form_, &SignInForm::forgotPassword);
    connect(go_, &QPushButton::clicked, form_, &SignInForm::go);
    return page;
}

QWidget* SignInView::buildConfirmation()
{
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* sent = new QVBoxLayout;
    sent->setContentsMargins(0, 4, 0, 4);
    sent->setSpacing(6);
    sent->addWidget(centred(QStringLiteral("We sent a confirmation link to"), Theme::font(Theme::TextStyle::body),
        Theme::secondary(), page));
    QFont big = Theme::font(Theme::TextStyle::body, QFont::DemiBold);
    big.setPointSizeF(20);
    sentTo_ = centred(QString(), big, Theme::text(), page);
    // Lets the user select and copy the address, for instance to compare it with the one they
    // meant.
    sentTo_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sent->addWidget(sentTo_);
    wrongAddress_ = Look::linkButton(QStringLiteral("Wrong address? Use a different email"), page);
    sent->addWidget(wrongAddress_, 0, Qt::AlignHCenter);
    column->addLayout(sent);

    column->addWidget(centred(QStringLiteral("Click the link in that email and Kestrove signs in by itself."),
        Theme::font(Theme::TextStyle::body), Theme::secondary(), page));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    clicked_ = new QPushButton(QStringLiteral("I’ve Clicked It"), page);
    clicked_->setDefault(true);
    sendAgain_ = new QPushButton(QStringLiteral("Send Again"), page);
    signOut_ = new QPushButton(QStringLiteral("Sign Out"), page);
    buttons->addStretch(1);
    // The first button stays the default of this page; the other two give up autoDefault so that
    // focus on them does not move that role.
    for (QPushButton* b : { clicked_, sendAgain_, signOut_ }) {
        b->setAccessibleName(b->text());
        if (b != clicked_)
            b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);

    auto* help = new ThemedCard(10, std::nullopt, page);
    // The extra 24 is the left and right margin of 12 each, which leaves 420 inside, the width
    // helpLine() lays out for.
    help->setFixedWidth(420 + 24);
    auto* helpColumn = new QVBoxLayout(help);
    helpColumn->setContentsMargins(12, 12, 12, 12);
    helpColumn->setSpacing(6);
    helpColumn->addWidget(
        helpLine(QStringLiteral("clock"), QStringLiteral("Not there? It can take a few minutes."), help));
    // The sender is read once while the page is built, so a changed setting shows only in a view
    // made later.
    helpColumn->addWidget(helpLine(QStringLiteral("tray.full"),
        QStringLiteral("Look in Spam, Junk, Promotions or All Mail for “Verify your email” from ")
            + SignInForm::confirmationSender() + QStringLiteral("."),
        help));
    helpColumn->addWidget(helpLine(QStringLiteral("person.badge.shield.checkmark"),
        QStringLiteral("School and kids’ (Family Link) accounts often block emails like this. If so, use a "
                       "different email."),
        help));
    column->addWidget(help, 0, Qt::AlignHCenter);

    connect(wrongAddress_, &QPushButton::clicked, form_, &SignInForm::wrongAddress);
    connect(clicked_, &QPushButton::clicked, form_, &SignInForm::checkNow);
    connect(sendAgain_, &QPushButton::clicked, form_, &SignInForm::sendAgain);
    connect(signOut_, &QPushButton::clicked, form_, &SignInForm::signOut);
    return page;
}

bool SignInView::showsConfirmation() const
{
    return pages_->currentIndex() == 1;
}

bool SignInView::eventFilter(QObject* watched, QEvent* event)
{
    // Return in the password field runs go() even while the button is
    // disabled; go() itself refuses while a request runs.
    if (watched == password_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            form_->go();
            // Reporting the key as handled stops it here, so the same press cannot also reach the
            // default button and ask for a second go().
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SignInView::refresh()
{
    const Account& account = form_->account();
    const bool confirming = form_->page() == SignInForm::Page::confirmation;
    title_->setText(SignInForm::title(account.stage()));
    pages_->setCurrentIndex(confirming ? 1 : 0);
    // The stack takes the height of the page it shows.
    for (int i = 0; i < pages_->count(); ++i)
        pages_->widget(i)->setSizePolicy(
            QSizePolicy::Preferred, i == pages_->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    // A stacked widget sizes itself for the largest of its pages. Ignoring the vertical policy of
    // the hidden page removes its height from that, while both widths still count, so switching
    // pages changes the height but not the width.
    pages_->adjustSize();

    const bool creating = form_->creating();
    signInMode_->setChecked(!creating);
    newAccountMode_->setChecked(creating);
    name_->setVisible(creating);
    forgot_->setVisible(!creating);
    // Text is written only where it differs, because setText() moves the cursor to the end.
    // Without the test, typing in the middle of a field would throw the cursor to the end after
    // each letter. A real difference arises when the form clears the password or address itself.
    for (auto [field, text] : { std::pair { name_, &form_->name() }, std::pair { email_, &form_->email() },
             std::pair { password_, &form_->password() } })
        if (field->text() != *text)
            field->setText(*text);
    const bool show = SignInForm::showPassword();
    setPasswordEcho(password_, show);
    if (showPassword_->isChecked() != show) {
        // Without the blocker, setting the box would call setShowPassword(), whose changed signal
        // could start another refresh() inside this one.
        const QSignalBlocker quiet(showPassword_);
        showPassword_->setChecked(show);
    }
    go_->setText(form_->goTitle());
    go_->setAccessibleName(go_->text());
    // The button follows the form's rule on each change: with an address but no password it is
    // disabled, and the first typed letter enables it unless a request is running.
    go_->setEnabled(form_->canGo());

    sentTo_->setText(account.email());
    progress_->setVisible(account.working());
    // The line holding the label comes and goes with it, taking no room while empty.
    error_->parentWidget()->setVisible(account.error().has_value());
    error_->setText(account.error().value_or(QString()));
    info_->parentWidget()->setVisible(account.info().has_value());
    info_->setText(account.info().value_or(QString()));
}
