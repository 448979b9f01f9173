/*
 * Publishes link records to the server, follows the user's inbox and posts items into other users'
 * inboxes. Publishing fetches an account token, builds the payload through the Engines interface
 * and sends the record. An inbox check fetches a token and the pending list, opens each unseen
 * item through the engines and then stores which ones were handled; two flags keep checks from
 * overlapping. Everything runs on the main thread, but tasks interleave at each co_await, so the
 * model may be gone or the engine lists changed when one resumes. That is why tasks hold the model
 * through a QPointer and read the lists afresh.
 */
#include "app_model.h"

#include "platform/main_thread.h"

// Complete types of the components the application's constructor owns.
#include "app/app_hooks.h"
#include "app/network_watch.h"
#include "app/notifier.h"
#include "cloud/cloud_account.h"
#include "model/contact_book.h"
#include "model/format.h"
#include "model/history.h"
#include "model/recents.h"
#include "model/state_writer.h"
#include "net/connection_router.h"
#include "net/port_mapper.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/desktop.h"
#include "platform/wire_json.h"
#include "service/account.h"
#include "service/callback_registry.h"
#include "service/cloud.h"
#include "service/cloud_listener.h"
#include "service/inbox.h"
#include "service/link_lookup.h"

#include <QTimer>
#include <pwd.h>
#include <unistd.h>

namespace {

// These sentences are return values: the publishing and pushing tasks hand one back on failure,
// and an empty optional means success.
const QString kSignInToLink = QStringLiteral("Sign in to make a link.");
const QString kSignInToPush = QStringLiteral("Sign in (Kestrove ▸ Settings ▸ Account) to push packages.");
const QString kServerUnreachable = QStringLiteral("Couldn’t reach Kestrove’s server. Is this computer online?");
const QString kPackageGone = QStringLiteral("That package is gone.");
const QString kLongCodePackage
    = QStringLiteral("This package came as a long code, so it can’t be pushed. Use Forward instead.");
// Only while the application shuts down, when nobody reads it.
const QString kModelGone = QStringLiteral("Kestrove is quitting.");

// Five minutes. The coarse timer used for the poll may be off by 5 % of that, which is 15 s.
constexpr int kInboxPollMs = 300'000;

// The application's own exceptions carry a ready QString message, which is preferred; for others
// the bytes of what() are read as UTF-8.
QString errorText(const std::exception& e)
{
    if (const auto* k = dynamic_cast<const KestroveError*>(&e))
        return k->message();
    return QString::fromUtf8(e.what());
}

// The full name of the computer's user from the password database.
QString systemFullName()
{
    // getpwuid gives null when there is no entry or the lookup fails. Its result lives in static
    // storage that a later call may overwrite, so the fields are turned into strings at once.
    if (const passwd* pw = ::getpwuid(::getuid())) {
        // The field is a comma-separated list with the full name first: "Full Name,Room 4,1234"
        // gives "Full Name". An empty first part falls through to the login name.
        const QString gecos = QString::fromLocal8Bit(pw->pw_gecos ? pw->pw_gecos : "").section(u',', 0, 0).trimmed();
        if (!gecos.isEmpty())
            return gecos;
        if (pw->pw_name)
            return QString::fromLocal8Bit(pw->pw_name);
    }
    return qEnvironmentVariable("USER");
}

// Parts without a value are left out. Project "Plans" with 3 files, 0 bytes and via "Lee" gives
// "Plans · 3 files · passed on by Lee".
QString notificationBody(const InboxItem& item)
{
    QStringList parts { item.project };
    if (item.files >= 1)
        parts.append(
            QString::number(item.files) + (item.files == 1 ? QStringLiteral(" file") : QStringLiteral(" files")));
    if (item.bytes > 0)
        parts.append(Format::byteCount(item.bytes));
    if (item.via)
        parts.append(QStringLiteral("passed on by ") + *item.via);
    return parts.join(QStringLiteral(" · "));
}

} // namespace

