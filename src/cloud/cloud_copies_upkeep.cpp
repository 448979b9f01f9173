// Upkeep: the tick, the deletion of copies and the queue of folders to
// delete, kept in the user defaults until their account is connected.
#include "cloud/cloud_account.h"
#include "cloud/cloud_copies_support.h"
#include "cloud_copies.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/user_defaults.h"

using namespace cloudcopies;

namespace {

// Retries uploads and announcements, removes copies whose days are up and deletes the folders left
// behind. tick walks the transfers and starts work without waiting for it, with failedAt_ spacing
// the attempts. deleteCloudCopy serves a transfer that keeps its cloud record, which gets marked
// deleted; forgetCloudCopy serves one about to lose it, so the folder goes into a stored queue
// that deletePending works through. Both routes let stopped runs settle before they delete a
// folder.
const QString pendingKey = QStringLiteral("kestrove.cloudPendingDeletes");

QStringList pendingList()
{
    return platform::UserDefaults::stringList(pendingKey).value_or(QStringList());
}

} // namespace

void CloudCopies::tick()
{
    Q_ASSERT(onMainThread());
    // Days become seconds: 7 days are 604,800.
    const double keep = double(keepDays()) * 86'400;
    // Stands in for "has not failed", so a transfer missing from failedAt_ passes the spacing test
    // at once.
    const platform::Date distantPast { -1e18 };
    for (const OutgoingTransfer& t : app_.outgoing()) {
        if (!t.cloud || t.cloud->deleted.value_or(false))
            continue;
        const CloudCopy& c = *t.cloud;
        const platform::Date now = platform::Clock::now();
        // Starts an upload again unless the owner refused it, the transfer is cancelled or a run
        // is already under way. The spacing counts from the last recorded failure.
        const auto retry = [&] {
            if (c.held.value_or(false) || t.state == OutgoingTransfer::State::cancelled || runs_.contains(t.id))
                return;
            if (now.since(failedAt_.value(t.id, distantPast)) > retrySpacing)
                startCloudUpload(t.id);
        };
        if (c.hosted()) {
            if (c.ready() && !t.dropDelivered.value_or(false) && t.state != OutgoingTransfer::State::cancelled
                && now.since(failedAt_.value(t.id, distantPast)) > retrySpacing) {
                // Stamped before the announcement starts, so a tick that comes while the post is
                // still waiting does not start a second one.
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
            // A hosted copy leaves here and does not reach the expiry test below, which is for
            // copies in the sender's own cloud.
            continue;
        }
        if (c.ready()) {
            // uploadedAt is read without a test, so ready() has to imply that it is set.
            if (c.uploadedAt->adding(keep) < now)
                deleteCloudCopy(t.id, true);
            continue;
        }
        retry();
    }
    app_.expireHosted();
    // The queue is tried on each tick, so a folder that had to wait for its account goes soon
    // after the account is connected.
    [](QPointer<CloudCopies> self) -> QCoro::Task<> {
        if (!self)
            co_return;
        auto pass = self->deletePending();
        co_await std::move(pass);
    }(this);
}

void CloudCopies::forgetCloudCopy(const OutgoingTransfer& transfer)
{
    // The run is stopped before the early return, so an upload that has not made its folder yet
    // ends as well.
    runs_.stop(transfer.id);
    if (!transfer.cloud || transfer.cloud->deleted.value_or(false) || !transfer.cloud->folder)
        return;
    // Only this transfer's folder is queued; a hosted copy has none of its
    // own (the owner's folder is the owner's to delete).
    QStringList list = pendingList();
    list.append(rawValue(transfer.cloud->provider) + QLatin1Char('|') + *transfer.cloud->folder);
    // The entry is stored before the deletion is tried, so it outlasts a failure or a restart.
    platform::UserDefaults::setStringList(pendingKey, list);
    [](QPointer<CloudCopies> self) -> QCoro::Task<> {
        if (!self)
            co_return;
        auto pass = self->deletePending();
        co_await std::move(pass);
    }(this);
}

void CloudCopies::deleteCloudCopy(const QUuid& id, bool expired)
{
    runs_.stop(id);
    const auto t = find(id);
    if (!t || !t->cloud || t->cloud->deleted.value_or(false))
        return;
    // With no folder and no run stopping there is nothing to delete. While a run is still stopping
    // it may yet make the folder, so deleteTask decides after it has ended.
    if (!t->cloud->folder && !runs_.anyStopping()) {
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
    if (runs_.anyStopping()) {
        auto settling = settleStopped();
        co_await std::move(settling);
        if (!self)
            co_return;
        // If the transfer was removed meanwhile, the copy passed in is used, so its folder is
        // still deleted.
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
        // The error is kept and reported below, after the check that the object outlived the wait.
        error = std::current_exception();
    }
    if (!self)
        co_return;
    const QUuid id = transfer.id;
    if (error) {
        const QString text = QStringLiteral("Couldn’t delete it from ") + name(provider) + QStringLiteral(" yet: ")
            + errorText(error) + QStringLiteral(". Kestrove tries again later.");
        setCloud(id, [&](CloudCopy& c) { c.problem = text; });
        // The copy stays unmarked, so tick finds an expired one again and retries the deletion.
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
    // A deletion the user asked for ends without a notification and without publishing again.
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
    if (runs_.anyStopping()) {
        auto settling = settleStopped();
        co_await std::move(settling);
        if (!self)
            co_return;
    }
    // Entries can be added during the waits below, so this snapshot is kept to tell them apart at
    // the end.
    const QStringList read = pendingList();
    if (read.isEmpty())
        co_return;
    QStringList stay;
    for (const QString& entry : read) {
        // Splits at the first bar, so a folder may contain one: "x|a|b" gives provider x and
        // folder a|b. An entry with either side empty, or an unknown provider, leaves the queue.
        const qsizetype bar = entry.indexOf(u'|');
        if (bar <= 0 || bar == entry.size() - 1)
            continue;
        const auto provider = cloudProviderFromRawValue(entry.left(bar));
        if (!provider)
            continue;
        const QString folder = entry.mid(bar + 1);
        // Returning here leaves the stored list untouched, so the next pass goes through these
        // entries again.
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
            // A failed deletion keeps its entry for the next pass and does not hold up the others.
            stay.append(entry);
        }
    }
    // The list is read again so that additions are not overwritten. If A and B were read, A was
    // deleted, B failed and C came in meanwhile, B and C are stored.
    QStringList added;
    for (const QString& entry : pendingList())
        if (!read.contains(entry))
            added.append(entry);
    platform::UserDefaults::setStringList(pendingKey, stay + added);
}
