// What the sender says: manifest, place in line, pause and deletion, errors;
// and the start of receiving.
#include "files/piece_writer.h"
#include "files/transfer_paths.h"
#include "model/contact_book.h"
#include "model/format.h"
#include "model/peer_text.h"
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "receive/receiver_support.h"
#include "receiver.h"

#include <QDir>
#include <mutex>
#include <unordered_set>

using namespace receiversupport;

namespace {

// Error texts replace one another as a transfer's note: a run of them that
// the main thread has not reached yet is one message, the last, however many
// the sender repeats. Shared by the link's queue, which fills it, and the
// main thread, which takes it.
struct ErrorRun {
    std::mutex lock;
    // Empty once the main thread has taken the run; the next error must then open a new one.
    std::optional<WireMessage> latest;
};

} // namespace

// Splits a link's messages by where they are handled: pieces are dealt with on the link's thread,
// manifests are checked there and then passed on, errors are merged, and the rest goes to handle()
// on the main thread. The callbacks hold the link weakly, because the link keeps the callbacks and
// a strong reference would keep it alive for good.
void Receiver::handlers(const QUuid& id, const LinkPtr& link)
{
    QPointer<Receiver> self(this);
    std::weak_ptr<PeerLink> weak = link;
    // Taken as shared handles, so the link's thread can use these tables without reaching through
    // the receiver, and they last as long as the callbacks do.
    std::shared_ptr<WriterTable> writers = writers_;
    std::shared_ptr<ArrivalInbox> arrivals = arrivals_;
    // The run still open at the end of what the link handed over; only the
    // link's queue touches this pointer.
    auto openRun = std::make_shared<std::shared_ptr<ErrorRun>>();
    link->setHandlers(
        [self, weak, writers, arrivals, id, openRun](WireMessage message) {
            // On the link's thread: pieces are written here, the rest goes to main.
            if (message.kind == WireKind::piece) {
                // A piece leaves the error run open: it doesn't touch the note, so errors before
                // and after it can still merge.
                piece(writers, arrivals, self, id, message);
                return;
            }
            if (message.kind == WireKind::manifest) {
                // Ends the run, so that a later error is queued behind this manifest and not
                // merged into one that stands ahead of it.
                openRun->reset();
                auto header = message.decode<ManifestHeader>();
                const LinkPtr held = weak.lock();
                // A manifest that doesn't decode is dropped here without a word to the main
                // thread.
                if (!header || !held)
                    return;
                // The check walks the whole list, which can be long, so it is done here and its
                // result travels with the header.
                std::optional<QString> problem = listProblem(*header);
                auto checked = std::make_shared<const CheckedManifest>(
                    CheckedManifest { std::move(*header), std::move(problem) });
                held->toMain([self, weak, id, checked] {
                    const LinkPtr link = weak.lock();
                    if (self && link)
                        self->manifestArrived(id, *checked, link);
                });
                return;
            }
            if (message.kind != WireKind::error) {
                // Keeps the order of other messages too. For error A, error B, queued, error C
                // with a busy main thread, B replaces A, queued follows, and C opens a second run.
                openRun->reset();
            } else {
                if (const auto& run = *openRun) {
                    std::lock_guard guard(run->lock);
                    if (run->latest) {
                        run->latest = std::move(message);
                        return;
                    }
                }
                auto run = std::make_shared<ErrorRun>();
                run->latest = std::move(message);
                *openRun = run;
                // One task stands for the whole run, however many errors are merged into it before
                // the main thread gets there.
                onMain([self, weak, id, run] {
                    std::optional<WireMessage> last;
                    {
                        // The lock covers just the swap, so the link's thread isn't held up while
                        // the main thread handles the message.
                        std::lock_guard guard(run->lock);
                        last.swap(run->latest);
                    }
                    const LinkPtr link = weak.lock();
                    if (self && link && last)
                        self->handle(id, *last, link);
                });
                return;
            }
            // Counted against the link until handled, so a peer that talks
            // faster than the main thread handles waits in TCP.
            const LinkPtr held = weak.lock();
            if (!held)
                return;
            held->toMain([self, weak, id, message = std::move(message)] {
                const LinkPtr link = weak.lock();
                if (self && link)
                    self->handle(id, message, link);
            });
        },
        [self, weak, id](const PeerLink::State& state) {
            if (!state.isClosed())
                return;
            onMain([self, weak, id] {
                const LinkPtr link = weak.lock();
                if (self && link)
                    self->closed(id, link);
            });
        });
}

