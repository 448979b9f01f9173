/*
 * Passes requests from the engines on to the model and the parts it holds, so that they can reach
 * one another without direct ties. Nothing is cached: the model is asked for the part again on
 * each call. Where a part can be absent, the call does nothing or returns an empty list, null,
 * false or none, except that opening a link or payload then reports a message. Logos go straight
 * to the branding functions, and a few calls also steer which pane or transfer the window shows.
 */
#include "app_hooks.h"

#include "app/branding.h"
#include "app/notifier.h"
#include "cloud/cloud_account.h"
#include "links/receiving_links.h"
#include "model/contact_book.h"
#include "model/history.h"
#include "net/port_mapper.h"
#include "service/account.h"

#include <QFileInfo>
#include <algorithm>

AppHooks::AppHooks(AppModel& model)
    : model_(model)
{
}

// The engines are made right after the hooks and destroyed right before
// them; the checks cover only the moments in between.

std::vector<OutgoingTransfer> AppHooks::outgoing()
{
    return model_.sender() ? model_.sender()->transfers() : std::vector<OutgoingTransfer> {};
}

LinkPayload AppHooks::payload(const OutgoingTransfer& transfer)
{
    return model_.sender() ? model_.sender()->payload(transfer) : LinkPayload {};
}

// Addresses are compared without regard to case, and against those appended in the same call:
// adding "A@x" and "a@x" to an empty list keeps only "A@x". The spelling already stored is left as
// it is.
void AppHooks::addRecipients(const QUuid& id, const QStringList& added)
{
    if (!model_.sender())
        return;
    model_.sender()->editTransfer(id, [&](OutgoingTransfer& t) {
        for (const QString& address : added)
            if (!t.recipients.contains(address, Qt::CaseInsensitive))
                t.recipients.append(address);
    });
}

std::vector<IncomingTransfer> AppHooks::incoming()
{
    return model_.receiver() ? model_.receiver()->transfers() : std::vector<IncomingTransfer> {};
}

// Text and item are taken by value because a coroutine can outlive its caller's arguments while it
// is suspended.
QCoro::Task<std::optional<Links::OpenProblem>> AppHooks::open(QString text, std::optional<InboxItem> item)
{
    // A missing receiver is returned as a refusal, since none would read as no problem at all.
    if (!model_.receiver())
        co_return Links::OpenProblem { Links::OpenProblem::Kind::refused, QStringLiteral("Kestrove is quitting.") };
    co_return co_await model_.receiver()->openLink(std::move(text), std::move(item));
}

std::vector<SyncShare> AppHooks::shares()
{
    return model_.syncer() ? model_.syncer()->shares() : std::vector<SyncShare> {};
}

LinkPayload AppHooks::payload(const SyncShare& share)
{
    return model_.syncer() ? model_.syncer()->payload(share) : LinkPayload {};
}

void AppHooks::republishReceivingLinks()
{
    if (model_.links())
        model_.links()->republishAll();
}

PortMapper* AppHooks::portMapper()
{
    return model_.portMapper();
}

Account* AppHooks::account()
{
    return model_.account();
}

ContactBook& AppHooks::contacts()
{
    return model_.contacts();
}

CallbackRegistry& AppHooks::callbackRegistry()
{
    return model_.callbackRegistry();
}

QString AppHooks::logoFolder()
{
    return Branding::dir();
}

// The short form has nothing to reveal and shares the posting path of the longer overload.
void AppHooks::notify(const QString& title, const QString& body)
{
    notify(title, body, std::nullopt);
}

void AppHooks::forgetCloudCopy(const OutgoingTransfer& transfer)
{
    if (model_.copies())
        model_.copies()->forgetCloudCopy(transfer);
}

void AppHooks::unpublish(const OutgoingTransfer& transfer)
{
    model_.unpublish(transfer);
}

void AppHooks::cloudDelivered(const CallbackRequest& request)
{
    if (model_.copies())
        model_.copies()->cloudDelivered(request);
}

void AppHooks::gotSlots(const CallbackRequest& request)
{
    if (model_.copies())
        model_.copies()->gotSlots(request);
}

void AppHooks::slotRequest(const CallbackRequest& request)
{
    if (model_.links())
        model_.links()->slotRequest(request);
}

void AppHooks::hostedArrived(const CallbackRequest& request)
{
    if (model_.links())
        model_.links()->hostedArrived(request);
}

std::vector<QUuid> AppHooks::hostedShareIDs()
{
    return model_.syncer() ? model_.syncer()->hostedShareIDs() : std::vector<QUuid> {};
}

// The table belongs to the folder-sync engine, so the pointer must not be used after that engine
// is gone. Callers have to handle null.
KeyTable* AppHooks::syncKeys()
{
    return model_.syncer() ? &model_.syncer()->keys() : nullptr;
}

void AppHooks::syncDialBack(const CallbackRequest& request)
{
    if (model_.syncer())
        model_.syncer()->dialBack(request);
}

// Copies the ids out, so the result stays valid when the boxes change later.
std::vector<QUuid> AppHooks::receivingLinkIDs()
{
    std::vector<QUuid> ids;
    if (model_.links())
        for (const ReceiveBox& b : model_.links()->boxes())
            ids.push_back(b.id);
    return ids;
}

// As with the sync keys, the pointer is good only while the owner of the receiving links exists,
// and is null without it.
KeyTable* AppHooks::receivingLinkKeys()
{
    return model_.links() ? &model_.links()->keys() : nullptr;
}

