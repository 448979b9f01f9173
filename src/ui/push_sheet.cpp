/*
 * Runs the dialog that pushes a transfer to people. Edits in the picker and the text field go into
 * `rules_`, and refresh() redraws the controls from there, so the widgets hold no state of their
 * own that counts. startPush() marks the push as begun and hands the stored action to the
 * coroutine run(), which reports back through finish() unless the sheet has closed. The two
 * factories look up the project's name and supply the action for a sent or a received transfer.
 */
#include "push_sheet.h"

#include "app/app_model.h"
#include "model/contact_book.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "ui/contact_picker.h"
#include "ui/look.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// The paper plane of the header, painted with the sheet's violet gradient.
QPixmap planeGlyph(int size)
{
    const QPixmap shape = Theme::symbolPixmap(QStringLiteral("paperplane.fill"), size, Qt::white);
    // Made in the device size of the shape and given its pixel ratio, so the drawing below can use
    // logical sizes and stays sharp on scaled screens.
    QPixmap out(shape.size());
    out.setDevicePixelRatio(shape.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.drawPixmap(0, 0, shape);
    // SourceIn keeps the alpha already painted and replaces the colour, so the gradient shows only
    // inside the plane. The white of the shape never appears.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    QLinearGradient g(QPointF(0, 0), QPointF(size, size));
    g.setColorAt(0, QColor::fromRgbF(0.75f, 0.45f, 1.0f));
    g.setColorAt(1, QColor::fromRgbF(0.45f, 0.25f, 0.95f));
    p.fillRect(QRect(0, 0, size, size), g);
    return out;
}

} // namespace

// Builds both pages up front. The page for choosing is added first and the done page second, and
// refresh() relies on these indexes, 0 and 1.
PushSheet::PushSheet(AppModel& model, const QString& project, const QStringList& already, Push push, QWidget* parent)
    : QDialog(parent)
    , pushAction_(std::move(push))
{
    setWindowTitle(QStringLiteral("Push"));
    setFixedSize(420, 500);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* plane = new QLabel(this);
    const QFont titleFont = Theme::font(Theme::TextStyle::title3, QFont::DemiBold);
    plane->setPixmap(planeGlyph(QFontMetrics(Theme::font(Theme::TextStyle::title2)).height()));
    header->addWidget(plane);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title
        = Look::textLabel(QStringLiteral("Push “") + project + QStringLiteral("”"), titleFont, Theme::text(), this);
    title->setWordWrap(false);
    title->setObjectName(QStringLiteral("title"));
    titles->addWidget(title);
    titles->addWidget(
        Look::textLabel(QStringLiteral("It pops up in their Kestrove with a notification. No email needed."),
            Theme::font(Theme::TextStyle::caption), Theme::secondary(), this));
    header->addLayout(titles, 1);
    column->addLayout(header);

    pages_ = new QStackedWidget(this);
    column->addWidget(pages_, 1);

    // Choosing, pushing and failed.
    auto* choose = new QWidget(pages_);
    auto* chooseColumn = new QVBoxLayout(choose);
    chooseColumn->setContentsMargins(0, 0, 0, 0);
    chooseColumn->setSpacing(10);
    // The picker keeps no selection of its own for the sheet: it reads `chosen` through the first
    // function and writes it through the second, which also updates the button's title and state.
    ContactPicker::Binding binding {
        [this] { return rules_.chosen; },
        [this](const QStringList& list) {
            rules_.chosen = list;
            refresh();
        },
    };
    picker_ = new ContactPicker(
        model.contacts(), binding, QStringLiteral("Who gets it?"), PushRules::note(already), choose);
    // The picker's own margins give way to a narrower one.
    picker_->layout()->setContentsMargins(6, 6, 6, 6);
    // The picker takes the spare height; the field, the problem text and the buttons keep theirs.
    chooseColumn->addWidget(picker_, 1);
    typed_ = new QLineEdit(choose);
    typed_->setPlaceholderText(QStringLiteral("Or type an email"));
    typed_->setAccessibleName(typed_->placeholderText());
    chooseColumn->addWidget(typed_);
    problem_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::caption), Theme::red(), choose);
    problem_->hide();
    chooseColumn->addWidget(problem_);
    auto* buttons = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"), choose);
    // Buttons in a QDialog are auto-default unless told otherwise, and Return would press Cancel
    // while it has the focus. Push is made the default button below.
    cancel_->setAutoDefault(false);
    cancel_->setAccessibleName(cancel_->text());
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    spinner_ = new QProgressBar(choose);
    // Equal minimum and maximum make the bar a busy indicator, as a push reports no progress.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(40, 8);
    spinner_->setAccessibleName(QStringLiteral("Pushing"));
    spinner_->hide();
    buttons->addWidget(spinner_);
    push_ = new QPushButton(QStringLiteral("Push"), choose);
    push_->setDefault(true);
    buttons->addWidget(push_);
    chooseColumn->addLayout(buttons);
    pages_->addWidget(choose);

    // Done.
    auto* donePage = new QWidget(pages_);
    auto* doneColumn = new QVBoxLayout(donePage);
    doneColumn->setContentsMargins(0, 0, 0, 0);
    doneColumn->addStretch(1);
    auto* doneRow = new QHBoxLayout;
    doneRow->addStretch(1);
    auto* check = new QLabel(donePage);
    const QFont headline = Theme::font(Theme::TextStyle::headline, QFont::DemiBold);
    check->setPixmap(
        Theme::symbolPixmap(QStringLiteral("checkmark.circle.fill"), QFontMetrics(headline).height(), Theme::green()));
    doneRow->addWidget(check);
    doneLabel_ = Look::textLabel(QString(), headline, Theme::green(), donePage);
    doneLabel_->setObjectName(QStringLiteral("done"));
    doneRow->addWidget(doneLabel_);
    doneRow->addStretch(1);
    doneColumn->addLayout(doneRow);
    auto* hint
        = Look::textLabel(QStringLiteral("If they don’t have Kestrove yet, send the link by Email or Message too."),
            Theme::font(Theme::TextStyle::caption), Theme::secondary(), donePage);
    hint->setAlignment(Qt::AlignCenter);
    doneColumn->addWidget(hint);
    doneColumn->addStretch(1);
    auto* doneButtons = new QHBoxLayout;
    doneButtons->addStretch(1);
    doneButton_ = new QPushButton(QStringLiteral("Done"), donePage);
    doneButton_->setAccessibleName(doneButton_->text());
    doneButtons->addWidget(doneButton_);
    doneColumn->addLayout(doneButtons);
    pages_->addWidget(donePage);

    // Connected once the done page and its label exist, since refresh() touches widgets of both
    // pages.
    connect(typed_, &QLineEdit::textChanged, this, [this](const QString& text) {
        rules_.typed = text;
        refresh();
    });
    connect(push_, &QPushButton::clicked, this, &PushSheet::startPush);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(doneButton_, &QPushButton::clicked, this, &QDialog::accept);
    refresh();
}

