/*
 * Keeps the books of one receiving transfer: its links, the pieces asked for on each, and the
 * pieces already held. nextPiece hands out retries before new pieces from the cursor, request
 * notes a piece as asked on a link, and book clears that note when the piece arrives and counts it
 * if it is valid and new. A lost link or an overdue request puts pieces back into circulation. The
 * cursor yields nothing without the writer that beginReceiving creates. Separate clocks pace
 * silent links, repeated requests, failed finishes and cloud errors.
 */
#include "incoming_session.h"

#include "cloud/cloud_manifest.h"
#include "cloud/cloud_seal.h"
#include "files/piece_writer.h"
#include "model/incoming_transfer.h"
#include "net/network_info.h"
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "receive/cloud_copy_check.h"
#include "receive/piece_scheduler.h"
#include "receive/receiver_support.h"

#include <QRandomGenerator>
#include <QThreadPool>

using namespace receiversupport;

namespace {

constexpr double silentSeconds = 25;
// Keep-alive pings and headers are smaller than this; pieces are not.
constexpr qint64 trafficBytes = 16'384;
constexpr double shortTimeout = 20;
constexpr double longTimeout = 90;
// Past this age a piece is asked for again even if the link holding it is still delivering.
constexpr double busyHolderLimit = 180;

IncomingSession::LinkPtr anyOf(const std::vector<IncomingSession::LinkPtr>& links)
{
    // With no links there is no index to draw, so callers must be ready for null.
    if (links.empty())
        return nullptr;
    return links[size_t(QRandomGenerator::global()->bounded(quint32(links.size())))];
}

} // namespace

// The piece and cloud clocks start at creation, not in the distant past; otherwise cloudFailed
// would find its 180 seconds already over at the start.
IncomingSession::IncomingSession()
    : tuning(platform::Clock::monotonic())
    , lastTopUp(distantPast())
    , lastPieceAt(tuning.lastAdapt)
    , lastProgress(distantPast())
    , lastCallback(distantPast())
    , cloudOK(tuning.lastAdapt)
{
}

IncomingSession::~IncomingSession() = default;

bool IncomingSession::holds(const LinkPtr& link) const
{
    return std::find(links.begin(), links.end(), link) != links.end();
}

void IncomingSession::attachMain(const LinkPtr& link, const QString& to, quint16 toPort)
{
    Q_ASSERT(onMainThread());
    main = link;
    // An earlier main link is not removed here; it stays in the list as an extra one until it is
    // detached.
    links.push_back(link);
    host = to;
    port = toPort;
    tuning.reached(NetworkInfo::isPrivate(to) || to == u"127.0.0.1");
    retryTask.reset();
}

void IncomingSession::detach(const LinkPtr& link)
{
    Q_ASSERT(onMainThread());
    std::erase(links, link);
    PieceSet held;
    if (const auto it = inFlight.find(link.get()); it != inFlight.end()) {
        // The set is moved out before the loop because askLater goes through unrequest, which
        // erases from the sets in inFlight; walking one of those directly would pull elements from
        // under the loop. It also means the search below sees only other links.
        held = std::move(it->second);
        inFlight.erase(it);
    }
    for (const PieceKey& key : held) {
        // A piece asked again on another link is still on its way there.
        bool elsewhere = false;
        for (const auto& [other, keys] : inFlight)
            elsewhere = elsewhere || keys.count(key);
        if (elsewhere)
            continue;
        askLater(key);
    }
    flow_.erase(link.get());
    // The oldest remaining link takes over as main, or none if this was the last.
    if (main == link)
        main = links.empty() ? nullptr : links.front();
}

void IncomingSession::sendToAll(const WireMessage& message) const
{
    for (const auto& link : links)
        link->send(message);
}

void IncomingSession::askDialBack(int missing, const QStringList& hosts, quint16 toPort)
{
    Q_ASSERT(onMainThread());
    QStringList all;
    if (main && main->remoteHost())
        all.append(*main->remoteHost());
    all.append(hosts);
    if (main)
        main->send(WireMessage(WireKind::dialBack, DialBackHeader { missing, all, toPort }));
    opening += missing;
}

void IncomingSession::end()
{
    retryTask.reset();
    if (writer)
        writer->closeAll();
}

