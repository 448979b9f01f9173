/*
 * Implements the storage back end for Google Drive: sign-in parameters, folders, quota, uploads
 * and reads over its HTTP interface. An upload opens a resumable session, takes the session
 * address from the answer, checks that it is a Google address, and sends the bytes there; the
 * final answer carries the file's id. Account uploads then give anyone with that id read access,
 * while slot uploads end with the id. The stored id of the top folder is shared by all copies, and
 * a gate lets one caller at a time look it up or create it.
 */
#include "drive_back_end.h"

#include "cloud/cloud_address.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_prefs.h"
#include "cloud/part_reader.h"
#include "model/cloud_error.h"
#include "platform/debug_log.h"
#include "platform/user_defaults.h"
#include "service/cloud.h"

#include <QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <deque>
#include <mutex>

using namespace CloudCalls;

// Each call is made into a local task and awaited apart: GCC 12 can destroy
// a converted argument of a call inside a co_await expression twice (seen as
// a token string released once too often), so no co_await here holds one.
namespace {

const QString googleRootKey = QStringLiteral("kestrove.googleRoot");
const QString folderType = QStringLiteral("application/vnd.google-apps.folder");
const QString fullAccount = QStringLiteral("there isn’t enough free space in the account");
constexpr int driveOpenTimeout = 60;
constexpr int driveChunkTimeout = 300;
// Tries after the first one, so a chunk is sent at most six times, with waits of 2, 4, 6, 8 and 10
// seconds between them.
constexpr int chunkRetries = 5;
constexpr qsizetype deleteText = 200;

QString api(const QString& path)
{
    return CloudPrefs::googleAPIBase() + QLatin1Char('/') + path;
}

// Hands the first creation of the top folder to one caller at a time, so two
// uploads that start together make one folder. Callers may run on different
// threads: a waiter is woken on its own thread through its own object.
class GateWaiter : public QObject {
    Q_OBJECT
signals:
    // Emitted by the call that release() queues to the waiter's thread, and awaited in acquire().
    void woken();
};

// A first-come, first-served lock for coroutines: a caller that has to wait suspends and its
// thread goes on running. Each completed acquire() needs one release(). The mutex guards all the
// fields and is held only for short steps, never across a suspension.
class RootGate {
public:
    using Waiter = GateWaiter;

    QCoro::Task<> acquire()
    {
        Waiter waiter;
        {
            // The test of busy_ and the joining of the queue are one step under the lock; a
            // release() between them would find no waiter, and this caller would then sleep with
            // nobody left to wake it.
            std::lock_guard lock(mutex_);
            if (!busy_) {
                busy_ = true;
                co_return;
            }
            waiters_.push_back(&waiter);
        }
        // If this frame goes away while queued, its object leaves the queue
        // below; once handed the gate it is woken by a queued call that Qt
        // drops with the object.
        struct Leave {
            RootGate* gate;
            Waiter* waiter;
            bool woken = false;
            ~Leave()
            {
                if (!woken)
                    gate->abandon(waiter);
            }
        } leave { this, &waiter };
        // The wake-up cannot be missed even if release() runs before this line: its queued call
        // needs this thread's event loop, which goes on only after the coroutine has suspended and
        // is listening. `leave` is declared after `waiter`, so it is destroyed first and still has
        // a valid pointer to take out of the queue.
        co_await qCoro(&waiter, &Waiter::woken);
        leave.woken = true;
    }

