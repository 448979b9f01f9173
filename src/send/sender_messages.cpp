// What the sending engine does with each message a receiver sends.

#include "model/contact_book.h"
#include "model/peer_text.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/wire_json.h"
#include "sender.h"

#include <QDir>
#include <QFile>

namespace {

// `paused` is true for a pause and absent for a cancelled transfer.
WireMessage stoppedMessage(const OutgoingTransfer& transfer, std::optional<bool> paused)
{
    return WireMessage(WireKind::stopped, StoppedHeader { true, transfer.fromName, paused });
}

} // namespace

// An entry in owner_ can outlast its session, since finish erases only the session. Both are
// checked here, which is why the handlers may use sessions_.at with the key they get back.
std::optional<QString> Sender::ownerKey(const LinkPtr& link) const
{
    const auto it = owner_.find(link.get());
    if (it == owner_.end() || !sessions_.contains(it->second))
        return std::nullopt;
    return it->second;
}

// The gate before every handler. A link without a key or with an unknown transfer is cut, while
// one for a cancelled or paused transfer stays open and is told to stop.
void Sender::handle(const WireMessage& message, const LinkPtr& link)
{
    Q_ASSERT(onMainThread());
    // These three kinds come again and again during a transfer and would flood the log.
    if (message.kind != WireKind::request && message.kind != WireKind::progress && message.kind != WireKind::ping)
        debugLog(QStringLiteral("sender got %1").arg(QString::fromLatin1(caseName(message.kind))));

    // The transfer is found through the link's key and not through anything the message says, so a
    // receiver reaches only the transfer whose key it holds.
    const std::optional<WireCrypto> crypto = link->crypto();
    if (!crypto) {
        link->cancel();
        return;
    }
    const OutgoingTransfer* found = findTransfer(crypto->transferID());
    if (!found) {
        link->cancel();
        return;
    }
    // A reference, not a copy: a transfer of a hundred thousand files would
    // otherwise be copied for every request. Handlers that change the
    // engine's list look their transfer up again afterwards.
    const OutgoingTransfer& transfer = *found;
    if (transfer.state == OutgoingTransfer::State::cancelled) {
        link->send(stoppedMessage(transfer, std::nullopt));
        return;
    }
    // Only messages that ask for something are turned away during a pause. Progress, done and
    // stopped still go through, so a receiver that finished just before the pause can report it.
    const bool refused
        = message.kind == WireKind::hello || message.kind == WireKind::start || message.kind == WireKind::request;
    if (transfer.paused.value_or(false) && refused) {
        link->send(stoppedMessage(transfer, true));
        return;
    }

    const QUuid id = transfer.id; // the handlers may change the list
    switch (message.kind) {
    case WireKind::hello:
        // Hello gets a copy because it signals observers before it builds the manifest, and they
        // may change the list.
        handleHello(message, link, OutgoingTransfer(transfer));
        break;
    case WireKind::start:
        handleStart(link, id);
        break;
    case WireKind::request:
        handleRequest(message, link, id);
        break;
    case WireKind::progress:
        handleProgress(message, link, id);
        break;
    case WireKind::done:
        handleDone(link, id);
        break;
    case WireKind::stopped:
        handleStopped(message, link, id);
        break;
    case WireKind::ping:
        handlePing(message, link, id);
        break;
    case WireKind::dialBack:
        handleDialBack(message, link);
        break;
    default:
        break;
    }
}

// A link is bound to the first session it speaks for, even after that session has ended. A null
// session means one about to be made, which has room.
bool Sender::mayJoin(const LinkPtr& link, const QString& key, const Session* session) const
{
    if (const auto owned = owner_.find(link.get()); owned != owner_.end() && owned->second != key)
        return false;
    // A link already in the session passes even when it is full: with 128 links a new one is
    // refused, but a repeated hello on one of the 128 is not.
    return !session || int(session->links.size()) < maxLinksPerSession
        || std::any_of(session->links.begin(), session->links.end(), [&](const LinkPtr& l) { return l == link; });
}

