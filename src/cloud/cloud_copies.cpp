#include "cloud_copies.h"

#include "cloud/cloud_account.h"
#include "cloud/cloud_back_end.h"
#include "cloud/cloud_manifest.h"
#include "cloud/cloud_seal.h"
#include "model/cloud_error.h"
#include "model/format.h"
#include "platform/clock_sleep.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "service/account.h"
#include "service/callbacks.h"

#include <QCoro/QCoroTimer>
#include <QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <coroutine>
#include <deque>
#include <mutex>

namespace {

const QString pendingKey = QStringLiteral("kestrove.cloudPendingDeletes");

// The run was stopped (its transfer cancelled, removed or sent peer to peer
// instead): it ends quietly, recording nothing.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

const QByteArray& doneAAD()
{
    static const QByteArray label = QByteArrayLiteral("kestrove-done-1");
    return label;
}

const QByteArray& hostedAAD()
{
    // 15 bytes, the same on every installation.
    static const QByteArray label = QByteArrayLiteral("kestrove-hosted");
    return label;
}

// A sealed record travels as base64 text in a notice.
std::optional<QString> sealText(const QByteArray& plain, const SymmetricKey& key, const QByteArray& aad)
{
    const auto box = CloudSeal::seal(plain, key, aad);
    if (!box)
        return std::nullopt;
    return QString::fromLatin1(box->toBase64());
}

// The JSON object sealed in `text`; none when it is not base64, does not
// open with `key` and `aad`, or holds no object.
std::optional<QJsonObject> openObject(const QString& text, const SymmetricKey& key, const QByteArray& aad)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const auto plain = CloudSeal::open(*decoded, key, aad);
    if (!plain)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*plain);
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

QString errorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KestroveError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

bool isFull(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CloudError& e) {
        return e.full();
    } catch (...) {
        return false;
    }
}

