// What other parties hand the cloud layer to act on: the "Range" header of
// a resumable upload's 308, an address (an upload slot from another
// computer, a download reference from a link record, a "Location"), a shared
// link turned into a direct one, a quota figure, and the part layout from a
// record's sizes and counts.
#include "cloud/cloud_address.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_upload.h"
#include "fuzz_support.h"
#include "platform/config.h"

#include <QDir>
#include <QJsonValue>
#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The settings the address check reads: the built-in hosts only.
    platform::Config config = platform::Config::fromEnvironment();
    config.home = QDir::tempPath() + "/kestrove-fuzz-home";
    platform::Config::install(std::move(config));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const auto provider = static_cast<CloudProvider>(input.ConsumeIntegralInRange<int>(0, 2));
    const qint64 fileSize = input.ConsumeIntegral<qint64>();
    const qint64 firstPiece = input.ConsumeIntegral<qint64>();
    const qint64 pieces = input.ConsumeIntegral<qint64>();
    const qint64 piece = input.ConsumeIntegral<qint64>();
    const std::string rest = input.ConsumeRemainingBytesAsString();
    const QByteArrayView bytes(rest.data(), qsizetype(rest.size()));
    const QString text = QString::fromUtf8(bytes);

    // A range read back gives the text it came from.
    if (const auto held = CloudAddress::committedBytes(bytes)) {
        FUZZ_CHECK(*held >= 0);
        if (*held == 0)
            FUZZ_CHECK(bytes.isEmpty());
        else {
            // Leading zeros are read as the number they spell.
            bool ok = false;
            FUZZ_CHECK(bytes.startsWith("bytes=0-"));
            FUZZ_CHECK(bytes.sliced(8).toByteArray().toLongLong(&ok) == *held - 1 && ok);
        }
    }

    // With the built-in hosts only, an address used is https on the
    // provider's domains, with no user part.
    if (const auto url = CloudAddress::checked(provider, text)) {
        FUZZ_CHECK(provider != CloudProvider::test);
        FUZZ_CHECK(url->scheme() == QLatin1String("https"));
        FUZZ_CHECK(!url->host().isEmpty() && url->userInfo().isEmpty());
        const QString host = url->host().toLower();
        FUZZ_CHECK(host.endsWith(QLatin1String("google.com")) || host.endsWith(QLatin1String("googleapis.com"))
            || host.endsWith(QLatin1String("googleusercontent.com")) || host.endsWith(QLatin1String("dropbox.com"))
            || host.endsWith(QLatin1String("dropboxapi.com"))
            || host.endsWith(QLatin1String("dropboxusercontent.com")));
    }
    // An identifier put in a path stays one segment.
    const QString segment = CloudAddress::segment(text);
    FUZZ_CHECK(!segment.contains(QLatin1Char('/')) && !segment.contains(QLatin1Char('?'))
        && !segment.contains(QLatin1Char('#')));

    // A direct link is the text unchanged, or has the switch last.
    const QString direct = CloudDownload::dropboxDirect(text);
    if (direct != text)
        FUZZ_CHECK(QUrl(direct).query(QUrl::FullyEncoded).endsWith(QLatin1String("dl=1")));

    // A quota figure read from text is the integer it spells.
    if (const auto n = CloudUpload::quotaNumber(QJsonValue(text))) {
        bool ok = false;
        FUZZ_CHECK(text.toLongLong(&ok) == *n && ok);
    }

    // A part's layout lies inside its file, whatever the record said.
    if (const auto layout = CloudUpload::partLayout(fileSize, firstPiece, pieces, piece)) {
        FUZZ_CHECK(layout->start >= 0 && layout->plainLength >= 0 && layout->start <= fileSize);
        FUZZ_CHECK(layout->plainLength <= fileSize - layout->start);
        FUZZ_CHECK(layout->sealedLength >= layout->plainLength);
        FUZZ_CHECK(layout->pieceCount <= pieces);
    }
    return 0;
}
