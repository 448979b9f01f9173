/*
 * Converts file entries to and from JSON and implements the shared list. A filled list points to
 * one block holding the entries and their JSON text; changing a list takes the entries out and
 * builds a new block, so the text is encoded afresh and other copies see no change.
 */
#include "file_entry.h"

#include "platform/wire_json.h"

#include <QJsonArray>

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
    // Asked once, after all three fields are read: an entry is returned whole or not at all.
    if (!r.ok())
        return std::nullopt;
    return e;
}

size_t qHash(const FileEntry& e, size_t seed) noexcept
{
    return qHashMulti(seed, e.index, e.path, e.size);
}

FileList::FileList(std::vector<FileEntry> files)
{
    // An empty list has no block; entries() and json() answer for it with static values.
    if (files.empty())
        return;
    auto shared = std::make_shared<Shared>();
    shared->entries = std::move(files);
    shared_ = std::move(shared);
}

std::vector<FileEntry> FileList::take()
{
    // The only holder may move the entries out (its cached text goes with the
    // old block); a list other copies share is copied.
    if (shared_ && shared_.use_count() == 1)
        return std::move(const_cast<Shared&>(*shared_).entries);
    return entries();
}

void FileList::push_back(FileEntry entry)
{
    std::vector<FileEntry> entries = take();
    entries.push_back(std::move(entry));
    *this = FileList(std::move(entries));
}

void FileList::resize(size_t n)
{
    std::vector<FileEntry> entries = take();
    entries.resize(n);
    *this = FileList(std::move(entries));
}

const std::vector<FileEntry>& FileList::none()
{
    static const std::vector<FileEntry> empty;
    return empty;
}

const QByteArray& FileList::json() const
{
    static const QByteArray emptyJson = QByteArrayLiteral("[]");
    if (!shared_)
        return emptyJson;
    // The flag lives in the shared block, so threads asking through different copies still encode
    // once, and the others wait for the result.
    std::call_once(shared_->encoded, [this] {
        QJsonArray a;
        for (const FileEntry& e : shared_->entries)
            a.append(e.toJson());
        shared_->json = wirejson::encode(a);
    });
    return shared_->json;
}