// The people who already have the transfer are only named in the picker's note; they are not
// ticked or filtered out. An id that is not found leaves the title with an empty name.
PushSheet* PushSheet::forOutgoing(AppModel& model, const QUuid& id, QWidget* parent)
{
    QString project;
    QStringList already;
    if (model.sender())
        for (const OutgoingTransfer& t : model.sender()->transfers())
            if (t.id == id) {
                project = t.project;
                already = t.recipients;
                break;
            }
    // Guarded because the action is kept in the sheet and may run after the model is gone.
    QPointer<AppModel> m(&model);
    return new PushSheet(
        model, project, already,
        [m, id](QStringList addresses) -> QCoro::Task<std::optional<QString>> {
            if (!m)
                co_return std::nullopt;
            co_return co_await m->push(id, addresses);
        },
        parent);
}

// Works like forOutgoing(), but looks in the receiver's list and passes no earlier recipients, so
// the picker shows its general note.
PushSheet* PushSheet::forIncoming(AppModel& model, const QUuid& id, QWidget* parent)
{
    QString project;
    if (model.receiver())
        for (const IncomingTransfer& t : model.receiver()->transfers())
            if (t.id == id) {
                project = t.project;
                break;
            }
    QPointer<AppModel> m(&model);
    return new PushSheet(
        model, project, {},
        [m, id](QStringList addresses) -> QCoro::Task<std::optional<QString>> {
            if (!m)
                co_return std::nullopt;
            co_return co_await m->pushIncoming(id, addresses);
        },
        parent);
}

void PushSheet::startPush()
{
    // Stops a second push while one is running, and a push to nobody.
    if (!rules_.canPush())
        return;
    // begin() fixes the addresses for this push and sets `working`. The refresh right after it
    // disables the button and shows the spinner before the action starts.
    const QStringList addresses = rules_.begin();
    refresh();
    // The returned task is not awaited: the coroutine starts at once, runs to its first suspension
    // and goes on from the event loop later.
    run(QPointer<PushSheet>(this), pushAction_, addresses);
}

// Takes its arguments by value, so they live in the coroutine's frame: the action and its captures
// remain valid while it is suspended, even if the sheet is deleted. For the same reason the sheet
// is reached through `self` and not through `this`.
QCoro::Task<> PushSheet::run(QPointer<PushSheet> self, Push push, QStringList addresses)
{
    const std::optional<QString> outcome = co_await push(addresses);
    // A sheet closed meanwhile shows nothing more: the result is dropped.
    if (!self || self->closed_)
        co_return;
    // `self` alone would not do as a test above: a closed sheet can exist for a while before it is
    // deleted, and `closed_` covers that time.
    self->finish(outcome);
}

void PushSheet::finish(const std::optional<QString>& outcome)
{
    rules_.finish(outcome);
    refresh();
}

// accept(), reject() and the window's close button all end up here, so this one override catches
// every way of closing. The flag is set first, because the base class emits its signals from
// within the call.
void PushSheet::done(int result)
{
    closed_ = true;
    QDialog::done(result);
}

// Safe to repeat, as it sets every control from `rules_`. Choosing, pushing and failed share page
// 0, so after a failure the ticks and the typed text are still there for another try.
void PushSheet::refresh()
{
    const PushRules::State state = rules_.state();
    pages_->setCurrentIndex(state == PushRules::State::done ? 1 : 0);
    push_->setText(rules_.pushTitle());
    push_->setAccessibleName(push_->text());
    push_->setEnabled(rules_.canPush());
    spinner_->setVisible(rules_.working);
    problem_->setText(rules_.problem.value_or(QString()));
    problem_->setVisible(rules_.problem.has_value());
    if (state == PushRules::State::done) {
        // The hidden Push button was the default until now; Done takes over that role and the
        // focus, so Return closes the sheet.
        doneLabel_->setText(rules_.doneText());
        doneButton_->setDefault(true);
        doneButton_->setFocus();
    }
}
