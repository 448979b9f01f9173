// The conversation of a share: what each message on its links does.
#include "net/sync_headers.h"
#include "net/transfer_headers.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "syncer.h"

#include <QCoreApplication>
#include <QLocale>
#include <QThreadPool>
#include <algorithm>

namespace {

bool holds(const std::vector<Syncer::LinkPtr>& links, const Syncer::LinkPtr& link)
{
    return std::find(links.begin(), links.end(), link) != links.end();
}

} // namespace

void Syncer::handle(const QUuid& id, const WireMessage& message, const LinkPtr& link)
{
    Q_ASSERT(onMainThread());
    const SyncShare* s = find(id);
    if (!s) {
        link->cancel();
        return;
    }
    // A paused share's last links are on their way out.
    if (s->paused)
        return;
    Peer& live = peer(id);
    if (!holds(live.links, link)) {
        // A link of a hosted share that has not shown whose it is: its first
        // message decides. Anything else from it is refused.
        if (!holds(live.unproven, link))
            return; // refused already, closing
        live.unproven.erase(std::find(live.unproven.begin(), live.unproven.end(), link));
        if (message.kind == WireKind::syncHello) {
            handleHello(id, message, link);
            return;
        }
        if (message.kind == WireKind::ping) {
            const auto header = message.decode<PingHeader>();
            if (header && s->peerID && header->receiverID == s->peerID) {
                prove(id, link);
                if (header->bulk && !live.main)
                    live.main = link;
                return;
            }
        }
        debugLog(QStringLiteral("sync: refused a link that did not show it comes from the linked computer"));
        link->cancel();
        return;
    }

    switch (message.kind) {
    case WireKind::stopped: {
        const QString name = s->peerName.value_or(QStringLiteral("The other person"));
        app_.notify(QStringLiteral("Folder sync stopped"),
            name + QStringLiteral(" stopped syncing “") + s->name + QStringLiteral("”. Your copy stays as it is."));
        pause(id, false);
        setStatus(id, [&](Status& st) {
            st.text = QStringLiteral("Stopped by ") + name + QStringLiteral(". Your copy stays as it is.");
        });
        return;
    }
    case WireKind::ping: {
        const auto header = message.decode<PingHeader>();
        if (header && header->bulk && !live.main)
            live.main = link;
        return;
    }
    case WireKind::dialBack:
        answerDialBack(id, message, link);
        return;
    case WireKind::error: {
        const auto header = message.decode<ErrorHeader>();
        if (header)
            setStatus(id, [&](Status& st) { st.text = header->message; });
        return;
    }
    case WireKind::syncHello:
        handleHello(id, message, link);
        return;
    case WireKind::syncInfo: {
        if (s->role != SyncShare::Role::guest)
            return;
        const auto header = message.decode<SyncInfoHeader>();
        if (!header)
            return;
        const bool hadPeerName = s->peerName.has_value();
        editShare(id, [&](SyncShare& r) {
            r.name = header->name;
            r.readWrite = header->readWrite;
            r.hostName = header->hostName;
            r.company = header->company;
            r.peerName = header->hostName;
        });
        dirty_ = true;
        s = find(id);
        if (!hadPeerName && !s->accepted)
            app_.notify(header->hostName + QStringLiteral(" shared a folder with you"),
                header->name + QStringLiteral(" (")
                    + (header->readWrite ? QStringLiteral("read & write") : QStringLiteral("read only"))
                    + QStringLiteral("). Open Kestrove to accept."));
        if (s->accepted)
            scanSoon(id, true);
        refreshIdle(id);
        return;
    }
    case WireKind::syncList: {
        // Read, checked and compared with the disk on the pool: a list of
        // many files would hold up the main thread for seconds. A later list
        // replaces this one, read or not.
        const quint64 seq = ++live.listsIn;
        const auto handle = peerHandle(id);
        const bool readWrite = s->readWrite;
        const QString folder = s->folder.value_or(QString());
        const QMap<QString, FileState> base = s->remote;
        const std::optional<QMap<QString, FileState>> local = live.localList;
        QPointer<Syncer> self(this);
        const std::function<void(Work)> hook = workHook;
        const auto work = [message, readWrite, folder, base, local, hook] {
            if (hook)
                hook(Work::readList);
            ArrivedList list;
            const auto header = SyncListHeader::read(message, maxListFiles, &list.tooMany);
            if (header) {
                debugLog(QStringLiteral("sync list got %1 files").arg(header->files.size()));
                list.files = checkedList(header->files);
                list.impossible = !list.files;
                // A read-only guest takes no local change into account, and a
                // read-only host does not plan.
                if (list.files && readWrite && !folder.isEmpty() && local)
                    list.behind = listBehindDisk(folder, *list.files, *local, base);
            }
            return list;
        };
        if (message.header.size() < inlineListFiles * 64) {
            listArrived(id, handle, seq, work());
            return;
        }
        QThreadPool::globalInstance()->start([self, id, handle, seq, work] {
            ArrivedList list = work();
            onMain([self, id, handle, seq, list = std::move(list)]() mutable {
                if (self)
                    self->listArrived(id, handle, seq, std::move(list));
            });
        });
        return;
    }
    case WireKind::syncGet: {
        const auto header = message.decode<SyncGetHeader>();
        if (!header || !s->folder)
            return;
        if (!serveHook || serveHook(*header))
            serve(*header, *s->folder, link);
        noteServing(id, *header);
        return;
    }
    default:
        return;
    }
}

