#include "cloud_http.h"

#include "cloud/body_client.h"
#include "service/cloud.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroNetworkReply>
#include <QFuture>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Only this much of a failed answer is decoded and shown.
constexpr qsizetype answerTextLimit = 400;
constexpr int rawBodyTimeoutSeconds = 600;
constexpr int requestTimeoutSeconds = 120;
// Bodies from this size up (upload chunks) are sent from a thread of their own.
constexpr qsizetype largeBody = 1 << 20;

void setHeader(CloudHTTP::Headers& headers, const QByteArray& name, const QByteArray& value)
{
    for (auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h = { name, value };
            return;
        }
    headers.append({ name, value });
}

struct LaterDeleter {
    void operator()(QObject* o) const { o->deleteLater(); }
};

// Threads for libcurl's exchanges, started on first use and stopped as the
// application object goes away (each one's network manager and kept
// connections end with it). A request goes to the thread with the fewest
// under way, as BodyClient blocks its thread for the whole exchange.
class BodyThreads {
public:
    struct Turn {
        QObject* context = nullptr;
        int index = 0;
    };

    // Four for upload bodies; as many for downloads as the receiver keeps in
    // flight, so none of its requests waits behind another.
    static BodyThreads& uploads()
    {
        static BodyThreads* threads = make(QStringLiteral("cloud-body-%1"), 4);
        return *threads;
    }
    static BodyThreads& downloads()
    {
        static BodyThreads* threads = make(QStringLiteral("cloud-download-%1"), 12);
        return *threads;
    }

    // Counted as busy until done(index).
    Turn take()
    {
        size_t best = 0;
        for (size_t i = 1; i < threads_.size(); ++i)
            if (busy_[i].load() < busy_[best].load())
                best = i;
        ++busy_[best];
        return { contexts_[best], int(best) };
    }

    void done(int index) { --busy_[size_t(index)]; }

private:
    static BodyThreads* make(const QString& name, int count)
    {
        auto* t = new BodyThreads(name, count);
        std::lock_guard lock(made());
        if (made().all.empty())
            qAddPostRoutine(stop);
        made().all.push_back(t);
        return t;
    }

    BodyThreads(const QString& name, int count)
        : busy_(size_t(count))
    {
        for (int i = 0; i < count; ++i) {
            auto* thread = new QThread;
            thread->setObjectName(name.arg(i));
            auto* context = new QObject;
            context->moveToThread(thread);
            QObject::connect(thread, &QThread::finished, context, &QObject::deleteLater);
            thread->start();
            threads_.push_back(thread);
            contexts_.push_back(context);
        }
    }

    struct Made : std::mutex {
        std::vector<BodyThreads*> all;
    };
    static Made& made()
    {
        static Made m;
        return m;
    }

    static void stop()
    {
        // A body under way gives up at its next wait instead of holding the exit.
        BodyClient::shutDown();
        std::lock_guard lock(made());
        for (BodyThreads* pool : made().all)
            for (QThread* t : pool->threads_) {
                t->quit();
                t->wait();
                delete t;
            }
        made().all.clear();
    }

    std::vector<QThread*> threads_;
    std::vector<QObject*> contexts_;
    std::vector<std::atomic<int>> busy_;
};

struct Outcome {
    CloudHTTP::Reply reply;
    std::exception_ptr failure;
};

// An outcome promised from one of the body threads, and a flag set as the
// awaiting frame goes away, also when its caller dropped it midway: work
// still under way there then stops.
struct Handover {
    std::shared_ptr<QPromise<Outcome>> promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    Handover() { promise->start(); }
    ~Handover() { cancelled->store(true); }
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;
};

} // namespace

