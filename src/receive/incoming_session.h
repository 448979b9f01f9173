#pragma once

#include "model/cloud_info.h"
#include "model/rate_meter.h"
#include "model/readout.h"
#include "platform/clock.h"
#include "platform/clock_timer.h"
#include "receive/connection_tuner.h"
#include "receive/piece_key.h"

#include <QString>
#include <QStringList>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

class PeerLink;
class PieceWriter;
struct CloudManifest;
struct IncomingTransfer;
struct WireMessage;

// The live, never saved state of one incoming transfer that is being reached
// or received, with what touches nothing else: its links, the pieces asked
// for and written, the cursor, the meter and the tuning, the cloud copy being
// read. The transfer's record stays with the engine, which passes it in where
// a step reads it.
//
// Owned by the Receiver, one per transfer in its `live_`; replaced by a fresh
// one after a teardown, so work started for an older one checks it is still
// current. Main thread; link threads reach only `writer`, and only through
// the engine's WriterTable.
class IncomingSession {
public:
    using LinkPtr = std::shared_ptr<PeerLink>;

    IncomingSession();
    ~IncomingSession();

    LinkPtr main;
    std::vector<LinkPtr> links;
    std::optional<QString> host;
    quint16 port = 0;
    bool viaCallback = false;
    bool dialing = false;
    int opening = 0;
    std::shared_ptr<PieceWriter> writer;
    std::unordered_map<const PeerLink*, PieceSet> inFlight;
    std::unordered_map<PieceKey, platform::Instant, PieceKeyHash> requested;
    std::deque<PieceKey> retry;
    std::map<qint64, std::set<qint64>> done;
    qint64 cursorFile = 0;
    qint64 cursorIndex = 0;
    RateMeter meter;
    // The wanted number of connections and the search for it.
    ConnectionTuner tuning;
    platform::Instant lastTopUp;
    platform::Instant lastPieceAt;
    platform::Instant lastProgress;
    ClockTimerPtr retryTask;
    std::optional<platform::Instant> waitingSince;
    int attempts = 0;
    platform::Instant lastCallback;
    std::optional<CloudInfo> cloud;
    std::vector<std::vector<QString>> cloudParts;
    qint64 cloudPer = std::numeric_limits<qint64>::max();
    int cloudErrors = 0;
    platform::Instant cloudOK;

    // A piece could not be written; no new requests until there is room.
    bool diskFull = false;
    // The file (by position) whose partial file could not be opened; the
    // scheduling then holds the transfer instead of asking for more.
    std::optional<qint64> unwritable;

    // Links.
    bool holds(const LinkPtr& link) const;
    // The first link that reached the sender at `host`:`port` (0 when the
    // sender dialled us); it carries the control messages.
    void attachMain(const LinkPtr& link, const QString& host, quint16 port);
    // A link that closed: its pieces not on their way over another link are
    // asked again later, and the first link left takes over as the main one.
    void detach(const LinkPtr& link);
    void sendToAll(const WireMessage& message) const;
    // Connections the tuning wants beyond those open and being opened.
    int missingLinks() const { return tuning.target - int(links.size()) - opening; }
    // This computer can't dial the sender: it reached us, or dialled back.
    bool dialsBack() const { return viaCallback || port == 0; }
    // Asks the sender over the main link to dial `missing` more connections
    // to `hosts` (after the address the main link came from) at `port`; they
    // count as being opened meanwhile.
    void askDialBack(int missing, const QStringList& hosts, quint16 port);
    // Stops waiting and closes the partial files; the links are the caller's
    // to close, once what was just sent on them has left.
    void end();

    // Pieces.
    // Known to the link threads (through the writer) before the request can
    // be answered.
    void request(const PieceKey& key, const LinkPtr& link);
    // `written`: the writer already let go of the key when it wrote the piece.
    void unrequest(const PieceKey& key, bool written = false);
    // No longer asked for; asked again once the pieces put back before it are.
    void askLater(const PieceKey& key);
    // The piece to ask for next: first those put back, then the cursor's.
    // None when nothing is left, or when a partial file can't be opened
    // (then `unwritable` names it). `finishing`: files being finished.
    std::optional<PieceKey> nextPiece(const IncomingTransfer& transfer, const std::set<qint64>& finishing);
    // Has the files just ahead of the cursor created on workers.
    void openAhead(const IncomingTransfer& transfer, const std::set<qint64>& finishing);
    // The piece size for a transfer that has none yet: smaller near by.
    qint64 newPieceSize() const;
    // What booking a piece that arrived came to.
    struct Booked {
        enum class Kind {
            // Not asked for, of a length its index can't have, or already
            // written: nothing was booked.
            dropped,
            // Could not be written: asked for again once there is room.
            noRoom,
            written,
        };
        Kind kind = Kind::dropped;
        // The record's note now says the disk is full.
        bool noted = false;
        // The piece was the last one its file lacked.
        bool fileWritten = false;
        // The readout is due again.
        std::optional<Readout> readout;
    };
    // Books a piece of `transfer` a link thread wrote (`ok`) or failed to
    // write, at `now`: the pieces asked for and done, the record's bytes,
    // partial pieces and disk-full note, the meter.
    Booked book(IncomingTransfer& transfer, const PieceKey& key, qint64 bytes, bool ok, platform::Instant now);
    // Ready to receive `transfer` from its first piece: the writer made when
    // there is none, the pieces written before taken from the record, the
    // cursor, meter and tuning started afresh.
    void beginReceiving(const IncomingTransfer& transfer);

