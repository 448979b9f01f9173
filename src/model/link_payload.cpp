/*
 * Converts a payload to and from JSON, and to and from its text code. code() encodes the JSON,
 * turns it into Base64 and adds the prefix; fromCode() undoes these steps in reverse order, gives
 * none at the first that fails, and ends in fromJson(), so a code meets the same checks as a
 * stored record.
 */
#include "link_payload.h"

#include "platform/wire_json.h"

namespace {

const QString kPrefix = QStringLiteral("ks1:");

std::optional<quint16> toPort(const QJsonValue& v)
{
    const auto n = wirejson::toInt64(v);
    // Tested before the cast, which would wrap 65536 to 0; 0 itself is accepted.
    if (!n || *n < 0 || *n > 65535)
        return std::nullopt;
    return quint16(*n);
}

} // namespace

QJsonObject LinkPayload::toJson() const
{
    JsonWriter w;
    w.put("t", t).put("s", s).put("h", h).put("p", qint64(p));
    if (q)
        w.put("q", qint64(*q));
    w.put("u", u).put("d", d).put("n", n).put("c", c).put("j", j).put("b", b).put("f", f).put("k", k).put("rw", rw);
    if (o)
        w.put("o", o->toJson());
    w.put("r", r);
    return w.object();
}

std::optional<LinkPayload> LinkPayload::fromJson(const QJsonObject& json)
{
    JsonReader r(json);
    LinkPayload p;
    p.t = r.uuid("t");
    p.s = r.text("s");
    p.h = r.texts("h");
    if (const auto v = r.present("p")) {
        if (const auto port = toPort(*v))
            p.p = *port;
        else
            r.fail(QStringLiteral("wrong type for \"p\""));
    } else {
        r.fail(QStringLiteral("missing \"p\""));
    }
    // May be missing, unlike the port above, but a value that is present and out of range, such as
    // 70000, refuses the whole payload.
    if (const auto v = r.present("q")) {
        p.q = toPort(*v);
        if (!p.q)
            r.fail(QStringLiteral("wrong type for \"q\""));
    }
    p.u = r.optText("u");
    p.d = r.optUuid("d");
    p.n = r.text("n");
    p.c = r.optText("c");
    p.j = r.text("j");
    p.b = r.optInt64("b");
    p.f = r.optInt64("f");
    p.k = r.optText("k");
    p.rw = r.optFlag("rw");
    p.o = r.optRecord<CloudInfo>("o");
    p.r = r.optText("r");
    if (!r.ok())
        return std::nullopt;
    return p;
}

QString LinkPayload::code() const
{
    const QByteArray json = wirejson::encode(toJson());
    return kPrefix + QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<LinkPayload> LinkPayload::fromCode(const QString& code)
{
    const QString text = code.trimmed();
    if (!text.startsWith(kPrefix))
        return std::nullopt;
    QString body = text.mid(kPrefix.size());
    body.replace(u'-', u'+').replace(u'_', u'/');
    // code() leaves out the padding, so it is put back: a body of 6 characters gets two = signs to
    // reach 8.
    while (body.size() % 4 != 0)
        body.append(u'=');
    // Anything outside standard Base64, inner white space included, fails here.
    for (QChar c : body) {
        if (c.unicode() > 0x7f)
            return std::nullopt;
    }
    // By default the decoder skips characters it does not know; this option makes it fail instead.
    const auto bytes = QByteArray::fromBase64Encoding(body.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes)
        return std::nullopt;
    const auto object = wirejson::parseObject(*bytes);
    if (!object)
        return std::nullopt;
    return fromJson(*object);
}
