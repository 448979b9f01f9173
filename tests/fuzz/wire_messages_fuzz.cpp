// Any plaintext a holder of the key can seal: opened by the link's key as a
// frame from the wire, read as a message, and its header read as every
// record. The key is known here, so the fuzzer reaches what follows the tag.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArrayView plaintext(reinterpret_cast<const char*>(data), qsizetype(size));
    const WireCrypto& crypto = fuzz::knownCrypto();
    const QByteArray framed = fuzz::frame(fuzz::sealBody(crypto, plaintext, data[0]));

    std::optional<WireMessage> opened;
    bool malformed = false;
    FrameSplitter splitter;
    const auto result = splitter.consume(framed.constData(), framed.size(), [&](QByteArrayView body) {
        try {
            opened = crypto.open(body);
        } catch (const WireCrypto::CipherError&) {
            FUZZ_CHECK(!"a box sealed with the link's own key did not open");
        } catch (const KestroveError&) {
            malformed = true;
        }
        return true;
    });
    FUZZ_CHECK(result == FrameSplitter::Result::ok);
    FUZZ_CHECK(opened.has_value() != malformed);

    // Opening reads the plaintext exactly as parsing it does.
    const auto parsed = WireMessage::parse(plaintext);
    FUZZ_CHECK(parsed.has_value() == opened.has_value());
    if (!opened)
        return 0;
    FUZZ_CHECK(*parsed == *opened);
    FUZZ_CHECK(opened->plaintext() == plaintext.toByteArray());
    fuzz::decodeEveryHeader(*opened);

    // What a link seals of the message opens to the same message.
    FUZZ_CHECK(crypto.open(QByteArrayView(crypto.seal(*opened)).sliced(4)) == *opened);
    return 0;
}
