/*
 * Builds the pane's widgets once, from the state object's fields, and afterwards only updates them
 * in refresh(). Edits flow from the widgets into LinkEditorState, which emits changed(); refresh()
 * then copies the state back into the widgets. Whether a link already exists is settled in the
 * constructor: only then are the trash button, code badge, share buttons and new-code button
 * created, so those pointers stay null otherwise. The backup folder card exists only for a
 * permanent link and the name field only for a project link. Deleting a link or renewing its code
 * first goes through a confirmation.
 */
#include "link_editor.h"

#include "app/app_model.h"
#include "links/receiving_links.h"
#include "service/account.h"
#include "ui/choosers.h"
#include "ui/code_badge.h"
#include "ui/folder_card.h"
#include "ui/link_editor_state.h"
#include "ui/look.h"
#include "ui/share_buttons.h"
#include "ui/theme.h"
#include "ui/trash_button.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// The header's tile: a blue gradient square with the link's symbol.
QPixmap tile(const QString& symbol, qreal ratio)
{
    const int side = 42;
    // The pixmap is allocated in device pixels but painted in logical ones: at ratio 2 it is 84
    // pixels wide, while the painter still sees a 42 by 42 square. Without the ratio set on the
    // pixmap the drawing would fill only a quarter of it.
    QPixmap pm(QSize(side, side) * ratio);
    pm.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, and the corners outside the rounded shape are never
    // painted, so they must be cleared first.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, side, side);
    g.setColorAt(0, QColor::fromRgbF(0.25f, 0.8f, 1.0f));
    g.setColorAt(1, QColor::fromRgbF(0.3f, 0.35f, 1.0f));
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, side, side), 10, 10);
    p.fillPath(shape, g);
    const int glyph = 22;
    // Centres the symbol: (42 - 22) / 2 leaves 10 units on each side.
    p.drawPixmap(QPointF((side - glyph) / 2.0, (side - glyph) / 2.0), Theme::symbolPixmap(symbol, glyph, Qt::white));
    return pm;
}

// A step's number in a filled accent circle.
QPixmap numberBadge(int number, qreal ratio)
{
    const int side = 22;
    QPixmap pm(QSize(side, side) * ratio);
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // No outline for the circle. Text is drawn with the pen, which is why a white one is set again
    // before the number.
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::accent());
    p.drawEllipse(QRectF(0, 0, side, side));
    QFont f = Theme::font(Theme::TextStyle::body, QFont::Bold);
    // A fixed pixel size replaces the style's own size, so the number fits the 22-unit circle
    // whatever the body text measures.
    f.setPixelSize(12);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, QString::number(number));
    return pm;
}

// Small wrapping text for the notes inside a step, grey unless another colour is given.
QLabel* caption(const QString& text, QWidget* parent, const QColor& color = Theme::secondary())
{
    return Look::textLabel(text, Theme::font(Theme::TextStyle::caption), color, parent);
}

} // namespace