// Applies one message from the sender on the main thread. A link whose transfer no longer exists
// is closed; one that its session doesn't list is ignored.
void Receiver::handle(const QUuid& id, const WireMessage& message, const LinkPtr& link)
{
    Q_ASSERT(onMainThread());
    using S = IncomingTransfer::State;
    if (message.kind != WireKind::ping)
        debugLog(QStringLiteral("receiver got %1").arg(QString::fromLatin1(caseName(message.kind))));
    const IncomingTransfer* t = find(id);
    if (!t) {
        link->cancel();
        return;
    }
    // Links of a torn-down live state may still deliver for a moment (they
    // close a little later); what they say no longer applies.
    const auto live = live_.value(id);
    if (!live || std::find(live->links.begin(), live->links.end(), link) == live->links.end())
        return;
    switch (message.kind) {
    case WireKind::manifest:
        // Decoded and checked on the link's thread (manifestArrived).
        return;
    case WireKind::queued: {
        const auto header = message.decode<QueuedHeader>();
        // A place in line means nothing before the user has accepted or after the transfer is
        // done.
        if (!header || !t->accepted || t->state == S::done)
            return;
        // Zero is the signal to begin, other values are the place in line: 1 reads as next, 2 as
        // one transfer ahead, 5 as four ahead.
        if (header->position != 0) {
            const qint64 position = header->position;
            edit(id, [&](IncomingTransfer& r) {
                r.state = S::queued;
                r.queuePosition = position;
                const qint64 ahead = position - 1;
                if (position == 1)
                    r.note = QStringLiteral("You’re next. The sender is finishing another transfer first.");
                else if (ahead == 1)
                    r.note = QStringLiteral("1 transfer ahead of yours.");
                else
                    r.note = QStringLiteral("%1 transfers ahead of yours.").arg(ahead);
            });
        } else {
            // Read before the edit sets the state. A repeated zero while receiving just clears the
            // note; beginning again would reset the session's cursors and meter.
            const bool begin = t->state != S::receiving;
            edit(id, [&](IncomingTransfer& r) {
                r.queuePosition.reset();
                r.note.reset();
                if (begin) {
                    r.state = S::receiving;
                    // A resumed transfer keeps the time of its first start.
                    if (!r.started)
                        r.started = platform::Clock::now();
                }
            });
            if (begin)
                beginReceiving(id);
        }
        touched();
        return;
    }
    case WireKind::stopped: {
        const auto header = message.decode<StoppedHeader>();
        // Name and project are copied before the edits and the teardown, since the notification
        // below still needs them.
        const QString who = header && header->name ? PeerText::clip(*header->name, PeerText::nameLength) : t->fromName;
        const QString project = t->project;
        if (header && header->paused.value_or(false)) {
            const QString note = QStringLiteral("Paused by %1.").arg(who);
            edit(id, [&](IncomingTransfer& r) {
                r.note = note;
                // The warning also makes waitForSender() leave this note in place instead of
                // writing its own.
                r.warn = true;
            });
            debugLog(QStringLiteral("receiver note: ") + note);
            teardown(id);
            // Set after the teardown so that the transfer waits in a fresh session. One the user
            // hasn't accepted yet shows as waiting too, but isn't dialled again.
            edit(id, [](IncomingTransfer& r) { r.state = S::waitingForSender; });
            if (find(id)->accepted)
                waitForSender(id);
            app_.notify(QStringLiteral("Paused: %1").arg(project),
                QStringLiteral("%1 paused sending. It carries on when they resume.").arg(who), std::nullopt);
        } else {
            edit(id, [&](IncomingTransfer& r) {
                // Stopped is final for the retry loop: waitForSender() returns at once in this
                // state.
                r.state = S::stopped;
                r.note = QStringLiteral("Deleted by %1. The link no longer works.").arg(who);
                r.warn = true;
            });
            teardown(id);
            app_.notify(QStringLiteral("Deleted: %1").arg(project),
                QStringLiteral("%1 deleted this transfer.").arg(who), std::nullopt);
        }
        touched();
        return;
    }
    case WireKind::error: {
        const auto header = message.decode<ErrorHeader>();
        // An error changes the note and nothing else; the transfer goes on in its state. A message
        // that doesn't decode clears the note.
        edit(id, [&](IncomingTransfer& r) {
            if (header)
                r.note = PeerText::clip(header->message, PeerText::messageLength);
            else
                r.note.reset();
        });
        return;
    }
    default:
        // hello, start, request, progress, done, ping, dialBack and the sync
        // and receiving-link kinds mean nothing to a receiver.
        return;
    }
}

