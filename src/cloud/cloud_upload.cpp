#include "cloud_upload.h"

#include "cloud/cloud_address.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_http.h"
#include "cloud/cloud_prefs.h"
#include "cloud/cloud_seal.h"
#include "cloud/test_cloud.h"
#include "model/cloud_error.h"
#include "platform/debug_log.h"
#include "platform/environment_once.h"
#include "platform/user_defaults.h"
#include "service/cloud.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThreadPool>
#include <deque>
#include <mutex>

// Each call is made into a local task and awaited apart: GCC 12 can destroy
// a converted argument of a call inside a co_await expression twice (seen as
// a token string released once too often), so no co_await here holds one.
namespace {

const QString googleRootKey = QStringLiteral("kestrove.googleRoot");
const QString folderType = QStringLiteral("application/vnd.google-apps.folder");
const QString fullAccount = QStringLiteral("there isn’t enough free space in the account");
constexpr int driveOpenTimeout = 60;
constexpr int driveChunkTimeout = 300;
constexpr int dropboxSlotTimeout = 900;
constexpr int chunkRetries = 5;
constexpr qsizetype dropboxSlotText = 300;
constexpr qsizetype deleteText = 200;

std::mutex sleepLock;
CloudUpload::Sleep sleeper;

QString decoded(QByteArrayView body, qsizetype limit)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return decoder.decode(body.first(std::min(body.size(), limit)));
}

bool ok(int status)
{
    return status >= 200 && status <= 299;
}

QString api(const QString& path)
{
    return CloudPrefs::googleAPIBase() + QLatin1Char('/') + path;
}

QString dropboxAPI(const QString& path)
{
    return CloudPrefs::dropboxAPIBase() + QLatin1Char('/') + path;
}

QString dropboxContent(const QString& path)
{
    return CloudPrefs::dropboxContentBase() + QLatin1Char('/') + path;
}

std::optional<QString> textOf(const QByteArray& body, const char* key)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue v = doc.object().value(QLatin1String(key));
    return v.isString() ? std::optional(v.toString()) : std::nullopt;
}

QNetworkRequest request(const QUrl& url, int timeoutSeconds)
{
    QNetworkRequest r(url);
    r.setTransferTimeout(timeoutSeconds * 1000);
    return r;
}

// The test provider exists only with a test folder, and touches nothing
// outside it: references come from records and other computers.
QString testRoot()
{
    const auto& dir = CloudPrefs::testDir();
    if (!dir)
        throw CloudError(QStringLiteral("Test Cloud isn’t connected (Settings ▸ Cloud)"));
    return *dir;
}

// A test object's path: `name` as one component inside `folder`, which lies
// in the test folder. None for anything else.
std::optional<QString> testObject(const QString& folder, const QString& name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;
    const auto dir = TestCloud::inside(folder);
    if (!dir)
        return std::nullopt;
    return QDir(*dir).filePath(name);
}

// Waits while a test holds the object `name` back.
QCoro::Task<> holdWhileHeld(QString name, CloudHTTP::Stop stop = {})
{
    while (TestCloud::held(name))
        co_await CloudUpload::sleep(TestCloud::holdCheckSeconds, stop);
    CloudHTTP::throwIfStopped(stop);
}

QCoro::Task<> slowDown(CloudHTTP::Stop stop)
{
    bool okNumber = false;
    const qint64 ms = qEnvironmentVariable("KESTROVE_CLOUD_TEST_SLOW").trimmed().toLongLong(&okNumber);
    // A value past a day is taken as a day: the wait is a test's slow-down.
    if (okNumber && ms >= 0)
        co_await CloudUpload::sleep(double(std::min<qint64>(ms, 86'400'000)) / 1000.0, stop);
    CloudHTTP::throwIfStopped(stop);
}

// Hands the first creation of the top folder to one caller at a time, so two
// uploads that start together make one folder. Callers may run on different
// threads: a waiter is woken on its own thread through its own object.
class GateWaiter : public QObject {
    Q_OBJECT
signals:
    void woken();
};

class RootGate {
public:
    using Waiter = GateWaiter;

    QCoro::Task<> acquire()
    {
        Waiter waiter;
        {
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
        co_await qCoro(&waiter, &Waiter::woken);
        leave.woken = true;
    }

    void release()
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        handed_ = next;
        QMetaObject::invokeMethod(
            next,
            [this, next] {
                {
                    std::lock_guard lock(mutex_);
                    if (handed_ == next)
                        handed_ = nullptr;
                }
                emit next->woken();
            },
            Qt::QueuedConnection);
    }

private:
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
        if (passOn)
            release();
    }

    std::mutex mutex_;
    bool busy_ = false;
    std::deque<Waiter*> waiters_;
    Waiter* handed_ = nullptr;
};

RootGate& rootGate()
{
    static RootGate gate;
    return gate;
}

QCoro::Task<QString> googleRoot(QString token)
{
    co_await rootGate().acquire();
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
    platform::UserDefaults::setValue(googleRootKey, id.toString());
    co_return id.toString();
}

// Reads a part's pieces in order and seals them straight into the outgoing
// chunk; only a piece that straddles two chunks is sealed aside and copied.
class PartReader {
public:
    PartReader(QFile& file, const CloudUpload::Part& part, const CloudUpload::PartLayout& layout)
        : file_(file)
        , part_(part)
        , layout_(layout)
        , fileName_(QFileInfo(part.path).fileName())
        , piece_(part.firstPiece)
    {
    }