    // With waiters queued, busy_ stays true and ownership goes straight to the first of them, so a
    // newcomer cannot slip in between.
    void release()
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        // Noted because the waiter is now in neither state: out of the queue, but not yet running.
        // If its frame is destroyed in that gap, abandon() sees this and passes the gate on.
        handed_ = next;
        // Posted while the mutex is held: a waiter being destroyed must take the mutex in
        // abandon() first, so `next` is still alive here. The queued connection runs the call on
        // the waiter's own thread.
        QMetaObject::invokeMethod(
            next,
            [this, next] {
                {
                    std::lock_guard lock(mutex_);
                    if (handed_ == next)
                        handed_ = nullptr;
                }
                // Emitted after the lock is dropped, since the woken coroutine can go on at once
                // and reach release(), which takes the same mutex.
                emit next->woken();
            },
            Qt::QueuedConnection);
    }

private:
    // Called for a waiter that goes away without having been woken. One still queued is just
    // removed; one that was already handed the gate has to give it up, or busy_ would stay true
    // and block later callers.
    void abandon(Waiter* waiter)
    {
        bool passOn = false;
        {
            std::lock_guard lock(mutex_);
            const auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
            if (it != waiters_.end())
                waiters_.erase(it);
            else if (handed_ == waiter) {
                handed_ = nullptr;
                passOn = true;
            }
        }
        // Done outside the block above because release() locks the same mutex, which is not
        // recursive.
        if (passOn)
            release();
    }

    std::mutex mutex_;
    bool busy_ = false;
    std::deque<Waiter*> waiters_;
    // The waiter that owns the gate but has not been woken yet; null at other times.
    Waiter* handed_ = nullptr;
};

RootGate& rootGate()
{
    static RootGate gate;
    return gate;
}

// Returns the id of the top folder, reusing the stored one if Drive says it exists and is not in
// the trash.
QCoro::Task<QString> googleRoot(QString token)
{
    // Taken before the stored id is read, so a caller that waited finds the folder its predecessor
    // has just made and does not make a second one.
    co_await rootGate().acquire();
    // Gives the gate back on each way out, including an exception from a request.
    struct Release {
        ~Release() { rootGate().release(); }
    } release;

    if (const auto stored = platform::UserDefaults::string(googleRootKey); stored && !stored->isEmpty()) {
        bool usable = false;
        try {
            auto pending1 = CloudHTTP::json(
                api(QStringLiteral("drive/v3/files/%1?fields=trashed").arg(CloudAddress::segment(*stored))),
                QStringLiteral("GET"), token);
            const QJsonObject answer = co_await std::move(pending1);
            // Only a whole answer that says so: one cut short keeps no field.
            usable = answer.value(QLatin1String("trashed")) == QJsonValue(false);
        } catch (...) {
            // Deleted for good, another account, no network: make a new one.
        }
        if (usable)
            co_return *stored;
    }
    // Braced lists stay out of co_await expressions: GCC cannot keep their
    // arrays across the suspension.
    const QJsonObject top { { QStringLiteral("name"), QStringLiteral("Kestrove") },
        { QStringLiteral("mimeType"), folderType } };
    auto pending2
        = CloudHTTP::json(api(QStringLiteral("drive/v3/files?fields=id")), QStringLiteral("POST"), token, top);
    const QJsonObject made = co_await std::move(pending2);
    const QJsonValue id = made.value(QLatin1String("id"));
    if (!id.isString())
        throw CloudError(QStringLiteral("Couldn’t make the Kestrove folder on Google Drive"));
    // Stored before the gate is released, as the next caller reads it as soon as it gets in.
    platform::UserDefaults::setValue(googleRootKey, id.toString());
    co_return id.toString();
}

struct ChunkAnswer {
    // Sealed bytes of the chunk the provider now holds.
    qint64 accepted = 0;
    // The id of the finished file, when the answer carried one; a 308 brings none.
    std::optional<QString> fileID;
};

// What a Drive session holds after a chunk that began at `offset`, from a
// 308's "Range"; none when the answer makes no sense for what was sent.
std::optional<qint64> heldAfter(const CloudHTTP::Reply& reply, qint64 offset, qint64 length)
{
    // The session counts from the start of the object, the caller from the start of the chunk.
    // With offset 100 and length 50, a total of 130 gives 30 and 100 gives 0, while 90 or 160
    // gives none. Callers treat 0 as no progress.
    const auto held = CloudAddress::committedBytes(reply.range);
    if (!held || *held < offset || *held - offset > length)
        return std::nullopt;
    return *held - offset;
}

