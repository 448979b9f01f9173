// The application side of the central model: construction and start-up,
// saving, the listener, the stall check and badge, the activity rows,
// background running and the sharing of texts.
#include "app/app_hooks.h"
#include "app/background_prefs.h"
#include "app/branding.h"
#include "app/listening_summary.h"
#include "app/network_watch.h"
#include "app/notifier.h"
#include "app/share_texts.h"
#include "app/stall_check.h"
#include "app/transfer_status.h"
#include "app_model.h"
#include "cloud/cloud_account.h"
#include "cloud/cloud_copies.h"
#include "cloud/cloud_download.h"
#include "links/receiving_links.h"
#include "model/cloud_error.h"
#include "model/contact_book.h"
#include "model/history.h"
#include "model/prefs.h"
#include "model/saved_state.h"
#include "model/state_writer.h"
#include "net/connection_router.h"
#include "net/key_table.h"
#include "net/peer_link.h"
#include "net/port_mapper.h"
#include "platform/clock_timer.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "platform/desktop.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "platform/wire_json.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "service/account.h"
#include "service/callback_registry.h"
#include "service/callbacks.h"
#include "service/links.h"
#include "sync/syncer.h"

#include <QTimer>
#include <algorithm>

namespace {

constexpr int stallIntervalMs = 10'000;
// The end of a sync pause is noticed on this tick as well, so a resume can come up to about a
// minute after its set time.
constexpr int cloudIntervalMs = 60'000;
constexpr int retryAfterWakeMs = 5'000;
constexpr int retryAfterNetworkChangeMs = 3'000;
// In seconds, unlike the delays above, because it goes straight to ClockTimer::after, which takes
// seconds.
constexpr double backgroundWatchDelaySeconds = 2.0;

// Tells the caller whether the value really changed, so that a setter emits changed only for a
// real difference: setting a sheet flag to true twice gives one signal, not two.
template <typename T> bool store(T& field, const T& value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

// The token of the user's own account at a provider, for downloads of
// copies that lie there.
QCoro::Task<QString> ownCloudToken(QPointer<AppModel> self, CloudProvider provider)
{
    // A task runs up to its first suspension when called, so this check covers a model that was
    // gone before the request came.
    if (!self)
        throw CloudError(QStringLiteral("Kestrove is closing"));
    // Nothing touches the model after the wait, so it may be destroyed while the token is being
    // fetched.
    auto pending1 = self->cloud()->account(provider).token();
    co_return co_await std::move(pending1);
}

} // namespace

AppModel::AppModel(QObject* parent)
    : AppModel(nullptr, nullptr, parent)
{
    startupStep(QStringLiteral("account: reading the stored profile"));
    // ownAccount_ holds the object and account_ only points to it; the rest of the class goes
    // through account_.
    ownAccount_ = std::make_unique<Account>();
    account_ = ownAccount_.get();
    history_ = std::make_unique<History>();
    startupStep(QStringLiteral("history loaded"));
    // In the callback test set-up peers are taken to reach this computer, so
    // dial-back requests are posted as they would be from an open network.
    PortMapper::Config mapping = PortMapper::Config::from(*platform::Config::current());
    mapping.callbackTestDirInUse = [] { return Callbacks::testDir().has_value(); };
    portMapper_ = std::make_unique<PortMapper>(std::move(mapping));
    notifier_ = std::make_unique<Notifier>();
    connect(notifier_.get(), &Notifier::showMainWindowRequested, this, &AppModel::showMainWindow);
    startupStep(QStringLiteral("port mapper and notifier made"));
    cloud_ = std::make_unique<CloudAccounts>();
    // In the order the members are declared: the hooks before the engines.
    hooks_ = std::make_unique<AppHooks>(*this);
    // Each engine is given a reference to the hooks. Members are destroyed in reverse order of
    // declaration, so the hooks outlive the engines that use them.
    sender_ = std::make_unique<Sender>(*hooks_);
    receiver_ = std::make_unique<Receiver>(*hooks_);
    links_ = std::make_unique<ReceivingLinks>(*hooks_);
    syncer_ = std::make_unique<Syncer>(*hooks_);
    connect(syncer_.get(), &Syncer::changed, this, &AppModel::changed);
    copies_ = std::make_unique<CloudCopies>(*hooks_);
    // The speeds pass through setCloudSpeed, which stays silent when they are the same as before.
    connect(copies_.get(), &CloudCopies::changed, this, [this] { setCloudSpeed(copies_->speeds()); });
    engines_ = hooks_.get();
    logo_ = Branding::own();
    router_ = std::make_unique<ConnectionRouter>();
    connect(router_.get(), &ConnectionRouter::listenerProblemChanged, this, &AppModel::changed);
    keepAwake_ = std::make_unique<platform::KeepAwake>();
    menuBarIcon_ = BackgroundPrefs::menuBarIcon();
    // Read before startUp, whose first cloud pass compares it with the clock: a pause that ran out
    // while the program was closed is lifted there.
    syncPausedUntil_ = BackgroundPrefs::syncPausedUntil();
    startupStep(QStringLiteral("engines made"));
    // Has to come last, since it uses the engines, the router, the port mapper and the cloud
    // accounts without testing whether they exist.
    startUp();
}

// Hands the saved records to the engines first, then opens the listener, and only then starts the
// engines, so that neither a peer nor an engine's own start meets empty lists. The timers and the
// steps that depend on a sign-in follow.
void AppModel::startUp()
{
    // For the callbacks set below that are kept outside the model: they test this pointer, where a
    // plain this could dangle.
    QPointer<AppModel> self(this);

    // A state file that cannot be read is moved aside by the store, so the
    // first save never overwrites what may still be recovered.
    startupStep(QStringLiteral("saved state: loading ") + SavedState::url());
    SavedState state = SavedState::load();
    startupStep(QStringLiteral("saved state loaded: %1 outgoing, %2 incoming, %3 synced, %4 receiving links")
                    .arg(state.outgoing.size())
                    .arg(state.incoming.size())
                    .arg(state.syncs.size())
                    .arg(state.boxes.size()));
    // The lists are moved out from here on, which is why their sizes are logged above; state must
    // not be read afterwards.
    sender_->setTransfers(std::move(state.outgoing));
    receiver_->setTransfers(std::move(state.incoming));
    syncer_->setShares(std::move(state.syncs));
    links_->setBoxes(std::move(state.boxes));

    contacts_->setOwnEmail(account_->email());

    // Routing order: a transfer id is held by at most one of them.
    router_->setOwners({ sender_.get(), syncer_.get(), links_.get(), &links_->deliveryOwner(), receiver_.get() });
    // The owners are set before the port opens, so a peer that connects at once can already be
    // matched to the engine holding its transfer.
    startListening(0);
    startupStep(router_->listening()
            ? QStringLiteral("listener bound on port %1").arg(router_->port())
            : QStringLiteral("listener: port %1 busy, trying again shortly").arg(Prefs::port()));

    // Set before the port mapper's test below and before restoredSteps, which both read it.
    testHome_ = Prefs::home().has_value();

    // Connected before the mapper starts, so that its first result also leads to a republish.
    connect(portMapper_.get(), &PortMapper::reachChanged, this, &AppModel::republishAll);
    // The self-test moves files over loopback: asking the router for a
    // forwarding would only hold pool threads its own transfer needs.
    // Tests of the real application outside a test home turn it off too: a
    // pass still waiting on the network when they end it is not their subject.
    if (!testHome_ && !Prefs::selfTest() && platform::Config::current()->portMapping != QLatin1String("off")) {
        portMapper_->start(Prefs::port());
        startupStep(QStringLiteral("port mapper started"));
    }

    sender_->start();
    receiver_->start();
    links_->start();
    syncer_->start();
    startupStep(QStringLiteral("engines started"));

    // Covers a sign-in while the program runs. An account found signed in at start-up is handled
    // by restoredSteps, which calls the same method.
    connect(account_, &Account::verified, this, &AppModel::verifiedSteps);

    stallTimer_ = new QTimer(this);
    stallTimer_->setInterval(stallIntervalMs);
    // A coarse timer may drift by about 5 percent, here half a second in ten, which lets the
    // system group wake-ups; nothing in these checks needs an exact moment.
    stallTimer_->setTimerType(Qt::CoarseTimer);
    connect(stallTimer_, &QTimer::timeout, this, [this] {
        checkStalls();
        updateKeepAwake();
    });
    stallTimer_->start();

    // Watching for wake and network changes loads plugins and opens the
    // system bus: 10 to 40 ms of the main thread, which the first seconds
    // (a code opened at launch, its dial, its first requests) need more. A
    // change in those seconds is no different from the state the watch finds
    // when it starts.
    // A self-test has no use for either, and both reach the system bus.
    if (!Prefs::selfTest())
        ClockTimer::after(this, backgroundWatchDelaySeconds, [this] { startBackgroundWatch(); });
    startupStep(QStringLiteral("timers started"));

    // The receiving links' payloads name the connected provider; the test
    // account's connection never changes.
    for (CloudAccount* cloudAccount : { &cloud_->google(), &cloud_->dropbox() })
        cloudAccount->onChange = [self] {
            // The account's callback may come late, so the model is tested before it saves and
            // republishes.
            if (!self)
                return;
            self->save();
            self->engines_->republishReceivingLinks();
        };

    // Copies in the user's own account (hosted uploads) are read with its token.
    CloudDownload::setOwnToken([self](CloudProvider provider) { return ownCloudToken(self, provider); });

    // The first pass does not wait for this timer, as restoredSteps makes it. A tick that comes
    // while tokens are still being read does no more than check the sync pause.
    cloudTimer_ = new QTimer(this);
    cloudTimer_->setInterval(cloudIntervalMs);
    cloudTimer_->setTimerType(Qt::CoarseTimer);
    connect(cloudTimer_, &QTimer::timeout, this, &AppModel::cloudTick);
    cloudTimer_->start();

    // Last, because with tokens already at hand it runs the signed-in steps and the first cloud
    // pass within this call.
    restoredSteps();
}

bool AppModel::restoring() const
{
    // True while at least one of the three is still reading its stored token; cloudTick holds back
    // the work on copies until then.
    return account_->restoring() || cloud_->google().restoring() || cloud_->dropbox().restoring();
}

// Waits for one source at a time and starts again from the top when that one is done. If the
// account and Dropbox are both pending, the first call waits for the account, the second for
// Dropbox, and the third gets through to the steps at the end.
void AppModel::restoredSteps()
{
    // What needs to know which accounts are signed in waits for the tokens
    // stored in the keychain. With the test store they are there before the
    // constructor returns; the system keychain may take a person unlocking
    // it, and the event loop runs meanwhile.
    if (account_->restoring()) {
        // Single-shot, so a later restoreDone from the same object does not run the start-up steps
        // again.
        connect(account_, &Account::restoreDone, this, &AppModel::restoredSteps, Qt::SingleShotConnection);
        return;
    }
    for (CloudAccount* cloudAccount : { &cloud_->google(), &cloud_->dropbox() }) {
        if (cloudAccount->restoring()) {
            // Returns after connecting to the first account still pending. Connecting to both
            // would let each signal lead on to the end, and the first cloud pass could run twice.
            connect(cloudAccount, &CloudAccount::restoreDone, this, &AppModel::restoredSteps, Qt::SingleShotConnection);
            return;
        }
    }
    startupStep(QStringLiteral("account and cloud tokens read (%1)")
                    .arg(account_->stage() == Account::Stage::verified ? QStringLiteral("signed in")
                                                                       : QStringLiteral("not signed in")));
    // In a test home the signed-in steps are not started from here, even with a verified account.
    if (account_->stage() == Account::Stage::verified && !testHome_) {
        verifiedSteps();
        startupStep(QStringLiteral("account: signed-in steps started (callbacks, inbox, publishing)"));
    }
    startupStep(QStringLiteral("first cloud pass"));
    cloudTick();
    startupStep(QStringLiteral("first cloud pass done"));
}

// Can run more than once in a process: from restoredSteps at start-up and again on each verified
// signal. What it calls has to bear repetition.
void AppModel::verifiedSteps()
{
    // Set again although startUp did so, because the address may have become known, or changed,
    // since then.
    contacts_->setOwnEmail(account_->email());
    sender_->listenForCallbacks();
    syncer_->withdrawPending();
    listenToInbox();
    republishAll();
}

void AppModel::save()
{
    Q_ASSERT(onMainThread());
    // Calls can come while the model is still being built. A write at that point would lack the
    // transfers and replace the stored state.
    if (!sender_ || !receiver_)
        return;
    // Made on the first save and shared with saveInBackground.
    if (!stateWriter_)
        stateWriter_ = std::make_unique<StateWriter>();
    // Writes within this call, so the caller waits for it; saveInBackground leaves the encoding
    // and the flush to a worker.
    stateWriter_->writeNow(
        SavedState { sender_->transfers(), receiver_->transfers(), syncer_->shares(), links_->boxes() });
    // History and badge are derived from the same lists that were just saved, so code that changes
    // a transfer and saves need not refresh them itself.
    history_->update(sender_->transfers(), receiver_->transfers());
    updateBadge();
}

void AppModel::saveInBackground(std::function<void()> written)
{
    Q_ASSERT(onMainThread());
    if (!sender_ || !receiver_) {
        // With nothing to write the callback is still delivered, so a caller waiting for it is not
        // left hanging.
        if (written)
            onMain(std::move(written));
        return;
    }
    if (!stateWriter_)
        stateWriter_ = std::make_unique<StateWriter>();
    // The copy shares its texts with the engines' records; encoding the
    // copy and flushing it are the worker's.
    stateWriter_->write(SavedState { sender_->transfers(), receiver_->transfers(), syncer_->shares(), links_->boxes() },
        std::move(written));
    history_->update(sender_->transfers(), receiver_->transfers());
    updateBadge();
}

// Window and sheet state

void AppModel::setPane(const std::optional<Pane>& pane)
{
    Q_ASSERT(onMainThread());
    // The setters below follow this pattern: main thread only, and changed is emitted just for a
    // new value. A view that writes back what it has just read therefore starts no round of
    // updates.
    if (store(pane_, pane))
        emit changed();
}

void AppModel::setSelectedIncoming(const std::optional<QUuid>& id)
{
    Q_ASSERT(onMainThread());
    // An empty id is ignored: clearing the selection leaves the pane as it is.
    if (id)
        setPane(Pane::incoming(*id));
}

void AppModel::setLinksSelection(const LinksSelection& selection)
{
    Q_ASSERT(onMainThread());
    if (store(linksSelection_, selection))
        emit changed();
}

void AppModel::setShowReceiveSheet(bool on)
{
    Q_ASSERT(onMainThread());
    if (store(showReceiveSheet_, on))
        emit changed();
}

void AppModel::setShowSyncSheet(bool on)
{
    Q_ASSERT(onMainThread());
    if (store(showSyncSheet_, on))
        emit changed();
}

void AppModel::setShowLinksSheet(bool on)
{
    Q_ASSERT(onMainThread());
    if (store(showLinksSheet_, on))
        emit changed();
}

void AppModel::setShowWelcome(bool on)
{
    Q_ASSERT(onMainThread());
    if (store(showWelcome_, on))
        emit changed();
}

void AppModel::setMainWindowOpen(bool open)
{
    Q_ASSERT(onMainThread());
    if (store(mainWindowOpen_, open))
        emit changed();
}

void AppModel::setPushNext(const std::optional<QUuid>& id)
{
    Q_ASSERT(onMainThread());
    if (store(pushNext_, id))
        emit changed();
}

void AppModel::setDropTarget(const std::optional<DropTarget>& target)
{
    Q_ASSERT(onMainThread());
    if (store(dropTarget_, target))
        emit changed();
}

void AppModel::setOpenError(const std::optional<QString>& error)
{
    Q_ASSERT(onMainThread());
    if (store(openError_, error))
        emit changed();
}

void AppModel::open(const QString& text)
{
    Q_ASSERT(onMainThread());
    showMainWindow();
    // The task keeps its own copy of the text and a guarded pointer to the model, as it may go on
    // after this call has returned.
    openTask(QPointer<AppModel>(this), text);
}

QCoro::Task<> AppModel::openTask(QPointer<AppModel> self, QString text)
{
    // self needs no test here, since the task starts running within open, where the model is
    // alive.
    const std::optional<Links::OpenProblem> problem = co_await self->engines_->open(text, std::nullopt);
    // The model may have been destroyed during the wait.
    if (!self)
        co_return;
    // Success stores an empty value, which clears the message of an earlier failed attempt.
    self->setOpenError(problem ? std::optional<QString>(problem->text) : std::nullopt);
    // After a problem the receive sheet is left as it was, so one that is open stays open.
    if (!problem)
        self->setShowReceiveSheet(false);
    self->save();
}

void AppModel::setLogo(const QImage& logo)
{
    Q_ASSERT(onMainThread());
    if (store(logo_, logo))
        emit changed();
}

void AppModel::setCloudSpeed(const QHash<QUuid, double>& speeds)
{
    Q_ASSERT(onMainThread());
    if (store(cloudSpeed_, speeds))
        emit changed();
}

std::optional<QString> AppModel::listenerProblem() const
{
    // Without a router there is no problem to report, so the answer is empty rather than an error.
    return router_ ? router_->listenerProblem() : std::nullopt;
}

std::optional<double> AppModel::cloudUploadFraction(const OutgoingTransfer& transfer) const
{
    return ActivityList::cloudUploadFraction(transfer);
}

// Listener

void AppModel::startListening(int attempt)
{
    Q_ASSERT(onMainThread());
    if (router_)
        router_->startListening(attempt);
}

// Stall check and badge

void AppModel::checkStalls()
{
    Q_ASSERT(onMainThread());
    // Comes before the test for the engines because the badge needs no sender.
    updateBadge();
    if (!sender_ || !receiver_)
        return;
    // activeTransfer gives an optional that is kept in a local, so the pointer passed to collect
    // below stays valid for the whole call.
    const std::optional<OutgoingTransfer> active = sender_->activeTransfer();
    const StallCheck::Counts now
        = StallCheck::collect(active ? &*active : nullptr, receiver_->transfers(), syncer_->shares(), shareStatus());
    QSet<QUuid> stalled = StallCheck::stalled(now, stallLast_);
    // Replaced only after the comparison. Swapping these two lines would compare the counts with
    // themselves instead of with those of the previous pass.
    stallLast_ = now;
    if (store(stalled_, stalled))
        emit changed();
}

void AppModel::updateBadge()
{
    Q_ASSERT(onMainThread());
    if (!receiver_)
        return;
    const int count = StallCheck::badgeCount(receiver_->transfers(), syncer_->shares());
    const std::optional<QString> label = StallCheck::badgeLabel(count);
    // badgeShown_ lets the first call through even when its label is empty. Without it an empty
    // first label would equal the unset badge_, and the launcher would not be told about a count
    // of 0.
    if (badgeShown_ && label == badge_)
        return;
    badge_ = label;
    badgeShown_ = true;
    // Only the application itself shows a count on the launcher.
    if (platform::runsAsApplication())
        platform::setLauncherCount(count);
}

// Activity rows

ActivityList::Input AppModel::activityInput() const
{
    // Gathers what the rows, the menu bar title and the bar items are made from, so the three are
    // built from the same data. An engine that does not exist leaves its fields at their defaults.
    ActivityList::Input in;
    if (sender_) {
        in.outgoing = sender_->transfers();
        if (const Sender::Session* s = sender_->active()) {
            in.active.emplace(ActivityList::Session { s->transferID, s->receiverName });
            const auto& transfers = sender_->transfers();
            // The session holds only the id, so the transfer is looked up. If it is no longer in
            // the list, the session is still reported and activeTransfer stays unset.
            const auto it = std::find_if(
                transfers.begin(), transfers.end(), [&](const OutgoingTransfer& t) { return t.id == s->transferID; });
            if (it != transfers.end())
                in.activeTransfer = &*it;
        }
        for (const Sender::Session& s : sender_->waiting())
            in.waiting.push_back({ s.transferID, s.receiverName });
        in.activeFraction = sender_->activeFraction();
        in.sendReadout = sender_->readout();
    }
    if (receiver_) {
        in.incoming = receiver_->transfers();
        in.readouts = receiver_->readouts();
    }
    if (syncer_) {
        in.shares = syncer_->shares();
        in.shareStatus = shareStatus();
    }
    // The result of the last stall pass, not a fresh check, so a row can lag behind by up to one
    // interval.
    in.stalled = stalled_;
    in.cloudSpeed = cloudSpeed_;
    // Captures the model, and activeTransfer above is a raw pointer into the sender's list. An
    // Input is therefore for immediate use, as in the methods below, and not for keeping.
    in.outgoingStatus = [this](const OutgoingTransfer& t) { return TransferStatus::outgoing(t, *this); };
    in.incomingStatus = [](const IncomingTransfer& t) { return TransferStatus::incoming(t); };
    return in;
}

QHash<QUuid, ActivityList::ShareStatus> AppModel::shareStatus() const
{
    return syncer_ ? syncer_->status() : QHash<QUuid, ActivityList::ShareStatus>();
}

std::vector<AppModel::Activity> AppModel::activities() const
{
    return ActivityList::activities(activityInput());
}

QString AppModel::menuBarTitle() const
{
    return ActivityList::menuBarTitle(activityInput());
}

std::vector<AppModel::BarItem> AppModel::barItems() const
{
    return ActivityList::barItems(activityInput());
}

void AppModel::trash(const BarItem& item)
{
    Q_ASSERT(onMainThread());
    switch (item.kind) {
    case BarItem::Kind::outgoing:
        if (!sender_)
            return;
        for (const OutgoingTransfer& t : sender_->transfers()) {
            if (t.id != item.id)
                continue;
            // The pane is left before the record goes, so the window does not keep showing a
            // transfer that no longer exists. A pane that shows something else is not touched.
            if (pane_ == Pane::outgoing(item.id))
                setPane(Pane::newTransfer());
            // Removal can invalidate both the loop and t, so the id is taken from item and the
            // method returns without another step of the loop.
            sender_->remove(item.id);
            save();
            return;
        }
        return;
    case BarItem::Kind::incoming:
        if (!receiver_)
            return;
        for (const IncomingTransfer& t : receiver_->transfers()) {
            if (t.id != item.id)
                continue;
            if (pane_ == Pane::incoming(item.id))
                setPane(Pane::newTransfer());
            receiver_->deleteTransfer(item.id);
            save();
            return;
        }
        return;
    case BarItem::Kind::sync:
        // Unlike the two cases above, there is no search first: the state is saved even if no
        // share has this id.
        if (pane_ == Pane::sync(item.id))
            setPane(Pane::newTransfer());
        if (syncer_)
            syncer_->remove(item.id);
        save();
        return;
    }
}

// Background running

void AppModel::showMainWindow()
{
    // Asked for directly and not through updateDockIcon, which would still see the window as
    // closed and, with the menu bar icon on, request that the dock icon be hidden.
    emit dockIconRequested(true);
    emit mainWindowRequested();
}

void AppModel::updateKeepAwake()
{
    Q_ASSERT(onMainThread());
    // Only work in progress counts: an active send session, a busy syncer or an incoming transfer
    // in the receiving state. Transfers that merely wait let the computer sleep.
    bool busy = (sender_ && sender_->active()) || (syncer_ && syncer_->isBusy());
    if (receiver_)
        for (const IncomingTransfer& t : receiver_->transfers())
            busy = busy || t.state == IncomingTransfer::State::receiving;
    // Acts only on a change, so that each begin is matched by one end.
    if (busy == keepingAwake_)
        return;
    // Noted before the test below, so the flag follows the state in test runs too.
    keepingAwake_ = busy;
    // Test runs never ask the system for anything.
    if (!platform::runsAsApplication())
        return;
    if (busy)
        keepAwake_->begin(QStringLiteral("Kestrove is moving files"));
    else
        keepAwake_->end();
}

void AppModel::retryWaitingLater(int delayMs)
{
    // Dividing by 1000.0 converts to seconds without integer truncation: 5000 becomes 5.0, and
    // 1500 would become 1.5 rather than 1. The engines are tested when the timer fires, not now.
    ClockTimer::after(this, delayMs / 1000.0, [this] {
        if (receiver_)
            receiver_->retryWaitingNow();
        if (syncer_)
            syncer_->retryWaitingNow();
    });
}

void AppModel::startBackgroundWatch()
{
    Q_ASSERT(onMainThread());
    sleepWatcher_ = std::make_unique<platform::SleepWatcher>();
    connect(sleepWatcher_.get(), &platform::SleepWatcher::woke, this, [this] {
        debugLog(QStringLiteral("background: woke up"));
        retryWaitingLater(retryAfterWakeMs);
    });
    networkWatch_ = std::make_unique<NetworkWatch>();
    connect(networkWatch_.get(), &NetworkWatch::report, this, [this](const QString& description) {
        // Compares the new description with the last one. lastNetwork_ is updated below whether or
        // not a retry follows, so the next report is measured against the latest state.
        if (NetworkWatch::shouldRetry(lastNetwork_, description)) {
            debugLog(QStringLiteral("background: network changed (%1)").arg(description));
            retryWaitingLater(retryAfterNetworkChangeMs);
        }
        lastNetwork_ = description;
    });
    // Started after the connection is made, so the first report is not missed.
    networkWatch_->start();
}

void AppModel::setMenuBarIcon(bool on)
{
    Q_ASSERT(onMainThread());
    if (store(menuBarIcon_, on))
        emit changed();
    // Stored even when the value was already the same; only the signal depends on a change.
    BackgroundPrefs::setMenuBarIcon(on);
    updateDockIcon();
}

void AppModel::updateDockIcon()
{
    if (Prefs::home() && platform::Config::current()->headless)
        return;
    // The dock icon goes only when the menu bar icon is on and the window is closed. With the menu
    // bar icon off it stays, so the program keeps a visible way in.
    emit dockIconRequested(!(menuBarIcon_ && !mainWindowOpen_));
}

void AppModel::pauseSync(const std::optional<platform::Date>& until)
{
    Q_ASSERT(onMainThread());
    // A date pauses, an empty value resumes. Only shares paused here are recorded: with A paused
    // by hand and B and C running, B and C are stored, and the resume leaves A paused.
    if (until) {
        // The ids paused here join the stored ones, so a second pause keeps
        // the first's and the end of the pause resumes both.
        QStringList ids = BackgroundPrefs::syncPausedIDs();
        if (syncer_) {
            // Loops over a copy, because pause works on the syncer's own records while the loop is
            // running.
            for (const SyncShare& s : std::vector<SyncShare>(syncer_->shares())) {
                if (s.paused)
                    continue;
                syncer_->pause(s.id, true);
                ids.append(wirejson::uuidText(s.id));
            }
        }
        // An id can come up twice: B is paused here, resumed by hand, and then paused by a second
        // call while its first entry is still stored.
        ids.removeDuplicates();
        BackgroundPrefs::setSyncPausedIDs(ids);
        if (store(syncPausedUntil_, until))
            emit changed();
        BackgroundPrefs::setSyncPausedUntil(until);
        return;
    }
    // Skips entries that cannot be read as an id, shares that have since been removed and shares
    // already resumed by hand.
    if (syncer_)
        for (const QString& text : BackgroundPrefs::syncPausedIDs())
            if (const auto id = wirejson::toUuid(QJsonValue(text)))
                if (const SyncShare* share = syncer_->find(*id); share && share->paused)
                    syncer_->resume(*id);
    // Cleared after the loop that reads it, so a later pause starts with an empty list.
    BackgroundPrefs::setSyncPausedIDs({});
    if (store(syncPausedUntil_, std::optional<platform::Date>()))
        emit changed();
    BackgroundPrefs::setSyncPausedUntil(std::nullopt);
}

void AppModel::backgroundTick()
{
    Q_ASSERT(onMainThread());
    // A pause until 14:00:00 with ticks at 13:59:30 and 14:00:30 ends at the second one. The equal
    // case counts as over.
    if (syncPausedUntil_ && platform::Clock::now() >= *syncPausedUntil_)
        pauseSync(std::nullopt);
}

void AppModel::cloudTick()
{
    Q_ASSERT(onMainThread());
    // Runs even while tokens are being read, since the end of a pause does not depend on an
    // account.
    backgroundTick();
    // Until the stored tokens are back, every account would look signed out.
    if (copies_ && !restoring())
        copies_->tick();
}

void AppModel::startCloudUpload(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    if (copies_)
        copies_->startCloudUpload(id);
}

void AppModel::deleteCloudCopy(const QUuid& id, bool expired)
{
    Q_ASSERT(onMainThread());
    if (copies_)
        copies_->deleteCloudCopy(id, expired);
}

void AppModel::sendPeerToPeerInstead(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    if (copies_)
        copies_->sendPeerToPeerInstead(id);
}

void AppModel::republishCloud()
{
    Q_ASSERT(onMainThread());
    if (copies_)
        copies_->republishCloud();
}

QString AppModel::listeningSummary() const
{
    ListeningSummary summary;
    summary.verified = verified();
    summary.syncPausedUntil = syncPausedUntil_;
    if (links_)
        summary.receivingLinks = int(links_->boxes().size());
    // Counts only accepted shares that are not paused: of three accepted ones with one paused, the
    // summary gets 2.
    if (syncer_)
        for (const SyncShare& s : syncer_->shares())
            summary.syncFolders += s.accepted && !s.paused ? 1 : 0;
    if (receiver_)
        for (const IncomingTransfer& t : receiver_->transfers())
            summary.waitingForSender += t.state == IncomingTransfer::State::waitingForSender ? 1 : 0;
    // The current time is passed in, so the text can be set against the end of the pause stored
    // above.
    return summary.text(platform::Clock::now());
}

// Share texts

QString AppModel::emailBody(const OutgoingTransfer& transfer) const
{
    return ShareTexts::emailBody(transfer);
}

QString AppModel::syncBody(const SyncShare& share) const
{
    return ShareTexts::syncBody(share);
}

QString AppModel::forwardBody(const IncomingTransfer& transfer) const
{
    return ShareTexts::forwardBody(transfer);
}

void AppModel::compose(const OutgoingTransfer& transfer, Sharing::Service service)
{
    Q_ASSERT(onMainThread());
    // Recipients and subject are filled in for email only; other services get them empty, with the
    // same body.
    const bool email = service == Sharing::Service::email;
    Sharing::compose(service, email ? transfer.recipients : QStringList(),
        email ? ShareTexts::emailSubject(transfer) : QString(), ShareTexts::emailBody(transfer));
}

void AppModel::compose(const SyncShare& share, Sharing::Service service)
{
    Q_ASSERT(onMainThread());
    const bool email = service == Sharing::Service::email;
    Sharing::compose(service, email ? share.recipients : QStringList(),
        email ? ShareTexts::syncSubject(share) : QString(), ShareTexts::syncBody(share));
}

void AppModel::copyLink(const OutgoingTransfer& transfer)
{
    Q_ASSERT(onMainThread());
    Sharing::copyText(Links::webLink(transfer.linkID));
}

void AppModel::forward(const IncomingTransfer& transfer, std::optional<Sharing::Service> service)
{
    Q_ASSERT(onMainThread());
    // Without a service the plain form of the text goes to the clipboard and nothing is composed.
    if (!service) {
        Sharing::copyText(ShareTexts::forwardPlain(transfer));
        return;
    }
    const bool email = *service == Sharing::Service::email;
    // The recipient list is empty even for email: whom to forward to is left to the user.
    Sharing::compose(
        *service, {}, email ? ShareTexts::forwardSubject(transfer) : QString(), ShareTexts::forwardBody(transfer));
}

void AppModel::requestFiles(const QString& address)
{
    Q_ASSERT(onMainThread());
    const QString email = account_ ? account_->email() : QString();
    // An empty address gives an empty list, not a list holding one blank recipient.
    Sharing::compose(Sharing::Service::email, address.isEmpty() ? QStringList() : QStringList { address },
        ShareTexts::requestFilesSubject(), ShareTexts::requestFilesBody(email, displayName()));
}
