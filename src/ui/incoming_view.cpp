/*
 * Draws the pane of one received transfer and turns its buttons into calls on the model's
 * receiver. A model change runs refresh(), which looks the record up by id, condenses it into a
 * Head and calls build() when that differs from the Head last drawn; followFiles() then brings the
 * file table up to date. The table outlives builds, so build() lifts it out of the column before
 * clearing and puts it back above the closing stretch. The chosen folder and the unticked files
 * live here until accept() hands them to the receiver.
 */
#include "incoming_view.h"

#include "app/branding.h"
#include "app/transfer_texts.h"
#include "model/format.h"
#include "model/prefs.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/user_defaults.h"
#include "receive/receiver.h"
#include "ui/detail_column.h"
#include "ui/detail_pane.h"
#include "ui/file_table.h"
#include "ui/forward_menu.h"
#include "ui/observe.h"
#include "ui/push_sheet.h"
#include "ui/sender_card.h"
#include "ui/sidebar_rows.h"
#include "ui/stall_warning.h"
#include "ui/theme.h"
#include "ui/transfer_progress.h"
#include "ui/transfer_view_rules.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The chooser sits in a function-local static, made on first use, so one replacement serves all
// panes.
IncomingView::FolderChooser& chooser()
{
    static IncomingView::FolderChooser c = [](QWidget* parent, const QString& start) -> std::optional<QString> {
        QFileDialog dialog(parent, QStringLiteral("Where should this transfer’s folder go?"), start);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
        // Cancelling and accepting with nothing selected both count as no choice, so first() below
        // has an element to return.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        return dialog.selectedFiles().first();
    };
    return c;
}

QFont styled(Theme::TextStyle style, bool semibold = false)
{
    return Theme::font(style, semibold ? QFont::DemiBold : QFont::Normal);
}

// A headline line is drawn semibold whatever its semibold flag says; the flag counts for body
// lines.
QWidget* viewLine(const ViewLine& line, QWidget* parent)
{
    const QFont f
        = line.headline ? styled(Theme::TextStyle::headline, true) : styled(Theme::TextStyle::body, line.semibold);
    return Look::line(line.symbol, line.text, line.tone, f, parent);
}

QPushButton* button(const QString& text, const QString& symbol, QWidget* parent)
{
    auto* b = new QPushButton(Look::buttonText(text), parent);
    if (!symbol.isEmpty())
        b->setIcon(Look::symbol(symbol));
    // Screen readers get the text as passed in, whatever Look::buttonText makes of the visible
    // label.
    b->setAccessibleName(text);
    return b;
}

} // namespace

// Takes effect for panes already open too, since the chooser is fetched at each use. An empty
// function must not be set: calling it would throw std::bad_function_call.
void IncomingView::setFolderChooser(FolderChooser c)
{
    chooser() = std::move(c);
}