    qint64 bytesRead() const { return read_; }
    bool drained() const { return read_ >= layout_.plainLength && pending() == 0; }

    // The next chunk, empty once everything went out. It is made in `reuse`
    // when nothing else holds that: a fresh 16 MiB block costs a page fault
    // per page on first touch and a return to the system afterwards.
    QByteArray next(QByteArray reuse = {})
    {
        QByteArray chunk;
        if (reuse.isDetached()) {
            chunk = std::move(reuse);
            chunk.resize(0);
        }
        chunk.reserve(qsizetype(std::min<qint64>(CloudUpload::chunkSize, pending() + layout_.sealedLength)));
        const qsizetype carried = std::min<qsizetype>(pending(), CloudUpload::chunkSize);
        chunk.append(QByteArrayView(carry_).sliced(head_, carried));
        head_ += carried;
        if (pending() == 0) {
            carry_.resize(0);
            head_ = 0;
        }
        while (pending() == 0 && chunk.size() < CloudUpload::chunkSize && read_ < layout_.plainLength) {
            const qint64 n = std::min(layout_.plainLength - read_, part_.piece);
            const qsizetype sealed = qsizetype(n) + CloudSeal::overhead;
            const bool fits = chunk.size() + sealed <= CloudUpload::chunkSize;
            char* box;
            if (fits) {
                chunk.resize(chunk.size() + sealed);
                box = chunk.data() + chunk.size() - sealed;
            } else {
                carry_.resize(sealed);
                box = carry_.data();
            }
            readPiece(n);
            if (!CloudSeal::sealInto(plain_, part_.key, CloudSeal::aad(part_.fileIndex, piece_), box))
                throw CloudError(QStringLiteral("Couldn’t encrypt"));
            ++piece_;
            read_ += n;
            if (!fits) {
                head_ = CloudUpload::chunkSize - chunk.size();
                chunk.append(QByteArrayView(carry_).first(head_));
            }
        }
        return chunk;
    }

    // Bytes the provider did not take go out again first.
    void putBack(QByteArrayView rest)
    {
        if (rest.isEmpty())
            return;
        QByteArray joined;
        joined.reserve(rest.size() + pending());
        joined.append(rest);
        joined.append(QByteArrayView(carry_).sliced(head_));
        carry_ = std::move(joined);
        head_ = 0;
    }

private:
    qsizetype pending() const { return carry_.size() - head_; }

    void readPiece(qint64 n)
    {
        plain_.resize(n);
        qint64 got = 0;
        while (got < n) {
            const qint64 r = file_.read(plain_.data() + got, n - got);
            if (r <= 0)
                break;
            got += r;
        }
        if (got < n)
            throw CloudError(QStringLiteral("%1 changed while uploading").arg(fileName_));
    }

    QFile& file_;
    const CloudUpload::Part& part_;
    const CloudUpload::PartLayout& layout_;
    QString fileName_;
    qint64 piece_;
    qint64 read_ = 0;
    QByteArray plain_;
    // Sealed bytes waiting for the next chunk, from carry_[head_] on.
    QByteArray carry_;
    qsizetype head_ = 0;
};

// Reads and seals the next chunk on a pool thread while the one before is
// on its way, so the uploading thread only sends.
class ChunkSource {
public:
    struct Chunk {
        QByteArray bytes;
        // Plain bytes read once this chunk was made, and whether it was the last.
        qint64 readSoFar = 0;
        bool last = false;
    };

    explicit ChunkSource(PartReader& reader)
        : reader_(reader)
    {
    }
    // The pool thread uses the reader, which lives in the caller's frame.
    ~ChunkSource() { settle(); }
    ChunkSource(const ChunkSource&) = delete;
    ChunkSource& operator=(const ChunkSource&) = delete;

    QCoro::Task<Chunk> next()
    {
        if (!ahead_)
            start();
        QFuture<Chunk> future = *ahead_;
        const Chunk chunk = co_await future;
        ahead_.reset();
        // The caller is done with the chunk before this one: its buffer
        // takes the chunk after this one.
        QByteArray spare = std::exchange(given_, chunk.bytes);
        if (!chunk.last && !chunk.bytes.isEmpty())
            start(std::move(spare));
        co_return chunk;
    }