// Sends one chunk to a session. No token goes with it, because a resumable session's address is
// itself the permission to write; that is what lets another user fill a slot.
QCoro::Task<CloudHTTP::Reply> putChunk(QUrl url, QByteArray chunk, qint64 offset, qint64 total, CloudHTTP::Stop stop)
{
    QNetworkRequest r = request(url, driveChunkTimeout);
    r.setRawHeader("Content-Type", "application/octet-stream");
    // The last position is inclusive: 100 bytes at offset 200 of 1000 are "bytes 200-299/1000". An
    // empty chunk cannot be written this way, so empty objects go through emptyDrivePut.
    r.setRawHeader("Content-Range",
        QByteArray("bytes ") + QByteArray::number(offset) + '-' + QByteArray::number(offset + chunk.size() - 1) + '/'
            + QByteArray::number(total));
    auto pending3 = CloudHTTP::exchangeElsewhere(r, "PUT", chunk, std::move(stop));
    co_return co_await std::move(pending3);
}

// Opens a Drive resumable upload; its answer (the address is the caller's to judge).
QCoro::Task<CloudHTTP::Reply> openDriveUpload(
    QString token, QString name, QString folder, std::optional<qint64> length, CloudHTTP::Stop stop = {})
{
    const QUrl url(api(QStringLiteral("upload/drive/v3/files?uploadType=resumable&fields=id")));
    // Checked before the request is built, so that the token is not sent to an address outside the
    // provider's.
    if (!CloudAddress::allowed(CloudProvider::google, url))
        throw CloudError(QStringLiteral("Bad cloud address"));
    QNetworkRequest r = request(url, driveOpenTimeout);
    r.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    r.setRawHeader("Content-Type", "application/json; charset=utf-8");
    // Part uploads announce their sealed length; uploadSmall passes none and sends its data in a
    // single request.
    if (length) {
        r.setRawHeader("X-Upload-Content-Type", "application/octet-stream");
        r.setRawHeader("X-Upload-Content-Length", QByteArray::number(*length));
    }
    const QJsonObject meta { { QStringLiteral("name"), name }, { QStringLiteral("parents"), QJsonArray { folder } },
        { QStringLiteral("mimeType"), QStringLiteral("application/octet-stream") } };
    auto pending4 = CloudHTTP::exchange(r, "POST", QJsonDocument(meta).toJson(QJsonDocument::Compact), stop);
    co_return co_await std::move(pending4);
}

QCoro::Task<> makePublic(QString fileID, CloudUpload::TokenSource token, CloudHTTP::Stop stop = {})
{
    // Asked for now and not carried over from the start, since the token that opened a long upload
    // may have expired by its end.
    const QString t = co_await token();
    CloudHTTP::throwIfStopped(stop);
    const QJsonObject anyone { { QStringLiteral("role"), QStringLiteral("reader") },
        { QStringLiteral("type"), QStringLiteral("anyone") } };
    auto pending5
        = CloudHTTP::json(api(QStringLiteral("drive/v3/files/%1/permissions").arg(CloudAddress::segment(fileID))),
            QStringLiteral("POST"), t, anyone, std::nullopt, {}, stop);
    co_await std::move(pending5);
}

// Finishes a session for an object of no bytes with one bodyless request, without a Content-Range.
QCoro::Task<QString> emptyDrivePut(QUrl url, CloudHTTP::Stop stop = {})
{
    auto pending6 = CloudHTTP::exchange(request(url, driveOpenTimeout), "PUT", QByteArray(), stop);
    const CloudHTTP::Reply reply = co_await std::move(pending6);
    // The id is the proof of success here: an answer without one counts as unfinished, whatever
    // its status.
    const auto id = textOf(reply.body, "id");
    if (!id)
        throw CloudError(QStringLiteral("Upload to Google Drive didn’t finish"));
    co_return *id;
}

std::optional<QString> text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? std::optional(v.toString()) : std::nullopt;
}

} // namespace

// ---- addresses

