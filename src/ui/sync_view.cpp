/*
 * Shows one synced folder: its invitation, its state and progress, its link and the actions on it.
 * The view stores only the share's id and the folder picked for accepting; the rest is looked up
 * in the Syncer at each refresh(), which either shows the placeholder or passes the record and its
 * status to draw(). Refreshes come from the model, from Syncer::changed and from the view's own
 * buttons. SyncViewRules decides which blocks appear and words most of them, while draw() only
 * applies the answers. The DetailPane entry at the end creates the view and later points it at
 * other shares through setId().
 */
#include "sync_view.h"

#include "app/app_model.h"
#include "app/sharing.h"
#include "app/transfer_texts.h"
#include "model/prefs.h"
#include "sync/syncer.h"
#include "ui/choosers.h"
#include "ui/code_badge.h"
#include "ui/detail_column.h"
#include "ui/detail_pane.h"
#include "ui/look.h"
#include "ui/observe.h"
#include "ui/share_buttons.h"
#include "ui/stall_warning.h"
#include "ui/sync_view_rules.h"
#include "ui/theme.h"
#include "ui/transfer_progress.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

QLabel* caption(QWidget* parent, const QColor& color = Theme::secondary())
{
    return Look::textLabel(QString(), Theme::font(Theme::TextStyle::caption), color, parent);
}

// The drawn label goes through Look::buttonText, while the accessible name keeps the text exactly
// as given.
QPushButton* button(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(Look::buttonText(text), parent);
    b->setAutoDefault(false);
    b->setAccessibleName(text);
    return b;
}

} // namespace