    // Bytes the provider did not take go out again first, before anything
    // read ahead.
    void putBack(QByteArrayView rest)
    {
        if (rest.isEmpty())
            return;
        std::optional<Chunk> ahead;
        if (ahead_) {
            settle();
            ahead = ahead_->result();
            ahead_.reset();
        }
        if (ahead)
            reader_.putBack(ahead->bytes);
        reader_.putBack(rest);
    }

private:
    void start(QByteArray spare = {})
    {
        auto promise = std::make_shared<QPromise<Chunk>>();
        ahead_ = promise->future();
        promise->start();
        QThreadPool::globalInstance()->start([this, promise, spare = std::move(spare)]() mutable {
            try {
                QByteArray bytes = reader_.next(std::move(spare));
                promise->addResult(Chunk { std::move(bytes), reader_.bytesRead(), reader_.drained() });
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
    }

    // Waits for the pool thread; a failure it stored stays for result().
    void settle() noexcept
    {
        if (!ahead_)
            return;
        try {
            ahead_->waitForFinished();
        } catch (...) {
        }
    }

    PartReader& reader_;
    std::optional<QFuture<Chunk>> ahead_;
    // The chunk handed out last.
    QByteArray given_;
};

struct ChunkAnswer {
    // Sealed bytes of the chunk the provider now holds.
    qint64 accepted = 0;
    std::optional<QString> fileID;
};

// What a Drive session holds after a chunk that began at `offset`, from a
// 308's "Range"; none when the answer makes no sense for what was sent.
std::optional<qint64> heldAfter(const CloudHTTP::Reply& reply, qint64 offset, qint64 length)
{
    const auto held = CloudAddress::committedBytes(reply.range);
    if (!held || *held < offset || *held - offset > length)
        return std::nullopt;
    return *held - offset;
}

QCoro::Task<CloudHTTP::Reply> putChunk(QUrl url, QByteArray chunk, qint64 offset, qint64 total, CloudHTTP::Stop stop)
{
    QNetworkRequest r = request(url, driveChunkTimeout);
    r.setRawHeader("Content-Type", "application/octet-stream");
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
    if (!CloudAddress::allowed(CloudProvider::google, url))
        throw CloudError(QStringLiteral("Bad cloud address"));
    QNetworkRequest r = request(url, driveOpenTimeout);
    r.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    r.setRawHeader("Content-Type", "application/json; charset=utf-8");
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
    const QString t = co_await token();
    CloudHTTP::throwIfStopped(stop);
    const QJsonObject anyone { { QStringLiteral("role"), QStringLiteral("reader") },
        { QStringLiteral("type"), QStringLiteral("anyone") } };
    auto pending5
        = CloudHTTP::json(api(QStringLiteral("drive/v3/files/%1/permissions").arg(CloudAddress::segment(fileID))),
            QStringLiteral("POST"), t, anyone, std::nullopt, {}, stop);
    co_await std::move(pending5);
}

QCoro::Task<QString> emptyDrivePut(QUrl url, CloudHTTP::Stop stop = {})
{
    auto pending6 = CloudHTTP::exchange(request(url, driveOpenTimeout), "PUT", QByteArray(), stop);
    const CloudHTTP::Reply reply = co_await std::move(pending6);
    const auto id = textOf(reply.body, "id");
    if (!id)
        throw CloudError(QStringLiteral("Upload to Google Drive didn’t finish"));
    co_return *id;
}

QCoro::Task<QString> drivePart(CloudUpload::Part part, ChunkSource& source, CloudUpload::PartLayout layout)
{
    const QString token = co_await part.token();
    CloudHTTP::throwIfStopped(part.stop);
    auto pending7 = openDriveUpload(token, part.name, part.folder, layout.sealedLength, part.stop);
    const CloudHTTP::Reply opened = co_await std::move(pending7);
    if (CloudHTTP::answerText(opened.body).contains(QLatin1String("uotaExceeded")))
        throw CloudError(fullAccount, false, true);
    const QString refused = QStringLiteral("Google Drive refused the upload (%1)").arg(opened.status);
    if (!ok(opened.status) || opened.location.isEmpty())
        throw CloudError(refused);
    const QUrl session(QString::fromUtf8(opened.location), QUrl::StrictMode);
    if (!session.isValid())
        throw CloudError(refused);
    if (!CloudAddress::allowed(CloudProvider::google, session))
        throw CloudError(QStringLiteral("Not a Google Drive address"));

    std::optional<QString> fileID;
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
            if (chunk.isEmpty())
                break;
            ChunkAnswer answer;
            for (int tries = 0;; ++tries) {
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
                        answer = { chunk.size(), textOf(reply.body, "id") };
                    } else if (reply.status == 404 || reply.status == 410) {
                        throw CloudError(QStringLiteral("Google Drive dropped the upload (%1)").arg(reply.status));
                    } else if (reply.status == 403
                        && CloudHTTP::answerText(reply.body).contains(QLatin1String("uotaExceeded"))) {
                        throw CloudError(fullAccount, false, true);
                    } else {
                        throw CloudError(QStringLiteral("Google Drive upload error %1").arg(reply.status));
                    }
                } catch (const CloudError& e) {
                    if (e.full || e.message().contains(QLatin1String("dropped")))
                        throw;
                    failure = std::current_exception();
                } catch (const Cloud::NetworkError&) {
                    failure = std::current_exception();
                }
                if (!failure)
                    break;
                if (tries == chunkRetries)
                    std::rethrow_exception(failure);
                co_await CloudUpload::sleep(2.0 * tries + 2.0, part.stop);
            }
            fileID = answer.fileID;
            source.putBack(QByteArrayView(chunk).sliced(answer.accepted));
            sent += answer.accepted;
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

QCoro::Task<QString> dropboxPart(CloudUpload::Part part, ChunkSource& source)
{
    const QString path = part.folder + QLatin1Char('/') + part.name;
    std::optional<QString> session;
    qint64 sent = 0;
    const CloudHTTP::Headers octets { { "Content-Type", "application/octet-stream" } };
    for (;;) {
        auto pendingChunk = source.next();
        const ChunkSource::Chunk next = co_await std::move(pendingChunk);
        CloudHTTP::throwIfStopped(part.stop);
        const QByteArray& chunk = next.bytes;
        const bool last = next.last;
        if (!session) {
            const QString token = co_await part.token();
            CloudHTTP::throwIfStopped(part.stop);
            CloudHTTP::Headers headers = octets;
            headers.append(
                { "Dropbox-API-Arg", CloudHTTP::argHeader(QJsonObject { { QStringLiteral("close"), false } }) });
            auto pending11 = CloudHTTP::json(dropboxContent(QStringLiteral("2/files/upload_session/start")),
                QStringLiteral("POST"), token, std::nullopt, chunk, headers, part.stop);
            const QJsonObject started = co_await std::move(pending11);
            const QJsonValue id = started.value(QLatin1String("session_id"));
            if (!id.isString())
                throw CloudError(QStringLiteral("Dropbox refused the upload"));
            session = id.toString();
        } else if (!chunk.isEmpty()) {
            const QString token = co_await part.token();
            CloudHTTP::throwIfStopped(part.stop);
            CloudHTTP::Headers headers = octets;
            headers.append({ "Dropbox-API-Arg",
                CloudHTTP::argHeader(QJsonObject { { QStringLiteral("cursor"),
                                                       QJsonObject { { QStringLiteral("session_id"), *session },
                                                           { QStringLiteral("offset"), sent } } },
                    { QStringLiteral("close"), false } }) });
            auto pending12 = CloudHTTP::json(dropboxContent(QStringLiteral("2/files/upload_session/append_v2")),
                QStringLiteral("POST"), token, std::nullopt, chunk, headers, part.stop);
            co_await std::move(pending12);
        }
        sent += chunk.size();
        if (part.progress)
            part.progress(next.readSoFar);
        if (last || chunk.isEmpty())
            break;
    }
    const QString token = co_await part.token();
    CloudHTTP::throwIfStopped(part.stop);
    CloudHTTP::Headers headers = octets;
    headers.append({ "Dropbox-API-Arg",
        CloudHTTP::argHeader(QJsonObject {
            { QStringLiteral("cursor"),
                QJsonObject { { QStringLiteral("session_id"), *session }, { QStringLiteral("offset"), sent } } },
            { QStringLiteral("commit"),
                QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("mode"), QStringLiteral("overwrite") },
                    { QStringLiteral("mute"), true } } } }) });
    auto pending13 = CloudHTTP::json(dropboxContent(QStringLiteral("2/files/upload_session/finish")),
        QStringLiteral("POST"), token, std::nullopt, QByteArray(), headers, part.stop);
    co_await std::move(pending13);
    const QString shareToken = co_await part.token();
    CloudHTTP::throwIfStopped(part.stop);
    auto pending14 = CloudUpload::dropboxShare(path, shareToken, part.stop);
    co_return co_await std::move(pending14);
}

