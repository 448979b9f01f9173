#include "model/peer_text.h"

#include <gtest/gtest.h>

TEST(PeerText, ClipsToTheLengthWithoutSplittingACharacter)
{
    struct Case {
        const char* name;
        QString text;
        qsizetype length;
        QString kept;
    };
    const QString ellipsis(QChar(0x2026));
    const QString clef = QString::fromUtf8("\U0001D11E"); // two UTF-16 code units
    const Case cases[] = {
        { "short", "Ann", 5, "Ann" },
        { "exactly the length", "Anne", 4, "Anne" },
        { "one over", "Annie", 4, QStringLiteral("Ann") + ellipsis },
        { "a pair at the cut stays whole or goes", QStringLiteral("ab") + clef + "cd", 4,
            QStringLiteral("ab") + ellipsis },
        { "a pair before the cut stays", QStringLiteral("a") + clef + "cd", 4, QStringLiteral("a") + clef + ellipsis },
        { "empty", "", 3, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString kept = PeerText::clip(c.text, c.length);
        EXPECT_EQ(kept, c.kept);
        EXPECT_LE(kept.size(), c.length);
        EXPECT_TRUE(kept.isValidUtf16());
    }
    EXPECT_EQ(PeerText::clip(std::optional<QString>(), 3), std::nullopt);
    EXPECT_EQ(PeerText::clip(std::optional<QString>(QString(10, u'x')), 3), QStringLiteral("xx") + ellipsis);
}

TEST(PeerText, AnAddressLongerThanAnyIsNone)
{
    const QString domain = QStringLiteral("@example.com");
    const QString longest = QString(PeerText::addressLength - domain.size(), u'a') + domain;
    EXPECT_EQ(PeerText::address(longest), longest);
    EXPECT_EQ(PeerText::address(QStringLiteral("a") + longest), std::nullopt);
    EXPECT_EQ(PeerText::address(std::nullopt), std::nullopt);
}
