/*
 * Builds the address of a database path, sends one request to it and turns the outcome into a body
 * or an exception. request() takes its address from url() and its manager from network(), waits
 * for the reply, then decides by the HTTP status. The manager is kept in a thread-local pointer,
 * made at a thread's first use, and is destroyed either with the application object or when its
 * thread finishes.
 */
#include "cloud.h"

#include "platform/config.h"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QThread>
#include <memory>

namespace {

const char* defaultDatabase = "https://kestrove-default-rtdb.firebaseio.com/";
constexpr int requestTimeoutMs = 60000;

// A reply must not be deleted outright while it is emitting a signal, and a coroutine awaiting it
// may be resumed from just such a signal. Deleting through the event loop avoids that.
struct LaterDeleter {
    void operator()(QObject* o) const { o->deleteLater(); }
};

// One manager per thread, as Qt requires.
thread_local QNetworkAccessManager* threadManager = nullptr;

// Runs as the application object goes away. Replies dropped last may still
// have work queued for the manager's worker thread; letting that work run
// before the manager stops the thread keeps their memory from leaking.
void retireMainManager()
{
    if (!threadManager)
        return;
    // processEvents() does not deliver deferred deletions, so they are sent explicitly: once for
    // replies already let go, and again for those let go while events ran. The wait between is
    // limited to 20 ms.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Deleting it here also takes it off the application's list of children, so it is not deleted
    // twice, and its destroyed signal sets the pointer to null.
    delete threadManager;
}

} // namespace

namespace Cloud {

NetworkError NetworkError::badAddress()
{
    // Qt's error codes are not negative, so -1 cannot be mistaken for one.
    return NetworkError(QStringLiteral("The address is not valid."), -1);
}

NetworkError NetworkError::fromCode(int code)
{
    // Our own sentences: Qt's error strings can quote the whole address, and
    // with it the ID token.
    QString text;
    switch (QNetworkReply::NetworkError(code)) {
    case QNetworkReply::ConnectionRefusedError:
        text = QStringLiteral("Could not connect to the server.");
        break;
    case QNetworkReply::HostNotFoundError:
        text = QStringLiteral("A server with the specified hostname could not be found.");
        break;
    case QNetworkReply::TimeoutError:
    // Qt aborts a request whose transfer timeout runs out and reports it as cancelled, so both
    // codes get the same sentence.
    case QNetworkReply::OperationCanceledError:
        text = QStringLiteral("The request timed out.");
        break;
    case QNetworkReply::SslHandshakeFailedError:
        text = QStringLiteral("A secure connection to the server cannot be made.");
        break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        text = QStringLiteral("The Internet connection appears to be offline.");
        break;
    default:
        text = QStringLiteral("The network connection was lost.");
        break;
    }
    return NetworkError(text, code);
}

NetworkError NetworkError::from(const QNetworkReply& reply)
{
    return fromCode(int(reply.error()));
}

QString baseAddress()
{
    QString base = platform::Config::current()->databaseUrl.value_or(QString::fromLatin1(defaultDatabase));
    // Without the slash a path such as "callbacks/u" would run straight into the host name or the
    // last part of the base.
    if (!base.endsWith(u'/'))
        base.append(u'/');
    return base;
}

std::optional<QUrl> url(const QString& path, const std::optional<QString>& token)
{
    QString text = baseAddress() + path + QStringLiteral(".json");
    if (token)
        text += QStringLiteral("?auth=") + *token;
    // Path and token are appended unescaped, so strict parsing matters: a stray space makes the
    // address invalid instead of being silently repaired.
    const QUrl u(text, QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty()
        || (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http")))
        return std::nullopt;
    return u;
}

QString utf8OrEmpty(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Stored as a QString on purpose: decode() returns a proxy that converts only when assigned,
    // and hasError() means something only after that. Being stateless, the decoder also counts a
    // character cut off at the end as an error.
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

QCoro::Task<QByteArray> request(
    QString method, QString path, std::optional<QString> token, std::optional<QByteArray> body)
{
    const auto address = url(path, token);
    if (!address)
        throw NetworkError::badAddress();
    QNetworkRequest req(*address);
    // The limit is on time without any transfer, not on the whole request, so a slow body that
    // keeps moving is not cut off.
    req.setTransferTimeout(requestTimeoutMs);
    if (body)
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray verb = method.toLatin1();
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(
        body ? network().sendCustomRequest(req, verb, *body) : network().sendCustomRequest(req, verb));
    co_await qCoro(reply.get()).waitForFinished();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt also sets error() for HTTP answers such as 401, so the missing status, not the error
    // alone, marks a request that got no answer.
    if (!statusAttribute.isValid() && reply->error() != QNetworkReply::NoError)
        throw NetworkError::from(*reply);
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    QByteArray data = reply->readAll();
    if (status >= 200 && status <= 299)
        co_return data;

    if (utf8OrEmpty(data).contains(QLatin1String("Permission denied"))) {
        // Only the first part of the path is named: "callbacks/u/k" is reported as "callbacks",
        // which leaves user ids and keys out of the message.
        const QStringList pieces = path.split(u'/', Qt::SkipEmptyParts);
        const QString first = pieces.isEmpty() ? QString() : pieces.first();
        throw KestroveError(
            QStringLiteral("The database rules don’t allow %1 yet (see firebase/database.rules.json).").arg(first));
    }
    throw KestroveError(QStringLiteral("Database error %1").arg(status));
}

QNetworkAccessManager& network()
{
    // The main thread's manager belongs to the application object; another
    // thread's ends with its thread.
    if (!threadManager) {
        auto* manager = new QNetworkAccessManager;
        threadManager = manager;
        QThread* thread = QThread::currentThread();
        if (QCoreApplication::instance() && thread == QCoreApplication::instance()->thread()) {
            manager->setParent(QCoreApplication::instance());
            // Clears the pointer however the manager dies, so network() cannot hand out a dangling
            // one.
            QObject::connect(manager, &QObject::destroyed, [] { threadManager = nullptr; });
            qAddPostRoutine(retireMainManager);
        } else {
            // The signal comes from the ending thread after its event loop has stopped. A direct
            // call deletes the manager there and then, while a queued one would find no loop to
            // run it.
            QObject::connect(
                thread, &QThread::finished, manager, [manager] { delete manager; }, Qt::DirectConnection);
        }
    }
    return *threadManager;
}

} // namespace Cloud
