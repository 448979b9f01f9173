#pragma once

#include "net/wire_message.h"
#include "platform/wire_json.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace testsupport {

// Checks one header record against its golden JSON text, which must hold
// every key the record knows (optional ones too):
// - the record encodes to exactly that text and the text decodes to it;
// - without any one required key, or with it null, the record is refused;
// - without an optional key, or with it null, it decodes as absent and
//   encodes without the key;
// - a value of another JSON type under any key refuses the record;
// - a key the record does not know is ignored.
template <typename H>
void expectGoldenHeader(WireKind kind, const H& record, const QByteArray& golden, const QStringList& optionalKeys)
{
    SCOPED_TRACE(caseName(kind));
    EXPECT_EQ(WireMessage(kind, record).header, golden);
    const auto decoded = WireMessage(kind, golden, {}).template decode<H>();
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == record);

    const QJsonObject full = *wirejson::parseObject(golden);
    for (const QString& key : optionalKeys)
        EXPECT_TRUE(full.contains(key)) << "golden text lacks optional key " << key.toStdString();
    for (const QString& key : full.keys()) {
        SCOPED_TRACE(key.toStdString());
        const bool optional = optionalKeys.contains(key);
        QJsonObject removed = full;
        removed.remove(key);
        QJsonObject nulled = full;
        nulled.insert(key, QJsonValue::Null);
        for (const QJsonObject& without : { removed, nulled }) {
            const auto r = H::fromJson(without);
            EXPECT_EQ(r.has_value(), optional);
            if (r) {
                EXPECT_EQ(wirejson::encode(r->toJson()), wirejson::encode(removed));
            }
        }
        QJsonObject wrong = full;
        wrong.insert(key, full.value(key).isString() ? QJsonValue(7) : QJsonValue(QStringLiteral("wrong")));
        EXPECT_FALSE(H::fromJson(wrong)) << wirejson::encode(wrong).toStdString();
    }

    QJsonObject extra = full;
    extra.insert(QStringLiteral("zzNotAField"), QJsonArray { 1, 2 });
    const auto withExtra = H::fromJson(extra);
    ASSERT_TRUE(withExtra);
    EXPECT_TRUE(*withExtra == record);
}

} // namespace testsupport
