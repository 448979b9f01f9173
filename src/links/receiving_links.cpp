// The user's receiving links: the records, their keys, publishing and the
// held connections. The owner's intake is in drop_intake.cpp, delivery into
// other people's links in drop_delivery.cpp.

#include "receiving_links.h"

#include "cloud/cloud_back_end.h"
#include "model/format.h"
#include "model/prefs.h"
#include "model/recents.h"
#include "net/key_table.h"
#include "net/network_info.h"
#include "net/port_mapper.h"
#include "net/wire_crypto.h"
#include "platform/clock_timer.h"
#include "platform/kestrove_error.h"
#include "platform/main_thread.h"
#include "platform/on_main.h"
#include "platform/wire_json.h"
#include "service/account.h"
#include "service/cloud.h"
#include "service/link_lookup.h"
#include "service/links.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Returned by publish() before any work starts, and by publishTask() when the service or its
// account is gone after the wait for a token.
const QString kSignInToLink = QStringLiteral("Sign in to make a link.");

// The cast is made on a pointer, so another exception type gives null instead of throwing and
// falls through to what().
QString errorText(const std::exception& e)
{
    if (const auto* k = dynamic_cast<const KestroveError*>(&e))
        return k->message();
    return QString::fromUtf8(e.what());
}

// An empty path or a failed statvfs gives none, not zero: usable() then treats the room as
// unlimited, and describe() says "Ready".
std::optional<qint64> volumeFree(const QString& path)
{
    struct statvfs st { };
    if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    // Blocks free to an unprivileged writer; the root reserve is not ours.
    const unsigned long long bytes = (unsigned long long)st.f_bavail * (unsigned long long)st.f_frsize;
    // Without this cap, a count above the largest signed value would turn negative in the cast and
    // make a huge volume look full.
    if (bytes > (unsigned long long)std::numeric_limits<qint64>::max())
        return std::numeric_limits<qint64>::max();
    return qint64(bytes);
}

std::optional<qint64> volumeInodes(const QString& path)
{
    struct statvfs st { };
    if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    // A volume that makes files without counting them says it has none at all.
    if (st.f_files == 0)
        return std::nullopt;
    // The template argument is spelled out because the two operands have different types; the
    // smaller of them always fits the signed result.
    return qint64(std::min<unsigned long long>(st.f_favail, std::numeric_limits<qint64>::max()));
}

// Making an entry in a folder takes both write and search permission on it, so both are asked for.
bool writableFolder(const QString& path)
{
    return ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

} // namespace

std::function<std::optional<qint64>(const QString&)> ReceivingLinks::freeSpace = volumeFree;
std::function<std::optional<qint64>(const QString&)> ReceivingLinks::freeInodes = volumeInodes;

QString ReceivingLinks::label(const ReceiveBox& box)
{
    return box.kind == ReceiveBox::Kind::permanent ? QStringLiteral("Permanent Receiving Link") : box.name;
}

// The folder checks come first, then file count, then bytes. Both limits are read through the
// replaceable freeInodes and freeSpace, and the answer holds only for the moment of the call.
bool ReceivingLinks::usable(const QString& path, qint64 bytes, qint64 files)
{
    if (path.isEmpty() || !QFileInfo(path).isDir() || !writableFolder(path))
        return false;
    // The size comes from the peer: a negative one is no size at all.
    if (bytes < 0 || files < 0)
        return false;
    // A volume that doesn't count files skips this check. The first comparison keeps the
    // subtraction above zero. With 1,500 files left and a margin of 1,000, 499 files pass and 500
    // don't.
    if (const auto inodes = freeInodes(path); inodes && !(*inodes > inodeMargin && files < *inodes - inodeMargin))
        return false;
    const qint64 capacity = freeSpace(path).value_or(std::numeric_limits<qint64>::max());
    // bytes + margin < capacity, without adding: a size near the largest
    // 64-bit value would overflow.
    if (capacity <= freeMargin)
        return false;
    // With 2,000,000,000 bytes free and the margin of 500,000,000, a package of 1,499,999,999
    // bytes passes and one of 1,500,000,000 doesn't.
    return bytes < capacity - freeMargin;
}

// Both folders are judged afresh on each call and no choice is remembered, so a primary folder
// that was away is used again as soon as it is usable.
std::optional<QString> ReceivingLinks::folder(const ReceiveBox& box, qint64 bytes, qint64 files)
{
    if (usable(box.primary, bytes, files))
        return box.primary;
    if (box.secondary && usable(*box.secondary, bytes, files))
        return *box.secondary;
    return std::nullopt;
}

