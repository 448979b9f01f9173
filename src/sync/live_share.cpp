// The bookkeeping of one share's live state: its links, requests in flight,
// failures and serving figures.
#include "live_share.h"

#include "files/transfer_paths.h"
#include "net/peer_link.h"
#include "platform/debug_log.h"
#include "sync/sync_scan.h"

#include <algorithm>

// Links

bool LiveShare::holds(const LinkPtr& link) const
{
    return std::find(links.begin(), links.end(), link) != links.end();
}

// The pointer leads into `unproven` and is good only until that vector next changes.
LiveShare::Pending* LiveShare::pendingOf(const LinkPtr& link)
{
    const auto it = std::find_if(unproven.begin(), unproven.end(), [&](const Pending& p) { return p.link == link; });
    return it == unproven.end() ? nullptr : &*it;
}

// The result holds its own handles, so a caller may drop links while walking it.
std::vector<LiveShare::LinkPtr> LiveShare::allLinks() const
{
    std::vector<LinkPtr> all = links;
    for (const Pending& pending : unproven)
        all.push_back(pending.link);
    return all;
}

std::vector<LiveShare::LinkPtr> LiveShare::unprovenLongerThan(double limit) const
{
    std::vector<LinkPtr> late;
    for (const Pending& pending : unproven)
        if (platform::Clock::monotonic().since(pending.since) > limit)
            late.push_back(pending.link);
    return late;
}

bool LiveShare::drop(const LinkPtr& link, SyncWriters& writers)
{
    // Done before the test below, so a link that was still being proven is forgotten too, though
    // the answer is then false.
    std::erase_if(unproven, [&](const Pending& p) { return p.link == link; });
    const auto it = std::find(links.begin(), links.end(), link);
    if (it == links.end())
        return false;
    links.erase(it);
    if (const auto flight = inFlight.find(link.get()); flight != inFlight.end()) {
        for (const auto& [generation, index] : flight->second) {
            const auto f = fetching.find(generation);
            // The file may have been completed or cancelled since the piece was asked for.
            if (f == fetching.end())
                continue;
            f->second.requested.erase(index);
            // Starting over from 0 is enough: nextWanted passes the pieces that are done or still
            // asked for on other links and stops at the freed ones.
            f->second.next = 0;
            writers.get(id)->forget(f->second.job.path, index);
        }
        // The key is a bare pointer: left behind, the entry would keep counting as outstanding and
        // could be taken for that of a later link at the same address.
        inFlight.erase(flight);
    }
    if (main == link)
        main = links.empty() ? nullptr : links.front();
    if (links.empty()) {
        main = nullptr;
        remoteList.reset();
        // The other side may have restarted and forgotten this side's list:
        // the next connection sends it again, or neither side would plan.
        sentList.reset();
    }
    return true;
}

// Fetching

bool LiveShare::idleFetching() const
{
    return fetching.empty() && complete.empty() && !flushing;
}

int LiveShare::outstanding() const
{
    int n = 0;
    for (const auto& [link, set] : inFlight)
        n += int(set.size());
    return n;
}

// A link without an entry in `inFlight` counts as 0. The strict comparison keeps the earlier link
// on a tie: counts of 3, 1 and 1 choose the second.
LiveShare::LinkPtr LiveShare::leastBusy(const SyncWriter& writer, const QString& path) const
{
    LinkPtr chosen;
    int least = 0;
    for (const LinkPtr& link : links) {
        if (writer.draining(link.get(), path))
            continue;
        const auto n = inFlight.find(link.get());
        const int count = n == inFlight.end() ? 0 : int(n->second.size());
        if (!chosen || count < least) {
            chosen = link;
            least = count;
        }
    }
    return chosen;
}

void LiveShare::expireRequests(double limit, SyncWriters& writers)
{
    for (auto& [generation, f] : fetching) {
        // Walked as a copy, because the loop erases from the original.
        const auto requested = f.requested;
        for (const auto& [index, at] : requested) {
            if (platform::Clock::monotonic().since(at) <= limit)
                continue;
            f.requested.erase(index);
            writers.get(id)->forget(f.job.path, index);
            // The request does not record its link, so the pair is taken out of every set. An
            // answer that still arrives is then turned away by answered().
            for (auto& [link, set] : inFlight)
                set.erase({ generation, index });
            // Only ever lowered: with `next` at 7 and piece 3 expired it becomes 3, and nextWanted
            // skips 4 to 6 again if they are still asked for.
            f.next = std::min(f.next, index);
        }
    }
}

// Relies on no wanted piece lying below `next`, so whatever takes a request back must lower it.
// With 5 pieces, 0 and 1 done and 2 asked for, it moves from 0 to 3. It books nothing: until
// request() is called, the same index comes back.
int LiveShare::Fetch::nextWanted()
{
    int index = next;
    while (index < pieces && (done.contains(index) || requested.count(index)))
        ++index;
    next = index;
    return index;
}

void LiveShare::request(quint64 generation, int index, const LinkPtr& on)
{
    // Throws when the generation is not being fetched, before anything is booked.
    Fetch& f = fetching.at(generation);
    f.next = index + 1;
    f.requested[index] = platform::Clock::monotonic();
    inFlight[on.get()].insert({ generation, index });
}

bool LiveShare::answered(const PeerLink* link, quint64 generation, int index)
{
    const auto set = inFlight.find(link);
    // The erase is itself the test: a second answer, or one to a request that expired or was
    // cancelled, finds nothing to remove and gives false.
    if (set == inFlight.end() || !set->second.erase({ generation, index }))
        return false;
    if (const auto f = fetching.find(generation); f != fetching.end())
        f->second.requested.erase(index);
    return true;
}

