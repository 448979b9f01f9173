/*
 * Checks the text rules behind an e-mail field that holds several addresses, and the colour and
 * letter of an avatar. On one path tokens() splits the field, toggle() adds or removes an address
 * and fromSelection() joins the list again with ", ". On the other, typing() gives the unfinished
 * last part, suggestions() offers contacts for it and take() puts the chosen address in its place.
 * Everything works on plain values, so no test needs a window or a stored book.
 */
#include "ui/contact_rules.h"

#include <gtest/gtest.h>

// Declared at global scope, beside QString, so that gtest's lookup reaches it from the tests in
// the anonymous namespace.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using namespace ContactRules;

// Empty arguments are not assigned, so name and company stay as a new Contact has them. The tests
// for falling back to the address rely on this.
Contact person(const QString& email, const QString& name = {}, const QString& company = {})
{
    Contact c;
    c.email = email;
    if (!name.isEmpty())
        c.name = name;
    if (!company.isEmpty())
        c.company = company;
    return c;
}

// Reduces contacts to their addresses, so a comparison covers both which contacts came back and
// their order.
QStringList emails(const std::vector<Contact>& list)
{
    QStringList out;
    for (const Contact& c : list)
        out << c.email;
    return out;
}

TEST(ContactRules, TokensAndTyping)
{
    struct Case {
        const char* name;
        QString text;
        QStringList tokens;
        QString typing;
    };
    const std::vector<Case> cases = {
        { "semicolon does not end the typed part", "ann@x.io;bo", { "ann@x.io", "bo" }, "ann@x.io;bo" },
        { "comma and blank at the end", "ann@x.io, ", { "ann@x.io" }, "" },
        { "after a comma", "ann@x.io,\t Bo", { "ann@x.io", "Bo" }, "Bo" },
        { "line feeds split tokens only", "a@x.io\nb@x.io", { "a@x.io", "b@x.io" }, "a@x.io\nb@x.io" },
        { "order and duplicates stay", "b@x.io, a@x.io,,b@x.io", { "b@x.io", "a@x.io", "b@x.io" }, "b@x.io" },
        { "other blanks trimmed", QStringLiteral("\u00a0c@x.io\u2003"), { "c@x.io" }, "c@x.io" },
        { "empty", "", {}, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens(c.text), c.tokens);
        EXPECT_EQ(typing(c.text), c.typing);
    }
}

TEST(ContactRules, SuggestionsAtMostFourMostRecentFirst)
{
    // The list comes most recently used first, as the book orders it.
    std::vector<Contact> list;
    // Entries already in the field are left out before the list is cut to four: with bo1 and bo2
    // taken, bo3 to bo6 still fill all four places. Cutting first would leave only two.
    for (int i = 1; i <= 6; ++i)
        list.push_back(person(QStringLiteral("bo%1@example.com").arg(i), QStringLiteral("Bo %1").arg(i)));
    // Cy matches "bo" as well, through the company, but comes seventh and so falls outside the
    // first four.
    list.push_back(person(QStringLiteral("cy@example.com"), QStringLiteral("Cy"), QStringLiteral("Bomb Studio")));
    EXPECT_EQ(emails(suggestions(QStringLiteral("bo"), list)),
        (QStringList { "bo1@example.com", "bo2@example.com", "bo3@example.com", "bo4@example.com" }));

    // Already in the field (any case) or equal to what is typed: left out.
    EXPECT_EQ(emails(suggestions(QStringLiteral("BO1@EXAMPLE.COM; BO2@example.com, bo"), list)),
        (QStringList { "bo3@example.com", "bo4@example.com", "bo5@example.com", "bo6@example.com" }));
    // Only bo6 matches, and it is already typed in full, so there is nothing left to complete.
    EXPECT_EQ(emails(suggestions(QStringLiteral("x@y.z, Bo6@Example.com"), list)), QStringList());
    // The company matches too.
    EXPECT_EQ(emails(suggestions(QStringLiteral("a@b.c, bomb"), list)), QStringList { "cy@example.com" });
    // Nothing typed: no chips.
    EXPECT_TRUE(suggestions(QStringLiteral("a@b.c, "), list).empty());
    // A semicolon keeps the whole text as the typed part.
    EXPECT_TRUE(suggestions(QStringLiteral("a@b.c;bo"), list).empty());
}

TEST(ContactRules, TakingASuggestion)
{
    // Only the part after the last comma is replaced, and the suggestion's own spelling goes in.
    EXPECT_EQ(take(QStringLiteral("ann@x.io, Bo"), QStringLiteral("Bo@Example.com")),
        QStringLiteral("ann@x.io, Bo@Example.com"));
    EXPECT_EQ(take(QString(), QStringLiteral("bo@example.com")), QStringLiteral("bo@example.com"));
    // The run of commas and blanks before "c" shrinks to one ", ". The semicolon survives because
    // take() does not rebuild the earlier entries, as fromSelection() does.
    EXPECT_EQ(take(QStringLiteral("a@x.io;b@x.io ,, \t c"), QStringLiteral("cy@example.com")),
        QStringLiteral("a@x.io;b@x.io, cy@example.com"));
}

