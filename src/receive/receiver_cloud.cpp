// Fetching a transfer from its sender's cloud copy: the sealed manifest,
// then each piece by its byte range, opened with the transfer key and written
// where a piece from a link would be; giving the copy up for the sender's
// computer; and the sealed notice that tells the sender it was all fetched.

#include "cloud/cloud_copies.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_manifest.h"
#include "cloud/cloud_seal.h"
#include "files/piece_writer.h"
#include "model/cloud_error.h"
#include "model/link_payload.h"
#include "net/wire_crypto.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "platform/wire_json.h"
#include "receive/cloud_copy_check.h"
#include "receive/manifest_check.h"
#include "receive/receiver_support.h"
#include "receiver.h"
#include "service/account.h"
#include "service/callbacks.h"

#include <QThreadPool>

using namespace receiversupport;

namespace {

// The pauses after tries 1 to 4 are 2, 8, 18 and 32 seconds, 60 in all; the fifth failure gives
// the copy up.
constexpr int manifestTries = 5;

// What one read from a cloud copy brought: its bytes, or why it failed and
// whether the copy is gone for good.
struct CloudRead {
    // Meaningful only when error is unset; a failed read leaves it empty.
    QByteArray data;
    std::optional<QString> error;
    bool gone = false;
};

// Turns exceptions into values, so the callers have one result to look at after their await. No
// length reads the object from the offset to its end, as for the manifest. Only a CloudError can
// set gone; other failures count as passing ones.
QCoro::Task<CloudRead> readCloud(
    CloudProvider provider, QString ref, qint64 offset, std::optional<qint64> length, bool own)
{
    CloudRead read;
    try {
        auto fetching = CloudDownload::fetch(provider, ref, offset, length, own);
        read.data = co_await std::move(fetching);
    } catch (const CloudError& e) {
        read.error = e.message();
        read.gone = e.gone();
    } catch (const KestroveError& e) {
        read.error = e.message();
    } catch (const std::exception& e) {
        read.error = QString::fromUtf8(e.what());
    }
    co_return read;
}

} // namespace

// A provider that isn’t recognised ends the call here, which is what lets the later steps
// dereference provider() without asking again.
void Receiver::cloudConnect(const QUuid& id, const CloudInfo& info, const WireCrypto& crypto)
{
    Q_ASSERT(onMainThread());
    const IncomingTransfer* t = find(id);
    if (!t || !info.provider())
        return;
    IncomingSession& live = liveFor(id);
    // The manifest was taken earlier, so it isn’t fetched twice: an accepted transfer goes
    // straight to its pieces, another keeps waiting for accept().
    if (live.cloud && !live.cloudParts.empty()) {
        if (t->accepted)
            startCloud(id);
        return;
    }
    // dialing stays set through the manifest tries and the pauses between them, so a second call
    // can’t start a parallel series.
    if (live.dialing)
        return;
    live.dialing = true;
    live.retryTask.reset();
    // A transfer whose files are already listed but not yet accepted keeps its state.
    if (t->files.empty() || t->accepted)
        edit(id, [](IncomingTransfer& r) { r.state = IncomingTransfer::State::connecting; });
    cloudManifestTask(id, liveHandle(id), info, crypto.key(), 1);
}

