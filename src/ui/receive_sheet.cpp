/*
 * Turns whatever is typed or pasted into one field into its grouped form and hands it to the
 * model, whose stored error returns through the changed signal into a red label. Each text change
 * tidies first and then decides whether "Open" is enabled. The error lives in the model, not in
 * the dialog, so both showing and rejecting the sheet clear it there. A static object at the end
 * registers the factory by which the main window builds the sheet.
 */
#include "receive_sheet.h"

#include "app/app_model.h"
#include "model/link_payload.h"
#include "service/links.h"
#include "ui/look.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ReceiveSheetRules {

std::optional<QString> tidy(const QString& text)
{
    // Tested before the id lookup, so text that parses as a payload code is left whole even if an
    // id could be found inside it.
    if (LinkPayload::fromCode(text))
        return std::nullopt;
    const std::optional<QString> id = Links::id(text);
    if (!id)
        return std::nullopt;
    const QString grouped = Links::pretty(*id);
    // This ends the recursion behind the field: writing the grouped text fires textChanged, which
    // asks again, and the second pass finds nothing to change.
    if (grouped == text)
        return std::nullopt;
    return grouped;
}

// Empty text skips the loop and gives false, a space and a tab give false too, and a space
// followed by "A" gives true at the second character.
bool canOpen(const QString& text)
{
    // Only spaces and tabs count as empty; a line break does not.
    for (const QChar c : text)
        if (c != u' ' && c != u'\t')
            return true;
    return false;
}

} // namespace ReceiveSheetRules

ReceiveSheet::ReceiveSheet(AppModel& model, QWidget* parent)
    : QDialog(parent)
    , model_(model)
{
    setWindowTitle(QStringLiteral("Receive Files"));
    setFixedWidth(480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(14);

    column->addLayout(Look::sheetTitle(QStringLiteral("tray.and.arrow.down.fill"), QStringLiteral("Receive Files"),
        Theme::font(Theme::TextStyle::title3, QFont::DemiBold), this));

    column->addWidget(Look::textLabel(QStringLiteral("Paste the link or the code you were sent (like ABCD-EFGH-JKMN)."),
        Theme::font(Theme::TextStyle::body), Theme::secondary(), this));

    code_ = new QLineEdit(this);
    code_->setPlaceholderText(QStringLiteral("Link or code"));
    code_->setAccessibleName(QStringLiteral("Link or code"));
    code_->setFont(Theme::monospaced(Theme::TextStyle::title3));
    // The filter sees key presses before the line edit does, which lets eventFilter take Return
    // for itself.
    code_->installEventFilter(this);
    column->addWidget(code_);

    error_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::callout), Theme::red(), this);
    error_->hide();
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // Push buttons in a dialog are auto-default, so a focused "Cancel" would otherwise take over
    // Return from "Open".
    cancel_->setAutoDefault(false);
    open_ = new QPushButton(QStringLiteral("Open"), this);
    open_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    buttons->addWidget(open_);
    column->addLayout(buttons);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    QPalette line = divider->palette();
    line.setColor(QPalette::WindowText, Theme::cardEdge());
    divider->setPalette(line);
    column->addWidget(divider);

    column->addWidget(Look::textLabel(QStringLiteral("Waiting on someone? Ask them to send you files with Kestrove:"),
        Theme::font(Theme::TextStyle::callout), Theme::text(), this));
    auto* ask = new QHBoxLayout;
    email_ = new QLineEdit(this);
    email_->setPlaceholderText(QStringLiteral("Their email"));
    email_->setAccessibleName(QStringLiteral("Their email"));
    request_ = new QPushButton(QStringLiteral("Email a Request…"), this);
    request_->setAutoDefault(false);
    ask->addWidget(email_, 1);
    ask->addWidget(request_);
    column->addLayout(ask);

    for (QPushButton* b : { cancel_, open_, request_ })
        b->setAccessibleName(b->text());
    setTabOrder(code_, cancel_);
    setTabOrder(cancel_, open_);
    setTabOrder(open_, email_);
    setTabOrder(email_, request_);

    // tidy may replace the text and so run this handler again, nested. The field is read afresh
    // afterwards, so the button follows the final text.
    connect(code_, &QLineEdit::textChanged, this, [this] {
        tidy();
        open_->setEnabled(ReceiveSheetRules::canOpen(code_->text()));
    });
    connect(open_, &QPushButton::clicked, this, &ReceiveSheet::openCode);
    connect(cancel_, &QPushButton::clicked, this, &ReceiveSheet::reject);
    connect(request_, &QPushButton::clicked, this, [this] { model_.requestFiles(email_->text()); });
    connect(&model_, &AppModel::changed, this, &ReceiveSheet::refresh);
    // The empty field has sent no textChanged yet, so the starting state is set by hand.
    open_->setEnabled(false);
    refresh();
}

void ReceiveSheet::showEvent(QShowEvent* event)
{
    // Never opens with the error of an earlier attempt.
    model_.setOpenError(std::nullopt);
    QDialog::showEvent(event);
    code_->setFocus();
}

bool ReceiveSheet::eventFilter(QObject* watched, QEvent* event)
{
    // Return in the field submits the field's text even while "Open" is
    // disabled, and only once (not again through the default button).
    if (watched == code_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Key_Return is the main key, Key_Enter the one on the keypad.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            openCode();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ReceiveSheet::openCode()
{
    // canOpen is not asked here: Return leads here with an empty field too, and the model gets the
    // text as it stands.
    model_.open(code_->text());
}

void ReceiveSheet::tidy()
{
    // Writes only when there is a different form, since setText moves the cursor to the end and
    // drops the undo history.
    if (const auto grouped = ReceiveSheetRules::tidy(code_->text()))
        code_->setText(*grouped);
}

void ReceiveSheet::refresh()
{
    const std::optional<QString>& error = model_.openError();
    const QString text = error.value_or(QString());
    // isVisibleTo is used because isVisible is false for every child until the sheet is on screen,
    // and the constructor already calls this. Comparing visibility as well as text tells an empty
    // error from no error. Unrelated model changes stop here without a resize.
    if (error_->text() == text && error_->isVisibleTo(this) == error.has_value())
        return;
    error_->setText(text);
    error_->setVisible(error.has_value());
    // The width is fixed; the height follows the error line.
    adjustSize();
}

// Cancel, Escape and closing the window all end here, so none of them leaves an error behind in
// the model.
void ReceiveSheet::reject()
{
    model_.setOpenError(std::nullopt);
    QDialog::reject();
}

namespace {

// The main window presents this sheet while the model asks for it.
const MainWindow::Provide provided(MainWindow::Sheet::receive,
    [](AppModel& model, QWidget* window) -> QDialog* { return new ReceiveSheet(model, window); });

} // namespace