void AppHooks::receivingLinkDialBack(const CallbackRequest& request)
{
    if (model_.links())
        model_.links()->dialBack(request);
}

QString AppHooks::displayName()
{
    return model_.displayName();
}

void AppHooks::save()
{
    model_.save();
}

void AppHooks::saveInBackground(std::function<void()> written)
{
    model_.saveInBackground(std::move(written));
}

void AppHooks::selectIncoming(const QUuid& id)
{
    model_.setSelectedIncoming(id);
}

void AppHooks::notify(const QString& title, const QString& body, const std::optional<QString>& reveal)
{
    if (model_.notifier())
        model_.notifier()->post(title, body, reveal);
}

// A returned text is the reason the folder could not be opened, so the missing engine must yield a
// message and not none.
std::optional<QString> AppHooks::openSync(const LinkPayload& payload, const std::optional<QString>& linkID)
{
    if (!model_.syncer())
        return QStringLiteral("Kestrove is quitting.");
    return model_.syncer()->open(payload, linkID);
}

void AppHooks::selectSync(const QUuid& id)
{
    model_.setPane(AppModel::Pane::sync(id));
}

std::optional<QString> AppHooks::openDrop(const LinkPayload& payload, const std::optional<QString>& linkID)
{
    if (!model_.links())
        return QStringLiteral("Kestrove is quitting.");
    return model_.links()->open(payload, linkID);
}

bool AppHooks::storeLogo(const QByteArray& png, const QUuid& id)
{
    return Branding::store(png, id);
}

// Does nothing when no readable logo is stored under the id, or when the path is missing or is not
// a folder. The logo must therefore be stored, and the folder created, before this is called.
void AppHooks::applyLogoIcon(const QString& folder, const QUuid& id)
{
    const QImage logo = Branding::readImage(Branding::path(id));
    if (!logo.isNull() && QFileInfo(folder).isDir())
        Branding::applyFolderIcon(folder, logo);
}

void AppHooks::forgetLogo(const QUuid& id)
{
    Branding::forget(id);
}

// False can mean that there is no sending engine or that the engine itself returned false; callers
// cannot tell the two apart.
bool AppHooks::editOutgoing(const QUuid& id, const std::function<void(OutgoingTransfer&)>& change)
{
    return model_.sender() && model_.sender()->editTransfer(id, change);
}

// Hands out a small snapshot of the transfer instead of the transfer itself: its state, whether a
// folder has been set, and the bytes received. None means the id is unknown or there is no
// receiving engine.
std::optional<ReceivingLinks::App::IncomingStatus> AppHooks::incoming(const QUuid& id)
{
    if (!model_.receiver())
        return std::nullopt;
    for (const IncomingTransfer& t : model_.receiver()->transfers()) {
        if (t.id == id)
            return IncomingStatus { t.state, t.folder.has_value(), t.receivedBytes };
    }
    return std::nullopt;
}

void AppHooks::openDrop(
    const LinkPayload& payload, const std::optional<QString>& linkID, const QString& folder, const QString& box)
{
    if (model_.receiver())
        model_.receiver()->openDrop(payload, linkID, folder, box);
}

// The target is set before the pane changes, so whatever reacts to the new pane already finds it
// in the model.
void AppHooks::setDropTarget(const DropTarget& target)
{
    model_.setDropTarget(target);
    model_.setPane(AppModel::Pane::newTransfer());
}

// Also false when the model has no cloud accounts at all, so callers need no separate check before
// asking.
bool AppHooks::cloudConnected(CloudProvider provider)
{
    return model_.cloud() && model_.cloud()->account(provider).isConnected();
}

CloudAccounts* AppHooks::cloudAccounts()
{
    return model_.cloud();
}

// The transfer is this coroutine's own copy and is moved into the model's task, so it must not be
// read after the first line. The task stays in a local, in the coroutine's frame, until it has
// finished.
QCoro::Task<std::optional<QString>> AppHooks::publish(OutgoingTransfer transfer)
{
    auto publishing = model_.publish(std::move(transfer));
    co_return co_await std::move(publishing);
}

// Ownership works as in publish: the copy is handed over to the model's task, and the result is
// passed back unchanged.
QCoro::Task<QStringList> AppHooks::postToInboxes(OutgoingTransfer transfer)
{
    auto pushing = model_.postToInboxes(std::move(transfer));
    co_return co_await std::move(pushing);
}

void AppHooks::deliver(const QUuid& id)
{
    if (model_.links())
        model_.links()->deliver(id);
}

// Carries out the step named by the given word; a word that matches none of the branches is
// ignored.
void AppHooks::followUp(const OutgoingTransfer& transfer, const QString& then)
{
    if (then == QLatin1String("copy")) {
        model_.copyLink(transfer);
    } else if (then == QLatin1String("email")) {
        model_.compose(transfer, Sharing::Service::email);
    } else if (then == QLatin1String("message")) {
        // Email and message both use the model's compose call and differ only in the service
        // passed.
        model_.compose(transfer, Sharing::Service::message);
    } else if (then == QLatin1String("push") && transfer.recipients.isEmpty()) {
        // The mark is set before the transfer's pane is selected, so it is in place when the pane
        // change is noticed.
        model_.setPushNext(transfer.id);
        model_.setPane(AppModel::Pane::outgoing(transfer.id));
    }
}

void AppHooks::noteDownload(const QUuid& id, const QString& name, platform::Date at)
{
    if (model_.history())
        model_.history()->noteDownload(id, name, at);
}

void AppHooks::expireHosted()
{
    if (model_.links())
        model_.links()->expireHosted();
}
