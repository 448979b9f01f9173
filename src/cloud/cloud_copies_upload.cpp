// The run of one upload, in its steps: the copy's folder (after a look at the
// room there), the plan of its parts, the parts four at a time, then the
// manifest.
#include "cloud/cloud_account.h"
#include "cloud/cloud_copies_support.h"
#include "cloud/cloud_manifest.h"
#include "cloud_copies.h"
#include "model/cloud_error.h"
#include "model/format.h"
#include "platform/debug_log.h"
#include "platform/on_main.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <coroutine>
#include <deque>
#include <map>
#include <mutex>

using namespace cloudcopies;

// The jobs of one run in flight, and what they ended with; the run waits on
// it on the main thread.
struct CloudCopies::Group {
    // The job travels with its outcome so the run knows which place in the layout `ref` belongs
    // to. When `error` is set, `ref` is not used.
    struct Result {
        Job job;
        QString ref;
        std::exception_ptr error;
    };
    std::deque<Result> results;
    int inFlight = 0;
    // Null while the run is not suspended. There is room for one waiter, so a group must not be
    // awaited from two places at once.
    std::coroutine_handle<> waiter;

    // Plain bytes of the parts in flight and of all parts done; touched by
    // the uploading threads, hence the lock.
    std::mutex lock;
    // Keyed by Job::key(); each value is the latest count for that part, not an increment.
    std::map<qint64, qint64> bytes;
    qint64 done = 0;

    // Replaces the part's count and returns the total for the whole copy. With 100 bytes done and
    // two parts at 30 and 20, setting the first to 50 gives 170.
    qint64 set(qint64 key, qint64 count)
    {
        std::lock_guard guard(lock);
        bytes[key] = count;
        qint64 total = done;
        for (const auto& [k, b] : bytes)
            total += b;
        return total;
    }
    // Moves a part from `bytes` to `done` under one lock, so a total taken on another thread can
    // neither miss the part nor count it twice.
    void finish(qint64 key, qint64 count)
    {
        std::lock_guard guard(lock);
        bytes.erase(key);
        done += count;
    }
    // The result is queued and the count lowered before the resume, because h.resume() runs the
    // loop of uploadParts inside this call, and that loop reads both and may start the next part.
    // The waiter is cleared first so that the loop can suspend again and leave a new handle.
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
        // With nothing in flight no job is left to call ended(), so suspending then would never
        // wake.
        bool await_ready() const noexcept { return !g.results.empty() || g.inFlight == 0; }
        void await_suspend(std::coroutine_handle<> h) noexcept { g.waiter = h; }
        void await_resume() const noexcept { }
    };
    Next next() { return Next { *this }; }
};

// What the steps of one upload run share; it lives in runCloudUpload's frame
// and each step is awaited there in turn.
struct CloudCopies::Upload {
    QUuid id;
    std::shared_ptr<Run> run;
    // The transfer and its copy as the run started.
    OutgoingTransfer transfer;
    // A snapshot: what setCloud changes during the run does not show here, which is why the steps
    // keep the folder and the layout in fields of their own.
    CloudCopy copy;
    SymmetricKey key {};
    QPointer<CloudAccount> account;
    bool hosted = false;
    // Stays empty for a hosted copy, whose objects go to slots instead.
    QString folder;
    // Pieces in one part. placeCopy sets it, and planParts, startPart and storeManifest depend on
    // that having happened first.
    int perPart = 0;
    // Per file, the references of its parts; "" for one not uploaded yet.
    std::vector<QStringList> layout;
    // Plain bytes of the parts already up.
    qint64 done = 0;
    // A hosted copy's objects, in the order slots are asked for.
    QStringList wanted;
};