// engines_ is a plain pointer to what ownEngines_ holds. It relies on ownEngines_ being declared
// first in the class, since members are initialised in declaration order and the moved pointer
// must already be in place.
AppModel::AppModel(Account* account, std::unique_ptr<Engines> engines, QObject* parent)
    : QObject(parent)
    , account_(account)
    , ownEngines_(std::move(engines))
    , engines_(ownEngines_.get())
    , contacts_(std::make_unique<ContactBook>(ContactBook::defaultUrl()))
    , callbackRegistry_(std::make_unique<CallbackRegistry>())
{
}

// Defined here and not in the header because destroying the unique_ptr members needs their
// complete types, which the header only forward-declares.
AppModel::~AppModel() = default;

// A null account counts as signed out. Methods that have passed this test use account_ without
// testing the pointer again.
bool AppModel::verified() const
{
    return account_ && account_->stage() == Account::Stage::verified;
}

// Compares without regard to case, so the user's own address is recognised however it was typed.
// Without an account no address is one's own.
bool AppModel::isOwnAddress(const QString& recipient) const
{
    return account_ && recipient.toLower() == account_->email().toLower();
}

QString AppModel::displayName() const
{
    if (account_ && !account_->name().isEmpty())
        return account_->name();
    const QStringList names = Recents::list(Recents::Field::name);
    if (!names.isEmpty())
        return names.first();
    return systemFullName();
}

// Link publishing

QCoro::Task<std::optional<QString>> AppModel::publish(OutgoingTransfer transfer)
{
    Q_ASSERT(onMainThread());
    if (!verified())
        co_return kSignInToLink;
    // Copied out first: the order in which call arguments are evaluated is not fixed, so reading
    // linkID in the same call that moves the transfer could find it already emptied.
    const QString linkID = transfer.linkID;
    co_return co_await publishEntry(QPointer(this), linkID, std::move(transfer));
}

QCoro::Task<std::optional<QString>> AppModel::publish(SyncShare share)
{
    Q_ASSERT(onMainThread());
    if (!verified() || !share.linkID)
        co_return kSignInToLink;
    const QString linkID = *share.linkID;
    co_return co_await publishEntry(QPointer(this), linkID, std::move(share));
}

// Static, with every argument held by value in the coroutine frame, so nothing here depends on the
// model or the caller surviving a suspension. The variant lets both kinds of source share one
// path.
QCoro::Task<std::optional<QString>> AppModel::publishEntry(
    QPointer<AppModel> self, QString linkID, std::variant<OutgoingTransfer, SyncShare> source)
{
    QString token;
    try {
        token = co_await self->account_->token();
    } catch (const std::exception& e) {
        co_return errorText(e);
    }
    // The model may have been destroyed while the token was being fetched, so this has to come
    // before the engines or the account are touched.
    if (!self)
        co_return kModelGone;
    // Built only now, so the record carries the addresses current when it is sent.
    const LinkPayload payload = std::visit([&](const auto& s) { return self->engines_->payload(s); }, source);
    const Links::Entry entry { self->account_->uid(), payload.code(), payload.n, payload.j,
        platform::Clock::now().seconds, QStringLiteral("kestrove") };
    try {
        // A PUT to the link's own path, so publishing the same link again replaces its record and
        // does not add a second one.
        co_await Cloud::request(
            QStringLiteral("PUT"), QStringLiteral("links/") + linkID, token, wirejson::encode(entry.toJson()));
    } catch (const std::exception& e) {
        co_return errorText(e);
    }
    co_return std::nullopt;
}

void AppModel::unpublish(OutgoingTransfer transfer)
{
    Q_ASSERT(onMainThread());
    if (!verified())
        return;
    // The returned task is dropped on purpose: a QCoro task starts running at the call and carries
    // on without its handle.
    removeEntry(QPointer(this), transfer.linkID);
}

QCoro::Task<> AppModel::removeEntry(QPointer<AppModel> self, QString linkID)
{
    try {
        const QString token = co_await self->account_->token();
        if (!self)
            co_return;
        // Nothing after this await uses the model, so it needs no further test of self.
        co_await Cloud::request(QStringLiteral("DELETE"), QStringLiteral("links/") + linkID, token);
    } catch (const std::exception&) {
        // A record whose removal failed stays; nothing to tell the user.
    }
}