// Builds every block once, mostly with empty texts, and leaves it to the closing refresh() to fill
// them and pick the visible ones. `saveIn` is just the starting suggestion for where an accepted
// folder goes.
SyncView::SyncView(AppModel& model, const QUuid& id, const QString& saveIn, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , id_(id)
    , saveIn_(saveIn)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The placeholder and the column share one layout, and refresh() shows exactly one of them.
    placeholder_ = Look::placeholder(QStringLiteral("Choose a folder"), this);
    outer->addWidget(placeholder_);
    column_ = new DetailColumn(16, this);
    outer->addWidget(column_);
    QWidget* content = column_->content();
    QVBoxLayout* col = column_->column();

    // Header.
    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    const QFont titleFont = Theme::font(Theme::TextStyle::title2, QFont::DemiBold);
    auto* glyph = Look::plainLabel(QString(), content);
    glyph->setPixmap(Theme::symbolPixmap(
        QStringLiteral("arrow.triangle.2.circlepath"), QFontMetrics(titleFont).height(), Theme::accent()));
    title_ = Look::plainLabel(QString(), content);
    title_->setFont(titleFont);
    titleRow->addWidget(glyph);
    titleRow->addWidget(title_, 1);
    header->addLayout(titleRow);
    mode_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::body), Theme::secondary(), content);
    header->addWidget(mode_);
    auto* otherRow = new QHBoxLayout;
    otherRow->setSpacing(6);
    auto* person = Look::plainLabel(QString(), content);
    person->setPixmap(Theme::symbolPixmap(QStringLiteral("person.crop.circle"), 16, Theme::secondary()));
    other_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::body), Theme::text(), content);
    otherRow->addWidget(person);
    otherRow->addWidget(other_, 1);
    header->addLayout(otherRow);
    col->addLayout(header);

    // Accept box.
    acceptBox_ = new ThemedCard(10, Theme::accentSoft(), content);
    auto* accept = new QVBoxLayout(acceptBox_);
    accept->setContentsMargins(14, 14, 14, 14);
    accept->setSpacing(10);
    invitation_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::body), Theme::text(), acceptBox_);
    accept->addWidget(invitation_);
    auto* putRow = new QHBoxLayout;
    putRow->setSpacing(6);
    putRow->addWidget(Look::plainLabel(QStringLiteral("Put it in:"), acceptBox_));
    auto* folderGlyph = Look::plainLabel(QString(), acceptBox_);
    folderGlyph->setPixmap(Theme::symbolPixmap(QStringLiteral("folder"), 16, Theme::secondary()));
    putRow->addWidget(folderGlyph);
    saveInLabel_ = Look::elidedLabel(QString(), Theme::font(Theme::TextStyle::body), Theme::text(), acceptBox_);
    putRow->addWidget(saveInLabel_, 1);
    change_ = button(QStringLiteral("Change…"), acceptBox_);
    putRow->addWidget(change_);
    accept->addLayout(putRow);
    madeThere_ = caption(acceptBox_);
    accept->addWidget(madeThere_);
    auto* answer = new QHBoxLayout;
    answer->setSpacing(10);
    decline_ = button(QStringLiteral("Decline"), acceptBox_);
    accept_ = button(QStringLiteral("Accept"), acceptBox_);
    // Return is meant to accept, so this is the one button here marked as default.
    accept_->setDefault(true);
    for (QPushButton* b : { decline_, accept_ })
        b->setMinimumHeight(30);
    answer->addWidget(decline_);
    answer->addWidget(accept_);
    answer->addStretch(1);
    accept->addLayout(answer);
    col->addWidget(acceptBox_);

    // Status box.
    statusBox_ = new QWidget(content);
    auto* status = new QVBoxLayout(statusBox_);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(8);
    auto* headRow = new QHBoxLayout;
    headRow->setSpacing(6);
    headlineSymbol_ = Look::plainLabel(QString(), statusBox_);
    headline_ = Look::textLabel(
        QString(), Theme::font(Theme::TextStyle::headline, QFont::DemiBold), Theme::text(), statusBox_);
    headRow->addWidget(headlineSymbol_, 0, Qt::AlignTop);
    headRow->addWidget(headline_, 1);
    status->addLayout(headRow);
    // Bar, stall line and figures sit in one widget, so draw() can hide them together when there
    // is no progress to show.
    progressLines_ = new QWidget(statusBox_);
    auto* lines = new QVBoxLayout(progressLines_);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(6);
    progress_ = new TransferProgress(0, false, progressLines_);
    lines->addWidget(progress_);
    stall_ = new StallWarning(progressLines_);
    lines->addWidget(stall_);
    auto* figures = new QHBoxLayout;
    progressLine_ = Look::plainLabel(QString(), progressLines_);
    // Fixed-width digits keep the figures from shifting sideways as the numbers change.
    progressLine_->setFont(Theme::monospaced(Theme::TextStyle::body));
    readout_ = Look::plainLabel(QString(), progressLines_);
    readout_->setFont(Theme::monospaced(Theme::TextStyle::body));
    QPalette rp = readout_->palette();
    rp.setColor(QPalette::WindowText, Theme::secondary());
    readout_->setPalette(rp);
    figures->addWidget(progressLine_);
    figures->addStretch(1);
    figures->addWidget(readout_);
    lines->addLayout(figures);
    status->addWidget(progressLines_);
    folder_ = Look::elidedLabel(QString(), Theme::font(Theme::TextStyle::caption), Theme::secondary(), statusBox_);
    status->addWidget(folder_);
    // Kept in no member, because its text never changes and it shows and hides with the status
    // box.
    auto* note = caption(statusBox_);
    note->setText(QStringLiteral("Syncs while Kestrove is open on both computers. Changes made while one is off catch "
                                 "up when both are back."));
    status->addWidget(note);
    col->addWidget(statusBox_);

    // Share box.
    shareBox_ = new ThemedCard(10, std::nullopt, content);
    auto* shareRow = new QHBoxLayout(shareBox_);
    shareRow->setContentsMargins(14, 14, 14, 14);
    shareRow->setSpacing(20);
    badge_ = new CodeBadge(QString(), QStringLiteral("Their code"), shareBox_);
    shareRow->addWidget(badge_);
    shareRow->addStretch(1);
    // Looks the share up at the moment of a press, by the id_ of that moment, so the buttons
    // follow setId() without being connected again. It returns a copy, which stays valid if the
    // Syncer's records change while a handler runs, and nullopt when there is no Syncer or the
    // share is gone, in which case the handlers do nothing.
    auto shareOf = [this]() -> std::optional<SyncShare> {
        if (Syncer* s = model_.syncer())
            if (const SyncShare* share = s->find(id_))
                return *share;
        return std::nullopt;
    };
    // The three handlers copy the web link, compose an e-mail and compose a message. Copying also
    // needs a linkID, since the address is built from it; the other two pass on the whole share.
    share_ = new ShareButtons(ShareButtons::Actions { [shareOf] {
                                                         if (const auto s = shareOf(); s && s->linkID)
                                                             Sharing::copyText(SyncViewRules::webLink(*s->linkID));
                                                     },
                                  [this, shareOf] {
                                      if (const auto s = shareOf())
                                          model_.compose(*s, Sharing::Service::email);
                                  },
                                  [this, shareOf] {
                                      if (const auto s = shareOf())
                                          model_.compose(*s, Sharing::Service::message);
                                  },
                                  std::nullopt },
        44, {}, shareBox_);
    shareRow->addWidget(share_);
    col->addWidget(shareBox_);

    // Actions.
    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    showFolder_ = button(QStringLiteral("Show in Folder"), content);
    pause_ = button(QStringLiteral("Pause"), content);
    resume_ = button(QStringLiteral("Resume Syncing"), content);
    stop_ = button(QStringLiteral("Stop Syncing"), content);
    QPalette destructive = stop_->palette();
    // A push button draws its label with the ButtonText role; WindowText, used for the labels
    // above, would not colour it.
    destructive.setColor(QPalette::ButtonText, Theme::red());
    stop_->setPalette(destructive);
    actions->addWidget(showFolder_);
    actions->addWidget(pause_);
    actions->addWidget(resume_);
    actions->addStretch(1);
    actions->addWidget(stop_);
    col->addLayout(actions);
    col->addStretch(1);

    connect(change_, &QPushButton::clicked, this, &SyncView::chooseSaveIn);
    // Declining removes the record, so this view would have only its placeholder left to show; the
    // window therefore moves on to the new-transfer pane.
    connect(decline_, &QPushButton::clicked, this, [this] {
        if (Syncer* s = model_.syncer())
            s->remove(id_);
        model_.setPane(AppModel::Pane::newTransfer());
    });
    // Uses the folder shown in the box at this moment, including a change made through
    // chooseSaveIn(). The view stays open, and the refresh shows the share's new state.
    connect(accept_, &QPushButton::clicked, this, [this] {
        if (Syncer* s = model_.syncer())
            s->accept(id_, saveIn_);
        refresh();
    });
    // The folder is a plain path, so fromLocalFile turns it into a file address for the desktop to
    // open. A share without a folder yet does nothing.
    connect(showFolder_, &QPushButton::clicked, this, [shareOf] {
        if (const auto s = shareOf(); s && s->folder)
            QDesktopServices::openUrl(QUrl::fromLocalFile(*s->folder));
    });
    connect(pause_, &QPushButton::clicked, this, [this] {
        if (Syncer* s = model_.syncer())
            s->pause(id_, true);
        refresh();
    });
    connect(resume_, &QPushButton::clicked, this, [this] {
        if (Syncer* s = model_.syncer())
            s->resume(id_);
        refresh();
    });
    connect(stop_, &QPushButton::clicked, this, &SyncView::stopSyncing);
    // Covers what the view reads from the model itself, such as the set of stalled transfers; the
    // Syncer's own signal is connected below. Being refreshed by both for one event does no harm,
    // as refresh() only redraws from current state.
    observe(model_, this, [this] { refresh(); });
    if (Syncer* s = model_.syncer())
        connect(s, &Syncer::changed, this, [this] { refresh(); });
    refresh();
}