QStringList DriveBackEnd::domains() const
{
    return { QStringLiteral("googleapis.com"), QStringLiteral("googleusercontent.com"), QStringLiteral("google.com") };
}

QStringList DriveBackEnd::bases() const
{
    return { CloudPrefs::googleAPIBase(), CloudPrefs::googleDownloadBase() };
}

// ---- the account

bool DriveBackEnd::isAvailable() const
{
    return !CloudPrefs::googleClientID().isEmpty();
}

QString DriveBackEnd::tokenURL() const
{
    return CloudPrefs::googleTokenBase() + QStringLiteral("/token");
}

void DriveBackEnd::addClient(QMap<QString, QString>& form) const
{
    form.insert(QStringLiteral("client_id"), CloudPrefs::googleClientID());
    form.insert(QStringLiteral("client_secret"), CloudPrefs::googleClientSecret());
}

QString DriveBackEnd::redirectURI(quint16 port) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

std::optional<CloudBackEnd::Authorization> DriveBackEnd::authorization(quint16 port, const QString& challenge) const
{
    // The challenge binds the code to this sign-in, so a code alone cannot be redeemed. Offline
    // access asks for a refresh token, and the consent prompt makes Google issue one again to a
    // user who agreed before. The drive.file scope covers files this application created or was
    // given, not the whole Drive.
    return Authorization { CloudPrefs::googleAccountsBase() + QStringLiteral("/o/oauth2/v2/auth"),
        { { "client_id", CloudPrefs::googleClientID() }, { "redirect_uri", redirectURI(port) },
            { "response_type", "code" }, { "scope", "https://www.googleapis.com/auth/drive.file email" },
            { "code_challenge", challenge }, { "code_challenge_method", "S256" }, { "access_type", "offline" },
            { "prompt", "consent" } } };
}

QCoro::Task<std::optional<QString>> DriveBackEnd::fetchEmail(QString accessToken) const
{
    auto asking
        = CloudHTTP::json(CloudPrefs::googleAPIBase() + QStringLiteral("/drive/v3/about?fields=user(emailAddress)"),
            QStringLiteral("GET"), accessToken);
    const QJsonObject about = co_await std::move(asking);
    // A missing or malformed "user" becomes an empty object, so the result is none and not an
    // error.
    co_return text(about.value(QStringLiteral("user")).toObject(), "emailAddress");
}

QCoro::Task<> DriveBackEnd::revoke(QString) const
{
    // The token dies with its lifetime.
    co_return;
}

// ---- storing a copy

QCoro::Task<QString> DriveBackEnd::makeFolder(QString name, QString, QString token) const
{
    // The gate is held only inside googleRoot; the copy folders themselves may be created side by
    // side.
    auto pending15 = googleRoot(token);
    const QString root = co_await std::move(pending15);
    const QJsonObject folder { { QStringLiteral("name"), name }, { QStringLiteral("mimeType"), folderType },
        { QStringLiteral("parents"), QJsonArray { root } } };
    auto pending16
        = CloudHTTP::json(api(QStringLiteral("drive/v3/files?fields=id")), QStringLiteral("POST"), token, folder);
    const QJsonObject made = co_await std::move(pending16);
    const QJsonValue id = made.value(QLatin1String("id"));
    if (!id.isString())
        throw CloudError(QStringLiteral("Couldn’t make a Google Drive folder"));
    co_return id.toString();
}

QCoro::Task<std::optional<qint64>> DriveBackEnd::freeSpace(QString token) const
{
    auto pending17
        = CloudHTTP::json(api(QStringLiteral("drive/v3/about?fields=storageQuota")), QStringLiteral("GET"), token);
    const QJsonObject answer = co_await std::move(pending17);
    const QJsonValue quota = answer.value(QLatin1String("storageQuota"));
    if (!quota.isObject())
        co_return std::nullopt;
    // An account without a limit has no such field, which gives none here and so means unknown
    // room to the caller.
    const auto limit = CloudUpload::quotaNumber(quota.toObject().value(QLatin1String("limit")));
    const auto usage = CloudUpload::quotaNumber(quota.toObject().value(QLatin1String("usage")));
    if (!limit || !usage)
        co_return std::nullopt;
    qint64 free = 0;
    if (__builtin_sub_overflow(*limit, *usage, &free))
        co_return std::nullopt;
    // An account can hold more than its limit, for example after a plan was reduced: limit 15 and
    // usage 17 give 0, not -2.
    co_return std::max<qint64>(free, 0);
}