// Takes over a list checked on the link's thread. The transfer and the session are looked up again
// because both may have changed while the task was queued.
void Receiver::manifestArrived(const QUuid& id, const CheckedManifest& manifest, const LinkPtr& link)
{
    Q_ASSERT(onMainThread());
    using S = IncomingTransfer::State;
    debugLog(QStringLiteral("receiver got manifest"));
    if (!find(id)) {
        link->cancel();
        return;
    }
    const auto live = live_.value(id);
    if (!live || std::find(live->links.begin(), live->links.end(), link) == live->links.end())
        return;
    applyManifest(id, manifest);
    const IncomingTransfer* t = find(id);
    // The refusal shows in the state alone. applyManifest() has already torn the session down, so
    // no start may follow.
    if (t->state == S::failed)
        return; // the list was refused
    // An accepted transfer, for instance after a reconnect, asks to start right away, and the
    // sender's queued message then leads to beginReceiving(). One not yet accepted waits for the
    // user.
    if (t->accepted && t->state != S::done) {
        edit(id, [](IncomingTransfer& r) {
            r.state = S::queued;
            r.note = QStringLiteral("Asking the sender to start…");
        });
        link->send(WireMessage(WireKind::start, EmptyHeader {}));
    }
    touched();
}

// Takes a closed link out of its session and puts its unanswered pieces back up for request. Links
// of a session already torn down stop at the first check, so closing them on purpose sets off no
// retry.
void Receiver::closed(const QUuid& id, const LinkPtr& link)
{
    Q_ASSERT(onMainThread());
    using S = IncomingTransfer::State;
    const auto live = live_.value(id);
    if (!live || std::find(live->links.begin(), live->links.end(), link) == live->links.end())
        return;
    std::erase(live->links, link);
    PieceSet held;
    // The link's own entry is taken out before the loop below, or its pieces would seem to be
    // under way elsewhere.
    if (const auto it = live->inFlight.find(link.get()); it != live->inFlight.end()) {
        held = std::move(it->second);
        live->inFlight.erase(it);
    }
    for (const PieceKey& key : held) {
        // A piece asked again on another link is still on its way there.
        bool elsewhere = false;
        for (const auto& [other, keys] : live->inFlight)
            elsewhere = elsewhere || keys.count(key);
        if (elsewhere)
            continue;
        // A piece asked on links A and B stays with B when A closes; one asked on A alone becomes
        // free and goes to the retry list.
        unrequest(*live, key);
        live->retry.push_back(key);
    }
    // The maps are keyed by the link's address, which a later link could be given again, so no
    // entry may stay behind.
    live->flow.erase(link.get());
    // Losing the main link doesn't end the session while others are left: the first of them takes
    // its place.
    if (live->main == link)
        live->main = live->links.empty() ? nullptr : live->links.front();
    const IncomingTransfer* t = find(id);
    if (!t)
        return;
    if (!live->links.empty()) {
        // The links still open can pick up the pieces just freed.
        schedule(id);
        return;
    }
    // The last link is gone, so the transfer goes back to dialling. The exception is one the user
    // hasn't accepted yet, which stays open to be accepted.
    if (isOneOf(t->state, { S::receiving, S::queued, S::needsAccept, S::connecting })) {
        live->main = nullptr;
        if (t->accepted || t->state != S::needsAccept)
            waitForSender(id);
    } else {
        schedule(id);
    }
}