// Counts the transfer's sessions and picks the weakest in one walk, but drops it only at the
// bound. It can erase a session and recompute the line, so callers must not hold references to
// sessions across it.
bool Sender::makeRoom(const QUuid& transferID)
{
    // The sessions of one transfer lie side by side in the map, so this
    // costs the same however many sessions other transfers have.
    const QString prefix = wirejson::uuidText(transferID) + QLatin1Char('/');
    int count = 0;
    auto victim = sessions_.end();
    // Lost first, then not in line, then the last in line.
    auto rank = [](const Session& s) { return std::tuple(!s.links.empty(), s.wantsStart, s.askedAt.seconds); };
    // The walk starts at the first key with this prefix and ends at the first without it.
    for (auto it = sessions_.lower_bound(prefix); it != sessions_.end() && it->first.startsWith(prefix); ++it) {
        ++count;
        // The served session counts towards the bound but is never the one dropped.
        if (it->first == activeKey_)
            continue;
        const Session& s = it->second;
        if (victim == sessions_.end()) {
            victim = it;
            continue;
        }
        // False sorts before true and the connection is compared first, so a session without links
        // goes before a connected one, even if it stands in line and the other does not.
        const auto [linked, inLine, at] = rank(s);
        const auto [vLinked, vInLine, vAt] = rank(victim->second);
        // Among sessions not in line the oldest goes, among those in line the newest.
        const bool better = std::pair(linked, inLine) != std::pair(vLinked, vInLine)
            ? std::pair(linked, inLine) < std::pair(vLinked, vInLine)
            : (inLine ? at > vAt : at < vAt);
        if (better)
            victim = it;
    }
    // With 63 sessions nothing is dropped. With 64 one goes, and the newcomer brings the number
    // back to 64.
    if (count < maxSessionsPerTransfer)
        return true;
    if (victim == sessions_.end())
        return false;
    debugLog(QStringLiteral("sender: too many receivers of one transfer, dropping one"));
    // Read before the erase, which ends the session it comes from. The line needs recomputing only
    // if the dropped one stood in it.
    const bool inLine = victim->second.wantsStart;
    for (const auto& l : victim->second.links)
        l->cancel();
    sessions_.erase(victim);
    if (inLine)
        updateQueue();
    return true;
}

// The session ended is the one the link already spoke for, not the one its message named. A link
// that spoke for none is simply cut. The session is gone afterwards, so callers return at once.
void Sender::refuse(const LinkPtr& link, const QString& why)
{
    debugLog(QStringLiteral("sender: cutting a connection: ") + why);
    link->cancel();
    const auto owned = owner_.find(link.get());
    if (owned == owner_.end())
        return;
    // A copy, so the key stays good whatever happens to the link's owner_ entry below.
    const QString key = owned->second;
    const auto it = sessions_.find(key);
    if (it == sessions_.end())
        return;
    // finish alone would leave the other links open for 2 s more.
    for (const auto& l : it->second.links)
        l->cancel();
    const QUuid transferID = it->second.transferID;
    // Done before finish, so the line is recomputed with the transfer already back in waiting.
    editTransfer(transferID, [](OutgoingTransfer& t) {
        if (t.state != OutgoingTransfer::State::done)
            t.state = OutgoingTransfer::State::waiting;
    });
    finish(key);
    save();
}