QCoro::Task<> DriveBackEnd::deleteFolder(QString folder, QString token) const
{
    auto pending19 = CloudHTTP::send(
        api(QStringLiteral("drive/v3/files/%1").arg(CloudAddress::segment(folder))), QStringLiteral("DELETE"), token);
    const CloudHTTP::Answer answer = co_await std::move(pending19);
    // 404 counts as success, so a deletion can be repeated after an earlier one went through.
    if (ok(answer.status) || answer.status == 404)
        co_return;
    throw CloudError(QStringLiteral("Google Drive wouldn’t delete it (%1): %2")
                         .arg(answer.status)
                         .arg(decoded(answer.body, deleteText)));
}

QCoro::Task<QString> DriveBackEnd::uploadPart(
    CloudUpload::Part part, ChunkSource& source, CloudUpload::PartLayout layout) const
{
    // Opens a session for the exact sealed length, sends the chunks in order and makes the
    // finished file public. `sent` counts the bytes the session has confirmed and is the offset of
    // the next chunk.
    const QString token = co_await part.token();
    CloudHTTP::throwIfStopped(part.stop);
    auto pending7 = openDriveUpload(token, part.name, part.folder, layout.sealedLength, part.stop);
    const CloudHTTP::Reply opened = co_await std::move(pending7);
    // The missing first letter lets this match both "quotaExceeded" and "storageQuotaExceeded". It
    // is tested before the status so that a full account is reported as such and not as a plain
    // refusal.
    if (CloudHTTP::answerText(opened.body).contains(QLatin1String("uotaExceeded")))
        throw CloudError(fullAccount, CloudError::Kind::full);
    const QString refused = QStringLiteral("Google Drive refused the upload (%1)").arg(opened.status);
    if (!ok(opened.status) || opened.location.isEmpty())
        throw CloudError(refused);
    const QUrl session(QString::fromUtf8(opened.location), QUrl::StrictMode);
    if (!session.isValid())
        throw CloudError(refused);
    if (!CloudAddress::allowed(CloudProvider::google, session))
        throw CloudError(QStringLiteral("Not a Google Drive address"));

    std::optional<QString> fileID;
    // The loop below would not run at all for an empty object, and the session would never be
    // finished.
    if (layout.sealedLength == 0) {
        auto pending8 = emptyDrivePut(session, part.stop);
        fileID = co_await std::move(pending8);
    } else {
        qint64 sent = 0;
        while (sent < layout.sealedLength) {
            auto pendingChunk = source.next();
            const ChunkSource::Chunk next = co_await std::move(pendingChunk);
            CloudHTTP::throwIfStopped(part.stop);
            const QByteArray& chunk = next.bytes;
            // The source ran out before the announced length. Without a file id from the provider,
            // the check after the loop turns this into an error.
            if (chunk.isEmpty())
                break;
            ChunkAnswer answer;
            // Repeats the same bytes at the same offset until the session takes some of them;
            // `sent` does not move in between.
            for (int tries = 0;; ++tries) {
                // The failure is carried out of the handler because C++ allows no co_await inside
                // a catch block, and the wait before the next try needs one.
                std::exception_ptr failure;
                try {
                    auto pending9 = putChunk(session, chunk, sent, layout.sealedLength, part.stop);
                    const CloudHTTP::Reply reply = co_await std::move(pending9);
                    if (reply.status == 308) {
                        // Only what the session says it holds is stored; a
                        // 308 that holds nothing new counts as a failed try.
                        const auto held = heldAfter(reply, sent, chunk.size());
                        if (!held || *held == 0)
                            throw CloudError(QStringLiteral("Google Drive upload error %1").arg(reply.status));
                        answer = { *held, fileID };
                    } else if (ok(reply.status)) {
                        // A success status means the object is complete, so the whole chunk counts
                        // as taken and the body should carry the id.
                        answer = { chunk.size(), textOf(reply.body, "id") };
                    } else if (reply.status == 404 || reply.status == 410) {
                        throw CloudError(QStringLiteral("Google Drive dropped the upload (%1)").arg(reply.status),
                            CloudError::Kind::gone);
                    } else if (reply.status == 403
                        && CloudHTTP::answerText(reply.body).contains(QLatin1String("uotaExceeded"))) {
                        throw CloudError(fullAccount, CloudError::Kind::full);
                    } else {
                        throw CloudError(QStringLiteral("Google Drive upload error %1").arg(reply.status));
                    }
                } catch (const CloudError& e) {
                    // A session the provider ended, or an account without
                    // room, stays so however often the chunk is sent.
                    if (e.kind != CloudError::Kind::other)
                        throw;
                    failure = std::current_exception();
                } catch (const Cloud::NetworkError&) {
                    failure = std::current_exception();
                }
                if (!failure)
                    break;
                // Reached on the sixth failure; the last error goes to the caller with its own
                // type.
                if (tries == chunkRetries)
                    std::rethrow_exception(failure);
                co_await CloudUpload::sleep(2.0 * tries + 2.0, part.stop);
            }
            fileID = answer.fileID;
            // Drive may keep only the front of a chunk. Of 100 bytes with 60 accepted, the last 40
            // go back to the source and `sent` grows by 60, so the bytes that follow still match
            // their offset. When everything was taken, the returned tail is empty.
            source.putBack(QByteArrayView(chunk).sliced(answer.accepted));
            sent += answer.accepted;
            // The figure belongs to this chunk and was noted when it was read, so data the source
            // reads ahead does not inflate it.
            if (part.progress)
                part.progress(next.readSoFar);
        }
    }
    if (!fileID)
        throw CloudError(QStringLiteral("Upload to Google Drive didn’t finish"));
    auto pending10 = makePublic(*fileID, part.token, part.stop);
    co_await std::move(pending10);
    co_return *fileID;
}

