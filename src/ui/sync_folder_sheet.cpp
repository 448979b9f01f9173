/*
 * Lays out the sharing dialog once and keeps it in step with its form. Input travels one way: a
 * widget's signal calls a form setter, the form emits changed(), and refresh() redraws captions,
 * checks, visibility and the main button from the form. The text fields are the exception, as
 * refresh() never writes to them; the company is filled in at construction and the name when the
 * dialog is shown. Success closes the dialog through finished(), while any dismissal goes through
 * reject(), which cancels the form first. A static object at the end registers the maker of this
 * dialog with MainWindow.
 */
#include "sync_folder_sheet.h"

#include "app/app_model.h"
#include "app/transfer_texts.h"
#include "ui/choosers.h"
#include "ui/contact_picker.h"
#include "ui/email_field.h"
#include "ui/look.h"
#include "ui/main_window.h"
#include "ui/recent_field.h"
#include "ui/sync_folder_form.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Two checkable buttons side by side, standing for a segmented picker.
QWidget* segments(
    QPushButton*& first, QPushButton*& second, const QString& a, const QString& b, int width, QWidget* parent)
{
    // Hands the two buttons back through the reference parameters. QButtonGroup is exclusive by
    // default, so one press unchecks the other button; neither is checked until refresh() runs.
    auto* w = new QWidget(parent);
    w->setFixedWidth(width);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* group = new QButtonGroup(w);
    first = new QPushButton(a, w);
    second = new QPushButton(b, w);
    for (QPushButton* p : { first, second }) {
        p->setCheckable(true);
        // Push buttons in a dialog are auto-default unless told otherwise, and would take the
        // Return key from the main button when focused.
        p->setAutoDefault(false);
        p->setAccessibleName(p->text());
        group->addButton(p);
        row->addWidget(p, 1);
    }
    Look::segmented({ first, second });
    return w;
}

QLabel* rowLabel(const QString& text, QWidget* parent)
{
    auto* l = Look::plainLabel(text, parent);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

} // namespace

// The form is created before the body runs, because the widgets below read from it and connect to
// it. As a child of the dialog it is destroyed with it.
SyncFolderSheet::SyncFolderSheet(AppModel& model, QWidget* parent)
    : QDialog(parent)
    , model_(model)
    , form_(new SyncFolderForm(model, this))
{
    setWindowTitle(QStringLiteral("Sync Folder"));
    setFixedWidth(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* glyph = Look::plainLabel(QString(), this);
    glyph->setPixmap(
        Theme::symbolPixmap(QStringLiteral("arrow.triangle.2.circlepath.circle.fill"), 28, Theme::accent()));
    header->addWidget(glyph, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(Look::textLabel(
        QStringLiteral("Sync Folder"), Theme::font(Theme::TextStyle::title, QFont::DemiBold), Theme::text(), this));
    titles->addWidget(Look::textLabel(
        QStringLiteral("Keeps a folder in step with someone else’s computer, straight from computer to computer."),
        Theme::font(Theme::TextStyle::body), Theme::secondary(), this));
    header->addLayout(titles, 1);
    column->addLayout(header);

    // Shown by refresh() only while signedIn() is false, the state in which canShare() also keeps
    // the main button disabled.
    signIn_ = Look::textLabel(QStringLiteral("Sign in first (New Transfer) to share a folder."),
        Theme::font(Theme::TextStyle::body), Theme::orange(), this);
    column->addWidget(signIn_);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(1, 1);

    auto* folderRow = new QHBoxLayout;
    folderRow->setSpacing(6);
    auto* folderIcon = Look::plainLabel(QString(), this);
    folderIcon->setPixmap(Theme::symbolPixmap(QStringLiteral("folder"), 16, Theme::secondary()));
    folder_ = Look::elidedLabel(QString(), Theme::font(Theme::TextStyle::body), Theme::text(), this);
    choose_ = new QPushButton(this);
    choose_->setAutoDefault(false);
    folderRow->addWidget(folderIcon);
    folderRow->addWidget(folder_, 1);
    folderRow->addWidget(choose_);
    grid->addWidget(rowLabel(QStringLiteral("Folder"), this), 0, 0);
    grid->addLayout(folderRow, 0, 1);

    auto* access = new QVBoxLayout;
    access->setSpacing(4);
    access->addWidget(
        segments(readOnly_, readWrite_, QStringLiteral("Read only"), QStringLiteral("Read & Write"), 240, this), 0,
        Qt::AlignLeft);
    access_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::caption), Theme::secondary(), this);
    access->addWidget(access_);
    // Qt reads an ampersand in button text as a shortcut mark, so the label is set again through
    // Look::buttonText. The accessible name was already taken from the plain text in segments().
    readWrite_->setText(Look::buttonText(QStringLiteral("Read & Write")));
    grid->addWidget(rowLabel(QStringLiteral("They can"), this), 1, 0, Qt::AlignRight | Qt::AlignTop);
    grid->addLayout(access, 1, 1);

    auto* from = new QHBoxLayout;
    from->setSpacing(8);
    name_ = new RecentField(QStringLiteral("Your full name"), Recents::Field::name, this);
    company_ = new RecentField(QStringLiteral("Company"), Recents::Field::company, this);
    // The form already holds the most recent company, so this only displays it, before the edit
    // signal is connected. The name has to wait for showEvent().
    company_->setText(form_->company());
    from->addWidget(name_, 1);
    from->addWidget(company_, 1);
    grid->addWidget(rowLabel(QStringLiteral("From"), this), 2, 0);
    grid->addLayout(from, 2, 1);

    auto* to = new QVBoxLayout;
    to->setSpacing(6);
    to->addWidget(
        segments(emailIt_, linkOnly_, QStringLiteral("Email it"), QStringLiteral("Just make a link"), 260, this), 0,
        Qt::AlignLeft);
    email_ = new EmailField(model_.contacts(), QStringLiteral("Their email"), this);
    to->addWidget(email_);
    grid->addWidget(rowLabel(QStringLiteral("To"), this), 3, 0, Qt::AlignRight | Qt::AlignTop);
    grid->addLayout(to, 3, 1);
    column->addLayout(grid);

    problem_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::callout), Theme::red(), this);
    column->addWidget(problem_);

    auto* footer = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    cancel_->setAccessibleName(cancel_->text());
    spinner_ = Look::smallProgress(this);
    share_ = new QPushButton(this);
    share_->setDefault(true);
    footer->addWidget(cancel_);
    footer->addStretch(1);
    footer->addWidget(spinner_);
    footer->addWidget(share_);
    column->addLayout(footer);

    connect(choose_, &QPushButton::clicked, this, &SyncFolderSheet::choose);
    // clicked comes from a press and not from setChecked(), so refresh() can set the checks of all
    // four segment buttons without calling back into the form.
    connect(readOnly_, &QPushButton::clicked, this, [this] { form_->setReadWrite(false); });
    connect(readWrite_, &QPushButton::clicked, this, [this] { form_->setReadWrite(true); });
    connect(name_, &RecentField::edited, form_, &SyncFolderForm::setName);
    connect(company_, &RecentField::edited, form_, &SyncFolderForm::setCompany);
    connect(emailIt_, &QPushButton::clicked, this, [this] { form_->setLinkOnly(false); });
    connect(linkOnly_, &QPushButton::clicked, this, [this] { form_->setLinkOnly(true); });
    connect(email_, &EmailField::textChanged, form_, &SyncFolderForm::setRecipients);
    connect(cancel_, &QPushButton::clicked, this, &SyncFolderSheet::reject);
    // Asks canShare() again at the press. The returned task is dropped, which does not stop it: a
    // QCoro task starts at once and runs on to its end, even past the life of this dialog.
    connect(share_, &QPushButton::clicked, this, [this] {
        if (form_->canShare())
            form_->share();
    });
    // Calls done() directly and so bypasses reject(), which would mark a successful share as
    // cancelled.
    connect(form_, &SyncFolderForm::finished, this, [this] { done(QDialog::Accepted); });
    connect(form_, &SyncFolderForm::changed, this, &SyncFolderSheet::refresh);
    refresh();
}