CloudHTTP::Request CloudHTTP::build(const QString& url, const QString& method, const std::optional<QString>& token,
    const std::optional<QJsonObject>& body, const std::optional<QByteArray>& rawBody, const Headers& extra)
{
    Request r;
    r.url = QUrl(url, QUrl::StrictMode);
    if (!r.url.isValid() || r.url.host().isEmpty()
        || (r.url.scheme() != QLatin1String("https") && r.url.scheme() != QLatin1String("http")))
        throw CloudError(QStringLiteral("Bad cloud address"));
    r.method = method.toLatin1();
    r.timeoutSeconds = rawBody ? rawBodyTimeoutSeconds : requestTimeoutSeconds;
    if (token)
        setHeader(r.headers, "Authorization", "Bearer " + token->toUtf8());
    if (body) {
        setHeader(r.headers, "Content-Type", "application/json; charset=utf-8");
        r.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    } else if (rawBody) {
        // Exact name only, as callers write it; any other spelling is still
        // replaced below, so the caller's value is the one that goes out.
        const bool named
            = std::any_of(extra.begin(), extra.end(), [](const auto& h) { return h.first == "Content-Type"; });
        if (!named)
            setHeader(r.headers, "Content-Type", "application/json");
        r.body = *rawBody;
    }
    for (const auto& h : extra)
        setHeader(r.headers, h.first, h.second);
    return r;
}

QString CloudHTTP::answerText(QByteArrayView body)
{
    // Stateless: a sequence cut at the limit comes out as U+FFFD instead of
    // waiting for bytes that never follow.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return decoder.decode(body.first(std::min(body.size(), answerTextLimit)));
}

QJsonObject CloudHTTP::readJson(const Answer& answer)
{
    if (answer.status >= 200 && answer.status <= 299) {
        const QJsonDocument doc = QJsonDocument::fromJson(answer.body);
        return doc.isObject() ? doc.object() : QJsonObject();
    }
    const QString text = answerText(answer.body);
    for (const char* quota : { "insufficient_space", "storageQuotaExceeded", "quotaExceeded" })
        if (text.contains(QLatin1String(quota)))
            throw CloudError(QStringLiteral("there isn’t enough free space in the account"), CloudError::Kind::full);
    const bool gone = answer.status == 404 || (answer.status == 409 && text.contains(QLatin1String("not_found")));
    throw CloudError(QStringLiteral("Cloud error %1: %2").arg(answer.status).arg(text),
        gone ? CloudError::Kind::gone : CloudError::Kind::other);
}

QByteArray CloudHTTP::argHeader(const QJsonObject& object)
{
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    QByteArray out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 127)
            out.append(char(unit));
        else
            out.append(QByteArrayLiteral("\\u") + QByteArray::number(unit, 16).rightJustified(4, '0'));
    }
    return out;
}

bool CloudHTTP::transportFailed(const QNetworkReply& reply)
{
    const QNetworkReply::NetworkError error = reply.error();
    if (error == QNetworkReply::NoError)
        return false;
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return true;
    // Qt reports HTTP statuses as errors of their own ranges; the range
    // below 100 is the connection's.
    return int(error) < 100;
}

CloudHTTP::Stop CloudHTTP::makeStop()
{
    return std::make_shared<std::atomic<bool>>(false);
}

bool CloudHTTP::stopped(const Stop& stop)
{
    return stop && stop->load();
}

void CloudHTTP::throwIfStopped(const Stop& stop)
{
    if (stopped(stop))
        throw Stopped();
}

QCoro::Task<CloudHTTP::Answer> CloudHTTP::send(QString url, QString method, std::optional<QString> token,
    std::optional<QJsonObject> body, std::optional<QByteArray> rawBody, Headers headers, Stop stop)
{
    const Request r = build(url, method, token, body, rawBody, headers);
    QNetworkRequest req(r.url);
    req.setTransferTimeout(r.timeoutSeconds * 1000);
    for (const auto& h : r.headers)
        req.setRawHeader(h.first, h.second);
    // The REST calls are never redirected (exchange follows none): following
    // one would carry the bearer token to wherever it pointed. A POST or PUT
    // without a body still says "Content-Length: 0".
    const bool large = r.body && r.body->size() >= largeBody;
    auto pending = large ? exchangeElsewhere(req, r.method, *r.body, stop) : exchange(req, r.method, r.body, stop);
    const Reply reply = co_await std::move(pending);
    co_return Answer { reply.body, reply.status };
}

QCoro::Task<QJsonObject> CloudHTTP::json(QString url, QString method, std::optional<QString> token,
    std::optional<QJsonObject> body, std::optional<QByteArray> rawBody, Headers headers, Stop stop)
{
    auto pending1 = send(std::move(url), std::move(method), std::move(token), std::move(body), std::move(rawBody),
        std::move(headers), std::move(stop));
    const Answer answer = co_await std::move(pending1);
    co_return readJson(answer);
}

