#pragma once

#include "model/cloud_error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

class QNetworkReply;
class QNetworkRequest;

namespace BodyClient {
struct Window;
}

// The HTTPS client of the cloud providers' REST calls. `send` hands back the
// raw answer whatever its status; `json` turns a failed answer into a
// CloudError whose kind (gone, full or other) callers act on. Transport failures
// (no network, time-out, refused, cancelled) pass through as
// Cloud::NetworkError, never as a CloudError. Keeps no state; the coroutines
// run on the calling thread's shared network manager.
namespace CloudHTTP {

// Gives up on requests under way: set it from any thread, and every request
// made with it ends within a fraction of a second by throwing Stopped. A
// cancelled upload uses it so that nothing it started reaches the provider
// after the cancel has settled.
using Stop = std::shared_ptr<std::atomic<bool>>;
Stop makeStop();
// Whether `stop` is given and set.
bool stopped(const Stop& stop);
// Throws Stopped when `stop` is set: the check after each step of an upload.
void throwIfStopped(const Stop& stop);
// A request, or a step of an upload, given up because its Stop was set.
struct Stopped : std::exception {
    const char* what() const noexcept override { return "stopped"; }
};

// Header name and value pairs, in the order they are set.
using Headers = QList<std::pair<QByteArray, QByteArray>>;

struct Answer {
    QByteArray body;
    // The HTTP status, 0 for an answer that is not an HTTP answer.
    int status = 0;
};

// A request as it goes out.
struct Request {
    QUrl url;
    QByteArray method;
    // Idle time-out: long for a raw body (sealed chunks of up to 16 MiB).
    int timeoutSeconds = 120;
    Headers headers;
    std::optional<QByteArray> body;
};

// Builds a request. A token, even an empty one, becomes "Authorization:
// Bearer <token>". A JSON body goes out as compact JSON; otherwise a raw body
// goes out as it is, labelled "application/json" unless the extra headers
// name a "Content-Type". Extra headers then replace any header of the same
// name (in any letter case). Throws CloudError "Bad cloud address" for a URL
// that is not an absolute http or https address.
Request build(const QString& url, const QString& method, const std::optional<QString>& token,
    const std::optional<QJsonObject>& body, const std::optional<QByteArray>& rawBody, const Headers& extra);

// The text of a failed answer: at most its first 400 bytes, as UTF-8 with
// invalid or cut sequences shown as U+FFFD.
QString answerText(QByteArrayView body);

// The JSON object of an answer. A status from 200 to 299 never fails: a body
// that is empty, not JSON or not an object gives an empty object. Any other
// status throws a CloudError: of kind `full` when the text names an
// exhausted quota (whatever the status), `gone` for 404, and for 409 when the
// text holds "not_found".
QJsonObject readJson(const Answer& answer);

// The value of a "Dropbox-API-Arg" header: the object's compact JSON with
// every character from DEL up written as \uXXXX escapes of its UTF-16 units,
// so the header is plain ASCII and still the same JSON.
QByteArray argHeader(const QJsonObject& object);

// Whether a finished reply failed in transport: no answer at all, or an
// answer cut off before its end (the connection dropped, the time-out hit
// mid-body). Such a reply is no answer, whatever status it began with.
bool transportFailed(const QNetworkReply& reply);

// The answer of a request made by its caller (resumable uploads, downloads),
// with the headers those callers read.
struct Reply {
    QByteArray body;
    // The HTTP status, 0 for an answer that is not an HTTP answer.
    int status = 0;
    QByteArray location;
    QByteArray range;
    QByteArray contentType;
    // The body passed the caller's bound and was cut off there.
    bool overflow = false;
    // A ranged download answered with the whole object: `body` is the asked
    // window cut out of it as it arrived (or what came of the window).
    bool windowed = false;
    // Body bytes that came after `body` and were counted, not kept.
    qint64 past = 0;
};

// Sends a request as it is, never following a redirect (a resumable upload's
// 308 is an answer, and where a redirect may lead is the caller's call).
// Throws Cloud::NetworkError when no answer came, Stopped when `stop` was set.
QCoro::Task<Reply> exchange(QNetworkRequest request, QByteArray method, std::optional<QByteArray> body, Stop stop = {});

// `exchange` run on one of a few threads kept for large bodies, through
// BodyClient where it takes the request (see there why), else through Qt on
// that thread's own network manager. Qt passes a request body to its HTTP
// thread 16 KiB at a time through the thread that made the request, so
// uploads made on the main thread would all queue behind its round trips.
// Dropping the task stops a body still going out through BodyClient.
QCoro::Task<Reply> exchangeElsewhere(QNetworkRequest request, QByteArray method, QByteArray body, Stop stop = {});

// A download through BodyClient (see there for what of the answer is kept)
// on one of the threads kept for downloads. Throws CloudError "Bad cloud
// address" for a request BodyClient doesn't take. Dropping the task stops
// the download within about 50 ms.
QCoro::Task<Reply> download(QNetworkRequest request, QByteArray method, BodyClient::Window window);

QCoro::Task<Answer> send(QString url, QString method, std::optional<QString> token = std::nullopt,
    std::optional<QJsonObject> body = std::nullopt, std::optional<QByteArray> rawBody = std::nullopt,
    Headers headers = {}, Stop stop = {});

QCoro::Task<QJsonObject> json(QString url, QString method, std::optional<QString> token = std::nullopt,
    std::optional<QJsonObject> body = std::nullopt, std::optional<QByteArray> rawBody = std::nullopt,
    Headers headers = {}, Stop stop = {});

} // namespace CloudHTTP