TEST(ContactRules, PickerTicksAndRemovalIgnoreCase)
{
    // The book's spelling is in mixed case, so the checks below compare different cases on both
    // sides.
    const Contact bo = person(QStringLiteral("Bo@Example.com"), QStringLiteral("Bo"));
    const Contact cy = person(QStringLiteral("cy@example.com"));
    // Ticking from an e-mail field: the field is rewritten with ", ", other
    // entries stay in place.
    QStringList sel = tokens(QStringLiteral("ann@x.io;b@x.io\nfrag"));
    sel = toggle(sel, cy);
    EXPECT_EQ(fromSelection(sel), QStringLiteral("ann@x.io, b@x.io, frag, cy@example.com"));
    EXPECT_TRUE(isOn({ "CY@EXAMPLE.COM" }, cy));
    // One letter short: the whole address has to match, not just its beginning.
    EXPECT_FALSE(isOn({ "cy@example.co" }, cy));

    // Unticking removes every form of the address.
    sel = { "bo@example.com", "x@y.z", "BO@EXAMPLE.COM" };
    EXPECT_TRUE(isOn(sel, bo));
    EXPECT_EQ(toggle(sel, bo), QStringList { "x@y.z" });
    // An address that is added takes the contact's spelling and goes to the end.
    EXPECT_EQ(toggle({ "x@y.z" }, bo), (QStringList { "x@y.z", "Bo@Example.com" }));
    // Removing an address that is not in the list leaves the list unchanged.
    EXPECT_EQ(without(sel, cy), sel);

    // The search trims and ignores case; an empty book and an empty result differ by the caller.
    const std::vector<Contact> list
        = { bo, cy, person(QStringLiteral("dee@lane.io"), {}, QStringLiteral("Lane & Co")) };
    // A search of blanks only trims to nothing and keeps every row in order.
    EXPECT_EQ(emails(pickerRows(list, QStringLiteral("  \t"))), emails(list));
    EXPECT_EQ(emails(pickerRows(list, QStringLiteral(" LANE "))), QStringList { "dee@lane.io" });
    EXPECT_TRUE(pickerRows(list, QStringLiteral("nobody")).empty());
}

TEST(ContactRules, AvatarHueAndLetter)
{
    // 642 is what multiplying by 31 and adding each character gives, modulo 997: 97, then 97 * 31
    // + 98 = 3105, which leaves 114, then 114 * 31 + 99 = 3633, which leaves 642.
    EXPECT_EQ(hueNumber(QStringLiteral("abc")), 642);
    EXPECT_DOUBLE_EQ(hue(QStringLiteral("abc")), 642.0 / 997.0);
    EXPECT_DOUBLE_EQ(hue(QStringLiteral("ABC")), hue(QStringLiteral("abc")));
    EXPECT_EQ(hueNumber(QString()), 0);
    // Scalars beyond the basic plane count once, by their value.
    EXPECT_EQ(hueNumber(QString::fromUcs4(U"\U0001F600")), 0x1F600 % 997);
    const QColor start = gradientStart(QStringLiteral("abc"));
    // Compared with a tolerance because QColor stores its components as integers, so the fraction
    // does not come back exactly.
    EXPECT_NEAR(start.hsvHueF(), 642.0 / 997.0, 0.001);
    EXPECT_NEAR(start.hsvSaturationF(), 0.55, 0.01);
    EXPECT_NEAR(start.valueF(), 0.95, 0.01);
    const QColor end = gradientEnd(QStringLiteral("abc"));
    EXPECT_NEAR(end.hsvSaturationF(), 0.70, 0.01);
    EXPECT_NEAR(end.valueF(), 0.75, 0.01);

    // The name goes before the address, so the letter is B and not Z.
    EXPECT_EQ(letter(person(QStringLiteral("zed@x.io"), QStringLiteral("bo"))), QStringLiteral("B"));
    EXPECT_EQ(letter(person(QStringLiteral("zed@x.io"))), QStringLiteral("Z"));
    // One user-perceived character, upper-cased (possibly to two letters).
    EXPECT_EQ(letter(person(QStringLiteral("x@y.z"), QStringLiteral("e\u0301mile"))), QStringLiteral("E\u0301"));
    EXPECT_EQ(letter(person(QStringLiteral("x@y.z"), QStringLiteral("ßen"))), QStringLiteral("SS"));
    EXPECT_EQ(displayName(person(QStringLiteral("x@y.z"), QString())), QStringLiteral("x@y.z"));
}

} // namespace
