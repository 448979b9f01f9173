#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "service/inbox.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(Inbox, KeyOfAnAddress)
{
    struct Case {
        const char* name;
        QString email;
        QString key;
    };
    const Case cases[] = {
        { "capitals, dots and spaces", "  Kim.Lee@Example.CO.uk \t", "kim,lee@example,co,uk" },
        { "plus and comma pass", "a+b,c@x.io", "a+b,c@x,io" },
        { "line breaks stay and are escaped", "\nkim@x.io\r\n", "%0Akim@x,io%0D%0A" },
        { "path characters are escaped", "a/b?c#d%e@x.io", "a%2Fb%3Fc%23d%25e@x,io" },
        { "inner space escaped", "a b@x.io", "a%20b@x,io" },
        { "non-ASCII as UTF-8", QString::fromUtf8("jürgen@x.de"), "j%C3%BCrgen@x,de" },
        { "no-break space is trimmed", QString::fromUtf8("\u00a0kim@x.io"), "kim@x,io" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Inbox::key(c.email), c.key);
    }
    EXPECT_EQ(Inbox::path("Kim@X.io"), QStringLiteral("kestrove_inbox/kim@x,io"));
    EXPECT_EQ(Inbox::path("Kim@X.io"), Inbox::path("kim@x.io"));
}

TEST(Inbox, SeenListKeepsTheLast1000InTextOrder)
{
    QTemporaryDir home;
    qputenv("KESTROVE_HOME", home.path().toLocal8Bit());
    EXPECT_TRUE(Inbox::seen().isEmpty());
    QSet<QString> keys;
    for (int i = 0; i < 1001; ++i)
        keys.insert(QStringLiteral("-N%1").arg(i, 5, 10, QLatin1Char('0')));
    Inbox::setSeen(keys);
    const QSet<QString> kept = Inbox::seen();
    EXPECT_EQ(kept.size(), 1000);
    EXPECT_FALSE(kept.contains(QStringLiteral("-N00000")));
    EXPECT_TRUE(kept.contains(QStringLiteral("-N01000")));
    const QStringList stored = *platform::UserDefaults::stringList("kestrove.inboxSeen");
    EXPECT_EQ(stored.first(), QStringLiteral("-N00001"));
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));

    platform::UserDefaults::setValue("kestrove.inboxSeen", 12);
    EXPECT_TRUE(Inbox::seen().isEmpty());
    qunsetenv("KESTROVE_HOME");
}

TEST(InboxItem, OptionalFieldsAreLeftOutAndRequiredOnesChecked)
{
    const InboxItem bare { "ABCDEFGHJKMN", "Kim", std::nullopt, "Photos", std::nullopt, 2048, 1, 1.7e9, std::nullopt,
        std::nullopt };
    const QJsonObject json = bare.toJson();
    for (const char* k : { "company", "details", "email", "via" })
        EXPECT_FALSE(json.contains(QLatin1String(k))) << k;
    EXPECT_EQ(InboxItem::fromJson(json), bare);

    InboxItem full = bare;
    full.company = "Acme";
    full.details = "RAW files";
    full.email = "kim@x.io";
    full.via = "Lee";
    EXPECT_EQ(InboxItem::fromJson(full.toJson()), full);

    for (const char* k : { "link", "from", "project", "bytes", "files", "created" }) {
        QJsonObject missing = json;
        missing.remove(QLatin1String(k));
        EXPECT_FALSE(InboxItem::fromJson(missing)) << k;
    }
    QJsonObject wrong = json;
    wrong.insert("files", "1");
    EXPECT_FALSE(InboxItem::fromJson(wrong));
}

} // namespace