QCoro::Task<QString> DriveBackEnd::uploadSmall(
    QByteArray data, QString name, QString folder, QString token, CloudHTTP::Stop stop) const
{
    auto pending25 = openDriveUpload(token, name, folder, std::nullopt, stop);
    const CloudHTTP::Reply opened = co_await std::move(pending25);
    const QUrl session(QString::fromUtf8(opened.location), QUrl::StrictMode);
    if (opened.status == 0 || opened.location.isEmpty() || !session.isValid())
        throw CloudError(QStringLiteral("Google Drive refused the upload"));
    if (!CloudAddress::allowed(CloudProvider::google, session))
        throw CloudError(QStringLiteral("Not a Google Drive address"));
    // The whole object goes in one request with no Content-Range and is not retried; as with an
    // empty upload, the id in the answer decides whether it worked.
    auto pending26 = CloudHTTP::exchange(request(session, driveOpenTimeout), "PUT", data, stop);
    const CloudHTTP::Reply put = co_await std::move(pending26);
    const auto id = textOf(put.body, "id");
    if (!id)
        throw CloudError(QStringLiteral("Upload to Google Drive failed"));
    // makePublic expects a token source, so the token at hand is wrapped in one that returns it
    // unchanged.
    auto pending27 = makePublic(
        *id, [token]() -> QCoro::Task<QString> { co_return token; }, stop);
    co_await std::move(pending27);
    co_return *id;
}

