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
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

// The labels every link proof and link key begin with.
constexpr char pairLabel[] = "kestrove sync pair 1";
constexpr char linkKeyLabel[] = "kestrove sync link key 1";

QString olderVersionText(const QString& name)
{
    return name
        + QStringLiteral("’s computer runs an older version of Kestrove, which can’t show it’s the computer "
                         "this folder is linked with. Nothing was taken from it.");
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
    LiveShare& live = peer(id);
    if (!live.holds(link)) {
        handleUnproven(id, message, link);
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
        // An empty sentence would leave the share without any status text.
        const auto header = message.decode<ErrorHeader>();
        if (header && !header->message.isEmpty())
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
                list.files = SyncScan::checkedList(header->files);
                list.impossible = !list.files;
                // A read-only guest takes no local change into account, and a
                // read-only host does not plan.
                if (list.files && readWrite && !folder.isEmpty() && local)
                    list.behind = SyncPlan::listBehindDisk(folder, *list.files, *local, base);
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

void Syncer::listArrived(const QUuid& id, const std::shared_ptr<LiveShare>& live, quint64 seq, ArrivedList list)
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
    const auto header = message.decode<SyncHelloHeader>();
    if (!header)
        return;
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
    s = find(id);
    link->send(WireMessage(WireKind::syncInfo, SyncInfoHeader { s->name, s->readWrite, s->hostName, s->company }));
    refreshIdle(id);
}

// Proving links

QByteArray Syncer::pairProof(const QByteArray& secret, SyncShare::Role prover, const QUuid& id,
    const QByteArray& hostNonce, const QByteArray& guestNonce)
{
    QByteArray data(pairLabel);
    data += prover == SyncShare::Role::host ? QByteArrayView("\x01host") : QByteArrayView("\x01guest");
    data += id.toRfc4122();
    // Lengths first: no two different pairs of challenges give one text.
    data += char(hostNonce.size());
    data += hostNonce;
    data += char(guestNonce.size());
    data += guestNonce;
    QByteArray mac(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.constData(), int(secret.size()),
            reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
            reinterpret_cast<unsigned char*>(mac.data()), &length))
        return {};
    mac.truncate(int(length));
    return mac;
}

WireCrypto Syncer::linkKey(const QByteArray& secret, const QUuid& id, const QByteArray& hostNonce,
    const QByteArray& guestNonce, SyncShare::Role sender)
{
    QByteArray data(linkKeyLabel);
    data += sender == SyncShare::Role::host ? QByteArrayView("\x01host") : QByteArrayView("\x01guest");
    data += id.toRfc4122();
    data += char(hostNonce.size());
    data += hostNonce;
    data += char(guestNonce.size());
    data += guestNonce;
    SymmetricKey key {};
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.constData(), int(secret.size()), reinterpret_cast<const unsigned char*>(data.constData()),
        size_t(data.size()), key.data(), &length);
    return WireCrypto(id, key);
}

void Syncer::followProof(QueueProof& proof, const WireMessage& message, PeerLink& link)
{
    if (proof.switched)
        return;
    const auto header = message.decode<SyncPairHeader>();
    if (!header)
        return;
    if (header->nonce && !proof.peerNonce) {
        proof.peerNonce = decodeExact(header->nonce, nonceBytes);
        if (proof.takesOffer && !proof.secret) {
            proof.secret = decodeExact(header->secret, pairSecretBytes);
            if (!proof.secret)
                proof.secret = proof.fallback;
        }
    }
    if (header->proof && proof.secret && proof.peerNonce) {
        const bool host = proof.role == SyncShare::Role::host;
        link.useReceiveKey(linkKey(*proof.secret, proof.id, host ? proof.nonce : *proof.peerNonce,
            host ? *proof.peerNonce : proof.nonce, host ? SyncShare::Role::guest : SyncShare::Role::host));
        proof.switched = true;
    }
}

std::optional<QByteArray> Syncer::decodeExact(const std::optional<QString>& text, qsizetype size)
{
    if (!text)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(text->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size)
        return std::nullopt;
    return decoded.decoded;
}

void Syncer::refuse(const QUuid& id, LinkPtr link, const QString& why, const QString& status)
{
    debugLog(QStringLiteral("sync: refused a link: ") + why);
    if (const auto live = live_.value(id))
        std::erase_if(live->unproven, [&](const LiveShare::Pending& p) { return p.link == link; });
    link->cancel();
    if (!status.isEmpty())
        setStatus(id, [&](Status& st) { st.text = status; });
}

void Syncer::handleUnproven(const QUuid& id, const WireMessage& message, const LinkPtr& link)
{
    LiveShare& live = peer(id);
    LiveShare::Pending* const it = live.pendingOf(link);
    if (!it)
        return; // refused already, closing
    const SyncShare* s = find(id);
    if (message.kind == WireKind::syncPair) {
        pairStep(id, message, link);
        return;
    }
    // The one message the other side opens a link with (a hello, a ping)
    // waits until the link is proven.
    if (!it->opening && (message.kind == WireKind::syncHello || message.kind == WireKind::ping)) {
        if (message.kind == WireKind::syncHello) {
            const auto header = message.decode<SyncHelloHeader>();
            if (!header || s->role != SyncShare::Role::host) {
                refuse(id, link, QStringLiteral("a hello that can't be taken"));
                return;
            }
            if (!header->pair || *header->pair < pairVersion) {
                refuse(id, link, QStringLiteral("a guest that proves nothing"), olderVersionText(header->name));
                return;
            }
        }
        it->opening = message;
        return;
    }
    if (s->role == SyncShare::Role::guest && message.kind == WireKind::syncInfo) {
        // What a host that proves nothing says first.
        refuse(id, link, QStringLiteral("a host that proves nothing"), olderVersionText(s->hostName));
        return;
    }
    if (message.kind == WireKind::error) {
        // The other side's reason for not going on (linked with another
        // computer, linked before links were proven); nothing else is taken.
        const auto header = message.decode<ErrorHeader>();
        refuse(id, link, QStringLiteral("an error before the proof"), header ? header->message : QString());
        return;
    }
    debugLog(QStringLiteral("sync: refused a link that did not show it joins the linked computers"));
    refuse(id, link, QString::fromLatin1(caseName(message.kind)) + QStringLiteral(" before the proof"));
}

