/*
 * Completes e-mail addresses from the contact book in two ways, chips and a picker popup, and both
 * work by rewriting one line edit. That text is the only record of the addresses: the suggestions
 * and the picker's ticks are worked out from it on demand. Typing, a clicked chip and the picker
 * therefore all come back through the edit's textChanged, which rebuilds the chips, refreshes a
 * picker that is open and then passes the text on. A change in the contact book rebuilds the chips
 * as well.
 */
#include "email_field.h"

#include "model/contact_book.h"
#include "ui/avatar.h"
#include "ui/contact_picker.h"
#include "ui/contact_rules.h"
#include "ui/look.h"
#include "ui/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

ContactChip::ContactChip(const Contact& contact, QWidget* parent)
    : QAbstractButton(parent)
    , contact_(contact)
{
    const QString help = QStringLiteral("Add ") + contact.email;
    setToolTip(Look::plainToolTip(help));
    setAccessibleName(help);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(7, 3, 7, 3);
    row->setSpacing(5);
    row->addWidget(new Avatar(contact, 18, this));
    // Four chips share the field's width: long names and addresses are
    // shortened with an ellipsis rather than cut.
    auto* name = Look::elidedLabel(
        ContactRules::displayName(contact), Theme::font(Theme::TextStyle::caption), Theme::text(), this);
    name->setObjectName(QStringLiteral("name"));
    // Asks for its whole text, and gives way down to an ellipsis.
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The name keeps a readable start; the address gives way first.
    name->setMinimumWidth(std::min(name->sizeHint().width(), 64));
    row->addWidget(name);
    if (contact.name) {
        auto* mail
            = Look::elidedLabel(contact.email, Theme::font(Theme::TextStyle::caption2), Theme::secondary(), this);
        mail->setObjectName(QStringLiteral("email"));
        mail->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        row->addWidget(mail);
    }
    // Leaves the chip itself as the mouse target wherever it is pressed. This runs last because it
    // reaches only labels that already exist; findChildren also finds nested ones.
    for (QLabel* l : findChildren<QLabel*>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize ContactChip::sizeHint() const
{
    // The constructor installs the layout, so it is not null here.
    return layout()->sizeHint();
}

void ContactChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = Theme::accent();
    fill.setAlphaF(0.12f);
    // The focus ring is centred on this edge, so the inset keeps nearly all of it inside the
    // widget, where painting is clipped.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(hasFocus() ? QPen(Theme::lightBlue(), 1.2) : Qt::NoPen);
    p.setBrush(fill);
    // A radius of half the height rounds the ends fully: a chip 24 pixels high gives r a height of
    // 23 and a radius of 11.5.
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

EmailField::EmailField(ContactBook& book, const QString& placeholder, QWidget* parent)
    : QWidget(parent)
    , book_(book)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    edit_ = new QLineEdit(this);
    edit_->setPlaceholderText(placeholder);
    edit_->setAccessibleName(placeholder);
    row->addWidget(edit_, 1);
    bookButton_ = new QToolButton(this);
    bookButton_->setAutoRaise(true);
    bookButton_->setIcon(Theme::icon(QStringLiteral("person.crop.circle.badge.plus"), Theme::accent()));
    bookButton_->setIconSize(QSize(18, 18));
    const QString help = QStringLiteral("Choose from people you’ve sent to or received from");
    bookButton_->setToolTip(help);
    bookButton_->setAccessibleName(help);
    row->addWidget(bookButton_);
    column->addLayout(row);

    chipRow_ = new QWidget(this);
    chipLayout_ = new QHBoxLayout(chipRow_);
    chipLayout_->setContentsMargins(0, 0, 0, 0);
    chipLayout_->setSpacing(6);
    chipLayout_->addStretch(1);
    column->addWidget(chipRow_);

    // textChanged, unlike textEdited, also fires for setText, so take() and the picker's writes
    // arrive here too. When the picker made the change, its refresh() runs inside its own write.
    // Outside listeners hear last, once the chips match the text.
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        refreshChips();
        if (picker_)
            picker_->refresh();
        emit textChanged(text);
    });
    connect(&book_, &ContactBook::changed, this, &EmailField::refreshChips);
    connect(bookButton_, &QToolButton::clicked, this, [this] { setShowBook(!showBook()); });
    refreshChips();
}

QString EmailField::text() const
{
    return edit_->text();
}

void EmailField::setText(const QString& text)
{
    edit_->setText(text);
}

std::vector<Contact> EmailField::suggestions() const
{
    return ContactRules::suggestions(edit_->text(), book_.list());
}

void EmailField::take(const Contact& contact)
{
    edit_->setText(ContactRules::take(edit_->text(), contact.email));
    edit_->setFocus();
}

QList<ContactChip*> EmailField::chips() const
{
    // Walks the layout rather than chipRow_'s children, because dropped chips stay children until
    // their deferred deletion. The trailing stretch has no widget and fails the cast.
    QList<ContactChip*> out;
    for (int i = 0; i < chipLayout_->count(); ++i)
        if (auto* chip = qobject_cast<ContactChip*>(chipLayout_->itemAt(i)->widget()))
            out << chip;
    return out;
}

void EmailField::refreshChips()
{
    // chips() returns a separate list, so the layout can be changed during the loop. Deletion is
    // deferred because a click on a chip leads here through take(), while that chip is still
    // emitting its signal; hiding it makes it vanish at once.
    for (ContactChip* chip : chips()) {
        chipLayout_->removeWidget(chip);
        chip->hide();
        chip->deleteLater();
    }
    const std::vector<Contact> list = suggestions();
    int at = 0;
    for (const Contact& c : list) {
        auto* chip = new ContactChip(c, chipRow_);
        // The contact is captured by value, since the list it comes from ends with this call.
        connect(chip, &QAbstractButton::clicked, this, [this, c] { take(c); });
        // Inserting by position keeps the chips ahead of the stretch: three suggestions take
        // places 0 to 2 and push it to 3.
        chipLayout_->insertWidget(at++, chip);
    }
    chipRow_->setVisible(!list.empty());
}

bool EmailField::showBook() const
{
    // A closed popup is deleted a little later, so the pointer alone does not tell whether it is
    // open. Once it is deleted, the QPointer reads null.
    return popup_ && popup_->isVisible();
}

void EmailField::setShowBook(bool show)
{
    if (!show) {
        if (popup_)
            popup_->close();
        return;
    }
    if (showBook())
        return;
    // A fresh picker each time, so its search starts empty.
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    ContactPicker::Binding binding {
        [this] { return ContactRules::tokens(edit_->text()); },
        [this](const QStringList& list) { edit_->setText(ContactRules::fromSelection(list)); },
    };
    picker_ = new ContactPicker(book_, binding, QStringLiteral("Your contacts"),
        QStringLiteral("Click people to add them. Everyone you send to or get files from is saved here."), popup);
    layout->addWidget(picker_);
    popup->setFixedSize(340, 360);
    popup_ = popup;
    // Hangs from the button, centred under it.
    const QPoint below = bookButton_->mapToGlobal(QPoint(bookButton_->width() / 2, bookButton_->height()));
    // Uses the popup's width, so the fixed size must be set first. A button 24 pixels wide at
    // global x 500 has its middle at 512, and the 340-pixel popup then starts at 342.
    popup->move(below.x() - popup->width() / 2, below.y() + 2);
    popup->show();
}
