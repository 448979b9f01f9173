/*
 * Checks a requested byte range, hands it to the provider's back end, and judges what the server
 * sent before any bytes reach the caller. The back ends come back here with a finished request or
 * address: one path adds the user's token, the other follows redirects by hand and sends none.
 * Both download through a window that limits what is kept, and both end in the same check of
 * status and size. The token hook and the preferred Drive route are shared by the whole process,
 * each behind its own lock, and the hook must be installed before a token is asked for.
 */
#include "cloud_download.h"

#include "cloud/body_client.h"
#include "cloud/cloud_address.h"
#include "cloud/cloud_back_end.h"
#include "cloud/cloud_http.h"
#include "cloud/cloud_prefs.h"
#include "cloud/cloud_seal.h"
#include "model/cloud_error.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFuture>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPromise>
#include <QThread>
#include <mutex>

// Each call is made into a local task and awaited apart: GCC 12 can destroy
// a converted argument of a call inside a co_await expression twice (seen as
// a token string released once too often), so no co_await here holds one.
namespace {

constexpr int downloadTimeout = 60;
// Hops of a redirected public download before it counts as failed.
constexpr int redirectLimit = 10;

std::mutex hookLock;
CloudDownload::TokenHook ownTokenHook;

std::mutex routeLock;
int routeValue = 0;

bool ok(int status)
{
    return status >= 200 && status <= 299;
}

bool redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The end of an HTTP range is inclusive: offset 100 and length 50 give "bytes=100-149". The length
// must be at least 1; fetch answers a length of 0 without a request.
QByteArray rangeHeader(qint64 offset, qint64 length)
{
    return "bytes=" + QByteArray::number(offset) + '-' + QByteArray::number(offset + length - 1);
}

// The token from the main thread, whichever thread asks.
QCoro::Task<QString> tokenFor(CloudProvider provider)
{
    // Copied out under the lock and called after it is released, so the lock is not held while a
    // token is being fetched.
    CloudDownload::TokenHook hook;
    {
        std::lock_guard lock(hookLock);
        hook = ownTokenHook;
    }
    if (!hook)
        throw CloudError(QStringLiteral("Not signed in to %1").arg(name(provider)));
    QCoreApplication* app = QCoreApplication::instance();
    // Already on the main thread, the hook can be awaited directly; otherwise the call is queued
    // there and the answer comes back through a future.
    if (!app || QThread::currentThread() == app->thread())
        co_return co_await hook(provider);
    // Shared, because the task on the main thread may outlast this frame.
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    QMetaObject::invokeMethod(
        app,
        [hook, provider, promise] {
            // The values are passed as parameters, not captured: a coroutine keeps its parameters
            // in its own frame, while the captures go with the queued function as soon as it
            // returns.
            [](CloudDownload::TokenHook hook, CloudProvider provider,
                std::shared_ptr<QPromise<QString>> promise) -> QCoro::Task<> {
                try {
                    promise->addResult(co_await hook(provider));
                } catch (...) {
                    promise->setException(std::current_exception());
                }
                // Reached after a token and after an exception alike; without it the waiting
                // thread would not wake.
                promise->finish();
            }(hook, provider, promise);
        },
        Qt::QueuedConnection);
    co_return co_await future;
}

// Judges a finished answer of a ranged or whole read; the download kept no
// more of it than the window (see windowFor).
QByteArray judged(const CloudHTTP::Reply& reply, CloudProvider provider, std::optional<qint64> length, bool ownRoad)
{
    const QString provName = name(provider);
    // The status is judged first, so an error page is reported by its status and not as a download
    // of the wrong size. A 409 means "gone" just for the user's own account.
    if (!ok(reply.status)) {
        const bool gone = reply.status == 404 || reply.status == 410 || (ownRoad && reply.status == 409);
        throw CloudError(QStringLiteral("%1 answered %2").arg(provName).arg(reply.status),
            gone ? CloudError::Kind::gone : CloudError::Kind::other);
    }
    if (reply.overflow)
        throw CloudError(QStringLiteral("%1 sent more than was asked").arg(provName));
    if (!length)
        return reply.body;
    // The whole object, the window cut out of it as it came.
    if (reply.windowed) {
        // The object may end before the window does, which leaves fewer bytes than asked.
        if (reply.body.size() < *length)
            throw CloudError(QStringLiteral("Short download"));
        return reply.body;
    }
    // Kept and surplus bytes together must match exactly. For 1000 asked, 990 fails, and so does
    // 1000 kept with 5 past it.
    if (reply.body.size() + reply.past != *length)
        throw CloudError(QStringLiteral("Short download (%1 of %2)").arg(reply.body.size() + reply.past).arg(*length));
    return reply.body;
}

BodyClient::Window windowFor(qint64 offset, std::optional<qint64> length)
{
    BodyClient::Window w;
    w.offset = offset;
    w.length = length;
    w.cap = CloudDownload::wholeObjectLimit;
    w.deadline = CloudDownload::deadlineFor(length);
    return w;
}

} // namespace

// For 16 MiB this gives 600 + 1024 = 1624 seconds; without a length just the base of 600.
double CloudDownload::deadlineFor(std::optional<qint64> length)
{
    return deadlineBase + double(length.value_or(0)) / double(deadlineRate);
}

// The overhead of sealing counts towards the limit: pieces of 32 MiB would fit 6 times into 192
// MiB, but with the overhead 5 do. A size of zero or less is treated as 1, which keeps the
// division valid, and a piece larger than the limit is still fetched, one at a time.
int CloudDownload::window(CloudProvider provider, qint64 pieceSize)
{
    const qint64 each = std::max<qint64>(pieceSize, 1) + CloudSeal::overhead;
    const qint64 fits = std::max<qint64>(piecesHeld / each, 1);
    return int(std::min<qint64>(CloudBackEnd::of(provider).downloadWindow(), fits));
}