void AppModel::republishAll()
{
    Q_ASSERT(onMainThread());
    if (!verified())
        return;
    // Takes over a task and awaits it, so its result is consumed and discarded; one failed
    // publication doesn't hold up the others. It captures nothing, since a capture would not
    // outlive the lambda object while the coroutine is suspended.
    auto drop = [](QCoro::Task<std::optional<QString>> task) -> QCoro::Task<> { co_await std::move(task); };
    for (const OutgoingTransfer& t : engines_->outgoing()) {
        using State = OutgoingTransfer::State;
        const bool live = t.state == State::waiting || t.state == State::queued || t.state == State::sending;
        // A copy still uploading publishes its link once the upload is complete.
        const bool cloudReady
            = !t.cloud || (t.cloud->uploadedAt && t.cloud->manifest) || t.cloud->deleted.value_or(false);
        // A waiting transfer whose copy has uploadedAt but no manifest is skipped, while one whose
        // copy is marked deleted is published just like one that has no copy.
        if (live && cloudReady)
            drop(publish(t));
    }
    for (const SyncShare& s : engines_->shares()) {
        // Only the host owns the link record of a share. A hosted share without a link id also
        // gets here, and publish() turns it away.
        if (s.role == SyncShare::Role::host && !s.paused)
            drop(publish(s));
    }
    engines_->republishReceivingLinks();
}

// Inbox service

