/*
 * Converts a file's size and modification time to and from JSON, yielding no state unless both
 * fields read well, and hashes the same two fields.
 */
#include "file_state.h"

#include "platform/wire_json.h"

QJsonObject FileState::toJson() const
{
    return JsonWriter().put("size", size).put("mtime", mtime).object();
}

std::optional<FileState> FileState::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    FileState s;
    s.size = r.int64("size");
    s.mtime = r.number("mtime");
    if (!r.ok())
        return std::nullopt;
    return s;
}

size_t qHash(const FileState& s, size_t seed) noexcept
{
    return qHashMulti(seed, s.size, s.mtime);
}