// Keeps three records in step: the time asked, the link asked and the writer's expectation. Asking
// again on a second link restarts the time and adds that link, while the first still counts as a
// holder.
void IncomingSession::request(const PieceKey& key, const LinkPtr& link)
{
    Q_ASSERT(onMainThread());
    requested[key] = platform::Clock::monotonic();
    inFlight[link.get()].insert(key);
    if (writer)
        writer->expect(key.file, key.index);
}

void IncomingSession::unrequest(const PieceKey& key, bool written)
{
    Q_ASSERT(onMainThread());
    requested.erase(key);
    // A piece can be in flight on several links after a repeated request, so it is cleared from
    // all of them.
    for (auto& [link, keys] : inFlight)
        keys.erase(key);
    if (writer && !written)
        writer->forget(key.file, key.index);
}

void IncomingSession::askLater(const PieceKey& key)
{
    // From here until it is requested again, a late arrival of this piece is not booked, because
    // book looks for it in requested.
    unrequest(key);
    retry.push_back(key);
}

std::optional<PieceKey> IncomingSession::nextPiece(const IncomingTransfer& t, const std::set<qint64>& finishing)
{
    Q_ASSERT(onMainThread());
    // One file that cannot be opened stops all handing out, retries included, for as long as
    // unwritable is set.
    if (unwritable)
        return std::nullopt;
    while (!retry.empty()) {
        const PieceKey key = retry.front();
        retry.pop_front();
        // Skip what got written or finished since it was put back.
        if (key.file < 0 || key.file >= qint64(t.files.size()))
            continue;
        // Two numberings meet here: key.file is the position in t.files, while done, filesDone and
        // partial are keyed by the entry's own index. Mixing them up would check the wrong file.
        const qint64 index = t.files[size_t(key.file)].index;
        const auto held = done.find(index);
        if (t.filesDone.count(index) || (held != done.end() && held->second.count(key.index)))
            continue;
        QString error;
        if (writer && !writer->open(key.file, &error)) {
            // Dropping the piece would leave its file one piece short for good.
            debugLog(QStringLiteral("receiver: can't open the partial file of file %1: %2").arg(key.file).arg(error));
            // Back at the front, the piece is the first to be tried once unwritable is cleared.
            retry.push_front(key);
            unwritable = key.file;
            return std::nullopt;
        }
        return key;
    }
    if (!t.pieceSize || !writer)
        return std::nullopt;
    const auto key = PieceScheduler::nextCursorPiece(t, *this, finishing);
    if (!key)
        return std::nullopt;
    QString error;
    if (!writer->open(key->file, &error)) {
        debugLog(QStringLiteral("receiver: can't open the partial file of file %1: %2").arg(key->file).arg(error));
        // The cursor has moved past this piece: only a fresh start asks for it again.
        unwritable = key->file;
        return std::nullopt;
    }
    return key;
}

void IncomingSession::openAhead(const IncomingTransfer& t, const std::set<qint64>& finishing)
{
    // Creating a file costs the file system an inode and a folder entry; with
    // many small files that was most of the main thread's work. The files
    // just ahead of the cursor are created on a worker, so by the time they
    // are asked for, opening them is a lookup. Several workers share the
    // creating: one alone fell behind the requests.
    constexpr qint64 ahead = 128;
    constexpr size_t perWorker = 32;
    // Refills once less than half the window is left. From a fresh start with enough files, files
    // 1 to 127 are opened ahead; nothing more happens while the cursor is at 63 or below, and at
    // 64 the next batch covers 128 to 191.
    if (!writer || t.files.size() < 2 || openedAheadTo_ >= cursorFile + ahead / 2)
        return;
    const qint64 end = std::min(cursorFile + ahead, qint64(t.files.size()));
    std::vector<qint64> files;
    // The cursor's own file is left out, since nextPiece opens that one itself.
    for (qint64 i = std::max(cursorFile + 1, openedAheadTo_ + 1); i < end; ++i) {
        const FileEntry& f = t.files[size_t(i)];
        // The files the cursor will open: not empty, not done or skipped, not finishing.
        if (f.size > 0 && !t.filesDone.count(f.index) && !finishing.count(i))
            files.push_back(i);
    }
    // Counts the passed-over files as well, so they are not looked at again on the next refill.
    openedAheadTo_ = end - 1;
    // Ahead of the flushes of finished files in the pool's queue: each of
    // those may wait on the disk, and a file not yet created when the cursor
    // reaches it is created on this thread after all.
    constexpr int beforeFlushes = 1;
    for (size_t from = 0; from < files.size(); from += perWorker) {
        // The last batch may be short: 127 files make three batches of 32 and one of 31.
        std::vector<qint64> some(files.begin() + std::ptrdiff_t(from),
            files.begin() + std::ptrdiff_t(std::min(files.size(), from + perWorker)));
        // The task holds its own share of the writer, so the writer outlives the session if the
        // task is still queued.
        QThreadPool::globalInstance()->start(
            [writer = writer, some = std::move(some)] { writer->openAhead(some); }, beforeFlushes);
    }
}