void Syncer::listArrived(const QUuid& id, const std::shared_ptr<Peer>& live, quint64 seq, ArrivedList list)
{
    Q_ASSERT(onMainThread());
    const SyncShare* s = find(id);
    if (!s || s->paused || live_.value(id) != live || live->listsIn != seq)
        return;
    if (list.tooMany) {
        debugLog(QStringLiteral("sync: refused a file list of more than %1 files").arg(maxListFiles));
        setStatus(id, [](Status& st) {
            st.text = QStringLiteral("The other computer’s folder holds more than %1 files, more than one sync can "
                                     "take. Nothing was changed.")
                          .arg(QLocale().toString(maxListFiles));
        });
        return;
    }
    if (list.impossible) {
        // Planning with numbers no file can have could delete or fetch anything.
        debugLog(QStringLiteral("sync: refused a file list with impossible sizes or times"));
        setStatus(id, [](Status& st) {
            st.text = QStringLiteral("The other computer sent a file list that can’t be right. Nothing was changed.");
        });
        return;
    }
    if (!list.files)
        return;
    live->remoteList = std::move(*list.files);
    if (s->role != SyncShare::Role::guest && !live->sentList)
        scanSoon(id, true);
    else if (list.behind)
        // Planned once the whole folder has been listed again: the change
        // may not have been reported by the watcher yet.
        scanSoon(id, false, true);
    else
        plan(id);
}

void Syncer::handleHello(const QUuid& id, const WireMessage& message, const LinkPtr& link)
{
    const SyncShare* s = find(id);
    if (!s || s->role != SyncShare::Role::host) {
        // A guest is said hello to by nobody; an unproven link never gets here
        // for a guest share.
        return;
    }
    const bool proven = holds(peer(id).links, link);
    const auto header = message.decode<SyncHelloHeader>();
    if (!header) {
        if (!proven)
            link->cancel();
        return;
    }
    if (s->peerID && *s->peerID != header->peerID) {
        link->send(WireMessage(WireKind::error,
            ErrorHeader { QStringLiteral("This folder is already linked with another computer. Ask ") + s->hostName
                + QStringLiteral(" for a new link.") }));
        // The answer leaves before the link closes; the engine need not be
        // there any more by then.
        ClockTimer::after(QCoreApplication::instance(), 1.0, [link] { link->cancel(); });
        return;
    }
    if (!s->peerID)
        app_.notify(header->name + QStringLiteral(" opened your synced folder"), s->name);
    editShare(id, [&](SyncShare& r) {
        r.peerID = header->peerID;
        r.peerName = header->name;
    });
    dirty_ = true;
    // A hello starts a new session of the guest, which knows nothing of the
    // lists sent before: this side's list goes out again, even while links
    // of the old session (a restarted guest's) have not yet been seen to close.
    peer(id).sentList.reset();
    if (!proven)
        prove(id, link);
    s = find(id);
    link->send(WireMessage(WireKind::syncInfo, SyncInfoHeader { s->name, s->readWrite, s->hostName, s->company }));
    refreshIdle(id);
}
