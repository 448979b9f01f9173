/*
 * Lists the contact book with a search field; a click or Space on a row ticks or unticks a
 * contact, and a button shown on hover removes one. The selection lives with the caller and is
 * read and written through the binding, while a row only shows the tick it was built with.
 * Toggles, removals, search edits and changes of the book all end in refresh, which replaces every
 * row. A row can therefore be replaced while its own handler is still running, so old rows are
 * deleted later.
 */
#include "contact_picker.h"

#include "model/contact_book.h"
#include "ui/avatar.h"
#include "ui/contact_rules.h"
#include "ui/look.h"
#include "ui/theme.h"
#include "ui/trash_button.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

ContactRow::ContactRow(
    const Contact& contact, bool on, std::function<void()> toggle, std::function<void()> remove, QWidget* parent)
    : QWidget(parent)
    , contact_(contact)
    , on_(on)
    , toggle_(std::move(toggle))
{
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(ContactRules::displayName(contact));
    setAccessibleDescription(on ? QStringLiteral("Chosen") : QStringLiteral("Not chosen"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 3, 4, 3);
    row->setSpacing(10);

    auto* tick = new QLabel(this);
    const QFontMetrics fm(Theme::font(Theme::TextStyle::body));
    // At least 16 pixels, and more when the body font is taller, so the tick matches the name
    // beside it.
    const int glyph = std::max(16, fm.height());
    tick->setPixmap(on ? Theme::symbolPixmap(QStringLiteral("checkmark.circle.fill"), glyph, Theme::accent())
                       : Theme::symbolPixmap(QStringLiteral("circle"), glyph, Theme::secondary()));
    tick->setObjectName(on ? QStringLiteral("tick-on") : QStringLiteral("tick-off"));
    row->addWidget(tick);
    row->addWidget(new Avatar(contact, 28, this));

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* name = Look::plainLabel(ContactRules::displayName(contact), this);
    name->setObjectName(QStringLiteral("name"));
    texts->addWidget(name);
    const QString subtitle = contact.subtitle();
    // Without a subtitle no label is made, so the name sits alone in the middle of the row.
    if (!subtitle.isEmpty()) {
        auto* sub = Look::textLabel(subtitle, Theme::font(Theme::TextStyle::caption), Theme::secondary(), this);
        sub->setWordWrap(false);
        sub->setObjectName(QStringLiteral("subtitle"));
        texts->addWidget(sub);
    }
    row->addLayout(texts);
    row->addStretch(1);

    trash_ = new TrashButton(QStringLiteral("Remove from contacts"), std::move(remove), this);
    trash_->hide();
    row->addWidget(trash_);
    // The icon exists only for contacts with something received, so the code below tests the
    // pointer before each use.
    if (contact.received >= 1) {
        received_ = new QLabel(this);
        received_->setPixmap(Theme::symbolPixmap(QStringLiteral("arrow.down.circle"), 16, Theme::secondary()));
        received_->setToolTip(QStringLiteral("You’ve received from them"));
        received_->setAccessibleName(received_->toolTip());
        row->addWidget(received_);
    }
    // Lets clicks on the tick, the name and the subtitle fall through to the row. It runs after
    // the children are made, because it only reaches labels that exist by now.
    for (QLabel* l : findChildren<QLabel*>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Made reachable again, since a label that is transparent for the mouse would not show its
    // tooltip.
    if (received_)
        received_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void ContactRow::setHover(bool hover)
{
    hover_ = hover;
    // The trash button and the received icon take turns at the right end of the row: the pointer
    // brings the first and hides the second.
    trash_->setVisible(hover);
    if (received_)
        received_->setVisible(!hover);
    update();
}

void ContactRow::mouseReleaseEvent(QMouseEvent* event)
{
    // Acting on release, and only inside the row, lets the user back out by dragging away before
    // letting go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        // The row may be rebuilt by the toggle: nothing of it is used after.
        auto toggle = toggle_;
        toggle();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void ContactRow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space) {
        // Copied first for the same reason as in the mouse handler: the toggle replaces the rows.
        auto toggle = toggle_;
        toggle();
        return;
    }
    // Other keys go to the base class, which leaves them for the parent widget to handle.
    QWidget::keyPressEvent(event);
}

void ContactRow::enterEvent(QEnterEvent* event)
{
    setHover(true);
    QWidget::enterEvent(event);
}

void ContactRow::leaveEvent(QEvent* event)
{
    setHover(false);
    QWidget::leaveEvent(event);
}

void ContactRow::paintEvent(QPaintEvent*)
{
    if (!hover_ && !hasFocus())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Focus draws the outline and hover the fill, so a row can show both at once.
    p.setPen(hasFocus() ? QPen(Theme::lightBlue(), 1.2) : Qt::NoPen);
    p.setBrush(hover_ ? Theme::card() : Qt::transparent);
    // The inset of half a pixel keeps the outline from being cut off at the widget's edges.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

ContactPicker::ContactPicker(
    ContactBook& book, Binding selected, const QString& title, const QString& note, QWidget* parent)
    : QWidget(parent)
    , book_(book)
    , selected_(std::move(selected))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);
    auto* heading
        = Look::textLabel(title, Theme::font(Theme::TextStyle::headline, QFont::DemiBold), Theme::text(), this);
    heading->setObjectName(QStringLiteral("title"));
    column->addWidget(heading);
    auto* explain = Look::textLabel(note, Theme::font(Theme::TextStyle::caption), Theme::secondary(), this);
    explain->setObjectName(QStringLiteral("note"));
    column->addWidget(explain);

    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("Search names, emails, companies"));
    search_->setAccessibleName(search_->placeholderText());
    search_->setClearButtonEnabled(true);
    column->addWidget(search_);

    empty_
        = Look::textLabel(QStringLiteral("No one yet. People you send to or receive from appear here automatically."),
            Theme::font(Theme::TextStyle::callout), Theme::secondary(), this);
    empty_->setAlignment(Qt::AlignCenter);
    column->addWidget(empty_, 1);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_ = new QWidget(scroll_);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(0);
    // Stays the last item of the layout and holds the rows at the top when they don't fill the
    // view.
    listLayout_->addStretch(1);
    scroll_->setWidget(list_);
    // Has the same stretch as the empty text. Refresh shows one or the other, and that one fills
    // the space.
    column->addWidget(scroll_, 1);

    connect(search_, &QLineEdit::textChanged, this, &ContactPicker::refresh);
    connect(&book_, &ContactBook::changed, this, &ContactPicker::refresh);
    refresh();
}

