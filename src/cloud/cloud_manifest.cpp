/*
 * Turns a cloud copy's manifest into one sealed box and back again. Sealing encodes the JSON form
 * and encrypts it under the manifest label; opening undoes those steps in reverse and gives none
 * at the first that fails. Decoding does not compare the entries with the header, so a reader
 * calls usable() before relying on them.
 */
#include "cloud_manifest.h"

#include "cloud/cloud_seal.h"
#include "model/json_forms.h"
#include "platform/wire_json.h"

bool CloudManifest::usable() const
{
    // A present but empty parts list still counts: with two files in the header it fails, even if
    // files holds two entries.
    const size_t entries = parts ? parts->size() : size_t(files.size());
    return entries == header.files.size() && (!y || *y > 0);
}

QJsonObject CloudManifest::toJson() const
{
    JsonWriter w;
    w.put("header", header.toJson()).put("files", files);
    if (parts)
        w.put("parts", jsonforms::textLists(*parts));
    w.put("y", y);
    return w.object();
}

std::optional<CloudManifest> CloudManifest::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    const QJsonObject header = r.object("header");
    CloudManifest m;
    m.files = r.texts("files");
    m.parts = jsonforms::read<std::vector<QStringList>>(r, "parts", false, jsonforms::toTextLists);
    m.y = r.optInt64("y");
    if (!r.ok())
        return std::nullopt;
    auto h = ManifestHeader::fromJson(header);
    if (!h)
        return std::nullopt;
    m.header = std::move(*h);
    return m;
}

std::optional<QByteArray> CloudManifest::seal(const SymmetricKey& key) const
{
    return CloudSeal::seal(wirejson::encode(toJson()), key, CloudSeal::manifestAAD());
}

std::optional<CloudManifest> CloudManifest::open(QByteArrayView object, const SymmetricKey& key)
{
    const auto plain = CloudSeal::open(object, key, CloudSeal::manifestAAD());
    if (!plain)
        return std::nullopt;
    const auto json = wirejson::parseObject(*plain);
    if (!json)
        return std::nullopt;
    return fromJson(*json);
}