// The state is a child of this widget, so it outlives the destructor's body, which still uses it.
LinkEditor::LinkEditor(AppModel& model, ReceiveBox::Kind kind, std::optional<ReceiveBox> box, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , state_(new LinkEditorState(model, kind, std::move(box), this))
{
    // The widgets below take their starting values from the state, so it must be loaded first.
    // Nothing is connected to changed() yet, so the signal sent by load() does not reach a
    // half-built pane.
    state_->load();
    const bool permanent = state_->permanent();
    const bool made = state_->box().has_value();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(18);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* icon = Look::plainLabel(QString(), this);
    icon->setPixmap(tile(permanent ? QStringLiteral("infinity") : QStringLiteral("folder.fill"), devicePixelRatioF()));
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = Look::plainLabel(state_->title(), this);
    title_->setFont(Theme::font(Theme::TextStyle::title3, QFont::DemiBold));
    titles->addWidget(title_);
    titles->addWidget(
        Look::textLabel(state_->subtitle(), Theme::font(Theme::TextStyle::body), Theme::secondary(), this));
    header->addLayout(titles, 1);
    if (made) {
        // The button asks through askDelete() and deletes nothing by itself. With no link there is
        // nothing to delete, and trash_ stays null.
        trash_ = new TrashButton(
            QStringLiteral("Delete this link (the code will say “Expired”; files you received stay)"),
            [this] { askDelete(); }, this);
        header->addWidget(trash_, 0, Qt::AlignTop);
    }
    column->addLayout(header);

    // Step 1 of a project link: its name.
    if (!permanent) {
        name_ = new QLineEdit(state_->name(), this);
        name_->setPlaceholderText(QStringLiteral("e.g. Spring Campaign Dailies"));
        name_->setAccessibleName(QStringLiteral("Name the project"));
        // textEdited fires for typing only, not for text set by code. Typing updates the state
        // and, through it, the make button; Return stores the name if the link exists.
        connect(name_, &QLineEdit::textEdited, state_, &LinkEditorState::setName);
        connect(name_, &QLineEdit::returnPressed, state_, &LinkEditorState::autosave);
        column->addWidget(step(1, QStringLiteral("Name the project"), name_));
    }

    // Where files go.
    auto* folders = new QWidget(this);
    auto* folderColumn = new QVBoxLayout(folders);
    folderColumn->setContentsMargins(0, 0, 0, 0);
    folderColumn->setSpacing(8);
    primary_ = new FolderCard(
        permanent ? QStringLiteral("Choose a folder") : QStringLiteral("A new folder named after the project"), false,
        folders);
    // The path is set before the signal is connected, so showing the stored folder is not taken
    // for a choice by the user.
    primary_->setPath(state_->primary());
    connect(primary_, &FolderCard::changed, state_, &LinkEditorState::setPrimary);
    folderColumn->addWidget(primary_);
    // Only a permanent link offers a backup folder. For a project link secondary_ stays null, and
    // refresh() checks for that.
    if (permanent) {
        folderColumn->addWidget(caption(QStringLiteral("If that folder is offline or full, use:"), folders));
        secondary_ = new FolderCard(QStringLiteral("No backup folder (optional)"), true, folders);
        secondary_->setPath(state_->secondary());
        connect(secondary_, &FolderCard::changed, state_, &LinkEditorState::setSecondary);
        folderColumn->addWidget(secondary_);
    }
    column->addWidget(step(state_->folderStep(), QStringLiteral("Choose where files go"), folders));

    // Cloud uploads.
    auto* cloudBox = new QWidget(this);
    auto* cloudColumn = new QVBoxLayout(cloudBox);
    cloudColumn->setContentsMargins(0, 0, 0, 0);
    cloudColumn->setSpacing(6);
    cloud_ = new QButtonGroup(this);
    cloud_->setExclusive(true);
    // Button ids are positions in cloudChoices(): 0 is the choice without a provider, and the
    // providers follow from 1. The click handler and refresh() both look choices up by this id, so
    // the order must be the same in all three places.
    int index = 0;
    for (const LinkEditorState::CloudChoice& c : state_->cloudChoices()) {
        auto* radio = new QRadioButton(c.label, cloudBox);
        radio->setAccessibleName(c.label);
        radio->setEnabled(c.enabled);
        // An empty string marks the choice that has no provider.
        radio->setProperty("provider", c.provider ? rawValue(*c.provider) : QString());
        // Both sides are optionals, so a link without a cloud provider matches the first choice,
        // whose provider is empty as well.
        radio->setChecked(c.provider == state_->cloud());
        cloud_->addButton(radio, index++);
        cloudColumn->addWidget(radio);
    }
    keepDays_ = caption(state_->keepDaysCaption(), cloudBox);
    cloudColumn->addWidget(keepDays_);
    // idClicked comes from a user's click and not from setChecked(), so refresh() can move the
    // check mark without starting another save. The choices are fetched again, and the id is
    // checked against their present number before it is used as an index.
    connect(cloud_, &QButtonGroup::idClicked, this, [this](int id) {
        const auto choices = state_->cloudChoices();
        if (id >= 0 && id < int(choices.size()))
            state_->setCloud(choices[size_t(id)].provider);
    });
    column->addWidget(step(state_->cloudStep(), QStringLiteral("Let senders upload to your cloud"), cloudBox));

    // Share it.
    auto* shareBox = new QWidget(this);
    auto* shareColumn = new QVBoxLayout(shareBox);
    shareColumn->setContentsMargins(0, 0, 0, 0);
    shareColumn->setSpacing(6);
    // This row is built for an existing link too and then hidden, so refresh() can use make_
    // without a null check.
    makeRow_ = new QWidget(shareBox);
    auto* makeLine = new QHBoxLayout(makeRow_);
    makeLine->setContentsMargins(0, 0, 0, 0);
    makeLine->addWidget(Look::textLabel(QStringLiteral("Your code appears here once the link is made."),
        Theme::font(Theme::TextStyle::body), Theme::secondary(), makeRow_));
    makeLine->addStretch(1);
    make_ = new QPushButton(state_->makeTitle(), makeRow_);
    make_->setAccessibleName(make_->text());
    // Inside a dialog, Return then presses this button.
    make_->setDefault(true);
    makeLine->addWidget(make_);
    shareColumn->addWidget(makeRow_);
    connect(make_, &QPushButton::clicked, this, &LinkEditor::make);
    if (made) {
        makeRow_->hide();
        shareRow_ = new QWidget(shareBox);
        auto* codeLine = new QHBoxLayout(shareRow_);
        codeLine->setContentsMargins(0, 0, 0, 0);
        codeLine->setSpacing(20);
        // This is the code the link had when the pane was built; refresh() replaces it when the
        // code is renewed.
        badge_ = new CodeBadge(state_->box()->linkID, QStringLiteral("Your code"), shareRow_);
        codeLine->addWidget(badge_);
        codeLine->addStretch(1);
        // Copy and both ways of sharing go through the state, which looks the link up at that
        // moment, so they use a renewed code as well.
        share_ = new ShareButtons(ShareButtons::Actions { [this] { state_->copy(); }, [this] { state_->share(true); },
                                      [this] { state_->share(false); }, std::nullopt },
            40, {}, shareRow_);
        codeLine->addWidget(share_);
        shareColumn->addWidget(shareRow_);

        auto* info = new QHBoxLayout;
        info->setSpacing(4);
        const QFont small = Theme::font(Theme::TextStyle::caption);
        info->addWidget(Look::textLabel(QStringLiteral("Never expires."), small, Theme::secondary(), shareBox));
        newCode_ = Look::linkButton(QStringLiteral("Get a new code"), shareBox);
        newCode_->setFont(small);
        newCode_->setToolTip(QStringLiteral("The old code will say “Expired”"));
        connect(newCode_, &QPushButton::clicked, this, &LinkEditor::askNewCode);
        info->addWidget(newCode_);
        // Starts empty; refresh() fills in the count and shows the label only when it is above
        // zero.
        received_ = Look::textLabel(QString(), small, Theme::secondary(), shareBox);
        received_->setWordWrap(false);
        info->addWidget(received_);
        info->addStretch(1);
        shareColumn->addLayout(info);
    }
    shareStep_ = step(state_->shareStep(), QStringLiteral("Share it"), shareBox);
    column->addWidget(shareStep_);

    // The two notes sit in a widget of their own so that a host can move them together. notes_ is
    // a guarded pointer, because a host that took them may destroy them before this pane goes.
    notes_ = new QWidget(this);
    auto* notes = new QVBoxLayout(notes_);
    notes->setContentsMargins(0, 0, 0, 0);
    notes->setSpacing(4);
    signIn_ = Look::textLabel(QStringLiteral("Sign in first (New Transfer) to make a link."),
        Theme::font(Theme::TextStyle::callout), Theme::orange(), notes_);
    notes->addWidget(signIn_);
    problem_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::callout), Theme::red(), notes_);
    notes->addWidget(problem_);
    column->addWidget(notes_);
    column->addStretch(1);

    // Connected only now, when the widgets that refresh() uses without null checks all exist.
    connect(state_, &LinkEditorState::changed, this, &LinkEditor::refresh);
    connect(&model_, &AppModel::changed, this, &LinkEditor::refresh);
    // The account and the links may be absent, so each is tested before it is connected. Sign-in
    // decides whether a link can be made, and the links hold the current code and count.
    if (Account* account = model_.account())
        connect(account, &Account::changed, this, &LinkEditor::refresh);
    if (ReceivingLinks* links = model_.links())
        connect(links, &ReceivingLinks::changed, this, &LinkEditor::refresh);
    // Sets what the construction above left open: the enabled state of the make button, which
    // notes are visible, and the received count.
    refresh();
}

