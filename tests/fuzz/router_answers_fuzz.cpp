// What a router on the LAN sends back to a control point over IPv6: any bytes,
// read as the HTTP answer to a pinhole request, then its body searched for the
// element the answer must hold.
#include "fuzz_support.h"
#include "net/upnp.h"

#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto answer = Upnp::parseResponse(input);
    if (answer) {
        FUZZ_CHECK(answer->status >= 0 && answer->status <= 999);
        FUZZ_CHECK(input.startsWith("HTTP/1."));
        // The body is bytes the router sent after the headers, never more.
        const qsizetype headEnd = input.indexOf("\r\n\r\n");
        FUZZ_CHECK(headEnd >= 0);
        FUZZ_CHECK(input.mid(headEnd + 4).startsWith(answer->body));
        // Bytes after an announced length change nothing.
        if (answer->body.size() < input.size() - headEnd - 4) {
            const auto again = Upnp::parseResponse(input + "trailing");
            FUZZ_CHECK(again && again->status == answer->status && again->body == answer->body);
        }
        const QString text = QString::fromUtf8(answer->body);
        if (const auto id = Upnp::between(text, QStringLiteral("<UniqueID>"), QStringLiteral("</UniqueID>")))
            FUZZ_CHECK(id->size() <= text.size() && *id == id->trimmed());
    }
    return 0;
}