std::optional<QString> ReceivingLinks::probeFolder(const QString& path)
{
    // A fresh UUID in the name keeps the probe from meeting an existing entry or another probe,
    // which would make mkdir fail for a reason that says nothing about the folder.
    const QByteArray probe = QFile::encodeName(
        QDir(path).filePath(QStringLiteral(".kestrove-") + QUuid::createUuid().toString(QUuid::WithoutBraces)));
    // Really making a folder finds failures that a permission check can't, such as a volume with
    // no room for another entry.
    if (::mkdir(probe.constData(), 0700) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    ::rmdir(probe.constData());
    return std::nullopt;
}

// No host gives an empty string, and text that isn't an IP address, such as a host name, is
// returned unchanged and counts as its own sender.
QString ReceivingLinks::senderOf(const std::optional<QString>& host)
{
    if (!host)
        return QString();
    QHostAddress address;
    if (!address.setAddress(*host))
        return *host;
    // An IPv4 address written in its IPv6-mapped form converts here too, so both spellings count
    // as the same sender.
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(ipv4).toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // Clearing bytes 8 to 15 leaves the first 8 bytes, which are the 64 bits of the prefix, so
    // addresses that differ only in the lower half give the same text.
    std::fill(std::begin(bytes.c) + 8, std::end(bytes.c), quint8(0));
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

// The order matters: a missing folder would fail the write check as well, so it has to be
// recognised as offline first. The free figure is shown without taking off freeMargin, so usable()
// can refuse a package slightly smaller than it.
ReceivingLinks::FolderStatus ReceivingLinks::describe(const QString& path)
{
    using Kind = FolderStatus::Kind;
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return { Kind::offline, QStringLiteral("Offline") };
    if (!writableFolder(path))
        return { Kind::unwritable, QStringLiteral("Can’t write here") };
    if (const auto capacity = freeSpace(path))
        return { Kind::free, Format::byteCount(*capacity) + QStringLiteral(" free") };
    return { Kind::ready, QStringLiteral("Ready") };
}

ReceivingLinks::ReceivingLinks(App& app, QObject* parent)
    : QObject(parent)
    , app_(app)
    , keys_(std::make_unique<KeyTable>())
    , deliveryKeys_(std::make_unique<KeyTable>())
{
}

ReceivingLinks::~ReceivingLinks()
{
    for (const auto& link : std::as_const(held_))
        link->cancel();
}

// The key table is brought up to date before changed() goes out, so whoever reacts to the signal
// finds keys that match the list. Nothing is saved or published here.
void ReceivingLinks::setBoxes(std::vector<ReceiveBox> boxes)
{
    Q_ASSERT(onMainThread());
    boxes_ = std::move(boxes);
    refreshKeys();
    emit changed();
}

std::optional<ReceiveBox> ReceivingLinks::permanent() const
{
    for (const ReceiveBox& b : boxes_)
        if (b.kind == ReceiveBox::Kind::permanent)
            return b;
    return std::nullopt;
}

std::vector<ReceiveBox> ReceivingLinks::projects() const
{
    std::vector<ReceiveBox> out;
    for (const ReceiveBox& b : boxes_)
        if (b.kind == ReceiveBox::Kind::project)
            out.push_back(b);
    return out;
}

// The pointer leads into boxes_, so it must not be kept across setBoxes(), save() or remove(),
// which can move or drop the records.
const ReceiveBox* ReceivingLinks::find(const QUuid& id) const
{
    for (const ReceiveBox& b : boxes_)
        if (b.id == id)
            return &b;
    return nullptr;
}

void ReceivingLinks::refreshKeys()
{
    Q_ASSERT(onMainThread());
    // Entries of links no longer listed stay until remove() drops them.
    for (const ReceiveBox& b : boxes_) {
        // A secret that doesn't decode takes the link's entry out, so an earlier key for the same
        // id doesn't stay in use.
        if (const auto secret = WireCrypto::decodeSecret(b.secret))
            keys_->set(WireCrypto(b.id, WireCrypto::key(*secret)));
        else
            keys_->remove(b.id);
    }
}

void ReceivingLinks::start()
{
    Q_ASSERT(onMainThread());
    refreshKeys();
    // A second call still refreshes the keys but stops here; otherwise a second chain of timers
    // would run beside the first and double the passes.
    if (started_)
        return;
    started_ = true;
    scheduleDelivery(firstDelivery);
}

void ReceivingLinks::scheduleDelivery(double seconds)
{
    // A chain of one-shot timers on the steppable clock: each pass schedules
    // the next, so tests step through passes without waiting for them.
    QPointer<ReceivingLinks> self(this);
    ClockTimer::after(this, seconds, [self] {
        if (!self)
            return;
        self->deliverAll();
        // The interval starts once deliverAll() has returned, so passes come at about 3, 23 and 43
        // seconds after start().
        self->scheduleDelivery(deliveryInterval);
    });
}

void ReceivingLinks::deliverAll()
{
    Q_ASSERT(onMainThread());
    // outgoing() returns a copy of the list, so deliver() can change the engine's transfers
    // without disturbing this loop. Unset flags count as false, and a transfer still undelivered
    // is picked up again on the next pass.
    for (const OutgoingTransfer& t : app_.outgoing()) {
        if (t.dropTo && !t.dropDelivered.value_or(false) && t.state != OutgoingTransfer::State::cancelled
            && !t.paused.value_or(false))
            deliver(t.id);
    }
}

bool ReceivingLinks::verified() const
{
    Account* account = app_.account();
    return account && account->stage() == Account::Stage::verified;
}

LinkPayload ReceivingLinks::payload(const ReceiveBox& box)
{
    LinkPayload p;
    p.t = box.id;
    p.s = box.secret;
    PortMapper* mapper = app_.portMapper();
    // Without a port mapper there is no public address to pass on, and the public port below is
    // left unset by this method.
    p.h = NetworkInfo::linkHosts(mapper ? mapper->publicAddress() : std::nullopt);
    p.p = Prefs::port();
    if (mapper)
        p.q = mapper->publicPort();
    if (Account* account = app_.account())
        p.u = account->uid();
    p.d = Prefs::installID();
    p.n = app_.displayName();
    const QStringList companies = Recents::list(Recents::Field::company);
    if (!companies.isEmpty() && !companies.first().isEmpty())
        p.c = companies.first();
    const bool project = box.kind == ReceiveBox::Kind::project;
    p.j = project ? box.name : QString();
    p.k = project ? QStringLiteral("dropProject") : QStringLiteral("drop");
    // The cloud is named only when it can be used now: its provider needs no sign-in, or the
    // user's account there is connected.
    if (box.cloud && (!CloudBackEnd::of(*box.cloud).signsIn() || app_.cloudConnected(*box.cloud)))
        p.r = rawValue(*box.cloud);
    return p;
}

// The box is taken by value because the task can outlive the caller's record while it waits for
// the network.
QCoro::Task<std::optional<QString>> ReceivingLinks::publish(ReceiveBox box)
{
    if (!verified())
        co_return kSignInToLink;
    co_return co_await publishTask(QPointer<ReceivingLinks>(this), std::move(box));
}

// Static, with the service behind a QPointer, because the service may be destroyed while the task
// waits. Failures come back as text for the user, and none means the entry was written.
QCoro::Task<std::optional<QString>> ReceivingLinks::publishTask(QPointer<ReceivingLinks> self, ReceiveBox box)
{
    QPointer<Account> account = self->app_.account();
    QString token;
    try {
        QCoro::Task<QString> asking = account->token();
        token = co_await std::move(asking);
    } catch (const std::exception& e) {
        co_return errorText(e);
    }
    // Both pointers are looked at again because either object may have gone during the wait for
    // the token.
    if (!self || !account)
        co_return kSignInToLink;
    // Built only now, so the entry carries the addresses current when it is sent.
    const LinkPayload p = self->payload(box);
    const Links::Entry entry { account->uid(), p.code(), p.n, p.j, platform::Clock::now().seconds,
        QStringLiteral("kestrove") };
    try {
        QCoro::Task<QByteArray> writing = Cloud::request(
            QStringLiteral("PUT"), QStringLiteral("links/") + box.linkID, token, wirejson::encode(entry.toJson()));
        // Nothing of the service or the account is used after this wait, so neither needs another
        // check.
        co_await std::move(writing);
    } catch (const std::exception& e) {
        co_return errorText(e);
    }
    co_return std::nullopt;
}

// The list, the keys and the saved state are all updated before the network is involved, so a
// failed publish loses nothing locally. A box with a known id replaces the whole record; any other
// is appended.
QCoro::Task<std::optional<QString>> ReceivingLinks::save(ReceiveBox box)
{
    Q_ASSERT(onMainThread());
    auto it = std::find_if(boxes_.begin(), boxes_.end(), [&](const ReceiveBox& b) { return b.id == box.id; });
    if (it != boxes_.end())
        *it = box;
    else
        boxes_.push_back(box);
    refreshKeys();
    emit changed();
    app_.save();
    co_return co_await publish(std::move(box));
}

// The box keeps its id, so refreshKeys() replaces its key under the same entry. An unknown id
// returns none, the same answer as success.
QCoro::Task<std::optional<QString>> ReceivingLinks::changeCode(QUuid id)
{
    Q_ASSERT(onMainThread());
    auto it = std::find_if(boxes_.begin(), boxes_.end(), [&](const ReceiveBox& b) { return b.id == id; });
    if (it == boxes_.end())
        co_return std::nullopt;
    // Copied before it is overwritten, since withdrawing the old entry needs it.
    const QString oldLinkID = it->linkID;
    it->linkID = Links::newID();
    it->secret = WireCrypto::newSecret(32);
    // A copy is published, since the iterator could go stale if something reacting to the signal
    // changes the list.
    ReceiveBox changed = *it;
    refreshKeys();
    // The qualifier is needed because the local variable of the same name hides the signal.
    emit this->changed();
    app_.save();
    // The withdrawal is started but not awaited, so it can't delay or fail the publishing of the
    // new entry, and the two may finish in either order.
    removeEntry(QPointer<ReceivingLinks>(this), oldLinkID);
    co_return co_await publish(std::move(changed));
}

void ReceivingLinks::remove(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    auto it = std::find_if(boxes_.begin(), boxes_.end(), [&](const ReceiveBox& b) { return b.id == id; });
    if (it == boxes_.end())
        return;
    // Taken before the erase, which invalidates the iterator.
    const QString linkID = it->linkID;
    boxes_.erase(it);
    refreshKeys();
    keys_->remove(id);
    emit changed();
    app_.save();
    removeEntry(QPointer<ReceivingLinks>(this), linkID);
}

// Only the token and the copied link id are used after the first wait, so the service may go away
// meanwhile.
QCoro::Task<> ReceivingLinks::removeEntry(QPointer<ReceivingLinks> self, QString linkID)
{
    if (!self)
        co_return;
    QPointer<Account> account = self->app_.account();
    if (!account)
        co_return;
    try {
        QCoro::Task<QString> asking = account->token();
        const QString token = co_await std::move(asking);
        QCoro::Task<QByteArray> deleting
            = Cloud::request(QStringLiteral("DELETE"), QStringLiteral("links/") + linkID, token);
        co_await std::move(deleting);
    } catch (const std::exception&) {
        // An entry whose removal failed stays; nothing to tell the user.
    }
}

void ReceivingLinks::republishAll()
{
    // The lambda captures nothing, so its task can go on after this function and the lambda object
    // are gone. It discards the result: a failed republish is not reported.
    auto drop = [](QCoro::Task<std::optional<QString>> task) -> QCoro::Task<> { co_await std::move(task); };
    for (const ReceiveBox& b : boxes_)
        drop(publish(b));
}

// The entry in held_ keeps the connection alive; the handlers and the timer refer to it weakly. A
// strong reference in the handlers, which the link itself stores, would form a cycle and keep it
// from being freed.
void ReceivingLinks::hold(
    const std::shared_ptr<PeerLink>& link, std::function<void(WireMessage, std::shared_ptr<PeerLink>)> handler)
{
    Q_ASSERT(onMainThread());
    held_.insert(link.get(), link);
    QPointer<ReceivingLinks> self(this);
    std::weak_ptr<PeerLink> weak = link;
    // Put behind a shared pointer so that each message's hop to the main thread copies a pointer
    // rather than the handler, and all messages run the same one with its state.
    auto shared = std::make_shared<std::function<void(WireMessage, std::shared_ptr<PeerLink>)>>(std::move(handler));
    link->setHandlers(
        [self, weak, shared](const WireMessage& message) {
            // The message is captured by value because the reference may no longer be valid when
            // the main thread gets to it.
            onMain([self, weak, shared, message] {
                const auto l = weak.lock();
                if (self && l)
                    (*shared)(message, l);
            });
        },
        [self, weak](const PeerLink::State& state) {
            if (!state.isClosed())
                return;
            onMain([self, weak] {
                const auto l = weak.lock();
                if (!self || !l)
                    return;
                // The entry may already be gone, for example through the time limit below, so it
                // is looked up and compared before it is erased.
                if (const auto it = self->held_.find(l.get()); it != self->held_.end() && it.value() == l)
                    self->held_.erase(it);
            });
        });
    // The limit counts from this call and messages don't extend it. The timer isn't stopped when a
    // link closes early; it then finds no link or no entry and does nothing.
    ClockTimer::after(this, holdLimit, [self, weak] {
        const auto l = weak.lock();
        if (!self || !l)
            return;
        if (const auto it = self->held_.find(l.get()); it != self->held_.end() && it.value() == l) {
            l->cancel();
            self->held_.erase(it);
        }
    });
}

// The delay gives an acknowledgement just sent time to leave before the connection is cancelled.
// The timer doesn't keep the link alive, so one that has ended by then is simply skipped.
void ReceivingLinks::endLater(const std::shared_ptr<PeerLink>& link)
{
    std::weak_ptr<PeerLink> weak = link;
    ClockTimer::after(this, ackLinger, [weak] {
        if (const auto l = weak.lock())
            l->cancel();
    });
}
