/*
 * Reads the OAuth answer out of the browser's request line, leaving headers and body unread. A
 * listener should wait for lineComplete before calling parse, which would otherwise take a cut-off
 * line as whole.
 */
#include "oauth_redirect.h"

#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

OAuthRedirect OAuthRedirect::parse(QByteArrayView request)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(request);
    const qsizetype end = text.indexOf(QLatin1String("\r\n"));
    if (end >= 0)
        text.truncate(end);
    const QStringList pieces = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString target = pieces.size() > 1 ? pieces.at(1) : QString();

    OAuthRedirect out;
    // The target is only a path and query, so a dummy host makes it a full URL.
    const QUrl url(QStringLiteral("http://x") + target);
    if (!url.isValid())
        return out;
    bool sawCode = false;
    for (const auto& [name, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        // The first code item decides even when empty: "code=&code=x" yields no code.
        if (name == QLatin1String("code") && !sawCode) {
            sawCode = true;
            if (!value.isEmpty())
                out.code = value;
        } else if (name == QLatin1String("error")) {
            out.error = true;
        } else if (name == QLatin1String("state") && !out.state) {
            out.state = value;
        }
    }
    return out;
}

bool OAuthRedirect::lineComplete(QByteArrayView received)
{
    return received.indexOf(QByteArrayView("\r\n")) >= 0;
}