QCoro::Task<QString> testPart(CloudUpload::Part part, ChunkSource& source)
{
    testRoot();
    const auto destination = testObject(part.folder, part.name);
    if (!destination)
        throw CloudError(QStringLiteral("Test cloud not writable"));
    co_await holdWhileHeld(part.name, part.stop);
    QFile out(*destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw CloudError(QStringLiteral("Test cloud not writable"));
    for (;;) {
        auto pendingChunk = source.next();
        const ChunkSource::Chunk next = co_await std::move(pendingChunk);
        CloudHTTP::throwIfStopped(part.stop);
        if (next.bytes.isEmpty())
            break;
        if (out.write(next.bytes) != next.bytes.size())
            throw CloudError(QStringLiteral("Test cloud not writable"));
        if (part.progress)
            part.progress(next.readSoFar);
        co_await slowDown(part.stop);
    }
    if (!out.flush())
        throw CloudError(QStringLiteral("Test cloud not writable"));
    debugLog(QStringLiteral("test cloud: stored ") + part.name);
    co_return *destination;
}

} // namespace

void CloudUpload::setSleep(Sleep sleep)
{
    std::lock_guard lock(sleepLock);
    sleeper = std::move(sleep);
}

QCoro::Task<> CloudUpload::sleep(double seconds, CloudHTTP::Stop stop)
{
    Sleep s;
    {
        std::lock_guard lock(sleepLock);
        s = sleeper;
    }
    if (s) {
        co_await s(seconds);
        CloudHTTP::throwIfStopped(stop);
        co_return;
    }
    if (!stop) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(qint64(seconds * 1000.0)));
        co_return;
    }
    // In slices, so that a stop ends the wait within a tenth of a second.
    qint64 left = qint64(seconds * 1000.0);
    while (left > 0) {
        CloudHTTP::throwIfStopped(stop);
        const qint64 slice = std::min<qint64>(left, 100);
        co_await QCoro::sleepFor(std::chrono::milliseconds(slice));
        left -= slice;
    }
    CloudHTTP::throwIfStopped(stop);
}

int CloudUpload::partPiecesFrom(const std::optional<QString>& value)
{
    if (!value)
        return 64;
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    if (!whole.match(*value).hasMatch())
        return 64;
    bool okNumber = false;
    const qlonglong n = value->toLongLong(&okNumber);
    if (!okNumber)
        return 64;
    return n >= 2 ? int(std::min<qlonglong>(n, 1 << 20)) : 1;
}

