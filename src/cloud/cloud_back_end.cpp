/*
 * Maps each provider to its one back end object and holds small helpers for building requests and
 * reading answers. The helpers keep no state; unusable JSON gives none instead of an exception.
 */
#include "cloud_back_end.h"

#include "cloud/drive_back_end.h"
#include "cloud/dropbox_back_end.h"
#include "cloud/test_cloud_back_end.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QStringDecoder>

const CloudBackEnd& CloudBackEnd::of(CloudProvider provider)
{
    // Built on the first call, which C++ makes safe across threads, and shared by reference
    // afterwards.
    static const DriveBackEnd drive;
    static const DropboxBackEnd dropbox;
    static const TestCloudBackEnd test;
    switch (provider) {
    case CloudProvider::google:
        return drive;
    case CloudProvider::dropbox:
        return dropbox;
    case CloudProvider::test:
        break;
    }
    return test;
}

bool CloudCalls::ok(int status)
{
    return status >= 200 && status <= 299;
}

QString CloudCalls::decoded(QByteArrayView body, qsizetype limit)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The cut is made in bytes, so it can fall inside a UTF-8 character.
    return decoder.decode(body.first(std::min(body.size(), limit)));
}

std::optional<QString> CloudCalls::textOf(const QByteArray& body, const char* key)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue v = doc.object().value(QLatin1String(key));
    // An empty string still counts as text; a number or null does not.
    return v.isString() ? std::optional(v.toString()) : std::nullopt;
}

QNetworkRequest CloudCalls::request(const QUrl& url, int timeoutSeconds)
{
    QNetworkRequest r(url);
    // Qt takes milliseconds here: 30 seconds become 30000.
    r.setTransferTimeout(timeoutSeconds * 1000);
    return r;
}