void CloudDownload::setOwnToken(TokenHook hook)
{
    std::lock_guard lock(hookLock);
    ownTokenHook = std::move(hook);
}

int CloudDownload::googleRoute()
{
    std::lock_guard lock(routeLock);
    return routeValue;
}

void CloudDownload::resetGoogleRoute()
{
    setGoogleRoute(0);
}

void CloudDownload::setGoogleRoute(int route)
{
    std::lock_guard lock(routeLock);
    routeValue = route;
}

QCoro::Task<QByteArray> CloudDownload::fetch(
    CloudProvider provider, QString ref, qint64 offset, std::optional<qint64> length, bool own)
{
    // Ranges come from records: checked before any arithmetic.
    qint64 end = 0;
    // The sum is tested for overflow because rangeHeader adds the two later; `end` just receives
    // the result. The upper bound is one sealed piece of the largest size, so a damaged record
    // can't ask for a huge buffer.
    if (offset < 0 || (length && (*length < 0 || *length > CloudSeal::maxPieceSize + CloudSeal::overhead))
        || (length && __builtin_add_overflow(offset, *length, &end)))
        throw CloudError(QStringLiteral("Bad cloud range"));
    if (length && *length == 0)
        co_return QByteArray();
    auto reading = CloudBackEnd::of(provider).fetch(ref, offset, length, own);
    co_return co_await std::move(reading);
}

QCoro::Task<QString> CloudDownload::ownToken(CloudProvider provider)
{
    auto asking = tokenFor(provider);
    co_return co_await std::move(asking);
}

// Sends the token to the one address in `request`. A redirect is not followed here: its status is
// not a success, so judged refuses it.
QCoro::Task<QByteArray> CloudDownload::readOwn(CloudProvider provider, QNetworkRequest request, QByteArray method,
    QString token, qint64 offset, std::optional<qint64> length)
{
    if (!request.url().isValid())
        throw CloudError(QStringLiteral("Bad cloud address"));
    // Qt takes milliseconds. This limits the wait between bytes, while the window's deadline
    // limits the request as a whole.
    request.setTransferTimeout(downloadTimeout * 1000);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    if (length)
        request.setRawHeader("Range", rangeHeader(offset, *length));
    // The offset matters only to a ranged read.
    auto pending2 = CloudHTTP::download(request, method, windowFor(length ? offset : 0, length));
    const CloudHTTP::Reply reply = co_await std::move(pending2);
    co_return judged(reply, provider, length, true);
}

// Sends no token. Each address is checked against the provider's before it is requested, the first
// as well as every redirect target, so a link can't lead the download elsewhere.
QCoro::Task<QByteArray> CloudDownload::readURL(
    CloudProvider provider, QString address, qint64 offset, std::optional<qint64> length)
{
    QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        throw CloudError(QStringLiteral("Bad cloud address"));
    const QString notOurs = QStringLiteral("Not a %1 address").arg(name(provider));
    if (!CloudAddress::allowed(provider, url))
        throw CloudError(notOurs);
    CloudHTTP::Reply reply;
    for (int hop = 0;; ++hop) {
        QNetworkRequest r(url);
        r.setTransferTimeout(downloadTimeout * 1000);
        // Every hop asks for the same bytes, whatever the redirect kept.
        if (length)
            r.setRawHeader("Range", rangeHeader(offset, *length));
        auto pending3 = CloudHTTP::download(r, "GET", windowFor(length ? offset : 0, length));
        reply = co_await std::move(pending3);
        // At the limit the redirect answer itself leaves the loop and judged refuses it by its
        // status. With a limit of 10 that is at most 11 requests.
        if (!redirect(reply.status) || reply.location.isEmpty() || hop == redirectLimit)
            break;
        // Resolved against the current address, since a Location header may be relative.
        const QUrl next = url.resolved(QUrl(QString::fromUtf8(reply.location), QUrl::StrictMode));
        if (!CloudAddress::allowed(provider, next))
            throw CloudError(notOurs);
        url = next;
    }
    // A page sent with a success status would otherwise pass for the object's bytes when no length
    // was given. A failed answer is left to judged, which reports its status.
    if (ok(reply.status) && reply.contentType.contains("text/html"))
        throw CloudError(QStringLiteral("%1 sent a web page instead of the file").arg(name(provider)));
    co_return judged(reply, provider, length, false);
}

// Swaps scheme, host and port for those of the direct base and keeps the path. A query of
// "rlkey=ab&dl=0" becomes "rlkey=ab&dl=1".
QString CloudDownload::dropboxDirect(const QString& link)
{
    QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return link;
    const QUrl direct(CloudPrefs::dropboxDirectBase());
    url.setScheme(direct.scheme());
    url.setHost(direct.host());
    url.setPort(direct.port());
    // The encoded items as they are, so nothing else in the query changes.
    QStringList items;
    // The name before "=" is compared as a whole, so an item such as "dlx=1" stays. Each "dl"
    // goes, however many there are, and one is added at the end.
    for (const QString& item : url.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts))
        if (item.section(QLatin1Char('='), 0, 0) != QLatin1String("dl"))
            items.append(item);
    items.append(QStringLiteral("dl=1"));
    url.setQuery(items.join(QLatin1Char('&')), QUrl::StrictMode);
    if (!url.isValid())
        return link;
    return url.toString(QUrl::FullyEncoded);
}