QList<ContactRow*> ContactPicker::rows() const
{
    QList<ContactRow*> out;
    // The layout is the only record of the rows. The stretch has no widget and is skipped, and
    // rows waiting for deletion have already left the layout.
    for (int i = 0; i < listLayout_->count(); ++i)
        if (auto* row = qobject_cast<ContactRow*>(listLayout_->itemAt(i)->widget()))
            out << row;
    return out;
}

QLabel* ContactPicker::emptyText() const
{
    // Depends on the label's own state, not on whether the picker is on screen.
    return empty_->isVisibleTo(this) ? empty_ : nullptr;
}

bool ContactPicker::isOn(const Contact& contact) const
{
    return ContactRules::isOn(selected_.get(), contact);
}

void ContactPicker::toggle(const Contact& contact)
{
    selected_.set(ContactRules::toggle(selected_.get(), contact));
    // Called here because the picker listens to no signal from the binding, so a new selection
    // would otherwise not show.
    refresh();
}

void ContactPicker::remove(const Contact& contact)
{
    // Untick first, so the caller's list never names someone no longer in the book.
    selected_.set(ContactRules::without(selected_.get(), contact));
    book_.remove(contact);
    refresh();
}

void ContactPicker::refresh()
{
    const std::vector<Contact> list = book_.list();
    // Looks at the whole book, not at the search result: a search without matches leaves the list
    // blank and doesn't claim that there is no one yet.
    empty_->setVisible(list.empty());
    scroll_->setVisible(!list.empty());

    // Rows are rebuilt (a click may be what asked for this): the old ones go
    // once control is back in the event loop.
    for (ContactRow* row : rows()) {
        listLayout_->removeWidget(row);
        // Until it is deleted, the old row is still a child of the list and would be painted along
        // with the new ones.
        row->hide();
        row->deleteLater();
    }
    int at = 0;
    for (const Contact& c : ContactRules::pickerRows(list, search_->text())) {
        // The callbacks hold their own copy of the contact, because the list here is gone once
        // refresh returns.
        auto* row = new ContactRow(
            c, isOn(c), [this, c] { toggle(c); }, [this, c] { remove(c); }, list_);
        // Counting up from 0 keeps the order given by pickerRows and puts each row ahead of the
        // stretch.
        listLayout_->insertWidget(at++, row);
    }
}