void SyncView::setId(const QUuid& id)
{
    // Only the id is replaced: saveIn_ keeps its value, so a folder picked for one invitation is
    // also the suggestion for the next one shown in this view.
    id_ = id;
    refresh();
}

void SyncView::chooseSaveIn()
{
    // Opens at the folder currently suggested. Unlike the chooser in SyncFolderSheet, an empty
    // answer counts as no answer here, because accept() needs a destination.
    const std::optional<QString> chosen = Choosers::folder(this, QStringLiteral("Choose"), saveIn_);
    if (!chosen || chosen->isEmpty())
        return;
    // The choice lives in this view alone and is not written to the preferences; it takes effect
    // when Accept is pressed.
    saveIn_ = *chosen;
    refresh();
}

void SyncView::stopSyncing()
{
    Syncer* s = model_.syncer();
    // A null share covers both a missing Syncer and an id it no longer knows, so there is nothing
    // to ask about and no pane to leave.
    const SyncShare* share = s ? s->find(id_) : nullptr;
    if (!share)
        return;
    if (!Choosers::confirm(this, QStringLiteral("Stop syncing “") + share->name + QStringLiteral("”?"),
            QStringLiteral("The files stay on both computers; they just stop being kept in step. To sync again, share "
                           "the folder anew."),
            QStringLiteral("Stop Syncing")))
        return;
    // Works from id_ and not from `share`, whose record may have changed while the question was
    // open. As with declining, the pane is left because its share no longer exists.
    s->remove(id_);
    model_.setPane(AppModel::Pane::newTransfer());
}