// Once a list is stored, a later one must match it exactly, because finished files, skipped files
// and partial pieces are recorded by file index. Another order or size would attach that progress
// to the wrong files.
std::optional<QString> Receiver::manifestProblem(
    const IncomingTransfer& transfer, const CheckedManifest& manifest) const
{
    if (!transfer.files.empty() && manifest.header.files != transfer.files)
        return QStringLiteral("the list changed after it was first sent");
    return manifest.listProblem;
}

// Returns the reason to refuse a list, worded to fit the sentence in applyManifest(), or nothing.
// It reads the header alone and no receiver state, which lets the link's thread run it.
std::optional<QString> Receiver::listProblem(const ManifestHeader& header)
{
    // Every name here comes from the sender: none may lead outside the
    // transfer's folder, and no two files may share a partial file.
    std::unordered_set<QString> files;
    std::unordered_set<QString> folders;
    qint64 total = 0;
    for (size_t i = 0; i < header.files.size(); ++i) {
        const FileEntry& f = header.files[i];
        if (auto problem = TransferPaths::problem(f.path))
            return problem;
        // Index and position must be equal, as beginReceiving() uses both for the same file.
        if (f.index != qint64(i))
            return QStringLiteral("the files are not numbered in order");
        // Compared by subtraction because adding first could overflow: with 10 bytes left below
        // the limit, a size of 10 passes and 11 is refused. The running total thus stays within
        // qint64.
        if (f.size < 0 || f.size > std::numeric_limits<qint64>::max() - total)
            return QStringLiteral("“%1” has an impossible size").arg(TransferPaths::shown(f.path));
        total += f.size;
        const QStringList parts = TransferPaths::components(f.path);
        const QString normal = parts.join(u'/');
        if (!files.insert(normal).second)
            return QStringLiteral("“%1” is listed twice").arg(TransferPaths::shown(f.path));
        // Notes the parent folders but not the file itself: “a/b/c.txt” adds “a” and “a/b”.
        for (qsizetype n = 1; n < parts.size(); ++n)
            folders.insert(parts.mid(0, n).join(u'/'));
    }
    // Done after the whole list is read, since the clashing entry may come later: “a” followed by
    // “a/b” makes “a” both a file and a folder.
    for (const QString& f : files) {
        if (folders.count(f))
            return QStringLiteral("“%1” is both a file and a folder").arg(TransferPaths::shown(f));
        if (files.count(f + TransferPaths::partialSuffix))
            return QStringLiteral("“%1” clashes with another file’s partial file").arg(TransferPaths::shown(f));
    }
    return std::nullopt;
}

