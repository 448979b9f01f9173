// Any plaintext a holder of the transfer key can seal as a cloud manifest:
// opened and read as a manifest, and the piece arithmetic a reader then does
// with the sizes and counts it names. The raw input is also tried as a
// manifest object fetched from a provider.
#include "cloud/cloud_manifest.h"
#include "cloud/cloud_seal.h"
#include "fuzz_support.h"
#include "platform/wire_json.h"

#include <algorithm>
#include <limits>

namespace {

// What a reader may do with one file of a manifest: every piece it asks for
// lies inside a part that exists, within that part's length.
void checkPieces(qint64 pieceSize, qint64 perPart, qint64 fileSize)
{
    const auto pieces = CloudSeal::pieceCount(pieceSize, fileSize);
    const auto parts = CloudSeal::partCount(pieceSize, perPart, fileSize);
    FUZZ_CHECK(pieces.has_value() == (pieceSize >= 1 && pieceSize <= CloudSeal::maxPieceSize && fileSize >= 0));
    if (!pieces || !parts)
        return;
    FUZZ_CHECK(*parts <= *pieces);
    const qint64 probes[] { 0, 1, perPart - 1, perPart, *pieces - 1, *pieces, -1, std::numeric_limits<qint64>::max() };
    for (const qint64 k : probes) {
        const auto span = CloudSeal::pieceSpan(pieceSize, perPart, fileSize, k);
        FUZZ_CHECK(!span || (k >= 0 && k < *pieces));
        if (!span)
            continue;
        FUZZ_CHECK(span->part >= 0 && span->part < *parts);
        FUZZ_CHECK(span->length > CloudSeal::overhead && span->length <= pieceSize + CloudSeal::overhead);
        const auto length = CloudSeal::partLength(pieceSize, perPart, fileSize, span->part);
        if (length)
            FUZZ_CHECK(span->offset >= 0 && span->offset <= *length - span->length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    const SymmetricKey& key = fuzz::knownCrypto().key();

    // Bytes from a provider, never sealed under the key: read, refused, no crash.
    FUZZ_CHECK(!CloudManifest::open(input, key));

    const auto box = CloudSeal::seal(input, key, CloudSeal::manifestAAD());
    FUZZ_CHECK(box && box->size() == input.size() + CloudSeal::overhead);
    // Opening a sealed manifest reads the plaintext exactly as decoding it does.
    const auto opened = CloudManifest::open(*box, key);
    const auto json = wirejson::parseObject(input.toByteArray());
    const auto decoded = json ? CloudManifest::fromJson(*json) : std::nullopt;
    FUZZ_CHECK(opened == decoded);
    FUZZ_CHECK(!CloudSeal::open(*box, key, CloudSeal::aad(0, 0)));
    if (!opened)
        return 0;

    // What was read survives being written and read again.
    FUZZ_CHECK(CloudManifest::fromJson(opened->toJson()) == opened);
    if (!opened->usable())
        return 0;
    const qint64 perPart = opened->y.value_or(std::numeric_limits<qint64>::max());
    const qint64 pieceSize = size > 0 ? qint64(data[0]) + 1 : 4'194'304;
    for (const auto& file : opened->header.files)
        for (const qint64 s : { pieceSize, qint64(4'194'304), CloudSeal::maxPieceSize })
            checkPieces(s, perPart, file.size);
    return 0;
}
