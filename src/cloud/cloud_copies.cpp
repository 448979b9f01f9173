/*
 * Starts, tracks and ends the upload runs of cloud copies, and holds the sealing and error helpers
 * of the cloudcopies namespace. startCloudUpload checks the transfer and registers a run in runs_;
 * runTask then drives runCloudUpload and closes the run. failed() turns an exception into the
 * copy's problem text and a time in failedAt_. find() hands out a copy of a transfer, so lasting
 * edits go through setCloud.
 */
#include "cloud_copies.h"

#include "cloud/cloud_account.h"
#include "cloud/cloud_back_end.h"
#include "cloud/cloud_copies_support.h"
#include "cloud/cloud_seal.h"
#include "model/cloud_error.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/user_defaults.h"

#include <QCoro/QCoroTimer>
#include <QCoroFuture>
#include <QFuture>
#include <QJsonDocument>
#include <algorithm>
#include <chrono>

namespace cloudcopies {

std::optional<QString> sealText(const QByteArray& plain, const SymmetricKey& key, const QByteArray& aad)
{
    const auto box = CloudSeal::seal(plain, key, aad);
    if (!box)
        return std::nullopt;
    return QString::fromLatin1(box->toBase64());
}

// The key and `aad` must be those given to sealText. Bad Base64, a box that does not open and JSON
// that is not an object all give none, so a caller cannot tell them apart.
std::optional<QJsonObject> openObject(const QString& text, const SymmetricKey& key, const QByteArray& aad)
{
    // Without the abort flag Qt skips invalid characters and decodes the rest.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const auto plain = CloudSeal::open(*decoded, key, aad);
    if (!plain)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*plain);
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

// `error` must hold an exception: rethrowing a null pointer is undefined. The same goes for isFull
// and isCancelled.
QString errorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KestroveError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

std::optional<SymmetricKey> transferKey(const OutgoingTransfer& t)
{
    const auto secret = WireCrypto::decodeSecret(t.secret);
    // A secret shorter than 16 bytes yields no key, the same as one that does not decode.
    if (!secret || secret->size() < 16)
        return std::nullopt;
    return WireCrypto::key(*secret);
}

} // namespace cloudcopies

using namespace cloudcopies;

namespace {

bool isFull(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CloudError& e) {
        return e.full();
    } catch (...) {
        return false;
    }
}

