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
#include <array>
#include <atomic>
#include <exception>
#include <memory>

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

// Threads for large bodies, started on first use and stopped as the
// application object goes away (each one's network manager and kept
// connections end with it). A request goes to the thread with the fewest
// under way, as BodyClient blocks its thread for the whole exchange.
class BodyThreads {
public:
    static constexpr int count = 4;

    struct Turn {
        QObject* context = nullptr;
        int index = 0;
    };

    // Counted as busy until done(index).
    static Turn take()
    {
        BodyThreads& t = instance();
        int best = 0;
        for (int i = 1; i < count; ++i)
            if (t.busy_[size_t(i)].load() < t.busy_[size_t(best)].load())
                best = i;
        ++t.busy_[size_t(best)];
        return { t.contexts_[size_t(best)], best };
    }

    static void done(int index) { --instance().busy_[size_t(index)]; }

private:
    static BodyThreads& instance()
    {
        static BodyThreads* threads = [] {
            auto* t = new BodyThreads;
            qAddPostRoutine(stop);
            return t;
        }();
        return *threads;
    }

    BodyThreads()
    {
        for (int i = 0; i < count; ++i) {
            threads_[size_t(i)] = new QThread;
            threads_[size_t(i)]->setObjectName(QStringLiteral("cloud-body-%1").arg(i));
            contexts_[size_t(i)] = new QObject;
            contexts_[size_t(i)]->moveToThread(threads_[size_t(i)]);
            QObject::connect(threads_[size_t(i)], &QThread::finished, contexts_[size_t(i)], &QObject::deleteLater);
            threads_[size_t(i)]->start();
        }
        instance_ = this;
    }

    static void stop()
    {
        if (!instance_)
            return;
        // A body under way gives up at its next wait instead of holding the exit.
        BodyClient::shutDown();
        for (QThread* t : instance_->threads_) {
            t->quit();
            t->wait();
            delete t;
        }
        instance_ = nullptr;
    }

    static inline BodyThreads* instance_ = nullptr;
    std::array<QThread*, count> threads_ {};
    std::array<QObject*, count> contexts_ {};
    std::array<std::atomic<int>, count> busy_ {};
};

struct Outcome {
    CloudHTTP::Reply reply;
    std::exception_ptr failure;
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
            throw CloudError(QStringLiteral("there isn’t enough free space in the account"), false, true);
    const bool gone = answer.status == 404 || (answer.status == 409 && text.contains(QLatin1String("not_found")));
    throw CloudError(QStringLiteral("Cloud error %1: %2").arg(answer.status).arg(text), gone, false);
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
    auto pending = large ? exchangeElsewhere(req, r.method, *r.body, stop) : exchange(req, r.method, r.body, -1, stop);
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
    QNetworkRequest request, QByteArray method, std::optional<QByteArray> body, qint64 limit, Stop stop)
{
    throwIfStopped(stop);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const bool bodiless = !body && (method == "GET" || method == "HEAD");
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(bodiless
            ? Cloud::network().sendCustomRequest(request, method)
            : Cloud::network().sendCustomRequest(request, method, body.value_or(QByteArray())));
    bool overflow = false;
    QByteArray kept;
    if (limit >= 0) {
        QNetworkReply* r = reply.get();
        QObject::connect(r, &QNetworkReply::downloadProgress, r, [r, limit, &overflow, &kept](qint64 received, qint64) {
            if (received > limit && !overflow) {
                // What came so far is all unread: keep the bound's worth.
                overflow = true;
                kept = r->readAll().left(limit);
                r->abort();
            }
        });
    }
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
    QObject::disconnect(reply.get(), &QNetworkReply::downloadProgress, nullptr, nullptr);
    throwIfStopped(stop);
    Reply out;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (overflow) {
        out.status = status.isValid() ? status.toInt() : 0;
        out.body = std::move(kept);
        out.contentType = reply->rawHeader("Content-Type");
        out.overflow = true;
        co_return out;
    }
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
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    // Set as this frame goes away, also when its caller dropped it midway:
    // a body still going out then stops.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    struct CancelOnLeave {
        std::shared_ptr<std::atomic<bool>> flag;
        ~CancelOnLeave() { flag->store(true); }
    } leave { cancelled };
    const bool direct = BodyClient::handles(request, method);
    const auto turn = BodyThreads::take();
    QMetaObject::invokeMethod(
        turn.context,
        [promise, cancelled, stop, direct, index = turn.index, request = std::move(request), method = std::move(method),
            body = std::move(body)]() mutable {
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
                BodyThreads::done(index);
                promise->addResult(std::move(out));
                promise->finish();
                return;
            }
            [](std::shared_ptr<QPromise<Outcome>> promise, int index, QNetworkRequest request, QByteArray method,
                QByteArray body, Stop stop) -> QCoro::Task<> {
                Outcome out;
                try {
                    auto pending = CloudHTTP::exchange(
                        std::move(request), std::move(method), std::move(body), -1, std::move(stop));
                    out.reply = co_await std::move(pending);
                } catch (...) {
                    out.failure = std::current_exception();
                }
                BodyThreads::done(index);
                promise->addResult(std::move(out));
                promise->finish();
            }(std::move(promise), index, std::move(request), std::move(method), std::move(body), std::move(stop));
        },
        Qt::QueuedConnection);
    Outcome out = co_await std::move(future);
    throwIfStopped(stop);
    if (out.failure)
        std::rethrow_exception(out.failure);
    co_return std::move(out.reply);
}