// Makes the receiver's session or rejoins the one it has, binds the link to it and answers with
// the manifest. It gives no place in line; that takes a start.
void Sender::handleHello(const WireMessage& message, const LinkPtr& link, OutgoingTransfer transfer)
{
    const auto hello = message.decode<HelloHeader>();
    if (!hello)
        return;
    if (testStallDone_)
        testSawHello_ = true;
    const QString key = sessionKey(transfer.id, hello->receiverID);
    auto it = sessions_.find(key);
    if (!mayJoin(link, key, it == sessions_.end() ? nullptr : &it->second)) {
        refuse(link, QStringLiteral("a hello for another receiver, or one connection too many"));
        return;
    }
    // The receiver's texts are kept in the transfer and shown.
    const QString name = PeerText::clip(hello->name, PeerText::nameLength);
    const std::optional<QString> email = PeerText::address(hello->email);
    if (it == sessions_.end()) {
        // Room is made before the contact is noted, so a receiver turned away here leaves nothing
        // in the address book.
        if (!makeRoom(transfer.id)) {
            link->cancel();
            return;
        }
        // The count starts at 0 on first use. After 16 notes, further receivers are served but not
        // added to the contacts.
        if (int& taken = contactsTaken_[transfer.id]; taken < maxContactsPerTransfer) {
            ++taken;
            app_.contacts().note(email, name, std::nullopt, false, false);
        }
        Session fresh;
        fresh.transferID = transfer.id;
        fresh.receiverID = hello->receiverID;
        fresh.askedAt = platform::Clock::now();
        it = sessions_.emplace(key, std::move(fresh)).first;
    }
    // A returning receiver keeps its progress, its meter and its place in line. Only its name and
    // address are refreshed, and the countdown to dropping it stops.
    Session& session = it->second;
    session.receiverName = name;
    session.receiverEmail = email;
    session.lostAt.reset();
    if (std::none_of(session.links.begin(), session.links.end(), [&](const LinkPtr& l) { return l == link; }))
        session.links.push_back(link);
    // From here on ownerKey finds the session for this link, which start, request, progress and
    // the rest depend on.
    owner_[link.get()] = key;
    // Read before the signal: an observer may change the sessions, and the reference is not used
    // after it.
    const bool wantsStart = session.wantsStart;
    emit changed();

    ManifestHeader manifest;
    manifest.transferID = transfer.id;
    manifest.fromName = transfer.fromName;
    manifest.company = transfer.company;
    manifest.fromEmail = transfer.fromEmail;
    manifest.project = transfer.project;
    manifest.details = transfer.details;
    manifest.files = transfer.files;
    manifest.created = transfer.created;
    manifest.logo = ownLogo();
    link->send(WireMessage(WireKind::manifest, manifest));

    // Needed when a receiver that had already asked to start comes back, since its new link may
    // let it be served.
    if (wantsStart)
        updateQueue();
}

