#pragma once

#include "platform/kestrove_error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// The client of the realtime database: the address of a path and single
// requests. The event-stream listener is Cloud::Listener (cloud_listener.h).
// Keeps no state; requests may be awaited from any thread's coroutines.
namespace Cloud {

// A request that got no answer from the server (bad address, no network,
// refused, timed out). The text is the one shown for it; it never carries
// the address, which may hold a token.
class NetworkError : public KestroveError {
public:
    NetworkError(const QString& message, int code)
        : KestroveError(message)
        , code_(code)
    {
    }
    // The QNetworkReply::NetworkError, or -1 for an address that is not valid.
    int code() const { return code_; }

    static NetworkError badAddress();
    static NetworkError from(const QNetworkReply& reply);
    // The same for a transport failure of a client of our own, by the
    // QNetworkReply::NetworkError it amounts to.
    static NetworkError fromCode(int code);

private:
    int code_;
};

// The base address of the database, ending in "/": KESTROVE_DATABASE_URL
// when set, else the built-in default.
QString baseAddress();

// The base address, the path, ".json", then "?auth=" and the token when one
// is given, all appended unchanged; none when that is not a valid address.
std::optional<QUrl> url(const QString& path, const std::optional<QString>& token = std::nullopt);

// One request. Gives the response body for a status from 200 to 299; throws
// NetworkError when no answer came, and KestroveError for any other status.
QCoro::Task<QByteArray> request(QString method, QString path, std::optional<QString> token = std::nullopt,
    std::optional<QByteArray> body = std::nullopt);

// The calling thread's network manager, shared by the service clients.
QNetworkAccessManager& network();

// Reads a body as UTF-8; empty when it is not valid UTF-8.
QString utf8OrEmpty(const QByteArray& bytes);

} // namespace Cloud