QCoro::Task<std::optional<QString>> AppModel::inboxToken(QPointer<AppModel> self)
{
    // Being signed out, a vanished model and a failed token request all give the same empty
    // result, so callers that care which it was have to test self themselves.
    if (!self || !self->account_)
        co_return std::nullopt;
    try {
        co_return co_await self->account_->token();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

void AppModel::listenToInbox()
{
    Q_ASSERT(onMainThread());
    // The old stream is dropped before the new one is made; assigning over it would keep both
    // alive while the new one is being set up.
    inboxStream_.reset();
    if (inboxPoll_) {
        // deleteLater only takes effect once control is back in the event loop, so the timer is
        // stopped first to keep it from firing until then.
        inboxPoll_->stop();
        inboxPoll_->deleteLater();
        inboxPoll_ = nullptr;
    }
    const QPointer<AppModel> self(this);
    // The path and the token are passed as functions, not values, so they follow the account as it
    // stands when they are called, across sign-in and sign-out.
    inboxStream_ = Cloud::listen(
        [self]() -> std::optional<QString> {
            // Idles while signed out.
            if (!self || !self->verified() || self->account_->email().isEmpty())
                return std::nullopt;
            return Inbox::path(self->account_->email());
        },
        [self] { return inboxToken(self); },
        [self] {
            if (self)
                self->checkInbox();
        });
    inboxPoll_ = new QTimer(this);
    inboxPoll_->setInterval(kInboxPollMs);
    // Coarse: a poll may come up to 5 % late, which batches wake-ups.
    inboxPoll_->setTimerType(Qt::CoarseTimer);
    connect(inboxPoll_, &QTimer::timeout, this, &AppModel::checkInbox);
    inboxPoll_->start();
    checkInbox();
}

void AppModel::checkInbox()
{
    Q_ASSERT(onMainThread());
    if (!verified())
        return;
    // Requests made during a check are merged: three of them set the same flag and lead to one
    // further check, not three.
    if (checkingInbox_) {
        inboxCheckAgain_ = true;
        return;
    }
    // Both flags are set before the call because the task runs at once up to its first real
    // suspension and may even finish there. Setting them afterwards would undo inboxCheckEnded()
    // and leave the check marked as running.
    checkingInbox_ = true;
    inboxCheckAgain_ = false;
    runInboxCheck(QPointer(this), account_->email());
}

void AppModel::inboxCheckEnded()
{
    checkingInbox_ = false;
    if (inboxCheckAgain_) {
        // Cleared before asking again, and after checkingInbox_ is off; otherwise checkInbox()
        // would merely record another request and no check would start.
        inboxCheckAgain_ = false;
        checkInbox();
    }
}

// Each return taken while the model is alive must go through inboxCheckEnded(). Leaving without it
// would keep checkingInbox_ set, and later requests would then only be noted, never run.
QCoro::Task<> AppModel::runInboxCheck(QPointer<AppModel> self, QString email)
{
    auto token = co_await inboxToken(self);
    if (!self)
        co_return;
    if (!token) {
        self->inboxCheckEnded();
        co_return;
    }
    const auto list = co_await Inbox::pending(email, *token);
    if (!self)
        co_return;
    if (!list) {
        self->inboxCheckEnded();
        co_return;
    }
    // A working copy, stored once after the loop. If the model goes away midway the new marks are
    // lost, and those items are looked at again in a later check.
    QSet<QString> seen = Inbox::seen();
    for (const Inbox::Pending& p : *list) {
        const InboxItem& item = p.item;
        if (seen.contains(p.id))
            continue;
        // The transfer lists are read afresh for every item: a package opened
        // for an earlier item counts as present for a later one.
        const auto outgoing = self->engines_->outgoing();
        // The link belongs to a package this user is sending, so there is nothing to receive: the
        // item is marked as seen without being opened.
        if (std::any_of(outgoing.begin(), outgoing.end(), [&](const auto& t) { return t.linkID == item.link; })) {
            seen.insert(p.id);
            continue;
        }
        // Has to be read before open(), which can add the transfer and so make a new package look
        // like an old one. With two items for the same new link, the first notifies and the second
        // finds the package present and stays silent.
        const auto incoming = self->engines_->incoming();
        const bool present
            = std::any_of(incoming.begin(), incoming.end(), [&](const auto& t) { return t.linkID == item.link; });
        const std::optional<Links::OpenProblem> problem = co_await self->engines_->open(item.link, item);
        if (!self)
            co_return;
        // Being offline is the one problem that leaves the item unseen, so a later check tries it
        // again. Any other problem falls through: the item is marked as seen and its sender noted,
        // but no notification is shown.
        if (problem && problem->kind == Links::OpenProblem::Kind::offline) {
            debugLog(QStringLiteral("inbox: ") + item.project + QStringLiteral(" not opened yet: ") + problem->text);
            continue;
        }
        seen.insert(p.id);
        self->contacts_->note(item.email, item.from, item.company, false, true);
        if (!problem && !present)
            self->engines_->notify(item.from + QStringLiteral(" is sending you a package"), notificationBody(item));
    }
    Inbox::setSeen(seen);
    self->engines_->save();
    self->inboxCheckEnded();
}

InboxItem AppModel::itemFor(const OutgoingTransfer& t) const
{
    InboxItem item;
    item.link = t.linkID;
    item.from = t.fromName;
    // Empty text leaves the field at its default, here and for the details.
    if (!t.company.isEmpty())
        item.company = t.company;
    item.project = t.project;
    if (!t.details.isEmpty())
        item.details = t.details;
    item.bytes = t.totalBytes();
    item.files = qint64(t.files.size());
    item.created = platform::Clock::now().seconds;
    item.email = account_ ? account_->email() : QString();
    return item;
}

// An empty result means that no post failed, not that something was posted: it is also what comes
// back when signed out or without a token.
QCoro::Task<QStringList> AppModel::postToInboxes(OutgoingTransfer transfer)
{
    Q_ASSERT(onMainThread());
    QStringList failed;
    if (!verified())
        co_return failed;
    const QPointer<AppModel> self(this);
    const auto token = co_await inboxToken(self);
    if (!self || !token)
        co_return failed;
    const InboxItem item = itemFor(transfer);
    for (const QString& recipient : transfer.recipients) {
        // Tested on every round because the post of the previous round suspended, and
        // isOwnAddress() below reads the model.
        if (!self)
            co_return failed;
        if (isOwnAddress(recipient))
            continue;
        try {
            co_await Inbox::post(item, recipient, *token);
        } catch (const std::exception&) {
            failed.append(recipient);
        }
    }
    co_return failed;
}

QCoro::Task<> AppModel::postToInboxes(SyncShare share)
{
    Q_ASSERT(onMainThread());
    if (!verified() || !share.linkID)
        co_return;
    const QPointer<AppModel> self(this);
    const auto token = co_await inboxToken(self);
    if (!self || !token)
        co_return;
    InboxItem item;
    item.link = *share.linkID;
    item.from = share.hostName;
    item.company = share.company;
    item.project = share.name;
    // A share has no fixed size or file count to report, so the access mode goes into the details:
    // "Synced folder (read only)", for example.
    item.details = QStringLiteral("Synced folder (")
        + (share.readWrite ? QStringLiteral("read & write") : QStringLiteral("read only")) + u')';
    item.created = platform::Clock::now().seconds;
    for (const QString& recipient : share.recipients) {
        if (!self)
            co_return;
        if (isOwnAddress(recipient))
            continue;
        try {
            co_await Inbox::post(item, recipient, *token);
        } catch (const std::exception&) {
            // The share stays offered by link; nothing to report.
        }
    }
}

QCoro::Task<std::optional<QString>> AppModel::push(QUuid id, QStringList recipients)
{
    Q_ASSERT(onMainThread());
    // Returns a copy, because the list from outgoing() is a temporary. It captures by reference
    // and is called only before this task first suspends.
    auto find = [&]() -> std::optional<OutgoingTransfer> {
        for (const OutgoingTransfer& t : engines_->outgoing())
            if (t.id == id)
                return t;
        return std::nullopt;
    };
    const auto transfer = find();
    if (!transfer)
        co_return kPackageGone;
    QStringList added;
    // Compares without case against both the stored recipients and those gathered so far. With
    // "ann" stored, asking for "Ann", "Bob" and "bob" adds just "Bob".
    for (const QString& r : recipients) {
        const auto same = [&](const QString& listed) { return listed.compare(r, Qt::CaseInsensitive) == 0; };
        if (std::none_of(transfer->recipients.begin(), transfer->recipients.end(), same)
            && std::none_of(added.begin(), added.end(), same))
            added.append(r);
    }
    if (!added.isEmpty())
        engines_->addRecipients(id, added);
    engines_->save();
    // Looked up again so the item describes the transfer as it is after the change; if it has left
    // the list meanwhile, the earlier copy serves.
    const InboxItem item = itemFor(find().value_or(*transfer));
    // Posts to everyone asked for, not just the added ones, so pushing again to a listed recipient
    // sends the item again.
    co_return co_await post(item, recipients);
}

QCoro::Task<std::optional<QString>> AppModel::pushIncoming(QUuid id, QStringList recipients)
{
    Q_ASSERT(onMainThread());
    std::optional<IncomingTransfer> transfer;
    for (const IncomingTransfer& t : engines_->incoming())
        if (t.id == id)
            transfer = t;
    if (!transfer || !transfer->linkID)
        co_return kLongCodePackage;
    InboxItem item;
    item.link = *transfer->linkID;
    // The original sender stays the sender, in name and address; the current user appears only in
    // via, which the recipient's notification shows as "passed on by".
    item.from = transfer->fromName;
    item.company = transfer->company;
    item.project = transfer->project;
    item.details = transfer->details;
    item.bytes = transfer->totalBytes;
    item.files = transfer->fileCount;
    item.created = platform::Clock::now().seconds;
    item.email = transfer->fromEmail;
    item.via = displayName();
    co_return co_await post(item, recipients);
}

// The common last step of push() and pushIncoming(). One failed recipient doesn't stop the rest:
// failures are gathered and named together in a single sentence.
QCoro::Task<std::optional<QString>> AppModel::post(InboxItem item, QStringList recipients)
{
    if (!verified())
        co_return kSignInToPush;
    const QPointer<AppModel> self(this);
    const auto token = co_await inboxToken(self);
    if (!self)
        co_return kModelGone;
    if (!token)
        co_return kServerUnreachable;
    QStringList failed;
    for (const QString& recipient : recipients) {
        if (!self)
            co_return kModelGone;
        if (isOwnAddress(recipient))
            continue;
        try {
            co_await Inbox::post(item, recipient, *token);
            // Reached only when the post did not throw, so a recipient whose push failed is not
            // noted as a contact here.
            self->contacts_->note(recipient, std::nullopt, std::nullopt, true, false);
        } catch (const std::exception&) {
            failed.append(recipient);
        }
    }
    if (!failed.isEmpty())
        co_return QStringLiteral("Couldn’t push to ") + failed.join(QStringLiteral(", "))
            + QStringLiteral(". Check this computer is online and try again.");
    // Also the result when the only recipient was the user's own address, which is skipped and
    // doesn't count as a failure.
    co_return std::nullopt;
}