bool LiveShare::completed(quint64 generation, SyncWriters& writers, const std::optional<QString>& folder)
{
    const auto it = fetching.find(generation);
    if (it == fetching.end())
        return false;
    // Moved out before the erase destroys the entry; the path is needed for all that follows.
    Job job = std::move(it->second.job);
    fetching.erase(it);
    std::optional<SyncWriter::Detached> file = writers.get(id)->detach(job.path);
    // The fetch is already gone from the books at this point, so the file is neither fetched nor
    // complete.
    if (!file)
        return false;
    const QString partPath
        = folder ? SyncScan::resolve(*folder, job.path).value_or(QString()) + TransferPaths::partialSuffix : QString();
    finishing.insert(job.path);
    complete.push_back(Complete { std::move(job), *file, partPath });
    return true;
}

void LiveShare::cancel(quint64 generation, SyncWriters& writers)
{
    const auto it = fetching.find(generation);
    if (it == fetching.end())
        return;
    // Deletes the partial file too, through the folder it was opened in.
    writers.get(id)->abandon(it->second.job.path);
    // Clears the requests from each link's set, so they no longer weigh in leastBusy() and late
    // answers are refused. Must run before the entry that lists them is erased.
    for (auto& [link, set] : inFlight)
        for (const auto& [index, at] : it->second.requested)
            set.erase({ generation, index });
    fetching.erase(it);
}

void LiveShare::failed(const Job& job, const QString& problem)
{
    Failure& f = failures[job.path];
    // Another size or time means another version, which starts with a full set of tries. A new
    // entry is default-made and normally passes through here as well.
    if (f.state.size != job.state.size || f.state.mtime != job.state.mtime)
        f = Failure { job.state, 0, {}, false, {} };
    f.count += 1;
    f.queued = false;
    f.problem = problem;
    // Pauses run 5, 10, 20 and 40 seconds for the first four failures; the cap of 16 keeps the
    // shift within an int.
    f.retryAt = platform::Clock::monotonic().adding(firstRetry * double(1 << std::min(f.count - 1, 16)));
    if (f.count >= maxTries)
        debugLog(QStringLiteral("sync: giving up on ") + job.path + QStringLiteral(" after %1 tries: ").arg(f.count)
            + problem);
}

bool LiveShare::retryDue() const
{
    // A queued file is left out so that it is not queued twice; failed() clears the mark. From the
    // fifth failure on, the count alone keeps the file from coming due.
    return std::any_of(failures.begin(), failures.end(),
        [](const Failure& f) { return !f.queued && f.count < maxTries && platform::Clock::monotonic() >= f.retryAt; });
}

void LiveShare::keepFailures(const QHash<QString, FileState>& wanted)
{
    for (auto it = failures.begin(); it != failures.end();) {
        const auto w = wanted.constFind(it.key());
        // A file given up stays so while the same version is wanted; a changed size or time clears
        // its record.
        if (w == wanted.constEnd() || w->size != it->state.size || w->mtime != it->state.mtime)
            it = failures.erase(it);
        else
            ++it;
    }
}

// Leaves `finishing` alone; the caller takes the paths out first, while `complete` still names
// them.
void LiveShare::discardComplete()
{
    for (Complete& c : complete)
        SyncWriter::discard(c.file);
    complete.clear();
}

void LiveShare::tearDown(bool removed)
{
    retryTask.reset();
    tornDown = true;
    jobs.clear();
    fetching.clear();
    inFlight.clear();
    // Files whose every byte is in still hold their descriptors. A paused
    // share puts them in place, as the batch would have; a removed share's
    // are deleted, open or, once their flush is over, closed.
    if (removed) {
        // Only the waiting files leave `finishing`; paths of a group already being flushed stay in
        // it.
        for (const Complete& c : complete)
            finishing.remove(c.job.path);
        discardComplete();
    }
}

// Serving

void LiveShare::beginServing(const QMap<QString, FileState>& baseline)
{
    serving = true;
    servedDone = 0;
    servedFiles.clear();
    serveMeter = RateMeter();
    // Without a listing from the other side its map is empty, and every file of this side counts
    // as lacking there.
    const QMap<QString, FileState> mine = localList.value_or(baseline);
    const QMap<QString, FileState> theirs = remoteList.value_or(QMap<QString, FileState>());
    int count = 0;
    qint64 total = 0;
    // Both in key order: one walk side by side.
    auto other = theirs.constBegin();
    for (auto it = mine.constBegin(); it != mine.constEnd(); ++it) {
        // Skips names only the other side has. With a, b, d here and b, c there, a counts, b is
        // compared, c is passed and d counts.
        while (other != theirs.constEnd() && other.key() < it.key())
            ++other;
        if (other == theirs.constEnd() || other.key() != it.key() || !SyncScan::same(*other, it.value())) {
            count += 1;
            total += it.value().size;
        }
    }
    // Never 0: when the lists agree, the run stands as 1 file with 0 bytes.
    servedCount = std::max(1, count);
    servedTotal = total;
    debugLog(QStringLiteral("sync sending %1 file(s), %2 bytes").arg(servedCount).arg(servedTotal));
}

void LiveShare::served(const QString& path, qint64 bytes, platform::Instant now)
{
    lastServe = now;
    servedDone += bytes;
    servedFiles.insert(path);
    // Pieces served twice can exceed the estimate, so the total grows along: 8 of 10 bytes done
    // and 4 more make 12 of 12.
    servedTotal = std::max(servedTotal, servedDone);
    // The meter is given the running sum, not the size of this piece.
    serveMeter.add(servedDone, now);
}