bool isCancelled(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (const CloudHTTP::Stopped&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool verified(Account* account)
{
    return account && account->stage() == Account::Stage::verified;
}

std::optional<SymmetricKey> transferKey(const OutgoingTransfer& t)
{
    const auto secret = WireCrypto::decodeSecret(t.secret);
    if (!secret || secret->size() < 16)
        return std::nullopt;
    return WireCrypto::key(*secret);
}

QStringList pendingList()
{
    return platform::UserDefaults::stringList(pendingKey).value_or(QStringList());
}

} // namespace

// The state of one upload run, shared by the run and its jobs.
struct CloudCopies::Run {
    Run()
    {
        settled_.start();
        ended = settled_.future();
    }

    // The user (or the engine's end) stopped it: it ends quietly.
    bool cancelled = false;
    // Ends the requests of its parts under way; also set, without
    // `cancelled`, to stop the other parts after the first failure.
    CloudHTTP::Stop stop = CloudHTTP::makeStop();
    // Finished once the run and every part it started have ended, so that
    // nothing of it reaches the provider afterwards: a deletion waits for it.
    QFuture<void> ended;

    void cancel()
    {
        cancelled = true;
        stop->store(true);
    }
    void settle()
    {
        if (!ended.isFinished())
            settled_.finish();
    }

private:
    QPromise<void> settled_;
};

struct CloudCopies::Job {
    qint64 file = 0;
    qint64 part = 0;
    qint64 bytes = 0;
    qint64 key() const { return file * 100'000 + part; }
};

// The jobs of one run in flight, and what they ended with; the run waits on
// it on the main thread.
struct CloudCopies::Group {
    struct Result {
        Job job;
        QString ref;
        std::exception_ptr error;
    };
    std::deque<Result> results;
    int inFlight = 0;
    std::coroutine_handle<> waiter;

    // Plain bytes of the parts in flight and of all parts done; touched by
    // the uploading threads, hence the lock.
    std::mutex lock;
    std::map<qint64, qint64> bytes;
    qint64 done = 0;

    qint64 set(qint64 key, qint64 count)
    {
        std::lock_guard guard(lock);
        bytes[key] = count;
        qint64 total = done;
        for (const auto& [k, b] : bytes)
            total += b;
        return total;
    }
    void finish(qint64 key, qint64 count)
    {
        std::lock_guard guard(lock);
        bytes.erase(key);
        done += count;
    }
    void ended(Result result)
    {
        results.push_back(std::move(result));
        inFlight -= 1;
        if (auto h = std::exchange(waiter, nullptr))
            h.resume();
    }
    // Waits until a job ended; at once when one already has.
    struct Next {
        Group& g;
        bool await_ready() const noexcept { return !g.results.empty() || g.inFlight == 0; }
        void await_suspend(std::coroutine_handle<> h) noexcept { g.waiter = h; }
        void await_resume() const noexcept { }
    };
    Next next() { return Next { *this }; }
};

CloudCopies::CloudCopies(App& app, QObject* parent)
    : QObject(parent)
    , app_(app)
{
}

CloudCopies::~CloudCopies()
{
    for (const auto& run : std::as_const(uploads_))
        run->cancel();
}

void CloudCopies::stopRun(const QUuid& id)
{
    const auto run = uploads_.take(id);
    if (!run)
        return;
    run->cancel();
    if (!run->ended.isFinished())
        stopping_.append(run);
}

QCoro::Task<> CloudCopies::settleStopped()
{
    QPointer<CloudCopies> self(this);
    while (self && !self->stopping_.isEmpty()) {
        const std::shared_ptr<Run> run = self->stopping_.first();
        if (!run->ended.isFinished()) {
            QFuture<void> ended = run->ended;
            co_await ended;
        }
        if (self)
            self->stopping_.removeAll(run);
    }
}

std::optional<OutgoingTransfer> CloudCopies::find(const QUuid& id) const
{
    for (OutgoingTransfer& t : app_.outgoing())
        if (t.id == id)
            return std::move(t);
    return std::nullopt;
}

void CloudCopies::setCloud(const QUuid& id, const std::function<void(CloudCopy&)>& change)
{
    Q_ASSERT(onMainThread());
    app_.editOutgoing(id, [&](OutgoingTransfer& t) {
        if (t.cloud)
            change(*t.cloud);
    });
}

QString CloudCopies::partName(qint64 file, qint64 part)
{
    return QString::asprintf("%05lld-%04lld.ksc", static_cast<long long>(file), static_cast<long long>(part));
}

int CloudCopies::piecesPerPart(const CloudCopy& copy)
{
    const int s = CloudUpload::partPieces();
    const auto most = CloudBackEnd::of(copy.provider).mostSlotPieces();
    return copy.hosted() && most ? std::min(s, *most) : s;
}

qint64 CloudCopies::keepDays()
{
    bool ok = false;
    const qint64 days = platform::UserDefaults::value(QStringLiteral("kestrove.cloudKeepDays")).toLongLong(&ok);
    return ok && days >= 1 ? days : defaultKeepDays;
}

// Starting, running and failing an upload

void CloudCopies::startCloudUpload(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    if (uploads_.contains(id))
        return;
    const auto t = find(id);
    if (!t || !t->cloud || t->cloud->ready() || t->cloud->deleted.value_or(false)
        || t->state == OutgoingTransfer::State::cancelled)
        return;
    CloudAccounts* accounts = app_.cloudAccounts();
    if (!accounts)
        return;
    if (!t->cloud->hosted() && !accounts->account(t->cloud->provider).isConnected()) {
        const QString text = name(t->cloud->provider)
            + QStringLiteral(" isn’t connected. Connect it in Settings ▸ Cloud, then Try Again.");
        setCloud(id, [&](CloudCopy& c) { c.problem = text; });
        return;
    }
    auto run = std::make_shared<Run>();
    uploads_.insert(id, run);
    runTask(this, id, run);
}

void CloudCopies::tryAgain(const QUuid& id)
{
    failedAt_.remove(id);
    startCloudUpload(id);
}

QCoro::Task<> CloudCopies::runTask(QPointer<CloudCopies> self, QUuid id, std::shared_ptr<Run> run)
{
    // Resumed from the event loop, so the caller's own steps come first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self || run->cancelled) {
        if (self && self->uploads_.value(id) == run)
            self->uploads_.remove(id);
        run->settle();
        co_return;
    }
    auto running = self->runCloudUpload(id, run);
    co_await std::move(running);
    if (self && self->uploads_.value(id) == run)
        self->uploads_.remove(id);
    run->settle();
}

// What the steps of one upload run share; it lives in runCloudUpload's frame
// and each step is awaited there in turn.
struct CloudCopies::Upload {
    QUuid id;
    std::shared_ptr<Run> run;
    // The transfer and its copy as the run started.
    OutgoingTransfer transfer;
    CloudCopy copy;
    SymmetricKey key {};
    QPointer<CloudAccount> account;
    bool hosted = false;
    QString folder;
    int perPart = 0;
    // Per file, the references of its parts; "" for one not uploaded yet.
    std::vector<QStringList> layout;
    // Plain bytes of the parts already up.
    qint64 done = 0;
    // A hosted copy's objects, in the order slots are asked for.
    QStringList wanted;
};

QCoro::Task<> CloudCopies::runCloudUpload(QUuid id, std::shared_ptr<Run> run)
{
    QPointer<CloudCopies> self(this);
    const auto found = find(id);
    if (!found)
        co_return;
    const auto key = transferKey(*found);
    if (!key || !found->cloud)
        co_return;
    Upload up;
    up.id = id;
    up.run = run;
    up.transfer = *found;
    up.copy = *found->cloud;
    up.key = *key;
    up.account = &app_.cloudAccounts()->account(up.copy.provider);
    up.hosted = up.copy.hosted();

    setCloud(id, [](CloudCopy& c) {
        c.problem.reset();
        c.held.reset();
    });
    setSpeed(id, std::nullopt);
    sample_.remove(id);

    try {
        auto placing = placeCopy(up);
        co_await std::move(placing);
        std::deque<Job> jobs = planParts(up);
        auto uploading = uploadParts(up, std::move(jobs));
        co_await std::move(uploading);

        // The manifest, last.
        const auto now = find(id);
        if (!now) {
            setSpeed(id, std::nullopt);
            sample_.remove(id);
            co_return;
        }
        auto storing = storeManifest(up, *now);
        const QString ref = co_await std::move(storing);
        if (!self)
            co_return;
        if (run->cancelled)
            throw Cancelled();
        const qint64 totalBytes = now->totalBytes();
        setCloud(id, [&](CloudCopy& c) {
            c.manifest = ref;
            c.uploadedAt = platform::Clock::now();
            c.uploadedBytes = totalBytes;
            c.problem.reset();
        });
        app_.save();
        debugLog(QStringLiteral("cloud upload done: ") + now->project);
        auto completing = cloudUploaded(id);
        co_await std::move(completing);
        if (self) {
            setSpeed(id, std::nullopt);
            sample_.remove(id);
        }
    } catch (...) {
        if (self && !run->cancelled) {
            failed(id, std::current_exception());
        } else if (self) {
            setSpeed(id, std::nullopt);
            sample_.remove(id);
        }
    }
}

QCoro::Task<> CloudCopies::placeCopy(Upload& up)
{
    up.perPart = CloudUpload::partPieces();
    if (up.hosted) {
        up.perPart = piecesPerPart(up.copy);
        co_return;
    }
    if (up.copy.folder) {
        up.folder = *up.copy.folder;
        co_return;
    }
    QPointer<CloudCopies> self(this);
    auto checking = checkRoom(up);
    co_await std::move(checking);
    const QString folderName = up.transfer.project + QStringLiteral(" - ") + up.transfer.fromName
        + QStringLiteral(" - ")
        + up.transfer.created.toQDateTime().toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH.mm"));
    auto asking = uploadToken(up);
    const QString token = co_await std::move(asking);
    auto making = CloudUpload::makeFolder(up.copy.provider, folderName, up.id, token);
    up.folder = co_await std::move(making);
    if (!self)
        throw Cancelled();
    // Recorded even when the run was stopped meanwhile: a deletion
    // waiting for the run then finds the folder it made.
    setCloud(up.id, [&](CloudCopy& c) { c.folder = up.folder; });
    app_.save();
    if (up.run->cancelled)
        throw Cancelled();
}

QCoro::Task<QString> CloudCopies::uploadToken(Upload& up)
{
    QPointer<CloudCopies> self(this);
    if (!up.account)
        throw Cancelled();
    auto asking = up.account->token();
    QString token = co_await std::move(asking);
    if (!self || up.run->cancelled)
        throw Cancelled();
    co_return token;
}

QCoro::Task<> CloudCopies::checkRoom(Upload& up)
{
    QPointer<CloudCopies> self(this);
    auto asking = uploadToken(up);
    const QString token = co_await std::move(asking);
    auto freeing = CloudUpload::freeSpace(up.copy.provider, token);
    const std::optional<qint64> free = co_await std::move(freeing);
    if (!self || up.run->cancelled)
        throw Cancelled();
    if (!free)
        co_return;
    const qint64 total = up.transfer.totalBytes();
    const qint64 needed = total + (total + pieceSize - 1) / pieceSize * CloudSeal::overhead + qint64(1'048'576);
    if (*free < needed)
        throw CloudError(QStringLiteral("there isn’t room: it needs ") + Format::byteCount(needed)
                + QStringLiteral(", and ") + Format::byteCount(*free) + QStringLiteral(" is free. Make room on ")
                + name(up.copy.provider) + QStringLiteral(", or send it Peer to Peer"),
            CloudError::Kind::full);
}

std::deque<CloudCopies::Job> CloudCopies::planParts(Upload& up)
{
    // The layout: per file, one reference per part; stored references
    // are kept when the shape is the same.
    const qint64 partBytes = qint64(up.perPart) * pieceSize;
    std::vector<QStringList>& layout = up.layout;
    layout.clear();
    for (const FileEntry& f : up.transfer.files) {
        QStringList parts;
        const qint64 n = f.size > 0 ? (f.size + partBytes - 1) / partBytes : 0;
        for (qint64 p = 0; p < n; ++p)
            parts.append(QString());
        layout.push_back(parts);
    }
    if (up.copy.parts && up.copy.parts->size() == layout.size()) {
        bool same = true;
        for (size_t i = 0; i < layout.size() && same; ++i)
            same = (*up.copy.parts)[i].size() == layout[i].size();
        if (same)
            layout = *up.copy.parts;
    }
    std::deque<Job> jobs;
    qint64 done = 0;
    for (size_t i = 0; i < up.transfer.files.size(); ++i) {
        const FileEntry& f = up.transfer.files[i];
        for (qint64 p = 0; p < qint64(layout[i].size()); ++p) {
            const qint64 bytes = std::min(f.size - p * partBytes, partBytes);
            if (!layout[i][p].isEmpty())
                done += bytes;
            else
                jobs.push_back(Job { qint64(i), p, bytes });
        }
    }
    up.done = done;
    setCloud(up.id, [&](CloudCopy& c) {
        c.parts = layout;
        c.uploadedBytes = done;
    });
    up.wanted.clear();
    if (up.hosted) {
        up.wanted.append(manifestName());
        for (const Job& j : jobs)
            up.wanted.append(partName(j.file, j.part));
    }
    return jobs;
}

QCoro::Task<> CloudCopies::uploadParts(Upload& up, std::deque<Job> jobs)
{
    QPointer<CloudCopies> self(this);
    const std::shared_ptr<Run>& run = up.run;
    auto group = std::make_shared<Group>();
    group->done = up.done;
    platform::Instant lastSave = platform::Clock::monotonic();
    std::exception_ptr firstError;
    while (!jobs.empty() && group->inFlight < jobsInFlight) {
        startPart(up, group, jobs.front());
        jobs.pop_front();
    }
    while (group->inFlight > 0 || !group->results.empty()) {
        co_await group->next();
        if (!self) {
            // Ends the run quietly: nothing is left to record it.
            run->cancel();
            throw Cancelled();
        }
        while (!group->results.empty()) {
            Group::Result r = std::move(group->results.front());
            group->results.pop_front();
            if (r.error) {
                if (!firstError && !run->cancelled)
                    firstError = r.error;
                // The others stop at once; no new one starts.
                run->stop->store(true);
                continue;
            }
            if (firstError || run->cancelled)
                continue;
            up.layout[r.job.file][r.job.part] = r.ref;
            group->finish(r.job.key(), r.job.bytes);
            setCloud(up.id, [&](CloudCopy& c) { c.parts = up.layout; });
            if (platform::Clock::monotonic().since(lastSave) > 5) {
                app_.save();
                lastSave = platform::Clock::monotonic();
            }
            if (!jobs.empty()) {
                startPart(up, group, jobs.front());
                jobs.pop_front();
            }
        }
    }
    // A stopped run ends quietly; otherwise the first error ends it.
    if (run->cancelled)
        throw Cancelled();
    if (firstError)
        std::rethrow_exception(firstError);
}

void CloudCopies::startPart(const Upload& up, const std::shared_ptr<Group>& group, const Job& job)
{
    QPointer<CloudCopies> self(this);
    const QUuid id = up.id;
    CloudUpload::Part part;
    part.provider = up.copy.provider;
    part.path = up.transfer.paths.value(job.file);
    part.fileSize = up.transfer.files[job.file].size;
    part.fileIndex = job.file;
    part.firstPiece = job.part * up.perPart;
    part.pieces = up.perPart;
    part.name = partName(job.file, job.part);
    part.folder = up.folder;
    part.key = up.key;
    part.piece = pieceSize;
    part.stop = up.run->stop;
    part.token = [account = up.account]() -> QCoro::Task<QString> {
        if (!account)
            throw CloudError(QStringLiteral("Kestrove is closing"));
        auto asking = account->token();
        co_return co_await std::move(asking);
    };
    const qint64 partKey = job.key();
    std::weak_ptr<Group> weak = group;
    part.progress = [weak, self, id, partKey](qint64 bytes) {
        const auto g = weak.lock();
        if (!g)
            return;
        const qint64 total = g->set(partKey, bytes);
        onMain([self, id, total] {
            if (!self)
                return;
            self->setCloud(id, [&](CloudCopy& c) { c.uploadedBytes = std::max(c.uploadedBytes, total); });
            self->noteCloudSpeed(id, total);
        });
    };
    group->inFlight += 1;
    runJob(self, up.run, group, id, job, std::move(part), up.wanted);
}

QCoro::Task<QString> CloudCopies::storeManifest(Upload& up, OutgoingTransfer now)
{
    QPointer<CloudCopies> self(this);
    const std::shared_ptr<Run>& run = up.run;
    CloudManifest manifest;
    manifest.header.transferID = now.id;
    manifest.header.fromName = now.fromName;
    manifest.header.company = now.company;
    manifest.header.fromEmail = now.fromEmail;
    manifest.header.project = now.project;
    manifest.header.details = now.details;
    manifest.header.files = now.files;
    manifest.header.created = now.created;
    QFile logo(QDir(app_.logoFolder()).filePath(QStringLiteral("my-logo.png")));
    if (logo.open(QIODevice::ReadOnly))
        manifest.header.logo = logo.readAll();
    manifest.parts = up.layout;
    manifest.y = up.perPart;
    const auto box = manifest.seal(up.key);
    if (!box)
        throw CloudError(QStringLiteral("Couldn’t encrypt"));
    if (up.hosted) {
        auto slotting = hostedSlot(up.id, manifestName(), QStringList { manifestName() }, run);
        const CloudUpload::Slot slot = co_await std::move(slotting);
        if (!self || run->cancelled)
            throw Cancelled();
        setCloud(up.id, [](CloudCopy& c) {
            if (c.uploadSlots)
                c.uploadSlots->remove(manifestName());
        });
        auto handed = std::make_shared<bool>(false);
        const QByteArray bytes = *box;
        auto storing = CloudUpload::uploadToSlot(
            up.copy.provider, slot.slot, slot.loc, bytes.size(),
            [handed, bytes] { return std::exchange(*handed, true) ? QByteArray() : bytes; }, [] {}, run->stop);
        co_return co_await std::move(storing);
    }
    auto asking = uploadToken(up);
    const QString token = co_await std::move(asking);
    auto storing = CloudUpload::uploadSmall(up.copy.provider, *box, manifestName(), up.folder, token, run->stop);
    co_return co_await std::move(storing);
}

QCoro::Task<> CloudCopies::runJob(QPointer<CloudCopies> self, std::shared_ptr<Run> run, std::shared_ptr<Group> group,
    QUuid id, Job job, CloudUpload::Part part, QStringList wanted)
{
    Group::Result result { job, QString(), nullptr };
    try {
        if (!self || run->cancelled)
            throw Cancelled();
        if (!wanted.isEmpty()) {
            // A hosted copy: the owner's slot first.
            auto slotting = self->hostedSlot(id, part.name, wanted, run);
            const CloudUpload::Slot slot = co_await std::move(slotting);
            part.slot = slot.slot;
            part.slotLoc = slot.loc;
            try {
                if (!self || run->cancelled)
                    throw Cancelled();
                auto uploading = CloudUpload::uploadPart(part);
                result.ref = co_await std::move(uploading);
            } catch (...) {
                result.error = std::current_exception();
            }
            // The slot is used up whether the part went up or not.
            onMain([self, id, name = part.name] {
                if (self)
                    self->setCloud(id, [&](CloudCopy& c) {
                        if (c.uploadSlots)
                            c.uploadSlots->remove(name);
                    });
            });
        } else {
            auto uploading = CloudUpload::uploadPart(part);
            result.ref = co_await std::move(uploading);
        }
    } catch (...) {
        result.error = std::current_exception();
    }
    if (!result.error && run->cancelled)
        result.error = std::make_exception_ptr(Cancelled());
    group->ended(std::move(result));
}

void CloudCopies::failed(const QUuid& id, const std::exception_ptr& error)
{
    setSpeed(id, std::nullopt);
    sample_.remove(id);
    if (isCancelled(error))
        return;
    failedAt_.insert(id, platform::Clock::now());
    const QString text = errorText(error);
    const bool full = isFull(error);
    setCloud(id, [&](CloudCopy& c) {
        const QString head = QStringLiteral("Upload to ") + c.place() + QStringLiteral(" stopped: ") + text;
        if (full) {
            c.held = true;
            c.problem = head + QStringLiteral(".");
        } else {
            c.problem = head + QStringLiteral(". Kestrove tries again in a few minutes.");
        }
    });
    app_.save();
    debugLog(QStringLiteral("cloud upload failed: ") + text);
}

void CloudCopies::noteCloudSpeed(const QUuid& id, qint64 total)
{
    const platform::Date now = platform::Clock::now();
    const auto it = sample_.find(id);
    if (it == sample_.end()) {
        sample_.insert(id, Sample { total, now });
        return;
    }
    const double elapsed = now.since(it->at);
    if (elapsed < 2)
        return;
    const double moved = double(total - it->bytes);
    double rate = (moved < 1 ? 0.0 : moved) / elapsed;
    if (const auto old = speed_.find(id); old != speed_.end())
        rate = 0.4 * rate + 0.6 * old.value();
    setSpeed(id, rate);
    *it = Sample { total, now };
}

void CloudCopies::setSpeed(const QUuid& id, std::optional<double> speed)
{
    if (speed) {
        if (speed_.value(id, -1) == *speed)
            return;
        speed_.insert(id, *speed);
    } else if (!speed_.remove(id)) {
        return;
    }
    emit changed();
}

// Completion and link-out

QCoro::Task<> CloudCopies::cloudUploaded(QUuid id)
{
    QPointer<CloudCopies> self(this);
    const auto t = find(id);
    if (!t || t->state == OutgoingTransfer::State::cancelled)
        co_return;
    if (t->cloud && t->cloud->hosted()) {
        auto publishing = app_.publish(*t);
        co_await std::move(publishing);
        if (!self)
            co_return;
        auto announcing = hostedFinished(id);
        co_await std::move(announcing);
        co_return;
    }
    std::optional<QString> then;
    std::optional<CloudProvider> provider;
    if (t->cloud) {
        then = t->cloud->then;
        provider = t->cloud->provider;
    }
    setCloud(id, [](CloudCopy& c) { c.then.reset(); });
    auto out = linkOut(id, then, provider);
    co_await std::move(out);
}

QCoro::Task<> CloudCopies::linkOut(QUuid id, std::optional<QString> then, std::optional<CloudProvider> cloud)
{
    QPointer<CloudCopies> self(this);
    const auto t = find(id);
    if (!t || t->state == OutgoingTransfer::State::cancelled)
        co_return;
    auto publishing = app_.publish(*t);
    const std::optional<QString> problem = co_await std::move(publishing);
    if (!self)
        co_return;
    if (problem) {
        if (cloud)
            setCloud(id,
                [&](CloudCopy& c) { c.problem = QStringLiteral("Uploaded, but couldn’t make the link: ") + *problem; });
        co_return;
    }
    if (t->dropTo) {
        app_.deliver(id);
    } else if (!t->recipients.isEmpty()) {
        auto pushing = app_.postToInboxes(*t);
        co_await std::move(pushing);
        if (!self)
            co_return;
    }
    if (then)
        app_.followUp(*t, *then);
    if (cloud && then != QStringLiteral("email") && then != QStringLiteral("message")) {
        const QString body = then == QStringLiteral("copy")
            ? QStringLiteral("It’s on ") + name(*cloud)
                + QStringLiteral(". The link is copied: paste it to whoever gets it.")
            : QStringLiteral("It’s on ") + name(*cloud) + QStringLiteral(", ready to download.");
        app_.notify(QStringLiteral("Uploaded: ") + t->project, body);
    }
    app_.save();
}

void CloudCopies::sendPeerToPeerInstead(const QUuid& id)
{
    const auto t = find(id);
    if (!t || !t->cloud || t->cloud->ready())
        return;
    const std::optional<QString> then = t->cloud->then;
    forgetCloudCopy(*t);
    app_.editOutgoing(id, [](OutgoingTransfer& r) { r.cloud.reset(); });
    failedAt_.remove(id);
    setSpeed(id, std::nullopt);
    app_.save();
    debugLog(QStringLiteral("cloud upload dropped: peer to peer instead"));
    [](QPointer<CloudCopies> self, QUuid id, std::optional<QString> then) -> QCoro::Task<> {
        if (!self)
            co_return;
        auto out = self->linkOut(id, then, std::nullopt);
        co_await std::move(out);
    }(this, id, then);
}

void CloudCopies::forgetCloudCopy(const OutgoingTransfer& transfer)
{
    stopRun(transfer.id);
    if (!transfer.cloud || transfer.cloud->deleted.value_or(false) || !transfer.cloud->folder)
        return;
    // Only this transfer's folder is queued; a hosted copy has none of its
    // own (the owner's folder is the owner's to delete).
    QStringList list = pendingList();
    list.append(rawValue(transfer.cloud->provider) + QLatin1Char('|') + *transfer.cloud->folder);
    platform::UserDefaults::setStringList(pendingKey, list);
    [](QPointer<CloudCopies> self) -> QCoro::Task<> {
        if (!self)
            co_return;
        auto pass = self->deletePending();
        co_await std::move(pass);
    }(this);
}

void CloudCopies::republishCloud()
{
    if (!verified(app_.account()))
        return;
    for (const OutgoingTransfer& t : app_.outgoing()) {
        if (!t.cloud || !t.cloud->ready() || t.state == OutgoingTransfer::State::cancelled)
            continue;
        [](QPointer<CloudCopies> self, OutgoingTransfer t) -> QCoro::Task<> {
            if (!self)
                co_return;
            auto publishing = self->app_.publish(std::move(t));
            co_await std::move(publishing);
        }(this, t);
    }
}

std::optional<QString> CloudCopies::sealDone(const QUuid& id, const QString& name, const SymmetricKey& key)
{
    const QJsonObject record { { QStringLiteral("t"), wirejson::uuidText(id) }, { QStringLiteral("n"), name } };
    return sealText(QJsonDocument(record).toJson(QJsonDocument::Compact), key, doneAAD());
}

std::optional<QString> CloudCopies::openDone(const QString& proof, const QUuid& id, const SymmetricKey& key)
{
    const std::optional<QJsonObject> opened = openObject(proof, key, doneAAD());
    if (!opened)
        return std::nullopt;
    const QJsonObject& o = *opened;
    const auto t = wirejson::toUuid(o.value(QLatin1String("t")));
    const QJsonValue n = o.value(QLatin1String("n"));
    if (!t || *t != id || !n.isString())
        return std::nullopt;
    return n.toString();
}

void CloudCopies::cloudDelivered(const CallbackRequest& request)
{
    const auto id = wirejson::toUuid(request.share);
    if (!id)
        return;
    const auto t = find(*id);
    if (!t)
        return;
    // Only a receiver that holds the transfer's key can say it has it all: a
    // notice without the sealed proof, or with one that does not open for
    // this transfer, changes nothing.
    const auto key = transferKey(*t);
    const std::optional<QString> proven
        = key && request.hosts.size() >= 3 ? openDone(request.hosts[2], *id, *key) : std::nullopt;
    if (!proven) {
        debugLog(QStringLiteral("cloud: a delivery notice without a valid proof was ignored"));
        return;
    }
    const QString who = *proven;
    const platform::Date now = platform::Clock::now();
    app_.noteDownload(*id, who, now);
    if (t->state == OutgoingTransfer::State::done)
        return;
    const qint64 total = t->totalBytes();
    app_.editOutgoing(*id, [](OutgoingTransfer& r) { r.state = OutgoingTransfer::State::done; });
    app_.editOutgoing(*id, [&](OutgoingTransfer& r) { r.sentBytes = total; });
    app_.editOutgoing(*id, [&](OutgoingTransfer& r) { r.completed = now; });
    app_.editOutgoing(*id, [&](OutgoingTransfer& r) { r.receiverName = who; });
    debugLog(QStringLiteral("cloud delivered to ") + who);
    const qsizetype files = qsizetype(t->files.size());
    const QString place = t->cloud ? name(t->cloud->provider) : QStringLiteral("the cloud");
    app_.notify(QStringLiteral("Delivered: ") + t->project,
        who + QStringLiteral(" downloaded all ") + QString::number(files) + QStringLiteral(" file")
            + (files == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" from ") + place + QStringLiteral("."));
    app_.save();
}

// Upkeep

void CloudCopies::tick()
{
    Q_ASSERT(onMainThread());
    const double keep = double(keepDays()) * 86'400;
    const platform::Date distantPast { -1e18 };
    for (const OutgoingTransfer& t : app_.outgoing()) {
        if (!t.cloud || t.cloud->deleted.value_or(false))
            continue;
        const CloudCopy& c = *t.cloud;
        const platform::Date now = platform::Clock::now();
        const auto retry = [&] {
            if (c.held.value_or(false) || t.state == OutgoingTransfer::State::cancelled || uploads_.contains(t.id))
                return;
            if (now.since(failedAt_.value(t.id, distantPast)) > retrySpacing)
                startCloudUpload(t.id);
        };
        if (c.hosted()) {
            if (c.ready() && !t.dropDelivered.value_or(false) && t.state != OutgoingTransfer::State::cancelled
                && now.since(failedAt_.value(t.id, distantPast)) > retrySpacing) {
                failedAt_.insert(t.id, now);
                [](QPointer<CloudCopies> self, QUuid id) -> QCoro::Task<> {
                    if (!self)
                        co_return;
                    auto announcing = self->hostedFinished(id);
                    co_await std::move(announcing);
                }(this, t.id);
                continue;
            }
            if (!c.ready())
                retry();
            continue;
        }
        if (c.ready()) {
            if (c.uploadedAt->adding(keep) < now)
                deleteCloudCopy(t.id, true);
            continue;
        }
        retry();
    }
    app_.expireHosted();
    [](QPointer<CloudCopies> self) -> QCoro::Task<> {
        if (!self)
            co_return;
        auto pass = self->deletePending();
        co_await std::move(pass);
    }(this);
}

void CloudCopies::deleteCloudCopy(const QUuid& id, bool expired)
{
    stopRun(id);
    const auto t = find(id);
    if (!t || !t->cloud || t->cloud->deleted.value_or(false))
        return;
    if (!t->cloud->folder && stopping_.isEmpty()) {
        setCloud(id, [](CloudCopy& c) { c.deleted = true; });
        return;
    }
    deleteTask(*t, expired);
}

QCoro::Task<> CloudCopies::deleteTask(OutgoingTransfer transfer, bool expired)
{
    QPointer<CloudCopies> self(this);
    // A part still going up could write its object again after the folder
    // is gone; the stopped runs end first, and the folder is read after, as
    // the run may have made it meanwhile.
    if (!stopping_.isEmpty()) {
        auto settling = settleStopped();
        co_await std::move(settling);
        if (!self)
            co_return;
        if (const auto now = find(transfer.id))
            transfer = *now;
        if (!transfer.cloud || transfer.cloud->deleted.value_or(false))
            co_return;
        if (!transfer.cloud->folder) {
            setCloud(transfer.id, [](CloudCopy& c) { c.deleted = true; });
            co_return;
        }
    }
    const CloudProvider provider = transfer.cloud->provider;
    const QString folder = *transfer.cloud->folder;
    QPointer<CloudAccount> account = &app_.cloudAccounts()->account(provider);
    std::exception_ptr error;
    try {
        if (!account)
            co_return;
        auto asking = account->token();
        const QString token = co_await std::move(asking);
        if (!self)
            co_return;
        auto deleting = CloudUpload::deleteFolder(provider, folder, token);
        co_await std::move(deleting);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    const QUuid id = transfer.id;
    if (error) {
        const QString text = QStringLiteral("Couldn’t delete it from ") + name(provider) + QStringLiteral(" yet: ")
            + errorText(error) + QStringLiteral(". Kestrove tries again later.");
        setCloud(id, [&](CloudCopy& c) { c.problem = text; });
        co_return;
    }
    // Only the copy of this transfer, and only while it still names the
    // folder that was deleted, is marked.
    setCloud(id, [&](CloudCopy& c) {
        if (c.folder == folder && c.provider == provider) {
            c.deleted = true;
            c.problem.reset();
        }
    });
    debugLog(QStringLiteral("cloud copy deleted (") + (expired ? QStringLiteral("expired") : QStringLiteral("asked"))
        + QStringLiteral("): ") + transfer.project);
    if (expired) {
        app_.notify(QStringLiteral("Removed from ") + name(provider) + QStringLiteral(": ") + transfer.project,
            QStringLiteral("Its ") + QString::number(keepDays())
                + QStringLiteral(" days were up. Anyone who still needs it gets it from this computer instead."));
        if (transfer.state != OutgoingTransfer::State::cancelled && transfer.state != OutgoingTransfer::State::done) {
            // The record is written again from the transfer as it is now,
            // without the expired copy.
            if (const auto now = find(id)) {
                auto publishing = app_.publish(*now);
                co_await std::move(publishing);
                if (!self)
                    co_return;
            }
        }
    }
    app_.save();
}

QCoro::Task<> CloudCopies::deletePending()
{
    QPointer<CloudCopies> self(this);
    if (!stopping_.isEmpty()) {
        auto settling = settleStopped();
        co_await std::move(settling);
        if (!self)
            co_return;
    }
    const QStringList read = pendingList();
    if (read.isEmpty())
        co_return;
    QStringList stay;
    for (const QString& entry : read) {
        const qsizetype bar = entry.indexOf(u'|');
        if (bar <= 0 || bar == entry.size() - 1)
            continue;
        const auto provider = cloudProviderFromRawValue(entry.left(bar));
        if (!provider)
            continue;
        const QString folder = entry.mid(bar + 1);
        if (!self)
            co_return;
        QPointer<CloudAccount> account = &app_.cloudAccounts()->account(*provider);
        if (!account->isConnected()) {
            stay.append(entry);
            continue;
        }
        try {
            auto asking = account->token();
            const QString token = co_await std::move(asking);
            auto deleting = CloudUpload::deleteFolder(*provider, folder, token);
            co_await std::move(deleting);
            debugLog(QStringLiteral("cloud copy deleted: ") + folder);
        } catch (const std::exception&) {
            stay.append(entry);
        }
    }
    QStringList added;
    for (const QString& entry : pendingList())
        if (!read.contains(entry))
            added.append(entry);
    platform::UserDefaults::setStringList(pendingKey, stay + added);
}

// The sender's half of hosted uploads

std::optional<std::pair<QUuid, SymmetricKey>> CloudCopies::linkKey(const QString& dropTo)
{
    const auto payload = LinkPayload::fromCode(dropTo);
    if (!payload)
        return std::nullopt;
    const auto secret = WireCrypto::decodeSecret(payload->s);
    if (!secret || secret->size() < 16)
        return std::nullopt;
    return std::make_pair(payload->t, WireCrypto::key(*secret));
}

std::optional<QString> CloudCopies::sealHosted(const QJsonObject& record, const SymmetricKey& key)
{
    return sealText(wirejson::encode(record), key, hostedAAD());
}

std::optional<QJsonObject> CloudCopies::openHosted(const QString& text, const SymmetricKey& key)
{
    return openObject(text, key, hostedAAD());
}

std::optional<CallbackRequest> CloudCopies::hostedNotice(
    const QUuid& share, const QString& kind, const QJsonObject& record, const SymmetricKey& key)
{
    const auto sealed = sealHosted(record, key);
    if (!sealed)
        return std::nullopt;
    CallbackRequest notice;
    notice.share = wirejson::uuidText(share);
    notice.hosts = QStringList { kind, *sealed };
    notice.port = 0;
    notice.at = platform::Clock::now().secondsSince1970();
    return notice;
}

QCoro::Task<bool> CloudCopies::postNotice(QPointer<Account> account, CallbackRequest notice, QString to)
{
    if (!account)
        co_return false;
    try {
        auto asking = account->token();
        const QString token = co_await std::move(asking);
        auto posting = Callbacks::post(notice, to, token);
        co_return co_await std::move(posting);
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<CloudUpload::Slot> CloudCopies::hostedSlot(
    QUuid id, QString name, QStringList wanted, std::shared_ptr<Run> run)
{
    QPointer<CloudCopies> self(this);
    int checks = 0;
    for (;;) {
        if (!self || run->cancelled)
            throw Cancelled();
        const auto t = self->find(id);
        if (!t || !t->cloud || t->cloud->deleted.value_or(false) || t->state == OutgoingTransfer::State::cancelled)
            throw Cancelled();
        const CloudCopy& c = *t->cloud;
        if (c.held.value_or(false))
            throw CloudError(c.problem.value_or(QStringLiteral("They can’t take it")), CloudError::Kind::full);
        if (c.uploadSlots && c.uploadSlots->contains(name)) {
            std::optional<QString> loc;
            if (c.slotLocs && c.slotLocs->contains(name))
                loc = c.slotLocs->value(name);
            co_return CloudUpload::Slot { c.uploadSlots->value(name), loc };
        }
        const QSet<QString> pending = self->requested_.value(id);
        const platform::Date now = platform::Clock::now();
        const double age = now.since(self->asked_.value(id, platform::Date { -1e18 }));
        if (age > 60 || !pending.contains(name)) {
            QStringList names { name };
            const qsizetype at = wanted.indexOf(name);
            if (at >= 0)
                for (qsizetype i = at + 1; i < wanted.size() && names.size() < 16; ++i) {
                    const QString& n = wanted[i];
                    const bool isPending = age <= 60 && pending.contains(n);
                    if (!(c.uploadSlots && c.uploadSlots->contains(n)) && !isPending)
                        names.append(n);
                }
            self->requestSlots(*t, names);
        }
        checks += 1;
        if (checks == 20 && c.hostedBy) {
            const QString notice = QStringLiteral("Waiting for ") + *c.hostedBy
                + QStringLiteral("’s computer to open the upload. Their Kestrove has to be running.");
            self->app_.editOutgoing(id, [&](OutgoingTransfer& r) { r.notice = notice; });
        }
        auto pausing = platform::sleepFor(slotCheckSeconds);
        co_await std::move(pausing);
    }
}

void CloudCopies::requestSlots(const OutgoingTransfer& transfer, const QStringList& names)
{
    if (!transfer.dropTo)
        return;
    const auto link = linkKey(*transfer.dropTo);
    const auto payload = LinkPayload::fromCode(*transfer.dropTo);
    if (!link || !payload)
        return;
    asked_.insert(transfer.id, platform::Clock::now());
    QSet<QString>& pending = requested_[transfer.id];
    for (const QString& n : names)
        pending.insert(n);
    Account* account = app_.account();
    QJsonArray list;
    for (const QString& n : names)
        list.append(n);
    const QJsonObject record { { QStringLiteral("t"), wirejson::uuidText(transfer.id) },
        { QStringLiteral("u"), account ? account->uid() : QString() }, { QStringLiteral("n"), transfer.fromName },
        { QStringLiteral("j"), transfer.project }, { QStringLiteral("b"), transfer.totalBytes() },
        { QStringLiteral("f"), qint64(transfer.files.size()) }, { QStringLiteral("names"), list } };
    const auto notice = hostedNotice(link->first, QStringLiteral("@slots"), record, link->second);
    if (!notice || !payload->u)
        return;
    const QString owner = payload->n;
    debugLog(QStringLiteral("hosted: asking ") + owner + QStringLiteral(" for ") + QString::number(names.size())
        + QStringLiteral(" upload") + (names.size() == 1 ? QString() : QStringLiteral("s")));
    postNotice(app_.account(), *notice, *payload->u);
}

void CloudCopies::gotSlots(const CallbackRequest& request)
{
    if (request.hosts.size() < 2)
        return;
    const auto id = wirejson::toUuid(request.share);
    if (!id)
        return;
    const auto t = find(*id);
    if (!t || !t->dropTo)
        return;
    const auto link = linkKey(*t->dropTo);
    if (!link)
        return;
    const auto record = openHosted(request.hosts[1], link->second);
    if (!record)
        return;
    const QJsonValue ok = record->value(QLatin1String("ok"));
    const QJsonValue grantedSlots = record->value(QLatin1String("slots"));
    if (!ok.isBool() || !grantedSlots.isObject())
        return;
    QMap<QString, QString> granted;
    const QJsonObject slotObject = grantedSlots.toObject();
    for (auto it = slotObject.begin(); it != slotObject.end(); ++it) {
        if (!it.value().isString())
            return;
        granted.insert(it.key(), it.value().toString());
    }
    std::optional<QMap<QString, QString>> locs;
    if (const QJsonValue l = record->value(QLatin1String("locs")); !l.isNull() && !l.isUndefined()) {
        if (!l.isObject())
            return;
        locs.emplace();
        const QJsonObject locObject = l.toObject();
        for (auto it = locObject.begin(); it != locObject.end(); ++it) {
            if (!it.value().isString())
                return;
            locs->insert(it.key(), it.value().toString());
        }
    }
    std::optional<QString> message;
    if (const QJsonValue m = record->value(QLatin1String("message")); !m.isNull() && !m.isUndefined()) {
        if (!m.isString())
            return;
        message = m.toString();
    }
    std::optional<qint64> days;
    if (const QJsonValue d = record->value(QLatin1String("days")); !d.isNull() && !d.isUndefined()) {
        if (!d.isDouble())
            return;
        days = qint64(d.toDouble());
    }

    if (auto it = requested_.find(*id); it != requested_.end())
        for (auto g = granted.cbegin(); g != granted.cend(); ++g)
            it->remove(g.key());
    if (!ok.toBool())
        requested_.remove(*id);
    if (!requested_.contains(*id) || requested_.value(*id).isEmpty())
        asked_.remove(*id);
    app_.editOutgoing(*id, [](OutgoingTransfer& r) { r.notice.reset(); });
    if (ok.toBool()) {
        setCloud(*id, [&](CloudCopy& c) {
            QMap<QString, QString> merged = c.uploadSlots.value_or(QMap<QString, QString>());
            merged.insert(granted);
            c.uploadSlots = merged;
            if (locs) {
                QMap<QString, QString> l = c.slotLocs.value_or(QMap<QString, QString>());
                l.insert(*locs);
                c.slotLocs = l;
            }
            if (days)
                c.hostDays = *days;
        });
        debugLog(QStringLiteral("hosted: got ") + QString::number(granted.size()) + QStringLiteral(" upload address")
            + (granted.size() == 1 ? QString() : QStringLiteral("es")));
    } else {
        const auto payload = LinkPayload::fromCode(*t->dropTo);
        const QString owner = payload ? payload->n : QString();
        setCloud(*id, [&](CloudCopy& c) {
            c.held = true;
            c.problem = message.value_or(owner + QStringLiteral("’s Kestrove can’t take it in their cloud."));
        });
        debugLog(QStringLiteral("hosted: refused: ") + message.value_or(QString()));
    }
    app_.save();
}

QCoro::Task<> CloudCopies::hostedFinished(QUuid id)
{
    QPointer<CloudCopies> self(this);
    const auto t = find(id);
    if (!t || !t->dropTo)
        co_return;
    const auto link = linkKey(*t->dropTo);
    const auto linkPayload = LinkPayload::fromCode(*t->dropTo);
    if (!link || !linkPayload || !linkPayload->u)
        co_return;
    const QString owner = linkPayload->n;
    const QString code = app_.payload(*t).code();
    const QJsonObject record { { QStringLiteral("code"), code }, { QStringLiteral("linkID"), t->linkID } };
    const auto notice = hostedNotice(link->first, QStringLiteral("@hosted"), record, link->second);
    if (!notice)
        co_return;
    const QString project = t->project;
    const QString place = t->cloud ? name(t->cloud->provider) : QStringLiteral("cloud");
    auto posting = postNotice(app_.account(), *notice, *linkPayload->u);
    const bool posted = co_await std::move(posting);
    if (!self)
        co_return;
    if (posted) {
        app_.editOutgoing(id, [](OutgoingTransfer& r) {
            r.dropDelivered = true;
            r.notice.reset();
        });
        setCloud(id, [](CloudCopy& c) {
            c.uploadSlots.reset();
            c.problem.reset();
        });
        app_.save();
        debugLog(QStringLiteral("hosted: told ") + owner + QStringLiteral(" it's up"));
        app_.notify(QStringLiteral("Uploaded: ") + project,
            QStringLiteral("It’s on ") + owner + QStringLiteral("’s ") + place
                + QStringLiteral(". Their Kestrove downloads it from there."));
        co_return;
    }
    setCloud(id, [&](CloudCopy& c) {
        c.problem = QStringLiteral("Uploaded, but couldn’t tell ") + owner
            + QStringLiteral("’s Kestrove yet. Trying again in a few minutes.");
    });
    failedAt_.insert(id, platform::Clock::now());
}