// Stores a manifest in the transfer's record, for the first one and for those sent after a
// reconnect. The file list goes in before the skip choice, which is matched against it; the
// sender's texts and logo follow, then the state.
void Receiver::applyManifest(const QUuid& id, const CheckedManifest& manifest)
{
    const ManifestHeader& sent = manifest.header;
    using S = IncomingTransfer::State;
    // The sender's texts are kept, shown and noted as a contact: cut to
    // lengths a person writes first.
    ManifestHeader header = sent;
    header.fromName = PeerText::clip(sent.fromName, PeerText::nameLength);
    header.company = PeerText::clip(sent.company, PeerText::nameLength);
    header.fromEmail = PeerText::address(sent.fromEmail);
    header.project = PeerText::clip(sent.project, PeerText::nameLength);
    header.details = PeerText::clip(sent.details, PeerText::detailsLength);
    const IncomingTransfer* t = find(id);
    if (!t)
        return;
    if (const auto problem = manifestProblem(*t, manifest)) {
        const QString note = QStringLiteral("Couldn’t take the sender’s list of files: %1.").arg(*problem);
        debugLog(QStringLiteral("receiver: ") + note);
        edit(id, [&](IncomingTransfer& r) {
            // This state is what tells manifestArrived() not to ask for a start.
            r.state = S::failed;
            r.note = note;
            r.warn = true;
        });
        teardown(id);
        touched();
        return;
    }
    // Read before the files are stored, so the contact and the notification come with the first
    // manifest and not again at reconnects.
    const bool first = t->files.empty();
    if (first)
        app_.contacts().note(header.fromEmail, header.fromName, header.company, false, true);
    edit(id, [&](IncomingTransfer& r) {
        r.files = header.files;
        r.totalBytes = header.totalBytes();
        r.fileCount = qint64(header.files.size());
    });
    applySkip(id);
    edit(id, [&](IncomingTransfer& r) {
        r.fromName = header.fromName;
        r.company = header.company.isEmpty() ? std::nullopt : std::optional<QString>(header.company);
        r.fromEmail = header.fromEmail;
        r.project = header.project;
        r.details = header.details.isEmpty() ? std::nullopt : std::optional<QString>(header.details);
        // The sender is evidently back, so an earlier warning such as a pause ends and later notes
        // can replace it.
        r.warn.reset();
    });
    if (header.logo) {
        if (app_.storeLogo(*header.logo, id)) {
            edit(id, [](IncomingTransfer& r) { r.hasLogo = true; });
            // The folder icon is set here only if a folder is already known.
            if (const auto folder = find(id)->folder)
                app_.applyLogoIcon(*folder, id);
        }
    }
    // For an accepted transfer manifestArrived() sets the next state.
    if (find(id)->accepted)
        return;
    edit(id, [](IncomingTransfer& r) { r.state = S::needsAccept; });
    if (first) {
        const qint64 n = qint64(header.files.size());
        // One pass over all the values: a "%1" in the sender's texts stays text.
        app_.notify(QStringLiteral("Files from %1").arg(header.fromName),
            QStringLiteral("%1: %2 %3, %4. Open Kestrove to accept.")
                .arg(header.project, QString::number(n), n == 1 ? QStringLiteral("file") : QStringLiteral("files"),
                    Format::byteCount(header.totalBytes())),
            std::nullopt);
    }
}

// Turns the user's choice of files to skip into finished marks, so the rest of the code passes
// them over. For three files and a choice of 1 and 7, the unknown 7 is dropped and file 1 is
// marked done.
void Receiver::applySkip(const QUuid& id)
{
    const IncomingTransfer* t = find(id);
    if (!t || !t->skipped || t->files.empty())
        return;
    std::set<qint64> keep;
    std::set<qint64> indexes;
    for (const FileEntry& f : t->files)
        indexes.insert(f.index);
    for (const qint64 i : *t->skipped) {
        if (indexes.count(i))
            keep.insert(i);
    }
    edit(id, [&](IncomingTransfer& r) {
        // A choice that covers the whole list would leave nothing to receive, and one with no
        // known index skips nothing; both are dropped.
        if (!keep.empty() && keep.size() < r.files.size()) {
            r.skipped = keep;
            r.filesDone.insert(keep.begin(), keep.end());
        } else {
            r.skipped.reset();
        }
    });
}

