/*
 * Checks the rules behind the push sheet without showing a window. Picked and typed addresses
 * merge into one list, which decides the button's title and whether a push may start. begin()
 * hands that list out and finish() takes the result, moving the state from choosing through
 * pushing to failed or done. A failed push can be begun again.
 */
#include "ui/push_rules.h"

#include <gtest/gtest.h>

// Lets GoogleTest print a QString as readable text in failure messages. It is found by
// argument-dependent lookup, so it stands beside QString in the global namespace and not in the
// unnamed one below.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

using State = PushRules::State;

// Picked addresses come first, then typed ones not already present in any letter case. Malformed
// pieces are dropped silently, so pushing depends on what remains.
TEST(PushRules, AddressesAndButtonTitles)
{
    struct Case {
        const char* name;
        QStringList chosen;
        QString typed;
        QStringList all;
        QString title;
    };
    const std::vector<Case> cases = {
        { "nothing", {}, "", {}, "Push" },
        { "one typed", {}, "bo@example.com", { "bo@example.com" }, "Push to 1 person" },
        { "a blank separates", {}, "bo@example.com cy@example.com", { "bo@example.com", "cy@example.com" },
            "Push to 2 people" },
        { "malformed pieces dropped", {}, "@x.io, bo@example, bo.example.com", {}, "Push" },
        { "picker form wins", { "Bo@Example.com" }, "bo@example.com;cy@example.com",
            { "Bo@Example.com", "cy@example.com" }, "Push to 2 people" },
        // Ends of pieces are trimmed before a push goes out, so a tab or a
        // line end is no part of an address, nor makes it count twice.
        { "tab at the end", { "a@b.c" }, "a@b.c\t", { "a@b.c" }, "Push to 1 person" },
        { "line ends", {}, "\r\nd@e.fg\r", { "d@e.fg" }, "Push to 1 person" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PushRules r;
        r.chosen = c.chosen;
        r.typed = c.typed;
        EXPECT_EQ(r.all(), c.all);
        EXPECT_EQ(r.pushTitle(), c.title);
        EXPECT_EQ(r.canPush(), !c.all.isEmpty());
    }
    // The typed pieces stay as split; only the pushed list is trimmed.
    PushRules r;
    r.typed = QStringLiteral("a@b.c\t");
    EXPECT_EQ(r.extra(), QStringList { "a@b.c\t" });
}

TEST(PushRules, FourStates)
{
    PushRules r;
    EXPECT_EQ(r.state(), State::choosing);
    r.chosen = { "bo@example.com" };
    r.typed = QStringLiteral("cy@example.com");

    // The merged list is returned at the moment the state changes, so the caller pushes exactly
    // what was chosen then.
    EXPECT_EQ(r.begin(), (QStringList { "bo@example.com", "cy@example.com" }));
    EXPECT_EQ(r.state(), State::pushing);
    EXPECT_FALSE(r.canPush());

    r.finish(QStringLiteral("Couldn’t push to cy@example.com. Check this computer is online and try again."));
    EXPECT_EQ(r.state(), State::failed);
    EXPECT_TRUE(r.canPush());
    // The choice survives a failure; the next push clears the sentence first.
    EXPECT_EQ(r.chosen, QStringList { "bo@example.com" });
    EXPECT_EQ(r.typed, QStringLiteral("cy@example.com"));
    // Allowed straight from the failed state, with no step back to choosing.
    r.begin();
    EXPECT_EQ(r.problem, std::nullopt);
    EXPECT_EQ(r.state(), State::pushing);

    r.finish(std::nullopt);
    EXPECT_EQ(r.state(), State::done);
    EXPECT_EQ(r.doneText(), QStringLiteral("Pushed to 2 people"));
    r.typed.clear();
    // The text is worked out from the current fields: with `typed` cleared one address is left,
    // and a single one is named instead of counted.
    EXPECT_EQ(r.doneText(), QStringLiteral("Pushed to bo@example.com"));
}

TEST(PushRules, PickerNote)
{
    EXPECT_EQ(PushRules::note({}), QStringLiteral("People you’ve sent to or received from."));
    EXPECT_EQ(PushRules::note({ "bo@example.com", "cy@example.com" }),
        QStringLiteral("Already sent to: bo@example.com, cy@example.com"));
}

} // namespace