int CloudUpload::partPieces()
{
    static const platform::EnvironmentOnce<int> pieces(+[] {
        return partPiecesFrom(qEnvironmentVariableIsSet("KESTROVE_CLOUD_PART_PIECES")
                ? std::optional(qEnvironmentVariable("KESTROVE_CLOUD_PART_PIECES"))
                : std::nullopt);
    });
    return pieces.get();
}

QCoro::Task<QString> CloudUpload::makeFolder(CloudProvider provider, QString name, QUuid id, QString token)
{
    const QString upperID = id.toString(QUuid::WithoutBraces).toUpper();
    switch (provider) {
    case CloudProvider::google: {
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
    case CloudProvider::dropbox:
        co_return QLatin1Char('/') + upperID;
    case CloudProvider::test: {
        const QString path = QDir(testRoot()).absoluteFilePath(upperID);
        if (!QDir().mkpath(path))
            throw CloudError(QStringLiteral("Test cloud not writable"));
        co_return QDir::cleanPath(path);
    }
    }
    throw CloudError(QStringLiteral("Bad cloud address"));
}

std::optional<qint64> CloudUpload::quotaNumber(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Integers only, within 64 bits.
        if (d != std::floor(d) || d < -9.2e18 || d > 9.2e18)
            return std::nullopt;
        return qint64(d);
    }
    if (!value.isString())
        return std::nullopt;
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = value.toString();
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool okNumber = false;
    const qlonglong n = text.toLongLong(&okNumber);
    return okNumber ? std::optional<qint64>(n) : std::nullopt;
}

QCoro::Task<std::optional<qint64>> CloudUpload::freeSpace(CloudProvider provider, QString token)
{
    try {
        if (provider == CloudProvider::google) {
            auto pending17 = CloudHTTP::json(
                api(QStringLiteral("drive/v3/about?fields=storageQuota")), QStringLiteral("GET"), token);
            const QJsonObject answer = co_await std::move(pending17);
            const QJsonValue quota = answer.value(QLatin1String("storageQuota"));
            if (!quota.isObject())
                co_return std::nullopt;
            const auto limit = quotaNumber(quota.toObject().value(QLatin1String("limit")));
            const auto usage = quotaNumber(quota.toObject().value(QLatin1String("usage")));
            if (!limit || !usage)
                co_return std::nullopt;
            qint64 free = 0;
            if (__builtin_sub_overflow(*limit, *usage, &free))
                co_return std::nullopt;
            co_return std::max<qint64>(free, 0);
        }
        if (provider == CloudProvider::dropbox) {
            auto pending18
                = CloudHTTP::json(dropboxAPI(QStringLiteral("2/users/get_space_usage")), QStringLiteral("POST"), token);
            const QJsonObject answer = co_await std::move(pending18);
            const auto used = quotaNumber(answer.value(QLatin1String("used")));
            const QJsonValue allocation = answer.value(QLatin1String("allocation"));
            if (!used || !allocation.isObject())
                co_return std::nullopt;
            const auto allocated = quotaNumber(allocation.toObject().value(QLatin1String("allocated")));
            if (!allocated)
                co_return std::nullopt;
            qint64 free = 0;
            if (__builtin_sub_overflow(*allocated, *used, &free))
                co_return std::nullopt;
            co_return std::max<qint64>(free, 0);
        }
    } catch (...) {
        // Unknown room is no failure: the caller skips its check.
    }
    co_return std::nullopt;
}

QCoro::Task<> CloudUpload::deleteFolder(CloudProvider provider, QString folder, QString token)
{
    switch (provider) {
    case CloudProvider::google: {
        auto pending19 = CloudHTTP::send(api(QStringLiteral("drive/v3/files/%1").arg(CloudAddress::segment(folder))),
            QStringLiteral("DELETE"), token);
        const CloudHTTP::Answer answer = co_await std::move(pending19);
        if (ok(answer.status) || answer.status == 404)
            co_return;
        throw CloudError(QStringLiteral("Google Drive wouldn’t delete it (%1): %2")
                             .arg(answer.status)
                             .arg(decoded(answer.body, deleteText)));
    }
    case CloudProvider::dropbox: {
        const QJsonObject path { { QStringLiteral("path"), folder } };
        auto pending20
            = CloudHTTP::send(dropboxAPI(QStringLiteral("2/files/delete_v2")), QStringLiteral("POST"), token, path);
        const CloudHTTP::Answer answer = co_await std::move(pending20);
        if (ok(answer.status))
            co_return;
        if (decoded(answer.body, answer.body.size()).contains(QLatin1String("not_found")))
            co_return;
        throw CloudError(QStringLiteral("Dropbox wouldn’t delete it (%1)").arg(answer.status));
    }
    case CloudProvider::test:
        // Only a folder inside the test folder, and never the test folder itself.
        if (const auto& root = CloudPrefs::testDir()) {
            const auto path = TestCloud::inside(folder);
            const auto base = TestCloud::inside(*root);
            if (path && base && *path != *base)
                QDir(*path).removeRecursively();
        }
        co_return;
    }
}