qint64 IncomingSession::newPieceSize() const
{
    // Until attachMain has classed the host as near, this answers with the larger size.
    return tuning.near ? 1'048'576 : 4'194'304;
}

void IncomingSession::beginReceiving(const IncomingTransfer& t)
{
    Q_ASSERT(onMainThread());
    if (!writer && t.folder && t.pieceSize) {
        std::vector<PieceWriter::File> files;
        files.reserve(t.files.size());
        // The writer gets the files in the order of t.files, so key.file means the same file in
        // both.
        for (const FileEntry& f : t.files)
            files.push_back({ f.path, f.size });
        writer = std::make_shared<PieceWriter>(*t.folder, *t.pieceSize, std::move(files));
    }
    // Pieces held from an earlier run count as done, which is why the cursor can go back to the
    // very start.
    done = t.partial;
    cursorFile = 0;
    cursorIndex = 0;
    // With -1 the first openAhead begins right behind the cursor.
    openedAheadTo_ = -1;
    meter = RateMeter();
    // Restarting both clocks keeps the time before receiving began from counting as a measurement
    // or as silence.
    tuning.lastAdapt = platform::Clock::monotonic();
    lastPieceAt = tuning.lastAdapt;
}

IncomingSession::Booked IncomingSession::book(
    IncomingTransfer& t, const PieceKey& key, qint64 bytes, bool ok, platform::Instant now)
{
    Q_ASSERT(onMainThread());
    Booked booked;
    // Has to be read before unrequest, which erases the entry.
    const bool wasRequested = requested.count(key) > 0;
    unrequest(key, true);
    if (key.file < 0 || key.file >= qint64(t.files.size()) || !t.pieceSize)
        return booked;
    const FileEntry& entry = t.files[size_t(key.file)];
    const auto held = done.find(entry.index);
    // The second copy of a piece asked for on two links ends here, so its bytes are not counted
    // twice.
    if ((held != done.end() && held->second.count(key.index)) || t.filesDone.count(entry.index))
        return booked;
    // Booked only when it was asked for and has the length its index must have.
    if (!wasRequested || bytes != PieceWriter::pieceLength(entry.size, *t.pieceSize, key.index))
        return booked;
    if (!ok) {
        booked.kind = Booked::Kind::noRoom;
        if (!diskFullNoted_) {
            t.note = diskFullNote;
            diskFullNoted_ = true;
            // The disk-full note has replaced any note about a failed finish, so fileFinished must
            // no longer report that one as showing.
            finishNoted_ = false;
            booked.noted = true;
        }
        // The piece goes straight into the retry queue, since unrequest has already run for it.
        retry.push_back(key);
        diskFull = true;
        return booked;
    }
    booked.kind = Booked::Kind::written;
    lastPieceAt = now;
    auto& pieces = done[entry.index];
    if (pieces.insert(key.index).second)
        t.receivedBytes += bytes;
    // Kept in step with done: beginReceiving starts from this set when the transfer is taken up
    // again.
    t.partial[entry.index].insert(key.index);
    if (diskFull) {
        // A piece got written: there is room again.
        diskFull = false;
        // Clears the note only if it is still the disk-full one; otherwise another message would
        // vanish.
        if (diskFullNoted_)
            t.note.reset();
        diskFullNoted_ = false;
    }
    booked.fileWritten = qint64(pieces.size()) == PieceWriter::pieceCount(entry.size, *t.pieceSize);
    meter.add(t.receivedBytes, now);
    // At most one readout in five seconds. The clock moves only when there was a rate to report,
    // so a meter that is not ready yet doesn't cost a full interval.
    if (!readoutAt_ || now.since(*readoutAt_) >= 5.0) {
        if (const auto rate = meter.rate()) {
            booked.readout = Readout { rate, t.wantedBytes() - t.receivedBytes };
            readoutAt_ = now;
        }
    }
    return booked;
}