void SyncFolderSheet::showEvent(QShowEvent* event)
{
    // Must come before the comparison below: fillName() may change the form's name, and the
    // refresh() this sets off leaves the field alone, so the text is copied over here.
    form_->fillName();
    if (name_->text() != form_->name())
        name_->setText(form_->name());
    QDialog::showEvent(event);
}

void SyncFolderSheet::choose()
{
    // The panel opens at its own place, not at the folder already chosen.
    const std::optional<QString> chosen = Choosers::folder(this, QStringLiteral("Sync This Folder"));
    // No answer keeps the folder already chosen, while an empty answer clears it, which makes
    // ready() false and disables the main button.
    if (!chosen)
        return;
    form_->setFolder(chosen->isEmpty() ? std::nullopt : std::optional(*chosen));
}

// QDialog sends the Escape key and the window's close button here too, so each of them cancels
// just as the button does. The flag is set before the dialog closes, so whatever reacts to the
// closing already finds it.
void SyncFolderSheet::reject()
{
    // A share on its way out stops here: nothing more is published, posted
    // or mailed.
    form_->cancel();
    QDialog::reject();
}

void SyncFolderSheet::refresh()
{
    const auto& folder = form_->folder();
    Look::setElidedText(folder_, folder ? TransferTexts::homeShortened(*folder) : QStringLiteral("None chosen"));
    QPalette p = folder_->palette();
    p.setColor(QPalette::WindowText, folder ? Theme::text() : Theme::secondary());
    folder_->setPalette(p);
    choose_->setText(folder ? QStringLiteral("Change…") : QStringLiteral("Choose…"));
    choose_->setAccessibleName(choose_->text());
    // Both calls are needed. Going from read only to read and write, the first is ignored, since
    // an exclusive group does not let its checked button be unchecked; the second then checks
    // readWrite_, and the group releases readOnly_.
    readOnly_->setChecked(!form_->readWrite());
    readWrite_->setChecked(form_->readWrite());
    access_->setText(form_->accessCaption());
    emailIt_->setChecked(!form_->linkOnly());
    linkOnly_->setChecked(form_->linkOnly());
    // Hiding the field does not empty it, so switching back to e-mail brings the typed addresses
    // back.
    email_->setVisible(!form_->linkOnly());
    signIn_->setVisible(!form_->signedIn());
    problem_->setText(form_->problem().value_or(QString()));
    problem_->setVisible(form_->problem().has_value());
    spinner_->setVisible(form_->working());
    share_->setText(form_->shareTitle());
    share_->setAccessibleName(share_->text());
    share_->setEnabled(form_->canShare());
    // Showing or hiding the e-mail field, the sign-in note or the problem text changes the height
    // needed; the width stays fixed by the constructor.
    adjustSize();
}

namespace {

// The main window presents this sheet while the model asks for it.
const MainWindow::Provide provided(MainWindow::Sheet::sync,
    [](AppModel& model, QWidget* window) -> QDialog* { return new SyncFolderSheet(model, window); });

} // namespace