QCoro::Task<CloudHTTP::Reply> CloudHTTP::exchange(
    QNetworkRequest request, QByteArray method, std::optional<QByteArray> body, Stop stop)
{
    throwIfStopped(stop);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const bool bodiless = !body && (method == "GET" || method == "HEAD");
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(bodiless
            ? Cloud::network().sendCustomRequest(request, method)
            : Cloud::network().sendCustomRequest(request, method, body.value_or(QByteArray())));
    if (stop) {
        // A flag set on any thread has no signal to connect to: looked at
        // every 100 ms while the reply is open.
        QNetworkReply* r = reply.get();
        auto* watch = new QTimer(r);
        watch->setInterval(100);
        QObject::connect(watch, &QTimer::timeout, r, [r, stop] {
            if (stop->load())
                r->abort();
        });
        watch->start();
    }
    co_await qCoro(reply.get()).waitForFinished();
    throwIfStopped(stop);
    Reply out;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (transportFailed(*reply))
        throw Cloud::NetworkError::from(*reply);
    out.status = status.isValid() ? status.toInt() : 0;
    out.body = reply->readAll();
    out.location = reply->rawHeader("Location");
    out.range = reply->rawHeader("Range");
    out.contentType = reply->rawHeader("Content-Type");
    co_return out;
}

QCoro::Task<CloudHTTP::Reply> CloudHTTP::exchangeElsewhere(
    QNetworkRequest request, QByteArray method, QByteArray body, Stop stop)
{
    throwIfStopped(stop);
    Handover handover;
    auto promise = handover.promise;
    auto cancelled = handover.cancelled;
    const bool direct = BodyClient::handles(request, method);
    BodyThreads& pool = BodyThreads::uploads();
    const auto turn = pool.take();
    QMetaObject::invokeMethod(
        turn.context,
        [&pool, promise, cancelled, stop, direct, index = turn.index, request = std::move(request),
            method = std::move(method), body = std::move(body)]() mutable {
            if (direct) {
                Outcome out;
                try {
                    out.reply = BodyClient::exchange(request, method, body, *cancelled, stop.get());
                } catch (...) {
                    out.failure = std::current_exception();
                }
                // Let go of the body before the caller hears, so its buffer
                // is free for the next chunk.
                body = QByteArray();
                pool.done(index);
                promise->addResult(std::move(out));
                promise->finish();
                return;
            }
            [](BodyThreads& pool, std::shared_ptr<QPromise<Outcome>> promise, int index, QNetworkRequest request,
                QByteArray method, QByteArray body, Stop stop) -> QCoro::Task<> {
                Outcome out;
                try {
                    auto pending
                        = CloudHTTP::exchange(std::move(request), std::move(method), std::move(body), std::move(stop));
                    out.reply = co_await std::move(pending);
                } catch (...) {
                    out.failure = std::current_exception();
                }
                pool.done(index);
                promise->addResult(std::move(out));
                promise->finish();
            }(pool, std::move(promise), index, std::move(request), std::move(method), std::move(body), std::move(stop));
        },
        Qt::QueuedConnection);
    Outcome out = co_await std::move(handover.future);
    throwIfStopped(stop);
    if (out.failure)
        std::rethrow_exception(out.failure);
    co_return std::move(out.reply);
}

QCoro::Task<CloudHTTP::Reply> CloudHTTP::download(QNetworkRequest request, QByteArray method, BodyClient::Window window)
{
    // Qt would hold whatever the server sends before it could be refused.
    if (!BodyClient::handles(request, method))
        throw CloudError(QStringLiteral("Bad cloud address"));
    Handover handover;
    auto promise = handover.promise;
    auto cancelled = handover.cancelled;
    BodyThreads& pool = BodyThreads::downloads();
    const auto turn = pool.take();
    QMetaObject::invokeMethod(
        turn.context,
        [&pool, promise, cancelled, index = turn.index, request = std::move(request), method = std::move(method),
            window] {
            Outcome out;
            try {
                out.reply = BodyClient::download(request, method, window, *cancelled);
            } catch (...) {
                out.failure = std::current_exception();
            }
            pool.done(index);
            promise->addResult(std::move(out));
            promise->finish();
        },
        Qt::QueuedConnection);
    Outcome out = co_await std::move(handover.future);
    if (out.failure)
        std::rethrow_exception(out.failure);
    co_return std::move(out.reply);
}