// Starts or resumes the flow of pieces once the sender says go. Without a chosen folder it does
// nothing. The piece size is fixed first because the writer needs it, and the writer has to exist
// before files are made or pieces asked for.
void Receiver::beginReceiving(const QUuid& id)
{
    const IncomingTransfer* t = find(id);
    if (!t || !t->folder)
        return;
    Live& live = liveFor(id);
    // Chosen once and kept in the record, since saved piece numbers mean nothing under another
    // size. A file of 10,000,000 bytes takes 10 pieces of the small size or 3 of the large.
    if (!t->pieceSize) {
        const qint64 size = live.tuning.near ? 1'048'576 : 4'194'304;
        edit(id, [&](IncomingTransfer& r) { r.pieceSize = size; });
    }
    t = find(id);
    // A session that already has a writer keeps it. The files go in by list order, which equals
    // their index.
    if (!live.writer) {
        std::vector<PieceWriter::File> files;
        files.reserve(t->files.size());
        for (const FileEntry& f : t->files)
            files.push_back({ f.path, f.size });
        live.writer = std::make_shared<PieceWriter>(*t->folder, *t->pieceSize, std::move(files));
    }
    // From here on the handlers on the links' threads can find the writer, so it must be in place
    // before pieces are requested.
    writers_->put(id, live.writer);
    // Resumes from the pieces recorded earlier; the cursors go back to the start of the list.
    live.done = t->partial;
    live.cursorFile = 0;
    live.cursorIndex = 0;
    live.openedAheadTo = -1;
    live.meter = RateMeter();
    live.tuning.lastAdapt = platform::Clock::monotonic();
    live.lastPieceAt = live.tuning.lastAdapt;
    QDir().mkpath(*t->folder);

    // Empty files get no pieces and no partial file; they never replace a
    // file already there. One that can't be made is not counted as done, and
    // the transfer, which could then never finish, is held with the reason.
    std::vector<qint64> made;
    std::optional<qint64> unmade;
    for (size_t i = 0; i < t->files.size() && !unmade; ++i) {
        const FileEntry& f = t->files[i];
        // Skipped files are already marked done, so no empty file is made for them.
        if (f.size != 0 || t->filesDone.count(f.index))
            continue;
        if (const auto error = live.writer->createEmpty(qint64(i))) {
            debugLog(QStringLiteral("receiver: can't create empty file %1: %2").arg(i).arg(*error));
            unmade = qint64(i);
            continue;
        }
        made.push_back(f.index);
    }
    // Files made before a failure are recorded too, so a later start doesn't make them again.
    if (!made.empty())
        edit(id, [&](IncomingTransfer& r) { r.filesDone.insert(made.begin(), made.end()); });
    if (unmade) {
        holdUnwritable(id, *unmade);
        return;
    }

    takeLeftovers(id, live);

    // Files whose every piece was written before but whose partial file was
    // not renamed yet (a restart or a failed rename) are finished now.
    t = find(id);
    const std::set<qint64>& finishing = finishing_[id];
    for (size_t i = 0; i < t->files.size(); ++i) {
        const FileEntry& f = t->files[i];
        // Files in finishing_ are left out, or their completion would be started twice.
        if (f.size == 0 || t->filesDone.count(f.index) || finishing.count(qint64(i)))
            continue;
        // Equal counts mean no piece is missing. With 9 of 10 recorded, the file is left to
        // schedule().
        const auto done = live.done.find(f.index);
        if (done != live.done.end() && qint64(done->second.size()) == PieceWriter::pieceCount(f.size, *t->pieceSize))
            completeFile(id, live, qint64(i));
    }

    t = find(id);
    // Nothing may be left to ask for, as when the remaining files were all empty; the transfer
    // then finishes without a request.
    if (t->filesDone.size() == t->files.size()) {
        finish(id);
        return;
    }
    // Extra connections are set going first, but schedule() doesn't wait for them: the first
    // requests go out on the links already there.
    openMore(id);
    schedule(id);
}