// Opens a session with the owner's token and returns its address as the slot. The length is not
// announced, since it is not known at this point.
QCoro::Task<CloudUpload::Slot> DriveBackEnd::mintSlot(QString name, QString folder, QString token) const
{
    QNetworkRequest r
        = request(QUrl(api(QStringLiteral("upload/drive/v3/files?uploadType=resumable&fields=id"))), driveOpenTimeout);
    r.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    r.setRawHeader("Content-Type", "application/json; charset=utf-8");
    r.setRawHeader("X-Upload-Content-Type", "application/octet-stream");
    const QJsonObject meta { { QStringLiteral("name"), name }, { QStringLiteral("parents"), QJsonArray { folder } },
        { QStringLiteral("mimeType"), QStringLiteral("application/octet-stream") } };
    auto pending31 = CloudHTTP::exchange(r, "POST", QJsonDocument(meta).toJson(QJsonDocument::Compact));
    const CloudHTTP::Reply reply = co_await std::move(pending31);
    if (CloudHTTP::answerText(reply.body).contains(QLatin1String("uotaExceeded")))
        throw CloudError(fullAccount, CloudError::Kind::full);
    if (reply.status == 0 || reply.location.isEmpty())
        throw CloudError(QStringLiteral("Google Drive wouldn’t open an upload (%1)").arg(reply.status));
    if (!CloudAddress::checked(CloudProvider::google, QString::fromUtf8(reply.location)))
        throw CloudError(QStringLiteral("Not a Google Drive address"));
    // There is no reference to give in advance: Drive names the file's id only in the answer that
    // completes the upload.
    co_return CloudUpload::Slot { QString::fromUtf8(reply.location), std::nullopt };
}

QCoro::Task<bool> DriveBackEnd::liesIn(QString ref, QString folder, QString token) const
{
    const QString segment = CloudAddress::segment(ref);
    // A Drive id passes through the encoding unchanged. A reference that does not, such as one
    // with a slash or a question mark, is no id and is turned down without asking Drive.
    if (segment != ref)
        co_return false;
    auto asking = CloudHTTP::json(
        api(QStringLiteral("drive/v3/files/%1?fields=parents,trashed").arg(segment)), QStringLiteral("GET"), token);
    const QJsonObject answer = co_await std::move(asking);
    if (answer.value(QLatin1String("trashed")) == QJsonValue(true))
        co_return false;
    // Only direct parents are compared, so a file in a subfolder does not count. An answer without
    // "parents" gives an empty array and therefore false.
    for (const QJsonValue& parent : answer.value(QLatin1String("parents")).toArray())
        if (parent.toString() == folder)
            co_return true;
    co_return false;
}