bool IncomingSession::fileFinished(qint64 index)
{
    done.erase(index);
    // True at most once per run of failures, and only if their note was shown: resetting the wait
    // to 0 makes the next call stop here. It also lets a later failure start again from the
    // shortest wait.
    if (!unfinished_.empty() || !(finishRetryWait_ > 0))
        return false;
    finishRetryWait_ = 0;
    return finishNoted_;
}

void IncomingSession::fileLost(qint64 index, qint64 file)
{
    done.erase(index);
    // A file still ahead of the cursor will be reached anyway; only one already reached or passed
    // needs the cursor moved back to its first piece.
    if (cursorFile >= file) {
        cursorFile = file;
        cursorIndex = 0;
    }
}

void IncomingSession::finishFailed(qint64 file, platform::Instant now)
{
    // Only the first failure of a round doubles the wait, so ten files failing together lengthen
    // it once, not ten times.
    if (unfinished_.empty()) {
        finishRetryWait_ = std::clamp(finishRetryWait_ * 2, minFinishRetryWait, maxFinishRetryWait);
        finishRetryAt_ = now.adding(finishRetryWait_);
    }
    unfinished_.insert(file);
}

void IncomingSession::notedFinishFailure()
{
    // The disk-full note is no longer the one showing, so the next written piece must not clear
    // it.
    diskFullNoted_ = false;
    finishNoted_ = true;
}

std::set<qint64> IncomingSession::unfinishedDue(platform::Instant now)
{
    if (unfinished_.empty() || now < finishRetryAt_)
        return {};
    // Handing the files over empties the set, so each gets one new try; a file that fails again
    // comes back through finishFailed with a longer wait.
    return std::exchange(unfinished_, {});
}

void IncomingSession::cancelSilent(platform::Instant now)
{
    // Walks a copy, so links may change while a cancel runs.
    for (const LinkPtr& link : std::vector<LinkPtr>(links)) {
        if (now.since(link->lastReceived()) > silentSeconds)
            link->cancel();
    }
}

platform::Instant IncomingSession::lastTraffic(platform::Instant now)
{
    Q_ASSERT(onMainThread());
    // Traffic: real growth of a connection's byte count, or a piece.
    platform::Instant latest = lastPieceAt;
    for (const LinkPtr& link : links) {
        const qint64 bytes = link->bytesIn();
        const auto it = flow_.find(link.get());
        if (it == flow_.end()) {
            // The first look at a link only sets its starting count; bytes that came before are
            // not taken as fresh traffic.
            flow_[link.get()] = { bytes, distantPast() };
        } else if (bytes > it->second.bytes + trafficBytes) {
            // The stored count moves only here, so slow growth adds up over several calls: from
            // 100000, a reading of 110000 changes nothing, but 116385 counts as traffic.
            it->second = { bytes, now };
            latest = now;
        } else {
            latest = std::max(latest, it->second.at);
        }
    }
    // Entries are keyed by address, and a new link at a reused address would otherwise inherit the
    // old one's count.
    std::erase_if(flow_, [&](const auto& entry) {
        return std::none_of(links.begin(), links.end(), [&](const LinkPtr& l) { return l.get() == entry.first; });
    });
    return latest;
}

void IncomingSession::askAgainOverdue(const IncomingTransfer& t, platform::Instant now)
{
    Q_ASSERT(onMainThread());
    // Near the end every missing piece holds the transfer up: ask again sooner.
    const qint64 remaining = PieceScheduler::remainingPieces(t, *this);
    const qint64 n = qint64(links.size());
    // With 3 links, 5 remaining pieces still get 90 seconds and 4 get 20; with 10 links the short
    // timeout begins at 10 pieces.
    const double timeout = remaining > std::max<qint64>(n, 4) ? longTimeout : shortTimeout;
    // A copy, because both request and askLater change requested during the loop.
    const auto asked = requested;
    for (const auto& [key, at] : asked) {
        if (!(now.since(at) > timeout))
            continue;
        std::vector<LinkPtr> holders;
        std::vector<LinkPtr> others;
        bool busyHolder = false;
        for (const LinkPtr& link : links) {
            const auto held = inFlight.find(link.get());
            if (held != inFlight.end() && held->second.count(key)) {
                holders.push_back(link);
                const auto f = flow_.find(link.get());
                // Relies on the times lastTraffic records; a link it has not looked at yet does
                // not count as busy.
                busyHolder = busyHolder || (f != flow_.end() && now.since(f->second.at) < timeout);
            } else {
                others.push_back(link);
            }
        }
        // A connection still delivering is probably just busy with the
        // pieces queued before this one.
        if (busyHolder && now.since(at) < busyHolderLimit)
            continue;
        // A link not yet asked is preferred; the same one is asked twice only when all of them
        // hold the piece.
        const LinkPtr picked = others.empty() ? anyOf(links) : anyOf(others);
        if (picked && t.pieceSize) {
            request(key, picked);
            RequestHeader header;
            header.file = key.file;
            header.indices = { key.index };
            header.pieceSize = *t.pieceSize;
            picked->send(WireMessage(WireKind::request, header));
            debugLog(QStringLiteral("receiver: asking again for piece %1 of file %2").arg(key.index).arg(key.file));
        } else {
            askLater(key);
        }
    }
}