void Syncer::pairStep(const QUuid& id, const WireMessage& message, const LinkPtr& link)
{
    const SyncShare* s = find(id);
    LiveShare& live = peer(id);
    LiveShare::Pending* const it = live.pendingOf(link);
    if (!s || !it)
        return;
    LiveShare::Pending& p = *it;
    const bool host = s->role == SyncShare::Role::host;
    const auto header = message.decode<SyncPairHeader>();
    if (!header) {
        refuse(id, link, QStringLiteral("a proof that can't be read"));
        return;
    }
    const QString notLinked = QStringLiteral("A computer that isn’t the one this folder is linked with tried to "
                                             "connect. Nothing was taken from it.");
    if (header->nonce) {
        const auto nonce = decodeExact(header->nonce, nonceBytes);
        if (p.peerNonce || !nonce) {
            refuse(id, link, QStringLiteral("a challenge that can't be taken"));
            return;
        }
        p.peerNonce = nonce;
        if (!host && !p.secret) {
            if (const auto offered = decodeExact(header->secret, pairSecretBytes)) {
                // A host linked with nobody yet: this side proves the secret
                // it offers, and keeps it once the host has proven it too.
                live.candidate = offered;
                p.secret = offered;
                p.offered = true;
            } else if (p.fallback) {
                p.secret = p.fallback;
                p.offered = true;
            } else {
                refuse(id, link, QStringLiteral("a host linked with another computer"),
                    QStringLiteral("This folder is already linked with another computer. Ask ") + s->hostName
                        + QStringLiteral(" for a new link."));
                return;
            }
        } else if (host && header->secret) {
            refuse(id, link, QStringLiteral("a guest offering a secret"));
            return;
        }
        // The guest proves first; the host only once it has checked that.
        if (!host) {
            const QByteArray proof = pairProof(*p.secret, s->role, id, *p.peerNonce, p.nonce);
            link->send(WireMessage(WireKind::syncPair,
                SyncPairHeader { std::nullopt, std::nullopt, QString::fromLatin1(proof.toBase64()) }));
            // Whatever this side sends after its proof only the host can read,
            // and only a host holding the secret can have sent what comes
            // after the host's proof.
            link->useSendKey(linkKey(*p.secret, id, *p.peerNonce, p.nonce, s->role));
            p.proofSent = true;
        }
    }
    if (!header->proof)
        return;
    if (!p.peerNonce || !p.secret || (!host && !p.proofSent)) {
        refuse(id, link, QStringLiteral("a proof out of turn"));
        return;
    }
    const QByteArray hostNonce = host ? p.nonce : *p.peerNonce;
    const QByteArray guestNonce = host ? *p.peerNonce : p.nonce;
    const SyncShare::Role other = host ? SyncShare::Role::guest : SyncShare::Role::host;
    const QByteArray expected = pairProof(*p.secret, other, id, hostNonce, guestNonce);
    const auto given = decodeExact(header->proof, expected.size());
    if (expected.isEmpty() || !given
        || CRYPTO_memcmp(given->constData(), expected.constData(), size_t(expected.size())) != 0) {
        refuse(id, link, QStringLiteral("a proof that does not hold"), notLinked);
        return;
    }
    if (host) {
        const QByteArray proof = pairProof(*p.secret, s->role, id, hostNonce, guestNonce);
        link->send(WireMessage(
            WireKind::syncPair, SyncPairHeader { std::nullopt, std::nullopt, QString::fromLatin1(proof.toBase64()) }));
        link->useSendKey(linkKey(*p.secret, id, hostNonce, guestNonce, s->role));
    }
    proven(id, link);
}

void Syncer::proven(const QUuid& id, const LinkPtr& link)
{
    LiveShare& live = peer(id);
    const auto it = std::find_if(
        live.unproven.begin(), live.unproven.end(), [&](const LiveShare::Pending& p) { return p.link == link; });
    if (it == live.unproven.end())
        return;
    LiveShare::Pending p = std::move(*it);
    live.unproven.erase(it);
    const SyncShare* s = find(id);
    if (!s) {
        link->cancel();
        return;
    }
    if (p.offered) {
        const QString secret = QString::fromLatin1(p.secret->toBase64());
        if (s->pairSecret && *s->pairSecret != secret) {
            // Another link was proven first with another secret.
            debugLog(QStringLiteral("sync: refused a link proven with a secret the share no longer has"));
            link->cancel();
            return;
        }
        if (!s->pairSecret) {
            // The two computers are linked from now on: no one else who
            // holds the code can pass as either.
            editShare(id, [&](SyncShare& r) { r.pairSecret = secret; });
            live.candidate.reset();
            dirty_ = true;
            save();
        }
    }
    join(id, link, p.main);
    if (p.opening && peer(id).holds(link))
        handle(id, *p.opening, link);
}
