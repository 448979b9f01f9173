/*
 * Shows one sent transfer and keeps the pane in step with the model. Change signals lead to
 * refresh(), which looks the record up by id, joins what the upper part shows into one text and
 * calls build() when that text differs from the last one. followFiles() then runs on every
 * refresh, because the file lists are left out of that text. The file table is the one widget that
 * outlives a rebuild, so build() and followFiles() must agree on its place just above the closing
 * stretch. The block at the end offers the view to the detail pane.
 */
#include "outgoing_view.h"

#include "app/transfer_status.h"
#include "cloud/cloud_copies.h"
#include "model/format.h"
#include "net/port_mapper.h"
#include "platform/user_defaults.h"
#include "send/sender.h"
#include "ui/choosers.h"
#include "ui/code_badge.h"
#include "ui/detail_column.h"
#include "ui/detail_pane.h"
#include "ui/file_table.h"
#include "ui/observe.h"
#include "ui/sender_card.h"
#include "ui/share_buttons.h"
#include "ui/sidebar_rows.h"
#include "ui/stall_warning.h"
#include "ui/theme.h"
#include "ui/transfer_progress.h"
#include "ui/transfer_view_rules.h"

#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Read from the defaults on every call, so a changed setting counts from the next refresh. Gives 0
// when nothing numeric is stored.
int keepDays()
{
    return platform::UserDefaults::value(QStringLiteral("kestrove.cloudKeepDays")).toInt();
}

// An id without an entry gives nullopt instead of a made-up 0, so the card rules can tell "no
// speed known" from a speed.
std::optional<double> cloudSpeed(const AppModel& model, const QUuid& id)
{
    const auto it = model.cloudSpeed().constFind(id);
    if (it == model.cloudSpeed().constEnd())
        return std::nullopt;
    return *it;
}

// `headline` wins over `semibold`: a headline is semibold in any case, and the second flag matters
// for body text alone.
QWidget* viewLine(const ViewLine& line, QWidget* parent)
{
    const QFont f = line.headline
        ? Theme::font(Theme::TextStyle::headline, QFont::DemiBold)
        : Theme::font(Theme::TextStyle::body, line.semibold ? QFont::DemiBold : QFont::Normal);
    return Look::line(line.symbol, line.text, line.tone, f, parent);
}

} // namespace