// Drives the steps in a fixed order: placeCopy settles the folder and the part size that planParts
// needs, and the manifest can be sealed once uploadParts has filled in the references. Whatever a
// step throws ends in the one catch below.
QCoro::Task<> CloudCopies::runCloudUpload(QUuid id, std::shared_ptr<Run> run)
{
    // This object can be destroyed during any co_await, so `self` is tested after a wait before
    // members are touched.
    QPointer<CloudCopies> self(this);
    const auto found = find(id);
    if (!found)
        co_return;
    // Without a key or a cloud record there is nothing to upload, and the run ends without
    // recording a problem.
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

    // Clears what an earlier attempt left, so an old problem is not shown while this one is under
    // way.
    setCloud(id, [](CloudCopy& c) {
        c.problem.reset();
        c.held.reset();
    });
    resetSpeed(id);

    try {
        auto placing = placeCopy(up);
        co_await std::move(placing);
        std::deque<Job> jobs = planParts(up);
        auto uploading = uploadParts(up, std::move(jobs));
        co_await std::move(uploading);

        // The manifest, last.
        const auto now = find(id);
        // Looked up again because the parts may have taken long and the transfer can be gone by
        // now; that ends the run without an error.
        if (!now) {
            resetSpeed(id);
            co_return;
        }
        auto storing = storeManifest(up, *now);
        const QString ref = co_await std::move(storing);
        if (!self)
            co_return;
        // Tested once more after the manifest is stored, so a run cancelled during that wait does
        // not mark the copy as uploaded.
        if (run->cancelled)
            throw Cancelled();
        const qint64 totalBytes = now->totalBytes();
        // The count is set to the full size here, as the last progress report may still be short
        // of it.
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
        if (self)
            resetSpeed(id);
    } catch (...) {
        // A cancelled run leaves no problem on the copy; any other exception is recorded by
        // failed().
        if (self && !run->cancelled) {
            failed(id, std::current_exception());
        } else if (self) {
            resetSpeed(id);
        }
    }
}

// Three cases: a hosted copy takes its part size from its own record and needs no folder, a copy
// with a folder goes on using it, and a new one gets a folder after the room check. The room is
// therefore not checked again when an upload is taken up later.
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
    // Gives a name such as "Harbour - Anna - 2024-05-07 14.30", in local time.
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
    // Saved before any part goes up, so a restart finds the folder again instead of making a
    // second one.
    app_.save();
    if (up.run->cancelled)
        throw Cancelled();
}

// Called before each group of account requests rather than once per run. A vanished account counts
// as a cancellation, so the run ends quietly, and the run is checked again after the wait because
// it may have been stopped meanwhile.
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
    // The free space is not known: the upload goes ahead rather than being refused on a guess.
    if (!free)
        co_return;
    const qint64 needed = PartPlan::roomNeeded(up.transfer.totalBytes(), pieceSize);
    // Exactly enough room passes. The error is of kind `full` and names both amounts, so the user
    // can see how much to clear.
    if (*free < needed)
        throw CloudError(QStringLiteral("there isn’t room: it needs ") + Format::byteCount(needed)
                + QStringLiteral(", and ") + Format::byteCount(*free) + QStringLiteral(" is free. Make room on ")
                + name(up.copy.provider) + QStringLiteral(", or send it Peer to Peer"),
            CloudError::Kind::full);
}

// Splits the files into parts and leaves out of the jobs what `up.copy.parts` shows as already up.
// It must run after placeCopy, since the part size is perPart times pieceSize; perPart is widened
// first so the product is formed in 64 bits.
std::deque<CloudCopies::Job> CloudCopies::planParts(Upload& up)
{
    PartPlan plan = PartPlan::of(up.transfer.files, qint64(up.perPart) * pieceSize, up.copy.parts);
    up.layout = std::move(plan.layout);
    up.done = plan.done;
    // Written back at once so the record has the shape of this plan before the first part ends.
    // The byte count is set outright and may fall here, whereas progress reports only raise it.
    setCloud(up.id, [&](CloudCopy& c) {
        c.parts = up.layout;
        c.uploadedBytes = up.done;
    });
    up.wanted.clear();
    // The manifest's name makes the list non-empty even when no job is left, and runJob takes a
    // non-empty list as the sign of a hosted copy.
    if (up.hosted) {
        up.wanted.append(manifestName());
        for (const Job& j : plan.jobs)
            up.wanted.append(partName(j.file, j.part));
    }
    return std::move(plan.jobs);
}