void IncomingSession::keepLinks(int extra)
{
    int kept = 0;
    for (const LinkPtr& link : std::vector<LinkPtr>(links)) {
        if (link == main)
            continue;
        // The main link is not counted in extra, and the longest attached extras stay. Zero
        // cancels all but main.
        if (kept < extra)
            ++kept;
        else
            link->cancel();
    }
}

IncomingSession::LinkPtr IncomingSession::anyExtra() const
{
    std::vector<LinkPtr> extras;
    for (const LinkPtr& link : links) {
        if (link != main)
            extras.push_back(link);
    }
    return anyOf(extras);
}

void IncomingSession::sendProgress(const IncomingTransfer& t)
{
    // Set even without a main link, so the attempt counts as made.
    lastProgress = platform::Clock::monotonic();
    if (!main)
        return;
    const qint64 skipped = t.skipped ? qint64(t.skipped->size()) : 0;
    ProgressHeader header;
    header.receivedBytes = t.receivedBytes;
    header.totalBytes = t.wantedBytes();
    // Skipped files come off both counts: 5 done of 10 with 2 skipped is reported as 3 of 8.
    header.filesDone = qint64(t.filesDone.size()) - skipped;
    header.filesTotal = qint64(t.files.size()) - skipped;
    header.bytesPerSecond = meter.rate();
    main->send(WireMessage(WireKind::progress, header));
}

void IncomingSession::takeCloud(const CloudInfo& info, const CloudManifest& manifest)
{
    cloud = info;
    cloudParts.clear();
    // Both fields are needed to split files into parts. Otherwise each file is a single part, and
    // the highest possible count per part keeps its pieces in that one.
    if (manifest.parts && manifest.y) {
        for (const QStringList& file : *manifest.parts)
            cloudParts.emplace_back(file.begin(), file.end());
        cloudPer = *manifest.y;
    } else {
        for (const QString& ref : manifest.files)
            cloudParts.push_back({ ref });
        cloudPer = std::numeric_limits<qint64>::max();
    }
}

std::optional<IncomingSession::CloudSpot> IncomingSession::cloudSpot(
    const IncomingTransfer& t, const PieceKey& key) const
{
    // The parts come from the manifest and the files from the transfer, so their counts can differ
    // and the position is checked against both.
    if (!cloud || !cloud->provider() || key.file < 0 || key.file >= qint64(cloudParts.size())
        || key.file >= qint64(t.files.size()))
        return std::nullopt;
    // The piece size, the pieces per part and the parts come from the
    // sender's manifest: the span is checked before it is read.
    const auto& parts = cloudParts[size_t(key.file)];
    const auto span
        = CloudSeal::pieceSpan(cloud->z, std::max<qint64>(cloudPer, 1), t.files[size_t(key.file)].size, key.index);
    if (!span || span->part >= qint64(parts.size()))
        return std::nullopt;
    return CloudSpot { parts[size_t(span->part)], span->offset, span->length };
}

void IncomingSession::cloudRead(platform::Instant now)
{
    // One good read wipes out the errors before it, so cloudFailed counts only errors in a row.
    cloudErrors = 0;
    cloudOK = now;
}

bool IncomingSession::cloudFailed(bool gone, platform::Instant now)
{
    cloudErrors += 1;
    // A copy that is gone ends it at once. Otherwise it takes both a 41st error in a row and more
    // than 180 seconds without a good read, so a quick burst of errors is not enough.
    return gone || (cloudErrors > 40 && now.since(cloudOK) > 180);
}
