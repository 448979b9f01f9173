/*
 * Decodes the configured update key from hex and yields it only when well formed.
 */
#include "update_key.h"

#ifndef KESTROVE_UPDATE_PUBLIC_KEY
#define KESTROVE_UPDATE_PUBLIC_KEY ""
#endif

namespace UpdateKey {

std::optional<QByteArray> builtIn()
{
    const QByteArray hex(KESTROVE_UPDATE_PUBLIC_KEY);
    const QByteArray key = QByteArray::fromHex(hex);
    // fromHex() skips invalid characters, so 63 digits and one stray character still give 32
    // bytes; encoding back catches that.
    if (hex.size() != 64 || key.size() != 32 || key.toHex() != hex.toLower())
        return std::nullopt;
    return key;
}

} // namespace UpdateKey