// Read from disk for each manifest, so a changed logo goes out with the next hello. A missing
// folder or unreadable file means no logo and does not hold up the manifest.
std::optional<QByteArray> Sender::ownLogo()
{
    const QString folder = app_.logoFolder();
    if (folder.isEmpty())
        return std::nullopt;
    QFile file(QDir(folder).filePath(QStringLiteral("my-logo.png")));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

void Sender::handleStart(const LinkPtr& link, const QUuid& transferID)
{
    const auto key = ownerKey(link);
    if (!key)
        return;
    // The notice left by an earlier stop no longer applies once a receiver asks to start.
    editTransfer(transferID, [](OutgoingTransfer& t) { t.notice.reset(); });
    Session& session = sessions_.at(*key);
    // Only the first start sets the time. A receiver that asks at 10:00 and again at 10:05 still
    // counts from 10:00 and does not lose its place.
    if (!session.wantsStart)
        session.askedAt = platform::Clock::now();
    session.wantsStart = true;
    emit changed();
    updateQueue();
}

// Checks run from cheap to costly: session, number of pieces, served place, and only then the
// reading. A request from a session still waiting is dropped without an answer.
void Sender::handleRequest(const WireMessage& message, const LinkPtr& link, const QUuid& transferID)
{
    const auto request = message.decode<RequestHeader>();
    if (!request)
        return;
    const auto key = ownerKey(link);
    // Other handlers ignore a link without a session; here it is cut.
    if (!key) {
        link->cancel();
        return;
    }
    const OutgoingTransfer* found = findTransfer(transferID);
    if (!found)
        return;
    // These bounds guard the index into the file list and the divisions by the piece size.
    if (request->file >= 0 && request->file < qint64(found->files.size()) && request->pieceSize > 0) {
        // A receiver asks for each piece on its own; more numbers than the
        // file has pieces is no request of ours, however it is meant.
        const qint64 size = found->files[size_t(request->file)].size;
        // Rounded up for a shorter last piece: 2500 bytes in pieces of 1000 make 2 + 1 = 3, so a
        // request with four indices is refused.
        const qint64 pieces = size / request->pieceSize + (size % request->pieceSize ? 1 : 0);
        // An empty file has 0 pieces, yet one index is allowed for it.
        if (qint64(request->indices.size()) > std::max<qint64>(pieces, 1)) {
            refuse(link, QStringLiteral("a request for more pieces than the file has"));
            return;
        }
    }
    if (activeKey_ != key) {
        // Only a change at the head of the line can make this session the
        // served one. Recomputing the line for every request of a waiting
        // receiver would also tell everyone their place again, each time.
        const auto current = activeKey_ ? sessions_.find(*activeKey_) : sessions_.end();
        if (current == sessions_.end() || !current->second.wantsStart)
            updateQueue();
    }
    if (activeKey_ != key)
        return;
    // Again: updating the line may have changed the list.
    const OutgoingTransfer* transfer = findTransfer(transferID);
    if (!transfer)
        return;
    if (withholds(*request, *transfer))
        return;
    // Asking for too much ends the whole session and not just this request, so the next in line
    // gets its turn.
    if (!serve(*request, *transfer, link))
        refuse(link, QStringLiteral("more pieces asked for than a receiver holds"));
}

// Any session with a live link may report, served or not, but only the served one feeds the
// readout.
void Sender::handleProgress(const WireMessage& message, const LinkPtr& link, const QUuid& transferID)
{
    const auto key = ownerKey(link);
    if (!key)
        return;
    const auto report = message.decode<ProgressHeader>();
    if (!report)
        return;
    Session& session = sessions_.at(*key);
    const platform::Instant now = platform::Clock::monotonic();
    session.progress = *report;
    session.meter.add(report->receivedBytes, now);
    emit changed();

    // An absent readoutAt_ lets the first report through at once; later ones wait 5 s. When the
    // meter has no rate yet the time is not set, so the next report tries again.
    if (activeKey_ == key && (!readoutAt_ || now.since(*readoutAt_) >= 5.0)) {
        if (const auto rate = session.meter.rate()) {
            // The second value is what is still to come: 1000 bytes in all with 400 received gives
            // 600.
            setReadout(Readout { rate, report->totalBytes - report->receivedBytes });
            readoutAt_ = now;
        }
    }
    const QString name = session.receiverName;
    editTransfer(transferID, [&](OutgoingTransfer& t) {
        t.sentBytes = report->receivedBytes;
        // A late report must not turn a finished transfer back into a sending one.
        if (t.state != OutgoingTransfer::State::done)
            t.state = OutgoingTransfer::State::sending;
        t.receiverName = name;
    });
}

// The receiver's word settles it: the transfer counts as fully sent, whatever the last progress
// report said.
void Sender::handleDone(const LinkPtr& link, const QUuid& transferID)
{
    const auto key = ownerKey(link);
    if (!key)
        return;
    const QString name = sessions_.at(*key).receiverName;
    // Filled inside the edit, so the steps after finish work on this copy and need no second
    // lookup in a list that may have changed.
    OutgoingTransfer transfer;
    editTransfer(transferID, [&](OutgoingTransfer& t) {
        t.state = OutgoingTransfer::State::done;
        t.sentBytes = t.totalBytes();
        t.completed = platform::Clock::now();
        t.receiverName = name;
        transfer = t;
    });
    reader_->close(transfer.paths);
    finish(*key);
    // The count also picks the ending: "1 file" but "3 files".
    const auto count = transfer.files.size();
    app_.notify(QStringLiteral("Delivered: %1").arg(transfer.project),
        QStringLiteral("%1 has all %2 file%3.")
            .arg(name, QString::number(count), count == 1 ? QString() : QStringLiteral("s")));
    save();
}

// The receiver paused or deleted the transfer on its side. The transfer stays in the list as
// waiting, with a notice, and can be started again.
void Sender::handleStopped(const WireMessage& message, const LinkPtr& link, const QUuid& transferID)
{
    const auto key = ownerKey(link);
    if (!key)
        return;
    const auto header = message.decode<StoppedHeader>();
    // A missing paused value, or a header that can't be decoded, counts as a deletion.
    const bool paused = header && header->paused.value_or(false);
    const QString name = sessions_.at(*key).receiverName;
    const QString sentence = (paused ? QStringLiteral("Paused by %1.") : QStringLiteral("Deleted by %1.")).arg(name);
    QString project;
    editTransfer(transferID, [&](OutgoingTransfer& t) {
        // A finished transfer keeps its state and gets no notice, though the user is still
        // notified.
        if (t.state != OutgoingTransfer::State::done) {
            t.state = OutgoingTransfer::State::waiting;
            t.notice = sentence;
        }
        // The project name is caught here for the notification, which is sent after the session
        // has ended.
        project = t.project;
    });
    finish(*key);
    app_.notify((paused ? QStringLiteral("Paused: %1") : QStringLiteral("Deleted: %1")).arg(project), sentence);
    save();
}

// A plain ping needs no action here. A bulk ping that names its receiver adds the link to that
// receiver's session without a hello or a manifest.
void Sender::handlePing(const WireMessage& message, const LinkPtr& link, const QUuid& transferID)
{
    const auto ping = message.decode<PingHeader>();
    if (!ping || !ping->bulk || !ping->receiverID)
        return;
    const QString key = sessionKey(transferID, *ping->receiverID);
    const auto it = sessions_.find(key);
    // An extra connection can't make a session, only a hello can; until then this ping has no
    // effect and the link stays as it is.
    if (it == sessions_.end())
        return;
    if (!mayJoin(link, key, &it->second)) {
        refuse(link, QStringLiteral("a connection for another receiver, or one too many"));
        return;
    }
    Session& session = it->second;
    if (std::none_of(session.links.begin(), session.links.end(), [&](const LinkPtr& l) { return l == link; }))
        session.links.push_back(link);
    // An extra connection alone is enough to bring back a session that had lost all its links.
    session.lostAt.reset();
    owner_[link.get()] = key;
    emit changed();
}

// Opens extra connections to a receiver that asks for them, under the same key as the link that
// asked. They join its session before they are connected.
void Sender::handleDialBack(const WireMessage& message, const LinkPtr& link)
{
    const auto key = ownerKey(link);
    if (!key)
        return;
    const auto header = message.decode<DialBackHeader>();
    if (!header)
        return;
    const std::optional<WireCrypto> crypto = link->crypto();
    // Only the address this request came from is dialled: a listed host of
    // the peer's choosing would turn every request into up to 64 connections
    // to any computer it names.
    const std::optional<QString> remote = link->remoteHost();
    if (!remote || remote->isEmpty())
        return;
    const QString host = *remote;
    // Capped while still 64 bits wide, so a huge number can't wrap in the conversion:
    // 5,000,000,000 becomes 64. Zero or a negative number opens nothing.
    const int count = int(std::min<qint64>(header->count, 64));
    const QUuid receiverID = sessions_.at(*key).receiverID;
    for (int i = 0; i < count; ++i) {
        auto extra = std::make_shared<PeerLink>(host, header->port, crypto);
        // Queued before the link starts, this tells the other end that the connection is an extra
        // one for this receiver, in the form handlePing reads here.
        extra->send(WireMessage(WireKind::ping, PingHeader { true, receiverID }));
        // Ownership is recorded at once, so messages on this link are accepted for the session
        // without a hello of its own.
        owner_[extra.get()] = *key;
        links_[extra.get()] = extra;
        // Looked up anew for each link, so no reference into the map is held while links are set
        // up.
        if (auto it = sessions_.find(*key); it != sessions_.end())
            it->second.links.push_back(extra);
        // Handlers go in before the start, so nothing the link reports early is missed.
        installHandlers(extra);
        extra->start();
    }
    if (count > 0)
        emit changed();
}