// Runs one try and arranges the next. The session is passed along and compared with live_ after
// each wait: a teardown followed by a resume puts another session under the same id, and an old
// try must not act on it.
QCoro::Task<> Receiver::cloudManifestTask(
    QUuid id, std::shared_ptr<IncomingSession> live, CloudInfo info, SymmetricKey key, int attempt)
{
    QPointer<Receiver> self(this);
    auto reading = readCloud(*info.provider(), info.m, 0, std::nullopt, info.a.value_or(false));
    const CloudRead read = co_await std::move(reading);
    if (!self)
        co_return;
    if (read.error) {
        // A copy that is gone ends the series on the first try. dialing is cleared even when the
        // session has been replaced, but only the current session may give the copy up.
        if (read.gone || attempt >= manifestTries) {
            live->dialing = false;
            if (live_.value(id) == live)
                cloudGiveUp(id, *read.error);
            co_return;
        }
        debugLog(QStringLiteral("receiver: cloud manifest try %1 failed: %2").arg(attempt).arg(*read.error));
        // The pause is measured on the engine's clock, so a test steps it
        // instead of waiting a minute for the five tries.
        ClockTimer::after(this, 2.0 * attempt * attempt, [self, id, live, info, key, attempt] {
            if (!self)
                return;
            if (self->live_.value(id) != live) {
                live->dialing = false;
                return;
            }
            self->cloudManifestTask(id, live, info, key, attempt + 1);
        });
        co_return;
    }
    live->dialing = false;
    const auto manifest = CloudManifest::open(read.data, key);
    // The manifest must open with the transfer key, be usable and fit the offer it came with. A
    // failure here is final and isn’t retried like a failed read.
    if (!manifest || !manifest->usable()
        || !CloudCopyCheck::besideManifest(info, manifest->parts.value_or(std::vector<QStringList>()))) {
        if (live_.value(id) == live)
            cloudGiveUp(id, QStringLiteral("The cloud copy is damaged"));
        co_return;
    }
    if (live_.value(id) != live || !find(id))
        co_return;
    // The session takes the cloud details before the manifest is applied; from there on the list
    // of files is handled through applyManifest.
    live->takeCloud(info, *manifest);
    edit(id, [&](IncomingTransfer& r) { r.viaCloud = info.v; });
    applyManifest(id, CheckedManifest::of(manifest->header));
    debugLog(QStringLiteral("receiver: manifest from ") + CloudCopyCheck::providerName(info.v));
    // Looked up again because applying the manifest may have changed the record. A transfer not
    // yet accepted stops here, and accept() carries it on later.
    const IncomingTransfer* t = find(id);
    if (t && t->accepted && t->state != IncomingTransfer::State::done)
        startCloud(id);
    touched();
}

// Needs a folder and a taken manifest, and does nothing once the transfer is done. It can be
// called again after an interruption: with the same piece size the pieces already noted are kept.
void Receiver::startCloud(const QUuid& id)
{
    const IncomingTransfer* t = find(id);
    const auto live = live_.value(id);
    if (!t || !t->folder || !live || !live->cloud || t->state == IncomingTransfer::State::done)
        return;
    const qint64 z = live->cloud->z;
    // Finished pieces are noted by index, and an index means other bytes when the size differs:
    // piece 3 of 1 MiB pieces is not piece 3 of 4 MiB pieces. The notes are therefore cleared,
    // also when no size was recorded.
    if (!t->pieceSize || *t->pieceSize != z) {
        // Pieces of another size are fetched again; finished files stay.
        qint64 kept = 0;
        // Counts finished files that aren’t skipped. With files of 10, 20 and 30 bytes all
        // finished and the second skipped, 40 bytes count as received.
        for (const FileEntry& f : t->files)
            if (t->filesDone.count(f.index) && !(t->skipped && t->skipped->count(f.index)))
                kept += f.size;
        edit(id, [&](IncomingTransfer& r) {
            r.partial.clear();
            r.receivedBytes = kept;
            r.pieceSize = z;
        });
        // The writer still works by the old piece size, so its files are closed and it is dropped
        // before receiving begins.
        if (live->writer) {
            live->writer->closeAll();
            live->writer.reset();
        }
    }
    live->cloudOK = platform::Clock::monotonic();
    edit(id, [](IncomingTransfer& r) {
        r.state = IncomingTransfer::State::receiving;
        // A resumed transfer keeps its first start time.
        if (!r.started)
            r.started = platform::Clock::now();
        r.note.reset();
        r.warn.reset();
    });
    touched();
    beginReceiving(id);
}