bool isCancelled(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (const CloudHTTP::Stopped&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

CloudCopies::CloudCopies(App& app, QObject* parent)
    : QObject(parent)
    , app_(app)
{
}

// The runs still going are cancelled as runs_ goes.
CloudCopies::~CloudCopies() = default;

QCoro::Task<> CloudCopies::settleStopped()
{
    // The model may be destroyed during the wait, so `self` is tested again after it and in the
    // loop condition. The loop asks for the first stopping run each time, which also covers runs
    // stopped meanwhile.
    QPointer<CloudCopies> self(this);
    while (self && self->runs_.anyStopping()) {
        const std::shared_ptr<Run> run = self->runs_.firstStopping();
        if (!run->ended.isFinished()) {
            QFuture<void> ended = run->ended;
            co_await ended;
        }
        if (self)
            self->runs_.forgetStopping(run);
    }
}

std::optional<OutgoingTransfer> CloudCopies::find(const QUuid& id) const
{
    // outgoing() returns its vector by value, so moving an element out leaves the application's
    // transfers untouched.
    for (OutgoingTransfer& t : app_.outgoing())
        if (t.id == id)
            return std::move(t);
    return std::nullopt;
}

void CloudCopies::setCloud(const QUuid& id, const std::function<void(CloudCopy&)>& change)
{
    Q_ASSERT(onMainThread());
    app_.editOutgoing(id, [&](OutgoingTransfer& t) {
        if (t.cloud)
            change(*t.cloud);
    });
}

QString CloudCopies::partName(qint64 file, qint64 part)
{
    // File 3, part 12 gives "00003-0012.ksc". The widths are minimums: a larger number makes the
    // name longer and is not cut.
    return QString::asprintf("%05lld-%04lld.ksc", static_cast<long long>(file), static_cast<long long>(part));
}

int CloudCopies::piecesPerPart(const CloudCopy& copy)
{
    const int s = CloudUpload::partPieces();
    const auto most = CloudBackEnd::of(copy.provider).mostSlotPieces();
    // With 16 pieces per part and a slot bound of 4, a hosted copy gets 4 and an own copy 16.
    return copy.hosted() && most ? std::min(s, *most) : s;
}

qint64 CloudCopies::keepDays()
{
    bool ok = false;
    const qint64 days = platform::UserDefaults::value(QStringLiteral("kestrove.cloudKeepDays")).toLongLong(&ok);
    // A missing or non-numeric setting leaves `ok` false and falls back to the default, as 0 and
    // negative numbers do.
    return ok && days >= 1 ? days : defaultKeepDays;
}

// Starting, running and failing an upload

void CloudCopies::startCloudUpload(const QUuid& id)
{
    Q_ASSERT(onMainThread());
    if (runs_.contains(id))
        return;
    const auto t = find(id);
    if (!t || !t->cloud || t->cloud->ready() || t->cloud->deleted.value_or(false)
        || t->state == OutgoingTransfer::State::cancelled)
        return;
    CloudAccounts* accounts = app_.cloudAccounts();
    if (!accounts)
        return;
    // A hosted copy is written through slots from the receiving link's owner, so it needs no
    // connected account here. For an own copy the refusal only sets the problem text: no run
    // starts and failedAt_ stays as it was.
    if (!t->cloud->hosted() && !accounts->account(t->cloud->provider).isConnected()) {
        const QString text = name(t->cloud->provider)
            + QStringLiteral(" isn’t connected. Connect it in Settings ▸ Cloud, then Try Again.");
        setCloud(id, [&](CloudCopy& c) { c.problem = text; });
        return;
    }
    // The run is registered before runTask's body begins, so it can already be found or stopped
    // while the task waits for its first turn.
    runTask(this, id, runs_.start(id));
}

void CloudCopies::tryAgain(const QUuid& id)
{
    failedAt_.remove(id);
    startCloudUpload(id);
}

// Static, with a guarded pointer, because the task can outlive the model; `run` is shared for the
// same reason. runCloudUpload has to handle its own errors, since an exception leaving it would
// skip the closing steps below.
QCoro::Task<> CloudCopies::runTask(QPointer<CloudCopies> self, QUuid id, std::shared_ptr<Run> run)
{
    // Resumed from the event loop, so the caller's own steps come first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // A run cancelled before its first turn uploads nothing but is still closed below.
    if (self && !run->cancelled) {
        auto running = self->runCloudUpload(id, run);
        co_await std::move(running);
    }
    // With the model gone there is no runs_ left to close the run in, so it settles itself.
    if (self)
        self->runs_.ended(id, run);
    else
        run->settle();
}

void CloudCopies::failed(const QUuid& id, const std::exception_ptr& error)
{
    resetSpeed(id);
    // A stopped run is no failure: its speed is cleared, but no time, problem text or save
    // follows.
    if (isCancelled(error))
        return;
    failedAt_.insert(id, platform::Clock::now());
    const QString text = errorText(error);
    const bool full = isFull(error);
    setCloud(id, [&](CloudCopy& c) {
        const QString head = QStringLiteral("Upload to ") + c.place() + QStringLiteral(" stopped: ") + text;
        // A full account is marked held, and its text leaves out the promise of another try that
        // other failures get.
        if (full) {
            c.held = true;
            c.problem = head + QStringLiteral(".");
        } else {
            c.problem = head + QStringLiteral(". Kestrove tries again in a few minutes.");
        }
    });
    // setCloud leaves saving to its caller.
    app_.save();
    debugLog(QStringLiteral("cloud upload failed: ") + text);
}

void CloudCopies::noteCloudSpeed(const QUuid& id, qint64 total)
{
    // Progress that leaves note() returning false emits nothing.
    if (speeds_.note(id, total, platform::Clock::now()))
        emit changed();
}

void CloudCopies::resetSpeed(const QUuid& id)
{
    if (speeds_.reset(id))
        emit changed();
}
