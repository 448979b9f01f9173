#pragma once

#include "net/wire_crypto.h"
#include "net/wire_message.h"

#include <QUuid>

namespace testsupport::wire {

// A transfer key for a fresh id.
inline WireCrypto makeCrypto()
{
    return WireCrypto(QUuid::createUuid(), WireCrypto::key(QByteArray("0123456789abcdef")));
}

inline WireMessage hello()
{
    return WireMessage(WireKind::hello, "{\"v\":1}", {});
}

inline WireMessage manifest()
{
    return WireMessage(WireKind::manifest, "{\"files\":[]}", {});
}

} // namespace testsupport::wire
