// What a user pastes, drops or opens to receive: a long code, or a short code
// or web link naming a link record, that record as the database returns it,
// and the payload and transfer secret inside. Follows the receiver's order:
// long code first, else the link id, then its record's code.
#include "fuzz_support.h"
#include "model/link_payload.h"
#include "platform/config.h"
#include "platform/wire_json.h"
#include "service/link_lookup.h"
#include "service/links.h"

#include <QDir>
#include <QTemporaryDir>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

// A payload read from a code is what its own code and JSON give back.
void checkPayload(const LinkPayload& payload)
{
    const auto again = LinkPayload::fromCode(payload.code());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == payload);
    const auto fromJson = LinkPayload::fromJson(payload.toJson());
    FUZZ_CHECK(fromJson.has_value() && *fromJson == payload);
    if (const auto secret = WireCrypto::decodeSecret(payload.s)) {
        FUZZ_CHECK(secret->size() >= 16);
        (void)WireCrypto::key(*secret);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The web base is a user default: keep it in a home of its own, never the user's.
    static QTemporaryDir home;
    platform::Config config = platform::Config::fromEnvironment();
    config.home = QDir(home.path()).filePath(QStringLiteral("home"));
    platform::Config::install(std::move(config));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string pasted = input.ConsumeRandomLengthString(1024);
    const std::string record = input.ConsumeRemainingBytesAsString();
    const QString text = QString::fromUtf8(pasted.data(), qsizetype(pasted.size()));

    if (const auto payload = LinkPayload::fromCode(text)) {
        checkPayload(*payload);
        return 0;
    }
    const auto linkID = Links::id(text);
    if (linkID) {
        // An id recognised anywhere is one a database path may carry, and
        // the forms we hand out of it are recognised as the same id.
        FUZZ_CHECK(linkID->size() == 12);
        FUZZ_CHECK(Links::plainID(*linkID));
        FUZZ_CHECK(Links::id(*linkID) == linkID);
        FUZZ_CHECK(Links::id(Links::pretty(*linkID)) == linkID);
        FUZZ_CHECK(Links::id(Links::webLink(*linkID)) == linkID);
    }
    (void)Links::plainID(text);

    // The record under links/{id}, as the lookup reads it.
    const auto object = wirejson::parseObject(QByteArray::fromRawData(record.data(), qsizetype(record.size())));
    const auto entry = object ? Links::Entry::fromJson(*object) : std::nullopt;
    if (!entry)
        return 0;
    const auto reread = Links::Entry::fromJson(entry->toJson());
    FUZZ_CHECK(reread.has_value() && *reread == *entry);
    if (const auto payload = LinkPayload::fromCode(entry->code))
        checkPayload(*payload);
    return 0;
}