// The save started here may finish after this widget and its state are gone; the task carries its
// own copy of the link for that reason. The notes need deleting by hand only when they have
// another parent, since child widgets are deleted with this one.
LinkEditor::~LinkEditor()
{
    // Leaving the screen saves what is pending (a typed name).
    state_->autosave();
    // A host that pinned the notes elsewhere still has them: they go with the editor.
    if (notes_ && notes_->parent() != this)
        delete notes_.data();
}

QWidget* LinkEditor::step(int number, const QString& title, QWidget* content)
{
    // Numbers are recorded in the order the steps are built: 1, 2, 3, 4 for a project link and 1,
    // 2, 3 for a permanent one. The constructor must therefore call this from top to bottom.
    steps_ << number;
    auto* w = new QWidget(this);
    w->setObjectName(QStringLiteral("step%1").arg(number));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* badge = Look::plainLabel(QString(), w);
    badge->setPixmap(numberBadge(number, devicePixelRatioF()));
    row->addWidget(badge, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    auto* heading = Look::plainLabel(title, w);
    heading->setFont(Theme::font(Theme::TextStyle::headline, QFont::DemiBold));
    column->addWidget(heading);
    // The content was created as a child of the pane and now belongs to the step, so hiding or
    // moving the step takes it along.
    content->setParent(w);
    column->addWidget(content);
    row->addLayout(column, 1);
    return w;
}

QList<QRadioButton*> LinkEditor::cloudButtons() const
{
    QList<QRadioButton*> out;
    // The cast relies on the constructor adding nothing but radio buttons to this group.
    for (QAbstractButton* b : cloud_->buttons())
        out << static_cast<QRadioButton*>(b);
    return out;
}

void LinkEditor::make()
{
    // create() does not check its own preconditions, so they are tested here, at the time of the
    // click.
    if (!state_->canCreate())
        return;
    // The returned task is dropped on purpose: it runs on by itself and reports through the
    // state's changed() signal.
    state_->create();
}

void LinkEditor::askNewCode()
{
    // The old code stops working for everyone who has it: asked first.
    if (!state_->box()
        || !Choosers::confirm(this, QStringLiteral("Get a new code?"),
            QStringLiteral("The old code and link will say “Expired”; anyone who has them needs the new one."),
            QStringLiteral("Get New Code")))
        return;
    state_->newCode();
}

void LinkEditor::askDelete()
{
    // The question names the link, and declining leaves everything as it was.
    if (!Choosers::confirm(this, state_->deleteQuestion(),
            QStringLiteral("Its code and link will say “Expired”, so no one can send to it any more. Files you "
                           "already received stay."),
            QStringLiteral("Delete Link")))
        return;
    state_->remove();
}

// Runs on every change of the state, the model, the account or the links, so it must be cheap and
// safe to repeat. It does not write to the name field, which leaves the cursor and half-typed text
// alone.
void LinkEditor::refresh()
{
    const bool signedIn = state_->signedIn();
    make_->setEnabled(state_->canCreate());
    signIn_->setVisible(!signedIn);
    problem_->setText(state_->problem().value_or(QString()));
    problem_->setVisible(state_->problem().has_value());
    // The path is set only when it differs. When it is the same, the card's pill is still
    // refreshed, since the folder behind an unchanged path can change its condition.
    if (primary_->path() != state_->primary())
        primary_->setPath(state_->primary());
    else
        primary_->pill()->refresh();
    if (secondary_ && secondary_->path() != state_->secondary())
        secondary_->setPath(state_->secondary());
    // Connecting or disconnecting a cloud account changes a choice's label and whether it can be
    // picked, so both are written again. The loop stops at the shorter of the two lists, because
    // the buttons are not rebuilt here.
    const auto choices = state_->cloudChoices();
    for (int i = 0; i < int(choices.size()) && i < cloud_->buttons().size(); ++i) {
        QAbstractButton* b = cloud_->button(i);
        b->setText(choices[size_t(i)].label);
        b->setEnabled(choices[size_t(i)].enabled);
        // The group is exclusive, so checking one button unchecks the former one.
        if (choices[size_t(i)].provider == state_->cloud() && !b->isChecked())
            b->setChecked(true);
    }
    keepDays_->setText(state_->keepDaysCaption());
    // Reads the link as stored now, not the copy the pane was opened with, which still has the old
    // code after a renewal. If the link has vanished, the last values stay on screen.
    if (const auto current = state_->current()) {
        if (badge_)
            badge_->setLinkID(current->linkID);
        if (received_) {
            received_->setText(LinkEditorState::receivedText(current->received));
            received_->setVisible(current->received > 0);
        }
    }
}
