/*
 * Decides whether an address that came from elsewhere may be used for a provider, and parses how
 * far an upload has got. checked() parses text strictly and passes it to allowed(), which tries
 * the origins of the provider's configured bases first and then its domains. Input that fails a
 * check yields false or none, and no state is kept.
 */
#include "cloud_address.h"

#include "cloud/cloud_back_end.h"

#include <QStringList>

namespace {

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    const auto defaultPort = [](const QUrl& u) { return u.scheme() == QLatin1String("https") ? 443 : 80; };
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

} // namespace

bool CloudAddress::allowed(CloudProvider provider, const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        return false;
    const CloudBackEnd& backEnd = CloudBackEnd::of(provider);
    for (const QString& base : backEnd.bases()) {
        const QUrl b(base);
        if (b.isValid() && sameOrigin(b, url))
            return true;
    }
    // Plain http is accepted only through the base addresses above.
    if (url.scheme() != QLatin1String("https"))
        return false;
    const QString host = url.host().toLower();
    // The added dot keeps "notexample.com" from matching "example.com", while "api.example.com"
    // still does.
    for (const QString& d : backEnd.domains())
        if (host == d || host.endsWith(QLatin1Char('.') + d))
            return true;
    return false;
}

std::optional<QUrl> CloudAddress::checked(CloudProvider provider, const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!allowed(provider, url))
        return std::nullopt;
    return url;
}

QString CloudAddress::segment(const QString& id)
{
    // "a/b?c" becomes "a%2Fb%3Fc".
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

std::optional<qint64> CloudAddress::committedBytes(QByteArrayView range)
{
    if (range.isEmpty())
        return qint64(0);
    constexpr QByteArrayView prefix("bytes=0-");
    if (!range.startsWith(prefix))
        return std::nullopt;
    const QByteArrayView digits = range.sliced(prefix.size());
    // The largest qint64 has 19 digits; larger 19-digit numbers are caught by the overflow checks.
    if (digits.isEmpty() || digits.size() > 19)
        return std::nullopt;
    qint64 last = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (__builtin_mul_overflow(last, 10, &last) || __builtin_add_overflow(last, qint64(c - '0'), &last))
            return std::nullopt;
    }
    qint64 count = 0;
    if (__builtin_add_overflow(last, 1, &count))
        return std::nullopt;
    return count;
}