std::optional<CloudUpload::PartLayout> CloudUpload::partLayout(
    qint64 fileSize, qint64 firstPiece, qint64 pieces, qint64 piece)
{
    if (piece < 1 || piece > CloudSeal::maxPieceSize || pieces < 1 || firstPiece < 0 || fileSize < 0)
        return std::nullopt;
    PartLayout l;
    if (__builtin_mul_overflow(piece, firstPiece, &l.start) || l.start > fileSize)
        return std::nullopt;
    qint64 most = 0;
    if (__builtin_mul_overflow(pieces, piece, &most))
        most = std::numeric_limits<qint64>::max();
    l.plainLength = std::min(fileSize - l.start, most);
    l.pieceCount = l.plainLength / piece + (l.plainLength % piece != 0 ? 1 : 0);
    if (__builtin_mul_overflow(l.pieceCount, qint64(CloudSeal::overhead), &l.sealedLength)
        || __builtin_add_overflow(l.sealedLength, l.plainLength, &l.sealedLength))
        return std::nullopt;
    return l;
}

QCoro::Task<QString> CloudUpload::uploadPart(Part part)
{
    CloudHTTP::throwIfStopped(part.stop);
    const auto layout = partLayout(part.fileSize, part.firstPiece, part.pieces, part.piece);
    if (!layout)
        throw CloudError(QStringLiteral("The cloud copy’s piece layout isn’t valid"));
    QFile file(part.path);
    if (!file.open(QIODevice::ReadOnly))
        throw CloudError(QStringLiteral("Couldn’t read %1").arg(QFileInfo(part.path).fileName()));
    if (!file.seek(layout->start))
        throw CloudError(QStringLiteral("Couldn’t read %1").arg(QFileInfo(part.path).fileName()));
    PartReader reader(file, part, *layout);

    if (part.slot) {
        auto pending21 = uploadToSlot(
            part.provider, *part.slot, part.slotLoc, layout->sealedLength, [&reader] { return reader.next(); },
            [&part, &reader] {
                if (part.progress)
                    part.progress(reader.bytesRead());
            },
            part.stop);
        co_return co_await std::move(pending21);
    }
    ChunkSource source(reader);
    switch (part.provider) {
    case CloudProvider::google: {
        auto pending22 = drivePart(part, source, *layout);
        co_return co_await std::move(pending22);
    }
    case CloudProvider::dropbox: {
        auto pending23 = dropboxPart(part, source);
        co_return co_await std::move(pending23);
    }
    case CloudProvider::test: {
        auto pending24 = testPart(part, source);
        co_return co_await std::move(pending24);
    }
    }
    throw CloudError(QStringLiteral("Bad cloud address"));
}

QCoro::Task<QString> CloudUpload::uploadSmall(
    CloudProvider provider, QByteArray data, QString name, QString folder, QString token, CloudHTTP::Stop stop)
{
    switch (provider) {
    case CloudProvider::google: {
        auto pending25 = openDriveUpload(token, name, folder, std::nullopt, stop);
        const CloudHTTP::Reply opened = co_await std::move(pending25);
        const QUrl session(QString::fromUtf8(opened.location), QUrl::StrictMode);
        if (opened.status == 0 || opened.location.isEmpty() || !session.isValid())
            throw CloudError(QStringLiteral("Google Drive refused the upload"));
        if (!CloudAddress::allowed(CloudProvider::google, session))
            throw CloudError(QStringLiteral("Not a Google Drive address"));
        auto pending26 = CloudHTTP::exchange(request(session, driveOpenTimeout), "PUT", data, stop);
        const CloudHTTP::Reply put = co_await std::move(pending26);
        const auto id = textOf(put.body, "id");
        if (!id)
            throw CloudError(QStringLiteral("Upload to Google Drive failed"));
        auto pending27 = makePublic(
            *id, [token]() -> QCoro::Task<QString> { co_return token; }, stop);
        co_await std::move(pending27);
        co_return *id;
    }
    case CloudProvider::dropbox: {
        const QString path = folder + QLatin1Char('/') + name;
        const CloudHTTP::Headers headers { { "Content-Type", "application/octet-stream" },
            { "Dropbox-API-Arg",
                CloudHTTP::argHeader(QJsonObject { { QStringLiteral("path"), path },
                    { QStringLiteral("mode"), QStringLiteral("overwrite") }, { QStringLiteral("mute"), true } }) } };
        auto pending28 = CloudHTTP::json(dropboxContent(QStringLiteral("2/files/upload")), QStringLiteral("POST"),
            token, std::nullopt, data, headers, stop);
        co_await std::move(pending28);
        auto pending29 = dropboxShare(path, token, stop);
        co_return co_await std::move(pending29);
    }
    case CloudProvider::test: {
        testRoot();
        const auto destination = testObject(folder, name);
        if (!destination)
            throw CloudError(QStringLiteral("Test cloud not writable"));
        co_await holdWhileHeld(name, stop);
        QFile out(*destination);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(data) != data.size() || !out.flush())
            throw CloudError(QStringLiteral("Test cloud not writable"));
        debugLog(QStringLiteral("test cloud: stored ") + name);
        co_return *destination;
    }
    }
    throw CloudError(QStringLiteral("Bad cloud address"));
}