// Fills up to jobsInFlight places, then starts one new part for each that ends well. After an
// error or a cancellation it starts no more but still waits for those in flight, so no part is
// under way when it reports the outcome.
QCoro::Task<> CloudCopies::uploadParts(Upload& up, std::deque<Job> jobs)
{
    QPointer<CloudCopies> self(this);
    const std::shared_ptr<Run>& run = up.run;
    // Shared with the jobs, which are not awaited here and may outlive this frame.
    auto group = std::make_shared<Group>();
    group->done = up.done;
    platform::Instant lastSave = platform::Clock::monotonic();
    std::exception_ptr firstError;
    while (!jobs.empty() && group->inFlight < jobsInFlight) {
        startPart(up, group, jobs.front());
        jobs.pop_front();
    }
    // Both conditions are needed: a job can end before the loop waits, even inside startPart,
    // leaving a result with nothing in flight.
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
                // Kept once: the errors that follow mostly come from the stop flag set below and
                // would hide the real cause.
                if (!firstError && !run->cancelled)
                    firstError = r.error;
                // The others stop at once; no new one starts.
                run->stop->store(true);
                continue;
            }
            // A part that ended well after the failure is dropped, so its place in the layout
            // stays without a reference.
            if (firstError || run->cancelled)
                continue;
            up.layout[r.job.file][r.job.part] = r.ref;
            group->finish(r.job.key(), r.job.bytes);
            // The record is updated after every part but saved at most about every five seconds,
            // so a crash can lose the references of the parts ended since the last save.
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

// Copies what the upload needs into `part`, so the uploading threads never read `up`. The call
// returns once the job is started; its outcome arrives through group->ended().
void CloudCopies::startPart(const Upload& up, const std::shared_ptr<Group>& group, const Job& job)
{
    QPointer<CloudCopies> self(this);
    const QUuid id = up.id;
    CloudUpload::Part part;
    part.provider = up.copy.provider;
    part.path = up.transfer.paths.value(job.file);
    part.fileSize = up.transfer.files[job.file].size;
    part.fileIndex = job.file;
    // With 8 pieces to a part, part 2 of a file begins at piece 16. `pieces` is the full count
    // even for a file's last part, with fileSize given alongside.
    part.firstPiece = job.part * up.perPart;
    part.pieces = up.perPart;
    part.name = partName(job.file, job.part);
    part.folder = up.folder;
    part.key = up.key;
    part.piece = pieceSize;
    part.stop = up.run->stop;
    // Handed over as a function, so the upload can ask for a current token when it needs one
    // instead of holding one from the start.
    part.token = [account = up.account]() -> QCoro::Task<QString> {
        if (!account)
            throw CloudError(QStringLiteral("Kestrove is closing"));
        auto asking = account->token();
        co_return co_await std::move(asking);
    };
    const qint64 partKey = job.key();
    // Weak, so a late progress report does not keep the group of a finished run alive.
    std::weak_ptr<Group> weak = group;
    // Runs on the uploading threads: it touches the group under its lock and leaves everything on
    // CloudCopies to the main thread.
    part.progress = [weak, self, id, partKey](qint64 bytes) {
        const auto g = weak.lock();
        if (!g)
            return;
        const qint64 total = g->set(partKey, bytes);
        onMain([self, id, total] {
            if (!self)
                return;
            // Reports from several parts can arrive out of order; if 150 comes after 170, the
            // count stays at 170.
            self->setCloud(id, [&](CloudCopy& c) { c.uploadedBytes = std::max(c.uploadedBytes, total); });
            self->noteCloudSpeed(id, total);
        });
    };
    // Raised before runJob, which can end before its first wait and lower the count again.
    group->inFlight += 1;
    runJob(self, up.run, group, id, job, std::move(part), up.wanted);
}

// Takes the header from the transfer as it is now, but the parts from this run's layout, which by
// now has a reference for each part.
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
    // The logo is optional: when the file can't be opened the manifest goes without one.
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
        // Forgotten before the upload starts, so a failed attempt does not leave a used slot to be
        // tried again.
        setCloud(up.id, [](CloudCopy& c) {
            if (c.uploadSlots)
                c.uploadSlots->remove(manifestName());
        });
        // The source is read until it gives nothing: the first call hands over all the bytes, the
        // next an empty array. The flag is shared so that copies of the function agree on it.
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

// Nobody awaits this task, so it takes its arguments by value and lets no exception out. Every
// path must reach group->ended(), or inFlight would never fall and uploadParts would wait for
// ever.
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
                // The wait for the slot can be long, so the run is checked again before any bytes
                // are sent.
                if (!self || run->cancelled)
                    throw Cancelled();
                auto uploading = CloudUpload::uploadPart(part);
                result.ref = co_await std::move(uploading);
            } catch (...) {
                // Caught here rather than by the outer handler, so the slot is still removed
                // below.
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
    // A part that finished after the cancellation counts as cancelled, and its reference is not
    // recorded.
    if (!result.error && run->cancelled)
        result.error = std::make_exception_ptr(Cancelled());
    // Last, because this may resume uploadParts at once, inside the call.
    group->ended(std::move(result));
}