// Asks for one piece. True means a read is under way; false means the piece went back to the front
// of the retry queue, so it isn’t lost and comes up first next time.
bool Receiver::cloudFetch(const QUuid& id, const PieceKey& key, IncomingSession& live)
{
    const auto requeue = [&] {
        live.retry.push_front(key);
        return false;
    };
    const IncomingTransfer* t = find(id);
    const auto spot = t && live.writer ? live.cloudSpot(*t, key) : std::nullopt;
    if (!spot)
        return requeue();
    const auto payload = LinkPayload::fromCode(t->code);
    const auto secret = payload ? WireCrypto::decodeSecret(payload->s) : std::nullopt;
    if (!secret)
        return requeue();
    // Booked before the read starts: the writer refuses a piece it wasn’t told to expect, and the
    // coroutine begins running as soon as it is called.
    live.requested[key] = platform::Clock::monotonic();
    live.writer->expect(key.file, key.index);
    cloudFetchTask(id, liveHandle(id), key, *live.cloud->provider(), spot->ref, spot->offset, spot->length,
        live.cloud->a.value_or(false), WireCrypto::key(*secret));
    return true;
}

QCoro::Task<> Receiver::cloudFetchTask(QUuid id, std::shared_ptr<IncomingSession> live, PieceKey key,
    CloudProvider provider, QString ref, qint64 offset, qint64 length, bool own, SymmetricKey secret)
{
    QPointer<Receiver> self(this);
    auto reading = readCloud(provider, ref, offset, length, own);
    const CloudRead read = co_await std::move(reading);
    if (!self)
        co_return;
    // No bytes are booked for a failed read; the error and the gone mark decide what follows.
    if (read.error) {
        cloudArrived(id, live, key, 0, false, read.error, read.gone);
        co_return;
    }
    const QByteArray box = read.data;
    // Opening and writing happen off the main thread; only the outcome comes back.
    std::shared_ptr<PieceWriter> writer = live->writer;
    // The writer was copied from the session on the main thread. startCloud may reset the
    // session’s pointer meanwhile, and the copy keeps the writer alive for this job.
    QThreadPool::globalInstance()->start([self, id, live, key, box, secret, writer] {
        // File and piece index are part of what is authenticated, so a box sealed for another
        // position doesn’t open here even with the right key.
        const auto opened = CloudSeal::open(box, secret, CloudSeal::aad(key.file, key.index));
        std::optional<QString> failure;
        bool ok = false;
        qint64 bytes = 0;
        if (!opened) {
            failure = QStringLiteral("A piece didn’t decrypt");
        } else if (writer) {
            // A refused piece is reported as an error of the copy. Another result that isn’t
            // written leaves failure empty with ok false, so cloudArrived passes it to arrived()
            // and it doesn’t count against the copy.
            const PieceWriter::WriteResult result = writer->write(key.file, key.index, *opened);
            ok = result == PieceWriter::WriteResult::written;
            bytes = opened->size();
            if (result == PieceWriter::WriteResult::refused)
                failure = QStringLiteral("The piece wasn’t expected");
        }
        onMain([self, id, live, key, bytes, ok, failure] {
            if (self)
                self->cloudArrived(id, live, key, bytes, ok, failure, false);
        });
    });
}