QCoro::Task<QString> CloudUpload::dropboxShare(QString path, QString token, CloudHTTP::Stop stop)
{
    CloudHTTP::throwIfStopped(stop);
    const QJsonObject body { { QStringLiteral("path"), path },
        { QStringLiteral("settings"),
            QJsonObject { { QStringLiteral("requested_visibility"), QStringLiteral("public") },
                { QStringLiteral("audience"), QStringLiteral("public") },
                { QStringLiteral("access"), QStringLiteral("viewer") } } } };
    auto pending30 = CloudHTTP::send(dropboxAPI(QStringLiteral("2/sharing/create_shared_link_with_settings")),
        QStringLiteral("POST"), token, body, std::nullopt, {}, stop);
    const CloudHTTP::Answer answer = co_await std::move(pending30);
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body);
    const QJsonObject o = doc.isObject() ? doc.object() : QJsonObject();
    if (ok(answer.status) && o.value(QLatin1String("url")).isString())
        co_return CloudDownload::dropboxDirect(o.value(QLatin1String("url")).toString());
    const QJsonValue existing = o.value(QLatin1String("error"))
                                    .toObject()
                                    .value(QLatin1String("shared_link_already_exists"))
                                    .toObject()
                                    .value(QLatin1String("metadata"))
                                    .toObject()
                                    .value(QLatin1String("url"));
    if (existing.isString())
        co_return CloudDownload::dropboxDirect(existing.toString());
    throw CloudError(QStringLiteral("Dropbox wouldn’t make a link (%1): %2")
                         .arg(answer.status)
                         .arg(decoded(answer.body, deleteText)));
}

QCoro::Task<CloudUpload::Slot> CloudUpload::mintSlot(
    CloudProvider provider, QString name, QString folder, QString token)
{
    switch (provider) {
    case CloudProvider::google: {
        QNetworkRequest r = request(
            QUrl(api(QStringLiteral("upload/drive/v3/files?uploadType=resumable&fields=id"))), driveOpenTimeout);
        r.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        r.setRawHeader("Content-Type", "application/json; charset=utf-8");
        r.setRawHeader("X-Upload-Content-Type", "application/octet-stream");
        const QJsonObject meta { { QStringLiteral("name"), name }, { QStringLiteral("parents"), QJsonArray { folder } },
            { QStringLiteral("mimeType"), QStringLiteral("application/octet-stream") } };
        auto pending31 = CloudHTTP::exchange(r, "POST", QJsonDocument(meta).toJson(QJsonDocument::Compact));
        const CloudHTTP::Reply reply = co_await std::move(pending31);
        if (CloudHTTP::answerText(reply.body).contains(QLatin1String("uotaExceeded")))
            throw CloudError(fullAccount, false, true);
        if (reply.status == 0 || reply.location.isEmpty())
            throw CloudError(QStringLiteral("Google Drive wouldn’t open an upload (%1)").arg(reply.status));
        if (!CloudAddress::checked(CloudProvider::google, QString::fromUtf8(reply.location)))
            throw CloudError(QStringLiteral("Not a Google Drive address"));
        co_return Slot { QString::fromUtf8(reply.location), std::nullopt };
    }
    case CloudProvider::dropbox: {
        const QString path = folder + QLatin1Char('/') + name;
        const QJsonObject ask { { QStringLiteral("commit_info"),
                                    QJsonObject { { QStringLiteral("path"), path },
                                        { QStringLiteral("mode"), QStringLiteral("overwrite") },
                                        { QStringLiteral("mute"), true } } },
            { QStringLiteral("duration"), 14400 } };
        auto pending32 = CloudHTTP::json(
            dropboxAPI(QStringLiteral("2/files/get_temporary_upload_link")), QStringLiteral("POST"), token, ask);
        const QJsonObject answer = co_await std::move(pending32);
        const QJsonValue link = answer.value(QLatin1String("link"));
        if (!link.isString())
            throw CloudError(QStringLiteral("Dropbox wouldn’t open an upload"));
        if (!CloudAddress::checked(CloudProvider::dropbox, link.toString()))
            throw CloudError(QStringLiteral("Not a Dropbox address"));
        co_return Slot { link.toString(), path };
    }
    case CloudProvider::test: {
        // Nothing is made: the sender creates the file when it writes.
        const QString path = QDir(folder).filePath(name);
        co_return Slot { path, path };
    }
    }
    throw CloudError(QStringLiteral("Bad cloud address"));
}

QCoro::Task<bool> CloudUpload::liesIn(CloudProvider provider, QString ref, QString folder, QString token)
{
    if (ref.isEmpty() || folder.isEmpty())
        co_return false;
    switch (provider) {
    case CloudProvider::google: {
        const QString segment = CloudAddress::segment(ref);
        if (segment != ref)
            co_return false;
        auto asking = CloudHTTP::json(
            api(QStringLiteral("drive/v3/files/%1?fields=parents,trashed").arg(segment)), QStringLiteral("GET"), token);
        const QJsonObject answer = co_await std::move(asking);
        if (answer.value(QLatin1String("trashed")) == QJsonValue(true))
            co_return false;
        for (const QJsonValue& parent : answer.value(QLatin1String("parents")).toArray())
            if (parent.toString() == folder)
                co_return true;
        co_return false;
    }
    case CloudProvider::dropbox: {
        // Minted paths are "<folder>/<name>" with a name without separators.
        if (!ref.startsWith(folder + QLatin1Char('/')))
            co_return false;
        const QString rest = ref.mid(folder.size() + 1);
        co_return !rest.isEmpty() && !rest.contains(u'/') && !rest.contains(u'\\') && rest != QLatin1String("..")
            && rest != QLatin1String(".");
    }
    case CloudProvider::test: {
        const auto inFolder = TestCloud::inside(folder);
        if (!inFolder)
            co_return false;
        const auto object = TestCloud::inside(ref, *inFolder);
        co_return object&&* object != *inFolder&& QFileInfo(*object).absolutePath() == *inFolder;
    }
    }
    co_return false;
}