    // Finishing files.
    // The file at `index` is finished; true when the note a failed finishing
    // wrote is to go, whatever stopped the files before having passed.
    bool fileFinished(qint64 index);
    // What was written of the file (position `file`) did not reach the disk
    // whole: it is fetched again from its first piece.
    void fileLost(qint64 index, qint64 file);
    // Finishing the file failed for a reason that may pass: it is tried
    // again, each round of failures waiting twice as long as the one before.
    void finishFailed(qint64 file, platform::Instant now);
    // The transfer's note is now the one a failed finishing wrote, or
    // another one.
    void notedFinishFailure();
    void noteReplaced() { finishNoted_ = false; }
    // The files to try finishing again at `now`, taken out of those
    // waiting; none before their time.
    std::set<qint64> unfinishedDue(platform::Instant now);
    // The files waiting to be finished again, and when they are tried.
    const std::set<qint64>& unfinished() const { return unfinished_; }
    platform::Instant finishRetryAt() const { return finishRetryAt_; }

    // The heartbeat's part.
    // A link that has said nothing for a while is gone, whatever the
    // transfer is doing; its closing is handled like any other.
    void cancelSilent(platform::Instant now);
    // When a link last carried real traffic or a piece was written.
    platform::Instant lastTraffic(platform::Instant now);
    // Requests that took too long go again over another link, sooner near
    // the end of the transfer, when every missing piece holds it up.
    void askAgainOverdue(const IncomingTransfer& transfer, platform::Instant now);
    // Keeps the main link and `extra` others; cancels the rest.
    void keepLinks(int extra);
    // A link other than the main one, picked at random; none when there is none.
    LinkPtr anyExtra() const;
    // Tells the sender how far the transfer is; `lastProgress` is now either way.
    void sendProgress(const IncomingTransfer& transfer);

    // Cloud copies.
    // The copy at `info` whose manifest lists `manifest`'s parts.
    void takeCloud(const CloudInfo& info, const CloudManifest& manifest);
    // Where a piece of `transfer` lies in the copy: the reference of its
    // part and the bytes of its box there. None without a copy this build
    // can read, or when the copy's manifest has no such piece.
    struct CloudSpot {
        QString ref;
        qint64 offset = 0;
        qint64 length = 0;
        friend bool operator==(const CloudSpot&, const CloudSpot&) = default;
    };
    std::optional<CloudSpot> cloudSpot(const IncomingTransfer& transfer, const PieceKey& key) const;
    // A piece was read from the copy at `now`.
    void cloudRead(platform::Instant now);
    // Reading a piece failed at `now`: true when the copy is to be given up,
    // being `gone`, or after more than 40 failures in a row and 3 minutes
    // without a piece.
    bool cloudFailed(bool gone, platform::Instant now);

private:
    // The last file handed to the writer to open ahead of the cursor.
    qint64 openedAheadTo_ = -1;
    // When the readout was last set from the meter; none until it was.
    std::optional<platform::Instant> readoutAt_;
    // Per link, its byte count when it last grew by real traffic.
    struct Flow {
        qint64 bytes = 0;
        platform::Instant at;
    };
    std::unordered_map<const PeerLink*, Flow> flow_;
    // The transfer's note is the disk-full one, so room again clears it.
    bool diskFullNoted_ = false;
    // Files (by position) whose every piece is written but whose finishing
    // failed for a reason that may pass (no descriptors left, a folder
    // locked for a while). The heartbeat tries them again, waiting twice
    // as long after each failed round, so a transfer never sits with
    // nothing left to ask for.
    std::set<qint64> unfinished_;
    platform::Instant finishRetryAt_;
    double finishRetryWait_ = 0;
    // The transfer's note is the one a failed finishing wrote, so the
    // next file that finishes clears it; any other note resets it.
    bool finishNoted_ = false;
};