QCoro::Task<QString> DriveBackEnd::uploadToSlot(QString slot, std::optional<QString>, qint64 size,
    CloudUpload::NextChunk next, std::function<void()> progress, CloudHTTP::Stop stop) const
{
    // The slot was minted on another computer: only a Drive address will do.
    const auto url = CloudAddress::checked(CloudProvider::google, slot);
    if (!url)
        throw CloudError(QStringLiteral("Bad upload address"));
    const QString unfinished = QStringLiteral("Upload to Google Drive didn’t finish");
    if (size == 0) {
        auto pending33 = emptyDrivePut(*url, stop);
        co_return co_await std::move(pending33);
    }
    // Tested after the zero case; a negative size would skip the loop and has no valid
    // Content-Range.
    if (size < 0)
        throw CloudError(unfinished);
    qint64 offset = 0;
    std::optional<QString> fileID;
    // The part of the last chunk that the session did not take; it is sent before `next` is asked
    // for more.
    QByteArray pending;
    while (offset < size) {
        // std::exchange empties `pending` as it hands the bytes over, so the same tail is not sent
        // again in the next round.
        QByteArray chunk = pending.isEmpty() ? next() : std::exchange(pending, QByteArray());
        if (chunk.isEmpty())
            break;
        // More bytes than the announced size would give a range past the total, so the upload ends
        // before they are sent.
        if (chunk.size() > size - offset)
            throw CloudError(unfinished);
        CloudHTTP::Reply reply;
        // Only network errors are retried here; an answer of whatever status leaves this loop and
        // is judged below.
        for (int tries = 0;; ++tries) {
            try {
                auto pending34 = putChunk(*url, chunk, offset, size, stop);
                reply = co_await std::move(pending34);
                break;
            } catch (const Cloud::NetworkError&) {
                if (tries == chunkRetries)
                    throw;
            }
            // Placed after the handler, not in it, because co_await is not allowed inside a catch
            // block.
            co_await CloudUpload::sleep(2.0 * tries + 2.0, stop);
        }
        qint64 accepted = chunk.size();
        if (reply.status == 308) {
            const auto held = heldAfter(reply, offset, chunk.size());
            if (!held || *held == 0)
                throw CloudError(QStringLiteral("Google Drive dropped the upload (%1)").arg(reply.status));
            accepted = *held;
            // With size 100 and a first chunk of 50 of which 30 are held, the last 20 bytes wait
            // here and go out next at offset 30.
            pending = chunk.mid(accepted);
        } else if (ok(reply.status)) {
            fileID = textOf(reply.body, "id");
        } else if (reply.status == 403 && CloudHTTP::answerText(reply.body).contains(QLatin1String("uotaExceeded"))) {
            throw CloudError(QStringLiteral("there isn’t enough free space in their account"), CloudError::Kind::full);
        } else {
            throw CloudError(QStringLiteral("Google Drive dropped the upload (%1)").arg(reply.status));
        }
        offset += accepted;
        if (progress)
            progress();
    }
    // Both must hold: an id that came before all bytes were confirmed is refused, and so is a full
    // count without an id. The id is returned without a permission request, as the writer of a
    // slot has no token for the account.
    if (!fileID || offset < size)
        throw CloudError(unfinished);
    co_return *fileID;
}

// ---- reading a copy

QCoro::Task<QByteArray> DriveBackEnd::fetch(QString ref, qint64 offset, std::optional<qint64> length, bool own) const
{
    // The owner reads with a token, which works whether or not the file is public. Other readers
    // have only the id and use one of the two public routes below.
    if (own) {
        auto asking = CloudDownload::ownToken(CloudProvider::google);
        const QString token = co_await std::move(asking);
        QNetworkRequest r;
        r.setUrl(QUrl(CloudPrefs::googleAPIBase()
            + QStringLiteral("/drive/v3/files/%1?alt=media").arg(CloudAddress::segment(ref))));
        auto reading = CloudDownload::readOwn(CloudProvider::google, r, "GET", token, offset, length);
        co_return co_await std::move(reading);
    }
    const QString id = CloudAddress::segment(ref);
    const QString routes[2] = {
        CloudPrefs::googleAPIBase()
            + QStringLiteral("/drive/v3/files/%1?alt=media&key=%2")
                  .arg(id, QString::fromLatin1(QUrl::toPercentEncoding(CloudPrefs::googleAPIKey()))),
        CloudPrefs::googleDownloadBase() + QStringLiteral("/download?id=%1&export=download&confirm=t").arg(id),
    };
    // Reads begin with the route that last proved itself, so a route that fails does not cost each
    // piece an extra request.
    const int start = CloudDownload::googleRoute();
    try {
        auto pending6 = CloudDownload::readURL(CloudProvider::google, routes[start % 2], offset, length);
        co_return co_await std::move(pending6);
    } catch (const CloudError& e) {
        // A file that is gone is gone by the other route too, so the error is final. Other cloud
        // errors and network errors fall through to the second route.
        if (e.gone())
            throw;
    } catch (const Cloud::NetworkError&) {
    }
    const int other = (start + 1) % 2;
    auto pending7 = CloudDownload::readURL(CloudProvider::google, routes[other], offset, length);
    QByteArray bytes = co_await std::move(pending7);
    // Recorded only after the read succeeded: if both routes fail, the second error goes to the
    // caller and the preference stays as it was.
    CloudDownload::setGoogleRoute(other);
    debugLog(QStringLiteral("cloud: Google downloads now use route %1").arg(other));
    co_return bytes;
}

#include "drive_back_end.moc"
