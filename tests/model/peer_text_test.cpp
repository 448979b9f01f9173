/*
 * Feeds tables of peer-supplied text to PeerText and compares what comes back. Its clip function
 * cleans the text and shortens it to a length counted in UTF-16 code units, while address gives
 * nullopt for text that is too long instead of cutting it. Both pass an absent value through as
 * nullopt.
 */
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
    // The ellipsis counts towards the length, so a cut at 4 leaves 3 units of text. In "ab", clef,
    // "cd" the third unit is half of the pair, so the whole pair goes and 3 units remain; "a" and
    // the clef fill the 3 exactly.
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
        // False if half of a surrogate pair were left behind.
        EXPECT_TRUE(kept.isValidUtf16());
    }
    EXPECT_EQ(PeerText::clip(std::optional<QString>(), 3), std::nullopt);
    EXPECT_EQ(PeerText::clip(std::optional<QString>(QString(10, u'x')), 3), QStringLiteral("xx") + ellipsis);
}

TEST(PeerText, AnAddressLongerThanAnyIsNone)
{
    const QString domain = QStringLiteral("@example.com");
    // The domain has 12 characters, so the padding brings this to exactly addressLength; one more
    // "a" is then too long.
    const QString longest = QString(PeerText::addressLength - domain.size(), u'a') + domain;
    EXPECT_EQ(PeerText::address(longest), longest);
    EXPECT_EQ(PeerText::address(QStringLiteral("a") + longest), std::nullopt);
    EXPECT_EQ(PeerText::address(std::nullopt), std::nullopt);
}

TEST(PeerText, ControlCharactersAndReorderingMarksNeverReachAName)
{
    struct Case {
        const char* name;
        QString text;
        QString name_;
        QString details;
    };
    // A CR LF pair counts as one break and gives one space, not two. Of a terminal escape only the
    // control character goes: the printable "[2J" after it stays.
    const Case cases[] = {
        { "plain text stays", "Sam Sender", "Sam Sender", "Sam Sender" },
        { "other scripts and emoji stay", QString::fromUtf8("Сэм 山田 سام 👩‍💻"),
            QString::fromUtf8("Сэм 山田 سام 👩‍💻"),
            QString::fromUtf8("Сэм 山田 سام 👩‍💻") },
        { "a forged log line", "Sam\n[kestrove] notify: Fake", "Sam [kestrove] notify: Fake",
            "Sam\n[kestrove] notify: Fake" },
        { "line breaks of every kind", QStringLiteral("a\r\nb\rc") + QChar(0x2028) + "d" + QChar(0x85) + "e",
            "a b c d e", "a\nb\nc\nd\ne" },
        { "tabs", "a\tb", "a b", "a\tb" },
        { "terminal escapes go", "Sam\x1b[2J\x07\x7f", "Sam[2J", "Sam[2J" },
        { "C1 controls go", QStringLiteral("Sam") + QChar(0x9B) + "31m", "Sam31m", "Sam31m" },
        { "a right-to-left override goes", QStringLiteral("invoice") + QChar(0x202E) + "fdp.exe", "invoicefdp.exe",
            "invoicefdp.exe" },
        { "an isolate left open goes", QStringLiteral("Sam") + QChar(0x2067), "Sam", "Sam" },
        { "a NUL goes", QString::fromUtf16(u"Sa\0m", 4), "Sam", "Sam" },
    };
    // The calls differ only in the length passed, and the result follows it: the name and message
    // lengths turn breaks and tabs into spaces, the details length keeps tabs and writes each
    // break as "\n".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PeerText::clip(c.text, PeerText::nameLength), c.name_);
        EXPECT_EQ(PeerText::clip(c.text, PeerText::messageLength), c.name_);
        EXPECT_EQ(PeerText::clip(c.text, PeerText::detailsLength), c.details);
    }
    // The length counts what is kept.
    EXPECT_EQ(PeerText::clip(QString(300, u'\x01') + QStringLiteral("Sam"), PeerText::nameLength), "Sam");
}
