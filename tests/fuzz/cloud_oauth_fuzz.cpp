// What reaches a sign-in's loopback listener from anyone on this computer:
// any bytes, read as the request whose target may carry the sign-in's code,
// error and state. The same bytes, as text, go into a token request's form.
#include "cloud/cloud_account.h"
#include "cloud/oauth_redirect.h"
#include "fuzz_support.h"

#include <QStringDecoder>
#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    const OAuthRedirect redirect = OAuthRedirect::parse(input);
    // Only a code with a value counts.
    FUZZ_CHECK(!redirect.code || !redirect.code->isEmpty());
    // Only the request line is read: what follows its end changes nothing.
    const qsizetype end = input.toByteArray().indexOf("\r\n");
    FUZZ_CHECK(OAuthRedirect::lineComplete(input) == (end >= 0));
    if (end >= 0) {
        FUZZ_CHECK(OAuthRedirect::parse(input.first(end)) == redirect);
        FUZZ_CHECK(OAuthRedirect::parse(input.toByteArray() + "\r\nGET /?code=late&state=late") == redirect);
    }

    // A form value travels with nothing in it that could end or split an item.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString value = decoder.decode(input);
    const QByteArray body = CloudAccount::formBody({ { QStringLiteral("k"), value } });
    FUZZ_CHECK(body.startsWith("k="));
    const QByteArray encoded = body.mid(2);
    for (const char c : encoded)
        FUZZ_CHECK(c != '&' && c != '=' && c != '+' && c != ' ' && c != '\r' && c != '\n');
    FUZZ_CHECK(QString::fromUtf8(QByteArray::fromPercentEncoding(encoded)) == value);
    return 0;
}