void SyncView::refresh()
{
    Syncer* s = model_.syncer();
    // The record can vanish between two refreshes, for instance when a cancelled SyncFolderForm
    // withdraws its share, so it is looked up anew each time and no pointer to it is stored.
    const SyncShare* found = s ? s->find(id_) : nullptr;
    placeholder_->setVisible(!found);
    column_->setVisible(found != nullptr);
    if (!found)
        return;
    // A found record implies that `s` is not null. draw() gets a reference into the Syncer's data
    // and uses it during this call only.
    draw(*found, s->statusOf(id_));
}

void SyncView::draw(const SyncShare& share, const Syncer::Status& status)
{
    // Works out the visibility of every block from the share alone; the status affects only the
    // headline and progress inside the status box.
    const SyncViewRules::Blocks b = SyncViewRules::blocks(share);

    title_->setText(share.name);
    mode_->setText(SyncViewRules::mode(share));
    other_->setText(SyncViewRules::otherSide(share));

    acceptBox_->setVisible(b.acceptBox);
    invitation_->setText(SyncViewRules::invitation(share));
    // Only the label is shortened; saveIn_ keeps the full path that accept() receives.
    Look::setElidedText(saveInLabel_, TransferTexts::homeShortened(saveIn_));
    madeThere_->setText(QStringLiteral("A folder named “") + share.name + QStringLiteral("” is made there."));

    statusBox_->setVisible(b.statusBox);
    const SyncViewRules::Headline h = SyncViewRules::headline(status);
    headline_->setText(h.text);
    // The colour is set on every draw, also back to the normal text colour, or a headline that was
    // green once would stay green.
    QPalette hp = headline_->palette();
    hp.setColor(QPalette::WindowText, h.green ? Theme::green() : Theme::text());
    headline_->setPalette(hp);
    headlineSymbol_->setPixmap(Theme::symbolPixmap(
        h.symbol, QFontMetrics(headline_->font()).height(), h.green ? Theme::green() : Theme::text()));
    // A pixmap does not tell which symbol it shows, so the name is kept as a property that can be
    // read back from the label.
    headlineSymbol_->setProperty("symbol", h.symbol);
    const std::optional<SyncViewRules::Progress> p = SyncViewRules::progress(status);
    progressLines_->setVisible(p.has_value());
    if (p) {
        // Bar and warning take the same flag, so they always agree. It comes from the model's
        // stalled set, not from the Syncer's status.
        const bool stalled = model_.stalled().contains(id_);
        progress_->setValue(p->value);
        progress_->setStalled(stalled);
        stall_->setVisible(stalled);
        progressLine_->setText(p->line);
        // The readout is optional even while there is progress; without one the label is emptied
        // and hidden, and the line on the left stands alone.
        readout_->setText(p->readout.value_or(QString()));
        readout_->setVisible(p->readout.has_value());
    }
    // The line appears once the share has a local folder; until then its old text stays, but
    // hidden.
    folder_->setVisible(share.folder.has_value());
    if (share.folder)
        Look::setElidedText(folder_, TransferTexts::homeShortened(*share.folder));

    shareBox_->setVisible(b.shareBox);
    if (share.linkID)
        badge_->setLinkID(*share.linkID);

    // Actions that do not apply are hidden, not greyed out. Stop Syncing is not among them: it
    // shows for every share that is found.
    showFolder_->setVisible(b.showFolder);
    pause_->setVisible(b.pause);
    resume_->setVisible(b.resume);
}

namespace {

// Registered while the program's static objects are set up. The first function creates a view and
// reads the receive folder from the preferences at that moment, so a later change there reaches
// only views created afterwards.
const DetailPane::Provide provided(DetailChoice::View::sync,
    DetailPane::ViewMaker { [](AppModel& model, const QUuid& id, QWidget* parent) -> QWidget* {
                               return new SyncView(model, id, Prefs::receiveFolder(), parent);
                           },
        [](QWidget* view, const QUuid& id) {
            // Reuses an existing view for another share. The cast gives null for a widget of
            // another type, which is then left untouched.
            if (auto* v = qobject_cast<SyncView*>(view))
                v->setId(id);
        } });

} // namespace