// A result for a replaced session is ignored. Without an error the piece is booked through
// arrived(), even when writing it failed; with one it is put back to be asked for later, and the
// session decides whether the copy is still worth using.
void Receiver::cloudArrived(const QUuid& id, const std::shared_ptr<IncomingSession>& live, const PieceKey& key,
    qint64 bytes, bool ok, const std::optional<QString>& error, bool gone)
{
    if (live_.value(id) != live)
        return;
    if (!error) {
        live->cloudRead(platform::Clock::monotonic());
        arrived(id, key, bytes, ok);
        return;
    }
    live->askLater(key);
    const bool giveUp = live->cloudFailed(gone, platform::Clock::monotonic());
    debugLog(QStringLiteral("receiver: cloud piece failed (%1): %2").arg(live->cloudErrors).arg(*error));
    if (giveUp) {
        cloudGiveUp(id, *error);
        return;
    }
    // The pause grows by a second per counted error up to ten: 3 errors wait 3 seconds, 25 wait
    // 10.
    const double delay = std::min(live->cloudErrors, 10);
    // Held weakly so that the timer doesn’t keep a torn down session alive; the comparison also
    // rules out a newer session under the same id.
    std::weak_ptr<IncomingSession> weak = live;
    QPointer<Receiver> self(this);
    ClockTimer::after(this, delay, [self, id, weak] {
        if (self && weak.lock() && self->live_.value(id) == weak.lock())
            self->schedule(id);
    });
}

// The old session is torn down before the record changes, and connect comes last, when cloudFailed
// is already set for it to see.
void Receiver::cloudGiveUp(const QUuid& id, const QString& error)
{
    const IncomingTransfer* t = find(id);
    if (!t)
        return;
    QString provider = t->viaCloud ? CloudCopyCheck::providerName(*t->viaCloud) : QString();
    // viaCloud is set only once a manifest was taken. If the copy failed before that, the name
    // comes from the offer in the code, and without an offer it reads “the cloud”.
    if (provider.isEmpty() || !t->viaCloud || !cloudProviderFromRawValue(*t->viaCloud)) {
        const auto payload = LinkPayload::fromCode(t->code);
        provider = payload && payload->o ? CloudCopyCheck::providerName(payload->o->v) : QStringLiteral("the cloud");
    }
    debugLog(QStringLiteral("receiver: cloud copy failed: ") + error);
    teardown(id);
    // Taken from the monotonic clock, so setting the computer’s time doesn’t shift it.
    cloudFailedAt_.insert(id, platform::Clock::monotonic());
    t = find(id);
    const QString note = QStringLiteral("Couldn’t download from ") + provider + QStringLiteral(" (") + error
        + QStringLiteral("). Getting it from ") + t->fromName + QStringLiteral("’s computer instead.");
    edit(id, [&](IncomingTransfer& r) {
        r.cloudFailed = true;
        r.viaCloud.reset();
        r.note = note;
    });
    t = find(id);
    // Done, stopped and paused are outcomes to keep; the other states go back to connecting.
    if (!isOneOf(t->state,
            { IncomingTransfer::State::done, IncomingTransfer::State::stopped, IncomingTransfer::State::paused }))
        edit(id, [](IncomingTransfer& r) { r.state = IncomingTransfer::State::connecting; });
    touched();
    connect(id);
}

// Sends nothing unless the account is verified, the code names whom to tell and its secret
// decodes. Each missing piece ends it silently, and the received files are unaffected.
void Receiver::cloudDone(const IncomingTransfer& transfer)
{
    Account* account = app_.account();
    if (!account || account->stage() != Account::Stage::verified)
        return;
    const auto payload = LinkPayload::fromCode(transfer.code);
    if (!payload || !payload->u)
        return;
    const auto secret = WireCrypto::decodeSecret(payload->s);
    if (!secret)
        return;
    const QString name = app_.displayName();
    const auto proof = CloudCopies::sealDone(transfer.id, name, WireCrypto::key(*secret));
    if (!proof)
        return;
    // Travels as a callback request whose host list holds the marker, our name and the sealed
    // proof in that order. Port 0 goes with it, as there is nothing to dial.
    CallbackRequest notice;
    notice.share = wirejson::uuidText(transfer.id);
    notice.hosts = QStringList { QStringLiteral("@done"), name, *proof };
    notice.port = 0;
    notice.at = platform::Clock::now().secondsSince1970();
    postCallbackTask(notice, *payload->u);
}
