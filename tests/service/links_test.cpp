/*
 * Checks the short ids in share links: how they are drawn, written in groups, put into web links
 * and found again in whatever text a person pastes. An id is twelve characters from an alphabet
 * without the easily confused 0, 1, I, L and O. Finding is generous about what surrounds and
 * separates the groups but strict about the id itself, since a wrong guess would look up someone
 * else's link. The web base comes from the stored settings when one is set there.
 */
#include "platform/user_defaults.h"
#include "service/links.h"
#include "support/test_config.h"

#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Twelve characters, all from the alphabet, so it can stand for a real id in the tests below.
const QString kId = QStringLiteral("ABCDEFGHJKMN");

TEST(Links, NewIdsUseOnlyTheAlphabet)
{
    QSet<QString> seen;
    // One counter for each alphabet character. With about 774 expected and a standard deviation
    // near 27, the floor of 600 lies some six deviations below, so an even choice practically
    // never fails it.
    std::array<int, 31> counts {};
    for (int n = 0; n < 2000; ++n) {
        const QString id = Links::newID();
        ASSERT_EQ(id.size(), 12);
        for (QChar c : id) {
            const auto at = Links::alphabet().indexOf(c);
            // Must stop the test, because a position of -1 would index outside the counters.
            ASSERT_GE(at, 0) << id.toStdString();
            ++counts[size_t(at)];
        }
        EXPECT_FALSE(id.contains(QRegularExpression("[01ILO]")));
        seen.insert(id);
    }
    // With 31 to the power of 12 possible ids, a repeat among 2000 points to a broken random
    // source, not to chance.
    EXPECT_EQ(seen.size(), 2000);
    // 24,000 draws over 31 characters: about 774 each; a character that never
    // or hardly ever comes up means the choice is broken.
    for (int c : counts)
        EXPECT_GT(c, 600);
}

TEST(Links, AlphabetHasNoLookAlikes)
{
    QString all;
    for (QChar c : Links::alphabet())
        all.append(c);
    // Compares the whole text, so the order is fixed as well as the set.
    EXPECT_EQ(all, QStringLiteral("23456789ABCDEFGHJKMNPQRSTUVWXYZ"));
}

TEST(Links, PrettyGroupsByFour)
{
    // Dashes go between groups and never at the end: four characters stay as they are, and six
    // give a short last group.
    EXPECT_EQ(Links::pretty(kId), QStringLiteral("ABCD-EFGH-JKMN"));
    EXPECT_EQ(Links::pretty(QString()), QString());
    EXPECT_EQ(Links::pretty(QStringLiteral("ABCDEF")), QStringLiteral("ABCD-EF"));
    EXPECT_EQ(Links::pretty(QStringLiteral("ABCD")), QStringLiteral("ABCD"));
}

