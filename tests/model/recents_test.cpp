/*
 * Checks the lists of recently used texts, one per Field, that Recents keeps in the user defaults.
 * Entries go in through add and are read back through list, or straight from the user defaults
 * where the key itself matters. The lists are newest first, hold no text twice whatever its letter
 * case, and stop at twelve entries.
 */
#include "model/recents.h"
#include "platform/user_defaults.h"
#include "support/test_config.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Recents::Field;

class RecentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests expect their lists to start empty, so each one gets a home of its own.
        testsupport::configure([this](platform::Config& c) { c.home = home.path(); });
    }
    QTemporaryDir home;
};

TEST_F(RecentsTest, EachFieldHasItsOwnKey)
{
    // The keys are spelled out so that a changed one fails here: lists already stored under the
    // old key would no longer be found.
    const std::pair<Field, const char*> fields[] = { { Field::name, "kestrove.recent.name" },
        { Field::company, "kestrove.recent.company" }, { Field::project, "kestrove.recent.project" },
        { Field::email, "kestrove.recent.email" }, { Field::details, "kestrove.recent.details" } };
    for (const auto& [field, key] : fields) {
        // Each value names its field. Two fields sharing a key would give a list of two entries
        // instead of the one expected.
        Recents::add(QStringLiteral("value of ") + Recents::storedString(field), field);
        EXPECT_EQ(platform::UserDefaults::stringList(QString::fromLatin1(key)),
            QStringList { QStringLiteral("value of ") + Recents::storedString(field) });
    }
}

TEST_F(RecentsTest, AddTrimsAndPutsNewestFirst)
{
    Recents::add(QStringLiteral("  Acme Ltd \n"), Field::company);
    EXPECT_EQ(Recents::list(Field::company), QStringList { "Acme Ltd" });
    Recents::add(QStringLiteral("Blue Bird"), Field::company);
    EXPECT_EQ(Recents::list(Field::company), (QStringList { "Blue Bird", "Acme Ltd" }));
}

TEST_F(RecentsTest, SameTextIgnoringCaseReplacesTheOldEntry)
{
    for (const char* c : { "Acme", "Blue Bird", "Corvid" })
        Recents::add(QString::fromLatin1(c), Field::company);
    // The list was Corvid, Blue Bird, Acme. The old entry goes from the middle and the new
    // spelling comes in at the front.
    Recents::add(QStringLiteral("blue bird"), Field::company);
    EXPECT_EQ(Recents::list(Field::company), (QStringList { "blue bird", "Corvid", "Acme" }));
    // Already first: only the letter case of that entry changes.
    Recents::add(QStringLiteral("BLUE BIRD"), Field::company);
    EXPECT_EQ(Recents::list(Field::company), (QStringList { "BLUE BIRD", "Corvid", "Acme" }));
}

TEST_F(RecentsTest, KeepsTwelveEntries)
{
    // One more than fits: p1, the oldest, drops out, which leaves p13 first and p2 last.
    for (int i = 1; i <= 13; ++i)
        Recents::add(QStringLiteral("p%1@example.com").arg(i), Field::email);
    const QStringList l = Recents::list(Field::email);
    ASSERT_EQ(l.size(), 12);
    EXPECT_EQ(l.first(), QStringLiteral("p13@example.com"));
    EXPECT_EQ(l.last(), QStringLiteral("p2@example.com"));
}

TEST_F(RecentsTest, BlankTextChangesNothing)
{
    Recents::add(QStringLiteral("Kim"), Field::name);
    // Nothing is left of these after trimming, and an empty entry must not push out a real one.
    for (const char* blank : { "", "   ", " \n\t\r\n " })
        Recents::add(QString::fromLatin1(blank), Field::name);
    EXPECT_EQ(Recents::list(Field::name), QStringList { "Kim" });
}

TEST_F(RecentsTest, AKeyHoldingNoListReadsEmptyAndIsReplaced)
{
    // QVariant would turn a single text into a list with one entry, so reading has to check that a
    // list is really stored.
    platform::UserDefaults::setValue("kestrove.recent.project", QStringLiteral("not a list"));
    EXPECT_TRUE(Recents::list(Field::project).isEmpty());
    Recents::add(QStringLiteral("Spring shoot"), Field::project);
    EXPECT_EQ(Recents::list(Field::project), QStringList { "Spring shoot" });
}

} // namespace
