// A cloud copy as a receiver meets it: the manifest object opened with the
// transfer key and read, and the part arithmetic a receiver does with the
// piece size and pieces per part that a link code and that manifest give,
// and piece boxes opened under their file and piece. The manifest's JSON is
// the input, sealed here under the known key so the fuzzer reaches the reader.
#include "cloud/cloud_manifest.h"
#include "cloud/cloud_seal.h"
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

// Every piece a receiver would ask for lies inside its part.
void checkLayout(qint64 pieceSize, qint64 piecesPerPart, qint64 fileSize, qint64 piece)
{
    const auto count = CloudSeal::pieceCount(pieceSize, fileSize);
    if (!count)
        return;
    FUZZ_CHECK(*count >= 0);
    const auto parts = CloudSeal::partCount(pieceSize, piecesPerPart, fileSize);
    for (qint64 p : { qint64(0), *count - 1, piece }) {
        const auto span = CloudSeal::pieceSpan(pieceSize, piecesPerPart, fileSize, p);
        if (!span)
            continue;
        FUZZ_CHECK(p >= 0 && p < *count);
        FUZZ_CHECK(parts && span->part >= 0 && span->part < *parts);
        FUZZ_CHECK(span->length > CloudSeal::overhead && span->length <= pieceSize + CloudSeal::overhead);
        // A part too long for 64 bits has no length, yet its first pieces
        // still have places; where it has one, each piece lies inside.
        if (const auto length = CloudSeal::partLength(pieceSize, piecesPerPart, fileSize, span->part))
            FUZZ_CHECK(span->offset >= 0 && span->offset <= *length - span->length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const qint64 pieceSize = input.ConsumeIntegral<qint64>();
    const qint64 piecesPerPart = input.ConsumeIntegral<qint64>();
    const qint64 fileSize = input.ConsumeIntegral<qint64>();
    const qint64 piece = input.ConsumeIntegral<qint64>();
    const std::string rest = input.ConsumeRemainingBytesAsString();
    const QByteArrayView plaintext(rest.data(), qsizetype(rest.size()));
    const SymmetricKey& key = fuzz::knownCrypto().key();

    checkLayout(pieceSize, piecesPerPart, fileSize, piece);

    // A piece box opens only under its own file and piece.
    const QByteArray aad = CloudSeal::aad(0, piece);
    (void)CloudSeal::open(plaintext, key, aad);
    const auto box = CloudSeal::seal(plaintext, key, aad);
    FUZZ_CHECK(box.has_value());
    FUZZ_CHECK(CloudSeal::open(*box, key, aad) == plaintext.toByteArray());
    FUZZ_CHECK(!CloudSeal::open(*box, key, CloudSeal::aad(1, piece)));
    FUZZ_CHECK(!CloudSeal::open(*box, key, CloudSeal::manifestAAD()));

    // The manifest object.
    const auto object = CloudSeal::seal(plaintext, key, CloudSeal::manifestAAD());
    FUZZ_CHECK(object.has_value());
    const auto manifest = CloudManifest::open(*object, key);
    if (!manifest)
        return 0;
    const auto resealed = manifest->seal(key);
    FUZZ_CHECK(resealed.has_value());
    FUZZ_CHECK(CloudManifest::open(*resealed, key) == manifest);
    if (!manifest->usable())
        return 0;
    for (const FileEntry& file : manifest->header.files)
        checkLayout(pieceSize, manifest->y.value_or(piecesPerPart), file.size, piece);
    return 0;
}