TEST(Links, FindsTheIdInRealWorldPastes)
{
    // An empty id means that nothing may be found in the text.
    struct Case {
        const char* name;
        QString text;
        std::optional<QString> id;
    };
    const std::optional<QString> none;
    const QString id = kId;
    // Made from code points because these dashes are hard to tell apart in source text.
    const QString en = QString(QChar(0x2013));
    const QString em = QString(QChar(0x2014));
    const QString nbh = QString(QChar(0x2011));
    const QString hy = QString(QChar(0x2010));
    // Separators may be dashes of several kinds, spaces, or their percent-escaped forms, even
    // doubled. The length must be exact: ABCD-EFGH-JKMNP has thirteen characters and gives
    // nothing, not its first twelve. A letter or digit glued to either end rules an id out too. A
    // near miss doesn't end the search: ILOV-EYOU-2345 has letters outside the alphabet, so the id
    // after it is taken, and so is one that follows a web link without an id. Of two good ids the
    // first wins.
    const std::vector<Case> cases = {
        { "bare id", "ABCDEFGHJKMN", id },
        { "grouped id", "ABCD-EFGH-JKMN", id },
        { "grouped in lower case with en dashes", "abcd" + en + "efgh" + en + "jkmn", id },
        { "em dash, hyphen and non-breaking hyphen", "ABCD" + em + "EFGH" + hy + "JK" + nbh + "MN", id },
        { "spaces and line ends around", "  \n\tabcd efgh jkmn \r\n", id },
        { "web link", "https://kestrove.app/get/ABCD-EFGH-JKMN", id },
        { "web link in capitals with a query", "HTTPS://KESTROVE.APP/GET/ABCD-EFGH-JKMN?utm=mail&x=1", id },
        { "web link with a fragment", "https://kestrove.app/get/ABCD-EFGH-JKMN#download", id },
        { "web link with a trailing slash", "https://kestrove.app/get/abcd-efgh-jkmn/", id },
        { "web link in angle brackets", "<https://kestrove.app/get/ABCD-EFGH-JKMN>", id },
        { "web link in quotes", "\"https://kestrove.app/get/ABCD-EFGH-JKMN\"", id },
        { "web link in single quotes", "'https://kestrove.app/get/ABCD-EFGH-JKMN'", id },
        { "web link in a sentence with a comma", "Grab it at https://kestrove.app/get/ABCD-EFGH-JKMN, thanks", id },
        { "web link in parentheses", "(link: https://kestrove.app/get/ABCD-EFGH-JKMN)", id },
        { "web link in square brackets", "[https://kestrove.app/get/ABCD-EFGH-JKMN]", id },
        { "web link before a semicolon", "https://kestrove.app/get/ABCD-EFGH-JKMN; see you", id },
        { "percent-escaped dashes", "https://kestrove.app/get/ABCD%2DEFGH%2dJKMN", id },
        { "percent-escaped en dashes", "https://kestrove.app/get/ABCD%E2%80%93EFGH%E2%80%93JKMN", id },
        { "percent-escaped spaces", "https://kestrove.app/get/ABCD%20EFGH%20JKMN", id },
        { "application address", "kestrove://get/ABCD-EFGH-JKMN", id },
        { "application address in lower case", "kestrove://GET/abcdefghjkmn", id },
        { "web base with its own path", "https://example.org/share/get/ABCDEFGHJKMN?x", id },
        { "sentence with a grouped id", "Hi! Your code is ABCD-EFGH-JKMN. Cheers", id },
        { "sentence with groups joined by spaces", "code ABCD EFGH JKMN for the photos", id },
        { "sentence with the id run together", "the code: abcdefghjkmn.", id },
        { "sentence in brackets", "(ABCD-EFGH-JKMN)", id },
        { "id after a near miss with I, L, O", "ILOV-EYOU-2345 or else ABCD-EFGH-JKMN", id },
        { "id after a web link without one", "https://kestrove.app/get/help and ABCD-EFGH-JKMN", id },
        { "bad escape falls back to the id in the text", "https://kestrove.app/get/%ZZ ABCD-EFGH-JKMN", id },
        { "escape that is not UTF-8 is kept undecoded", "https://kestrove.app/get/ABCD%FFEFGH", none },
        { "two ids: the first wins", "ABCD-EFGH-JKMN then ZZZZ-YYYY-XXXX", id },
        { "missing character", "ABCD-EFGH-JKM", none },
        { "missing character in a web link", "https://kestrove.app/get/ABCD-EFGH-JKM", none },
        { "extra character", "ABCD-EFGH-JKMNP", none },
        { "13-character run", "ABCDEFGHJKMNP", none },
        { "glued to a letter before", "see xABCD-EFGH-JKMN", none },
        { "glued to a digit after", "ABCD-EFGH-JKMN2 next", none },
        { "zero and one are not in the alphabet", "ABCD-EFGH-JK10", none },
        { "I, L and O are not in the alphabet", "ILOV-EABC-DEFG", none },
        { "two separators between groups", "ABCD--EFGH--JKMN", id },
        { "empty text", "", none },
        { "only blanks", " \n\t ", none },
        { "plain sentence", "Nothing to see here, just words.", none },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = Links::id(c.text);
        EXPECT_EQ(got, c.id) << "got " << got.value_or("(none)").toStdString();
    }
}

TEST(Links, WebLinkIsTheBaseAndTheGroupedId)
{
    EXPECT_TRUE(Links::webBase().endsWith(QStringLiteral("/get/")));
    EXPECT_EQ(Links::webLink(kId), Links::webBase() + QStringLiteral("ABCD-EFGH-JKMN"));
    // The way back matters as much: a link made here must lead to the same id when pasted.
    EXPECT_EQ(Links::id(Links::webLink(kId)), kId);
}

TEST(Links, StoredWebBaseIsUsedUnchanged)
{
    // Keeps the stored base in a folder that goes away with the test.
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& config) { config.home = home.path(); });
    // A plain http address with a port and a longer path is taken as it stands; only the grouped
    // id is added.
    platform::UserDefaults::setValue("kestrove.webBase", QStringLiteral("http://127.0.0.1:8080/share/get/"));
    EXPECT_EQ(Links::webLink(kId), QStringLiteral("http://127.0.0.1:8080/share/get/ABCD-EFGH-JKMN"));
    // An empty stored base counts as set and is used as it is. The default returns only once the
    // entry is removed. Each change shows at the next call, so the base must not be remembered
    // between calls.
    platform::UserDefaults::setValue("kestrove.webBase", QString());
    EXPECT_EQ(Links::webBase(), QString());
    platform::UserDefaults::remove("kestrove.webBase");
    EXPECT_TRUE(Links::webBase().endsWith(QStringLiteral("/get/")));
}

} // namespace
