#include "file_entry.h"

#include "platform/wire_json.h"

QJsonObject FileEntry::toJson() const
{
    return JsonWriter().put("index", index).put("path", path).put("size", size).object();
}

std::optional<FileEntry> FileEntry::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    FileEntry e;
    e.index = r.int64("index");
    e.path = r.text("path");
    e.size = r.int64("size");
    if (!r.ok())
        return std::nullopt;
    return e;
}

size_t qHash(const FileEntry& e, size_t seed) noexcept
{
    return qHashMulti(seed, e.index, e.path, e.size);
}