OutgoingView::OutgoingView(AppModel& model, const QUuid& id, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , id_(id)
{
    setObjectName(QStringLiteral("outgoingView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    column_ = new DetailColumn(16, this);
    placeholder_ = Look::placeholder(QStringLiteral("Choose a transfer"), this);
    outer->addWidget(column_);
    outer->addWidget(placeholder_);
    // These signals pass through the timer of observe(), while a change of the port mapper below
    // calls refresh() directly, without that delay.
    observe(model_, this, [this] { refresh(); });
    if (PortMapper* mapper = model_.portMapper())
        connect(mapper, &PortMapper::changed, this, &OutgoingView::refresh);
    // The signals report later changes only, so the first drawing has to be asked for here.
    refresh();
}

// Clearing `shown_` forces a build for the new id, as a signature is never empty. The file table
// is not replaced; followFiles() gives it the new transfer's files. Setting the same id again
// returns early and leaves the widgets alone.
void OutgoingView::setTransferId(const QUuid& id)
{
    if (id == id_)
        return;
    id_ = id;
    shown_.clear();
    refresh();
}

// The result points into the sender's list, so use it at once and look it up again later instead
// of storing it. Null, when there is no sender or the id is not in its list, makes refresh() show
// the placeholder.
const OutgoingTransfer* OutgoingView::transfer() const
{
    if (!model_.sender())
        return nullptr;
    for (const OutgoingTransfer& t : model_.sender()->transfers()) {
        if (t.id == id_)
            return &t;
    }
    return nullptr;
}

// At most one sheet is open at a time. It deletes itself on closing, which sets the QPointer
// `pushing_` back to null, and that is what lets the next call open a new one. open() returns at
// once, so nothing here may count on the user's answer.
void OutgoingView::openPush()
{
    if (pushing_ || !transfer())
        return;
    pushing_ = PushSheet::forOutgoing(model_, id_, this);
    pushing_->setAttribute(Qt::WA_DeleteOnClose);
    pushing_->setWindowModality(Qt::WindowModal);
    pushing_->open();
}

void OutgoingView::refresh()
{
    const OutgoingTransfer* t = transfer();
    column_->setVisible(t);
    placeholder_->setVisible(!t);
    if (!t)
        return;
    // A transfer sent by Push opens its push sheet once, when its pane shows.
    if (model_.pushNext() == id_) {
        // The request is cleared before the sheet opens. Left set, it would bring the sheet up
        // again on a refresh after the user had closed it.
        model_.setPushNext(std::nullopt);
        openPush();
    }
    const Sender* sender = model_.sender();
    const bool served = sender->active() && sender->active()->transferID == id_;
    // The record without its per-file lists, which the file table follows by
    // itself: encoding thousands of files for every change of the engine took
    // most of the main thread.
    OutgoingTransfer head = *t;
    head.files.clear();
    head.paths.clear();
    if (head.cloud)
        head.cloud->parts.reset();
    // Whatever build() shows has to have a part in this text, or a change of it stays undrawn. The
    // count and the byte total come from `t`, because the lists of `head` are empty by now: three
    // files of 2048 bytes in total add "3/2048/", followed by the status text and "!" while
    // stalled.
    QString signature = QString::fromUtf8(QJsonDocument(head.toJson()).toJson(QJsonDocument::Compact))
        + QString::number(t->files.size()) + u'/' + QString::number(t->totalBytes()) + u'/'
        + TransferStatus::outgoing(*t, model_) + (model_.stalled().contains(id_) ? QStringLiteral("!") : QString());
    // The readout counts only while the sender is serving this transfer, so readings taken for
    // another one do not rebuild this pane.
    if (served && sender->readout())
        signature += sender->readout()->text().value_or(QString());
    // Reachability, advice, the days to keep a copy and the upload speed live outside the record.
    // They are added by hand so that a change in one of them alone also leads to a build.
    if (const PortMapper* mapper = model_.portMapper())
        signature += QString::number(int(mapper->reachability())) + mapper->advice();
    if (t->cloud)
        signature += u'/' + QString::number(keepDays()) + u'/' + QString::number(cloudSpeed(model_, id_).value_or(0));
    if (signature != shown_) {
        shown_ = signature;
        build(*t);
    }
    // Runs even when the signature is unchanged, since a change inside the file list may leave
    // both count and total as they were.
    followFiles(*t);
}

void OutgoingView::followFiles(const OutgoingTransfer& t)
{
    // Files are marked as done all together, once the whole transfer is done; until then the set
    // stays empty. It holds each entry's own `index`, not its position in the list.
    std::set<qint64> done;
    if (t.state == OutgoingTransfer::State::done)
        for (const FileEntry& f : t.files)
            done.insert(f.index);
    if (files_) {
        files_->setFiles(t.files, done, {});
        return;
    }
    // Reached once, on the first refresh that finds a transfer. build() has already run by then,
    // so the column's last item is its stretch: with a sender card, a sharing card, the status
    // block and the stretch, the count is 4 and the table goes in at 3.
    files_ = new FileTable(t.files, done, {}, false, column_->content());
    files_->setObjectName(QStringLiteral("files"));
    // Above the stretch that ends the column.
    column_->column()->insertWidget(column_->column()->count() - 1, files_);
}

// Makes every widget of the pane anew except the file table, which leaves the layout before the
// clearing and returns near the end. On the first build there is no table yet, and followFiles()
// puts it in the same place afterwards.
void OutgoingView::build(const OutgoingTransfer& t)
{
    // The file table stays: out of the layout while the rest is cleared.
    if (files_)
        column_->column()->removeWidget(files_);
    column_->clear();
    QWidget* c = column_->content();
    QVBoxLayout* col = column_->column();
    // The button handlers capture this copy instead of reading `id_`, so a button keeps acting on
    // the transfer it was built for.
    const QUuid id = id_;
    AppModel* model = &model_;

    SenderCardRules::Input card { t.fromName, t.company, OutgoingViewRules::recipientLine(t), t.project, t.details,
        qint64(t.files.size()), t.totalBytes(), false };
    col->addWidget(new SenderCard(
        card, model_.logo(), [model, id] { SidebarRows::deleteOutgoing(*model, id); }, c));
    if (const auto cloud = OutgoingViewRules::cloudCard(t, keepDays(), cloudSpeed(model_, id_)))
        col->addWidget(cloudCard(*cloud));

    if (OutgoingViewRules::showsSharingCard(t)) {
        auto* share = new ThemedCard(10, std::nullopt, c);
        share->setObjectName(QStringLiteral("sharing"));
        auto* inner = new QVBoxLayout(share);
        inner->setContentsMargins(14, 14, 14, 14);
        inner->setSpacing(12);
        auto* row = new QHBoxLayout;
        row->setSpacing(20);
        row->addWidget(new CodeBadge(t.linkID, QStringLiteral("Their code"), share));
        row->addStretch(1);
        // The handlers run long after build() has returned, when the reference `t` may no longer
        // hold, so they keep a record of their own.
        const OutgoingTransfer copy = t;
        // These callbacks are plain functions handed to ShareButtons, not connections with this
        // view as context, so they have to check for themselves that the view still exists.
        QPointer<OutgoingView> self(this);
        auto* buttons = new ShareButtons({ [model, copy] { model->copyLink(copy); },
                                             [model, copy] { model->compose(copy, Sharing::Service::email); },
                                             [model, copy] { model->compose(copy, Sharing::Service::message); },
                                             [self] {
                                                 if (self)
                                                     self->openPush();
                                             } },
            44, {}, share);
        row->addWidget(buttons);
        inner->addLayout(row);
        if (const auto pause = OutgoingViewRules::pauseButton(t)) {
            auto* b = new QPushButton(Look::symbol(pause->symbol), pause->text, share);
            b->setObjectName(QStringLiteral("pauseSending"));
            b->setAccessibleName(pause->text);
            // The click acts on the state the button was drawn with, so its action matches its
            // caption. A record without the flag counts as not paused.
            const bool paused = t.paused.value_or(false);
            connect(b, &QPushButton::clicked, this, [model, id, paused] {
                if (Sender* sender = model->sender()) {
                    if (paused)
                        sender->resume(id);
                    else
                        sender->pause(id);
                }
                model->save();
            });
            auto* buttonRow = new QHBoxLayout;
            buttonRow->addWidget(b);
            buttonRow->addStretch(1);
            inner->addLayout(buttonRow);
        }
        inner->addWidget(Look::textLabel(
            OutgoingViewRules::sharingHint(), Theme::font(Theme::TextStyle::caption), Theme::secondary(), share));
        col->addWidget(share);
    }

    auto* block = new QWidget(c);
    block->setObjectName(QStringLiteral("status"));
    auto* status = new QVBoxLayout(block);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(8);
    const Sender* sender = model_.sender();
    const bool served = sender->active() && sender->active()->transferID == id_;
    const bool stalled = model_.stalled().contains(id_);
    const PortMapper* mapper = model_.portMapper();
    // Without a port mapper the rules are told "checking" with empty advice. The readout is passed
    // on whichever transfer it belongs to, and `served` says whether that is this one.
    const auto s = OutgoingViewRules::status(t, TransferStatus::outgoing(t, model_), stalled, served, sender->readout(),
        mapper ? mapper->reachability() : PortMapper::Reachability::checking, mapper ? mapper->advice() : QString());
    if (s.line)
        status->addWidget(viewLine(*s.line, block));
    if (s.progress) {
        const auto& p = *s.progress;
        auto* row = new QHBoxLayout;
        auto* bar = new TransferProgress(p.fraction, stalled, block);
        bar->setObjectName(QStringLiteral("progress"));
        row->addWidget(bar, 1);
        auto* size = Look::textLabel(
            Format::byteCount(p.total), Theme::monospaced(Theme::TextStyle::body), Theme::text(), block);
        // Kept on one line; the bar beside it has the stretch and takes the width that is left.
        size->setWordWrap(false);
        row->addWidget(size);
        status->addLayout(row);
        if (p.stallWarning)
            status->addWidget(new StallWarning(block));
        auto* detail = new QHBoxLayout;
        auto* text = Look::textLabel(p.detail, Theme::monospaced(Theme::TextStyle::body), Theme::text(), block);
        text->setObjectName(QStringLiteral("detail"));
        detail->addWidget(text, 1);
        if (p.readout)
            detail->addWidget(
                Look::textLabel(*p.readout, Theme::monospaced(Theme::TextStyle::body), Theme::secondary(), block));
        status->addLayout(detail);
        if (p.delivered) {
            auto* delivered = viewLine(*p.delivered, block);
            delivered->setObjectName(QStringLiteral("delivered"));
            status->addWidget(delivered);
        }
    }
    if (s.notice)
        status->addWidget(viewLine(*s.notice, block));
    if (s.reachability) {
        auto* line
            = Look::textLabel(s.reachability->text, Theme::font(Theme::TextStyle::caption), Theme::orange(), block);
        line->setObjectName(QStringLiteral("reachability"));
        status->addWidget(line);
    }
    col->addWidget(block);

    // The stretch has to stay the last item, because followFiles() finds the table's place by
    // counting back one from the end.
    if (files_)
        col->addWidget(files_);
    col->addStretch(1);
}

// Builds the card without adding it to the column; the caller does that. The line, the upload
// block and the problem text are each optional and appear in this order.
QWidget* OutgoingView::cloudCard(const OutgoingViewRules::CloudCard& card)
{
    auto* box = new ThemedCard(10, std::nullopt, column_->content());
    box->setObjectName(QStringLiteral("cloud"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(14, 14, 14, 14);
    col->setSpacing(8);
    const QUuid id = id_;
    AppModel* model = &model_;
    if (card.line) {
        auto* row = new QHBoxLayout;
        row->addWidget(viewLine(*card.line, box), 1);
        // The delete button shares the row of the line, so a title without a line shows no button.
        if (card.deleteTitle) {
            auto* remove = new QPushButton(*card.deleteTitle, box);
            remove->setObjectName(QStringLiteral("deleteCopy"));
            remove->setAccessibleName(*card.deleteTitle);
            connect(remove, &QPushButton::clicked, this, &OutgoingView::deleteCopy);
            row->addWidget(remove, 0, Qt::AlignVCenter);
        }
        col->addLayout(row);
    }
    if (card.upload) {
        const OutgoingViewRules::CloudCard::Upload& u = *card.upload;
        col->addWidget(viewLine(u.headline, box));
        auto* bar = new QHBoxLayout;
        bar->addWidget(new TransferProgress(u.value, u.stalled, box), 1);
        auto* bytes = Look::textLabel(u.bytes, Theme::monospaced(Theme::TextStyle::body), Theme::text(), box);
        bytes->setWordWrap(false);
        bar->addWidget(bytes);
        col->addLayout(bar);
        auto* row = new QHBoxLayout;
        if (u.speed) {
            auto* speed = Look::textLabel(*u.speed, Theme::monospaced(Theme::TextStyle::body), Theme::secondary(), box);
            speed->setWordWrap(false);
            row->addWidget(speed);
        }
        row->addStretch(1);
        if (u.tryAgain) {
            auto* again = new QPushButton(QStringLiteral("Try Again"), box);
            again->setObjectName(QStringLiteral("tryAgain"));
            // The cloud copies are fetched and checked at the click, not when the card is built,
            // as they may be absent.
            connect(again, &QPushButton::clicked, this, [model, id] {
                if (model->copies())
                    model->copies()->tryAgain(id);
            });
            row->addWidget(again);
        }
        auto* direct = new QPushButton(QStringLiteral("Send Peer to Peer Instead"), box);
        direct->setObjectName(QStringLiteral("peerToPeer"));
        direct->setToolTip(QStringLiteral(
            "Stop uploading, delete what went up, and send it straight from this computer (it has to stay on)."));
        connect(direct, &QPushButton::clicked, this, [model, id] { model->sendPeerToPeerInstead(id); });
        row->addWidget(direct);
        col->addLayout(row);
    }
    if (card.problem) {
        auto* problem = Look::textLabel(*card.problem, Theme::font(Theme::TextStyle::caption), Theme::orange(), box);
        problem->setObjectName(QStringLiteral("cloudProblem"));
        col->addWidget(problem);
    }
    return box;
}

// Does nothing when the transfer or its cloud copy is already gone by the time of the click.
void OutgoingView::deleteCopy()
{
    const OutgoingTransfer* t = transfer();
    if (!t || !t->cloud)
        return;
    const OutgoingViewRules::Question q = OutgoingViewRules::deleteCopyQuestion(*t);
    if (!Choosers::confirm(this, q.message, q.informative, q.button))
        return;
    // Only the id is passed on here: the sender's list may have changed while the question was
    // open, so `t` is not used again.
    model_.deleteCloudCopy(id_, false);
}

namespace {

// Defined for what its constructor does during static initialization; nothing else here reads it.
// The first function makes a view, the second points an existing one at another transfer, with a
// cast that ignores views of other types.
const DetailPane::Provide provided(DetailChoice::View::outgoing,
    DetailPane::ViewMaker { [](AppModel& model, const QUuid& id, QWidget* parent) -> QWidget* {
                               return new OutgoingView(model, id, parent);
                           },
        [](QWidget* view, const QUuid& id) {
            if (auto* outgoing = qobject_cast<OutgoingView*>(view))
                outgoing->setTransferId(id);
        } });

} // namespace
