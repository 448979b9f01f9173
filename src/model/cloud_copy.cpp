/*
 * Judges whether a cloud copy can be announced, names its place for display, and carries the
 * record to JSON and back. toJson and fromJson must agree on every key, and qHash takes in the
 * same fields that the defaulted comparison covers. A new field therefore needs a line in all
 * three, while equality picks it up by itself.
 */
#include "cloud_copy.h"

#include "json_forms.h"
#include "record_hasher.h"

// An absent deleted flag counts as not deleted.
bool CloudCopy::ready() const
{
    return uploadedAt && manifest && !deleted.value_or(false);
}

QString CloudCopy::place() const
{
    if (hostedBy)
        return *hostedBy + QStringLiteral("’s ") + name(provider);
    return name(provider);
}

QJsonObject CloudCopy::toJson() const
{
    JsonWriter w;
    w.put("provider", rawValue(provider)).put("pieceSize", pieceSize).put("folder", folder).put("files", files);
    // Written only when set, as are the two slot maps below, so an absent list isn't stored as an
    // empty one.
    if (parts)
        w.put("parts", jsonforms::textLists(*parts));
    w.put("manifest", manifest)
        .put("uploadedBytes", uploadedBytes)
        .put("uploadedAt", uploadedAt)
        .put("problem", problem)
        .put("deleted", deleted)
        .put("held", held)
        .put("then", then)
        .put("hostedBy", hostedBy);
    if (uploadSlots)
        w.put("slots", jsonforms::textMap(*uploadSlots));
    if (slotLocs)
        w.put("slotLocs", jsonforms::textMap(*slotLocs));
    w.put("hostDays", hostDays);
    return w.object();
}

// Gives a whole record or none. The fields are all read first and the reader is asked once at the
// end whether any of that failed.
std::optional<CloudCopy> CloudCopy::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    CloudCopy c;
    const QString provider = r.text("provider");
    c.pieceSize = r.int64("pieceSize");
    c.folder = r.optText("folder");
    c.files = r.texts("files");
    c.parts = jsonforms::read<std::vector<QStringList>>(r, "parts", false, jsonforms::toTextLists);
    c.manifest = r.optText("manifest");
    c.uploadedBytes = r.int64("uploadedBytes");
    c.uploadedAt = r.optDate("uploadedAt");
    c.problem = r.optText("problem");
    c.deleted = r.optFlag("deleted");
    c.held = r.optFlag("held");
    c.then = r.optText("then");
    c.hostedBy = r.optText("hostedBy");
    c.uploadSlots = jsonforms::read<QMap<QString, QString>>(r, "slots", false, jsonforms::toTextMap);
    c.slotLocs = jsonforms::read<QMap<QString, QString>>(r, "slotLocs", false, jsonforms::toTextMap);
    c.hostDays = r.optInt64("hostDays");
    if (!r.ok())
        return std::nullopt;
    // The provider is checked apart from the reader, since a text can read well and still name no
    // known provider: "x" rejects the record.
    const auto p = cloudProviderFromRawValue(provider);
    if (!p)
        return std::nullopt;
    c.provider = *p;
    return c;
}

size_t qHash(const CloudCopy& c, size_t seed) noexcept
{
    return RecordHasher(seed)
        .add(rawValue(c.provider))
        .add(c.pieceSize)
        .add(c.folder)
        .add(c.files)
        .add(c.parts)
        .add(c.manifest)
        .add(c.uploadedBytes)
        .add(c.uploadedAt)
        .add(c.problem)
        .add(c.deleted)
        .add(c.held)
        .add(c.then)
        .add(c.hostedBy)
        .add(c.uploadSlots)
        .add(c.slotLocs)
        .add(c.hostDays)
        .value();
}