QCoro::Task<QString> CloudUpload::uploadToSlot(CloudProvider provider, QString slot, std::optional<QString> loc,
    qint64 size, NextChunk next, std::function<void()> progress, CloudHTTP::Stop stop)
{
    CloudHTTP::throwIfStopped(stop);
    const QString badAddress = QStringLiteral("Bad upload address");
    switch (provider) {
    case CloudProvider::google: {
        // The slot was minted on another computer: only a Drive address will do.
        const auto url = CloudAddress::checked(CloudProvider::google, slot);
        if (!url)
            throw CloudError(badAddress);
        const QString unfinished = QStringLiteral("Upload to Google Drive didn’t finish");
        if (size == 0) {
            auto pending33 = emptyDrivePut(*url, stop);
            co_return co_await std::move(pending33);
        }
        if (size < 0)
            throw CloudError(unfinished);
        qint64 offset = 0;
        std::optional<QString> fileID;
        QByteArray pending;
        while (offset < size) {
            QByteArray chunk = pending.isEmpty() ? next() : std::exchange(pending, QByteArray());
            if (chunk.isEmpty())
                break;
            if (chunk.size() > size - offset)
                throw CloudError(unfinished);
            CloudHTTP::Reply reply;
            for (int tries = 0;; ++tries) {
                try {
                    auto pending34 = putChunk(*url, chunk, offset, size, stop);
                    reply = co_await std::move(pending34);
                    break;
                } catch (const Cloud::NetworkError&) {
                    if (tries == chunkRetries)
                        throw;
                }
                co_await CloudUpload::sleep(2.0 * tries + 2.0, stop);
            }
            qint64 accepted = chunk.size();
            if (reply.status == 308) {
                const auto held = heldAfter(reply, offset, chunk.size());
                if (!held || *held == 0)
                    throw CloudError(QStringLiteral("Google Drive dropped the upload (%1)").arg(reply.status));
                accepted = *held;
                pending = chunk.mid(accepted);
            } else if (ok(reply.status)) {
                fileID = textOf(reply.body, "id");
            } else if (reply.status == 403
                && CloudHTTP::answerText(reply.body).contains(QLatin1String("uotaExceeded"))) {
                throw CloudError(QStringLiteral("there isn’t enough free space in their account"), false, true);
            } else {
                throw CloudError(QStringLiteral("Google Drive dropped the upload (%1)").arg(reply.status));
            }
            offset += accepted;
            if (progress)
                progress();
        }
        if (!fileID || offset < size)
            throw CloudError(unfinished);
        co_return *fileID;
    }
    case CloudProvider::dropbox: {
        QByteArray body;
        for (;;) {
            const QByteArray chunk = next();
            if (chunk.isEmpty())
                break;
            body.append(chunk);
        }
        const auto url = CloudAddress::checked(CloudProvider::dropbox, slot);
        if (!url)
            throw CloudError(badAddress);
        QNetworkRequest r = request(*url, dropboxSlotTimeout);
        r.setRawHeader("Content-Type", "application/octet-stream");
        auto pending35 = CloudHTTP::exchangeElsewhere(r, "POST", body, stop);
        const CloudHTTP::Reply reply = co_await std::move(pending35);
        if (ok(reply.status)) {
            if (progress)
                progress();
            if (!loc)
                throw CloudError(QStringLiteral("No Dropbox path for the upload"));
            co_return *loc;
        }
        const QString text = decoded(reply.body, dropboxSlotText);
        throw CloudError(QStringLiteral("Dropbox refused the upload (%1) %2").arg(reply.status).arg(text), false,
            text.contains(QLatin1String("insufficient_space")));
    }
    case CloudProvider::test: {
        testRoot();
        const QFileInfo info(slot);
        const auto destination = testObject(info.path(), info.fileName());
        if (!destination)
            throw CloudError(badAddress);
        co_await holdWhileHeld(info.fileName(), stop);
        QFile out(*destination);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw CloudError(QStringLiteral("Test cloud not writable"));
        for (;;) {
            const QByteArray chunk = next();
            if (chunk.isEmpty())
                break;
            if (out.write(chunk) != chunk.size())
                throw CloudError(QStringLiteral("Test cloud not writable"));
            if (progress)
                progress();
            co_await slowDown(stop);
        }
        if (!out.flush())
            throw CloudError(QStringLiteral("Test cloud not writable"));
        debugLog(QStringLiteral("test cloud: stored ") + info.fileName());
        co_return slot;
    }
    }
    throw CloudError(badAddress);
}

#include "cloud_upload.moc"