// The receive folder is read once here; a later change of the preference does not move saveIn_,
// which is why accept() reads the preference again.
IncomingView::IncomingView(AppModel& model, const QUuid& id, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , id_(id)
    , saveIn_(Prefs::receiveFolder())
{
    setObjectName(QStringLiteral("incomingView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    column_ = new DetailColumn(16, this);
    placeholder_ = Look::placeholder(QStringLiteral("Choose a transfer"), this);
    outer->addWidget(column_);
    outer->addWidget(placeholder_);
    observe(model_, this, [this] { refresh(); });
    // The first draw: until this runs, neither the column nor the placeholder has been shown or
    // hidden to suit the record.
    refresh();
}

// Searches the receiver's transfers by id. Null means there is no receiver or the record is gone.
// Callers here look it up anew for each use and keep no pointer between events.
const IncomingTransfer* IncomingView::transfer() const
{
    if (!model_.receiver())
        return nullptr;
    for (const IncomingTransfer& t : model_.receiver()->transfers()) {
        if (t.id == id_)
            return &t;
    }
    return nullptr;
}

void IncomingView::rebuild()
{
    // An empty shown_ differs from any Head, so the refresh must build. This is needed after a
    // change of saveIn_, which the accept card shows but Head does not hold, so comparing alone
    // would miss it.
    shown_.reset();
    refresh();
}

// Gathers what build() draws from the record and the engine. Whatever the upper part newly shows
// must also go in here, or its changes will not cause a redraw. Call it only with a record from
// transfer(): the receiver is used without a null check.
IncomingView::Head IncomingView::head(const IncomingTransfer& t) const
{
    Head h;
    h.card = { t.fromName, t.company, t.fromEmail, t.project, t.details, t.fileCount, t.totalBytes, true };
    // While it is not yet known whether there is a logo, the card is drawn without one.
    h.logo = t.hasLogo.value_or(false);
    h.cameIn = IncomingViewRules::cameIn(t);
    std::optional<Readout> readout;
    if (const auto it = model_.receiver()->readouts().constFind(id_); it != model_.receiver()->readouts().constEnd())
        readout = *it;
    h.stalled = model_.stalled().contains(id_);
    h.status = IncomingViewRules::status(t, readout, h.stalled, platform::Clock::now().seconds);
    // Filled in only when the paused bar is drawn. Otherwise both stay 0, so changing byte counts
    // do not make two Heads differ through fields nobody sees.
    if (h.status.state.pausedBar) {
        h.fraction = t.fraction();
        h.wanted = t.wantedBytes();
    }
    h.acceptCard = IncomingViewRules::showsAcceptCard(t);
    if (h.acceptCard)
        h.acceptEnabled = IncomingViewRules::acceptEnabled(t, skip_);
    else
        h.actions = IncomingViewRules::actions(t);
    // Compared because the Show in Folder button captures the path when it is built; a new path
    // needs a new button.
    h.folder = t.folder;
    return h;
}

// When the record is gone the column is hidden rather than cleared, and shown_ stays, so a record
// that comes back unchanged needs no build.
void IncomingView::refresh()
{
    const IncomingTransfer* t = transfer();
    column_->setVisible(t);
    placeholder_->setVisible(!t);
    if (!t)
        return;
    // The upper part is built anew only when what it shows changed; the file
    // table follows the record row by row (a table of thousands of files made
    // anew for every change of the engine took most of the main thread).
    Head h = head(*t);
    if (h != shown_) {
        shown_ = std::move(h);
        // Reads the Head from shown_, as h has been moved from. The build must come before
        // followFiles(), which counts on the stretch already ending the column.
        build(*t, *shown_);
    }
    followFiles(*t);
}

void IncomingView::followFiles(const IncomingTransfer& t)
{
    QVBoxLayout* col = column_->column();
    const bool choosing = IncomingViewRules::choosingFiles(t);
    // A table is made either for choosing or for showing progress, so a change of mode needs a new
    // one. An emptied file list needs none.
    if (files_ && (t.files.empty() || files_->choosing() != choosing)) {
        col->removeWidget(files_);
        files_->hide();
        files_->setParent(nullptr);
        // The table is detached at once but deleted from the event loop, so a call still running
        // inside it ends on a live object.
        files_->deleteLater();
        files_ = nullptr;
    }
    if (t.files.empty())
        return;
    // A lasting empty set, so the choice between it and the record's skipped files below yields a
    // reference and copies nothing.
    static const std::set<qint64> none;
    if (files_) {
        // While choosing, the ticks come from this pane's skip_ and no file counts as done.
        // Afterwards both sets come from the record.
        if (choosing)
            files_->setFiles(t.files, none, skip_);
        else
            files_->setFiles(t.files, t.filesDone, t.skipped ? *t.skipped : none);
        return;
    }
    QWidget* c = column_->content();
    files_ = choosing ? new FileTable(t.files, {}, skip_, true, c)
                      : new FileTable(t.files, t.filesDone, t.skipped.value_or(std::set<qint64> {}), false, c);
    files_->setObjectName(QStringLiteral("files"));
    // Connected for either kind of table. The new set is kept here and does not reach the receiver
    // before accept().
    connect(files_, &FileTable::skipChanged, this, [this](const std::set<qint64>& skip) {
        skip_ = skip;
        // The accept button follows; the table keeps its rows.
        if (auto* accept = findChild<QPushButton*>(QStringLiteral("accept")))
            if (const IncomingTransfer* now = transfer())
                accept->setEnabled(IncomingViewRules::acceptEnabled(*now, skip_));
    });
    // Above the stretch that ends the column.
    col->insertWidget(col->count() - 1, files_);
}

// Clears the column and lays it out afresh: sender card, came-in line, status block, file table,
// stretch. It decides from h what to show; t supplies the logo path and feeds the card and row
// builders.
void IncomingView::build(const IncomingTransfer& t, const Head& h)
{
    // The file table stays: out of the layout while the rest is cleared.
    if (files_)
        column_->column()->removeWidget(files_);
    column_->clear();
    QWidget* c = column_->content();
    QVBoxLayout* col = column_->column();
    // The button handlers capture the id and the model, not t: a click comes long after this call,
    // when the record may have changed or gone.
    const QUuid id = id_;
    AppModel* model = &model_;

    QImage logo;
    if (h.logo)
        logo = Branding::readImage(Branding::path(t.id));
    col->addWidget(new SenderCard(
        h.card, logo, [model, id] { SidebarRows::deleteIncoming(*model, id); }, c));

    if (h.cameIn)
        col->addWidget(viewLine(*h.cameIn, c));

    // Status block, then the accept card or the actions row.
    auto* block = new QWidget(c);
    block->setObjectName(QStringLiteral("status"));
    auto* status = new QVBoxLayout(block);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(8);
    const bool stalled = h.stalled;
    const IncomingViewRules::Status& s = h.status;
    using K = IncomingViewRules::StatePart::Kind;
    switch (s.state.kind) {
    case K::connecting: {
        auto* row = new QHBoxLayout;
        auto* spin = new QProgressBar(block);
        // A range of 0 to 0 makes Qt draw a busy indicator instead of a share done.
        spin->setRange(0, 0);
        spin->setTextVisible(false);
        spin->setFixedSize(40, 6);
        row->addWidget(spin);
        row->addWidget(Look::textLabel(s.state.line.text, styled(Theme::TextStyle::body), Theme::text(), block), 1);
        status->addLayout(row);
        break;
    }
    // Both kinds are drawn alike; the sentence and the yellow bar depend on their own fields, not
    // on the kind.
    case K::label:
    case K::paused:
        status->addWidget(viewLine(s.state.line, block));
        if (!s.state.sentence.isEmpty())
            status->addWidget(
                Look::textLabel(s.state.sentence, styled(Theme::TextStyle::body), Theme::secondary(), block));
        if (s.state.pausedBar) {
            auto* row = new QHBoxLayout;
            auto* bar = new QProgressBar(block);
            bar->setRange(0, 1000);
            // The bar counts thousandths and the cast cuts off the rest: 0.375 gives 375, and
            // 0.9999 gives 999, so it looks full only at 1.
            bar->setValue(int(h.fraction * 1000));
            bar->setTextVisible(false);
            bar->setFixedHeight(6);
            QPalette p = bar->palette();
            p.setColor(QPalette::Highlight, Theme::yellow());
            bar->setPalette(p);
            row->addWidget(bar, 1);
            row->addWidget(Look::textLabel(
                Format::byteCount(h.wanted), Theme::monospaced(Theme::TextStyle::body), Theme::yellow(), block));
            status->addLayout(row);
        }
        break;
    case K::progress: {
        // Dereferenced unchecked: a status of kind progress must come with its progress part
        // filled in.
        const auto& p = *s.progress;
        auto* row = new QHBoxLayout;
        auto* bar = new TransferProgress(p.fraction, stalled, block);
        bar->setObjectName(QStringLiteral("progress"));
        row->addWidget(bar, 1);
        auto* size = Look::textLabel(
            Format::byteCount(p.wanted), Theme::monospaced(Theme::TextStyle::body), Theme::text(), block);
        size->setWordWrap(false);
        row->addWidget(size);
        status->addLayout(row);
        if (p.stallWarning)
            status->addWidget(new StallWarning(block));
        if (p.cloudLine)
            status->addWidget(viewLine(*p.cloudLine, block));
        auto* detail = new QHBoxLayout;
        auto* text = Look::textLabel(p.detail, Theme::monospaced(Theme::TextStyle::body), Theme::text(), block);
        text->setObjectName(QStringLiteral("detail"));
        detail->addWidget(text, 1);
        if (p.readout)
            detail->addWidget(
                Look::textLabel(*p.readout, Theme::monospaced(Theme::TextStyle::body), Theme::secondary(), block));
        status->addLayout(detail);
        if (p.doneLine)
            status->addWidget(viewLine(*p.doneLine, block));
        break;
    }
    case K::none:
        break;
    }
    // The note and the saving line stand outside the switch, so they can appear under any state,
    // even none.
    if (s.note) {
        auto* note = viewLine(*s.note, block);
        note->setObjectName(QStringLiteral("note"));
        status->addWidget(note);
    }
    if (s.saving) {
        auto* saving = Look::plainLabel(*s.saving, block);
        saving->setFont(styled(Theme::TextStyle::caption));
        QPalette p = saving->palette();
        p.setColor(QPalette::WindowText, Theme::secondary());
        saving->setPalette(p);
        status->addWidget(saving);
    }
    // Both builders parent their widget to the column's content; adding it to this layout moves it
    // under the block.
    status->addWidget(h.acceptCard ? acceptCard(t) : actionsRow(t));
    col->addWidget(block);
    if (files_)
        col->addWidget(files_);
    // The stretch must stay the last item, because followFiles() inserts at count - 1. With card,
    // block and stretch the count is 3, so a new table goes in at index 2, just above the stretch.
    col->addStretch(1);
}

// Builds the card for an undecided transfer. It shows saveIn_, so it is out of date once that
// changes, until rebuild() runs.
QWidget* IncomingView::acceptCard(const IncomingTransfer& t)
{
    auto* card = new ThemedCard(10, Theme::accentSoft(), column_->content());
    card->setObjectName(QStringLiteral("acceptCard"));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(14, 14, 14, 14);
    col->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->addWidget(Look::plainLabel(QStringLiteral("Save in:"), card));
    auto* glyph = new QLabel(card);
    glyph->setTextFormat(Qt::PlainText);
    glyph->setPixmap(Look::symbol(QStringLiteral("folder")).pixmap(16, 16));
    row->addWidget(glyph);
    // The shortened form is for display; saveIn_ keeps the path that is passed to the receiver.
    auto* path = Look::plainLabel(TransferTexts::homeShortened(saveIn_), card);
    path->setObjectName(QStringLiteral("saveIn"));
    path->setMinimumWidth(40);
    // With its width hint ignored, a long path takes the room left in the row instead of widening
    // the pane; the minimum keeps 40 pixels of it.
    path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(path, 1);
    auto* change = button(QStringLiteral("Change…"), {}, card);
    connect(change, &QPushButton::clicked, this, &IncomingView::changeFolder);
    row->addWidget(change);
    col->addLayout(row);
    col->addWidget(Look::textLabel(QStringLiteral("A new folder is made there for this transfer."),
        styled(Theme::TextStyle::caption), Theme::secondary(), card));
    auto* buttons = new QHBoxLayout;
    auto* decline = button(QStringLiteral("Decline"), {}, card);
    decline->setObjectName(QStringLiteral("decline"));
    auto* accept = button(QStringLiteral("Accept"), {}, card);
    // The skipChanged handler in followFiles() finds the button by this name, so the two must
    // change together.
    accept->setObjectName(QStringLiteral("accept"));
    accept->setDefault(true);
    accept->setAutoDefault(true);
    accept->setMinimumHeight(32);
    accept->setEnabled(IncomingViewRules::acceptEnabled(t, skip_));
    const QUuid id = id_;
    AppModel* model = &model_;
    // Declining stops the transfer in the receiver, then saves so that the decision is part of the
    // stored state.
    connect(decline, &QPushButton::clicked, this, [model, id] {
        if (model->receiver())
            model->receiver()->stop(id);
        model->save();
    });
    connect(accept, &QPushButton::clicked, this, &IncomingView::accept);
    buttons->addWidget(decline);
    buttons->addWidget(accept);
    buttons->addStretch(1);
    col->addLayout(buttons);
    return card;
}

// Builds the buttons for a transfer that shows no accept card. Which of them appear follows from
// the same rule that head() stored for comparison, applied to the same record.
QWidget* IncomingView::actionsRow(const IncomingTransfer& t)
{
    auto* w = new QWidget(column_->content());
    w->setObjectName(QStringLiteral("actions"));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    const auto a = IncomingViewRules::actions(t);
    const QUuid id = id_;
    AppModel* model = &model_;
    // The record is looked up when a forward is chosen, not copied with
    // every build.
    const auto forwardBy = [model, id](std::optional<Sharing::Service> service) {
        if (!model->receiver())
            return;
        for (const IncomingTransfer& t : model->receiver()->transfers())
            if (t.id == id) {
                // The model gets a copy, so the forward does not depend on the list entry staying
                // in place during the call.
                const IncomingTransfer copy = t;
                model->forward(copy, service);
                return;
            }
    };
    if (a.showInFolder) {
        auto* show = button(QStringLiteral("Show in Folder"), {}, w);
        show->setObjectName(QStringLiteral("showInFolder"));
        // Dereferenced unchecked: showInFolder must be true only for a record with a folder. The
        // copy lets the click work without the record.
        const QString folder = *t.folder;
        connect(show, &QPushButton::clicked, this, [folder] { platform::revealInFileManager(folder); });
        row->addWidget(show);
    }
    // A package that came as a long code has no link id to push.
    std::function<void()> push;
    if (a.canPush) {
        // The function is handed to the menu, and the view serves as the sheet's parent, so the
        // guarded pointer makes a call after the view's end do nothing.
        QPointer<IncomingView> self(this);
        push = [self, model, id] {
            if (!self)
                return;
            auto* sheet = PushSheet::forIncoming(*model, id, self);
            // Nothing here keeps the sheet's pointer, so it has to free itself on closing.
            sheet->setAttribute(Qt::WA_DeleteOnClose);
            sheet->setWindowModality(Qt::WindowModal);
            sheet->open();
        };
    }
    // The order of the callbacks matters: email, message, no fixed service, push. The last is an
    // empty function when the package cannot be pushed.
    auto* forward = new ForwardMenu(
        { [forwardBy] { forwardBy(Sharing::Service::email); }, [forwardBy] { forwardBy(Sharing::Service::message); },
            [forwardBy] { forwardBy(std::nullopt); }, push },
        w);
    forward->setObjectName(QStringLiteral("forward"));
    row->addWidget(forward);
    if (a.pause) {
        auto* pause = button(QStringLiteral("Pause"), QStringLiteral("pause.fill"), w);
        connect(pause, &QPushButton::clicked, this, [model, id] {
            if (model->receiver())
                model->receiver()->pause(id);
            model->save();
        });
        row->addWidget(pause);
    }
    // One button serves both cases with the same receiver call; if both flags are set it reads
    // Resume.
    if (a.resume || a.tryAgain) {
        auto* resume = a.resume ? button(QStringLiteral("Resume"), QStringLiteral("play.fill"), w)
                                : button(QStringLiteral("Try Again"), {}, w);
        connect(resume, &QPushButton::clicked, this, [model, id] {
            if (model->receiver())
                model->receiver()->resume(id);
        });
        row->addWidget(resume);
    }
    row->addStretch(1);
    // Added whatever the rules allow, and set apart from the other buttons by the stretch.
    auto* remove = button(QStringLiteral("Delete"), {}, w);
    remove->setObjectName(QStringLiteral("delete"));
    QPalette p = remove->palette();
    p.setColor(QPalette::ButtonText, Theme::red());
    remove->setPalette(p);
    connect(remove, &QPushButton::clicked, this, [model, id] { SidebarRows::deleteIncoming(*model, id); });
    row->addWidget(remove);
    return w;
}

std::optional<QString> IncomingView::chooseFolder()
{
    return chooser()(this, saveIn_);
}

// Changes the folder for this pane alone and leaves the preference as it is. Cancelling changes
// nothing.
void IncomingView::changeFolder()
{
    if (const auto folder = chooseFolder()) {
        saveIn_ = *folder;
        rebuild();
    }
}

// Checks the record again instead of relying on the button's state, as the method is public and
// the record may have moved on since the last draw.
void IncomingView::accept()
{
    const IncomingTransfer* t = transfer();
    if (!t || !model_.receiver() || !IncomingViewRules::acceptEnabled(*t, skip_))
        return;
    QString target = saveIn_;
    const bool askWhere = platform::UserDefaults::value(QStringLiteral("kestrove.askWhere")).toBool();
    // The rule weighs the setting, this pane's folder and the preference as it stands now.
    if (IncomingViewRules::acceptAsksFolder(askWhere, saveIn_, Prefs::receiveFolder())) {
        const auto chosen = chooseFolder();
        // Cancelling the question calls off the whole accept: the receiver is not told and nothing
        // is saved.
        if (!chosen)
            return;
        // A folder picked here goes to this accept only; saveIn_ and the card keep the earlier
        // one.
        target = *chosen;
    }
    model_.receiver()->accept(id_, target, skip_);
    model_.save();
}

namespace {

// A static object, so its constructor hands DetailPane the maker for incoming transfers during
// static initialisation, with no call from elsewhere in this code. The maker itself runs later,
// when a pane is wanted.
const DetailPane::Provide provided(DetailChoice::View::incoming,
    DetailPane::ViewMaker { [](AppModel& model, const QUuid& id, QWidget* parent) -> QWidget* {
                               return new IncomingView(model, id, parent);
                           },
        {} });

} // namespace
