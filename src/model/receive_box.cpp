/*
 * Carries a receiving link to JSON, back again and into a hash, with its kind and cloud provider
 * written as texts. fromJson reads all fields before it judges them, then returns a complete
 * record or none. A new field must be added to toJson, fromJson and qHash by hand.
 */
#include "receive_box.h"

#include "platform/wire_json.h"
#include "record_hasher.h"

QString ReceiveBox::rawValue(Kind k)
{
    // Whatever is not permanent is written as "project", so a third kind needs its own text here
    // and a place in the list kindFromRawValue searches.
    return k == Kind::permanent ? QStringLiteral("permanent") : QStringLiteral("project");
}

std::optional<ReceiveBox::Kind> ReceiveBox::kindFromRawValue(const QString& raw)
{
    for (Kind k : { Kind::permanent, Kind::project })
        if (rawValue(k) == raw)
            return k;
    return std::nullopt;
}

QJsonObject ReceiveBox::toJson() const
{
    JsonWriter w;
    w.put("id", id)
        .put("kind", rawValue(kind))
        .put("name", name)
        .put("secret", secret)
        .put("linkID", linkID)
        .put("primary", primary)
        .put("secondary", secondary)
        .put("created", created)
        .put("received", received)
        .put("lastReceived", lastReceived);
    // The leading :: is needed: inside the class, plain rawValue finds the member that takes a
    // Kind.
    if (cloud)
        w.put("cloud", ::rawValue(*cloud));
    return w.object();
}

std::optional<ReceiveBox> ReceiveBox::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    ReceiveBox b;
    b.id = r.uuid("id");
    const auto kind = kindFromRawValue(r.text("kind"));
    b.name = r.text("name");
    b.secret = r.text("secret");
    b.linkID = r.text("linkID");
    b.primary = r.text("primary");
    b.secondary = r.optText("secondary");
    b.created = r.date("created");
    b.received = r.int64("received");
    b.lastReceived = r.optDate("lastReceived");
    const auto cloud = r.optText("cloud");
    if (!r.ok() || !kind)
        return std::nullopt;
    b.kind = *kind;
    // A link without cloud text is fine, but an unknown provider refuses the record rather than
    // loading the link without its storage.
    if (cloud) {
        b.cloud = cloudProviderFromRawValue(*cloud);
        if (!b.cloud)
            return std::nullopt;
    }
    return b;
}

size_t qHash(const ReceiveBox& b, size_t seed) noexcept
{
    std::optional<QString> cloud;
    if (b.cloud)
        cloud = rawValue(*b.cloud);
    return RecordHasher(seed)
        .add(b.id)
        .add(ReceiveBox::rawValue(b.kind))
        .add(b.name)
        .add(b.secret)
        .add(b.linkID)
        .add(b.primary)
        .add(b.secondary)
        .add(b.created)
        .add(b.received)
        .add(b.lastReceived)
        .add(cloud)
        .value();
}
