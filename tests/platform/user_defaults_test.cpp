/*
 * Checks that settings survive the trip through settings.ini and that command line values cover
 * stored ones. Every test first points the configuration at a temporary home of its own, because
 * UserDefaults is reached through free functions and not through an object the test could own.
 * Values are written, then read back through typed getters that answer nullopt when the stored
 * type does not fit.
 */
#include "platform/user_defaults.h"
#include "support/test_config.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using platform::UserDefaults::setStringList;
using platform::UserDefaults::stringList;

TEST(UserDefaults, ListsKeepTheirShapeThroughTheFile)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    // The lists cover no item, one item, items with the INI format's own marks (comma, quote,
    // leading @), an empty item, and text with non-ASCII letters and a line break.
    const std::vector<QStringList> lists
        = { {}, { "one" }, { "a, b", "\"quoted\"", "@at", "" }, { "ünï", "line\nend" } };
    for (size_t i = 0; i < lists.size(); ++i)
        setStringList(QStringLiteral("kestrove.list%1").arg(i), lists[i]);
    // sync writes pending changes to disk; the copy below takes the file's bytes and would
    // otherwise miss them.
    platform::UserDefaults::open()->sync();
    ASSERT_TRUE(QFile::exists(home.filePath("settings.ini")));

    // A second file with the same bytes is read from disk, not from the
    // in-process cache of the first.
    QTemporaryDir other;
    ASSERT_TRUE(QFile::copy(home.filePath("settings.ini"), other.filePath("settings.ini")));
    // From here on the getters read the copy, so the comparison depends on what the file holds.
    testsupport::configure([&](platform::Config& c) { c.home = other.path(); });
    for (size_t i = 0; i < lists.size(); ++i)
        EXPECT_EQ(stringList(QStringLiteral("kestrove.list%1").arg(i)), lists[i]) << i;
}

TEST(UserDefaults, OtherValuesAreNoList)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    platform::UserDefaults::setValue("kestrove.text", QStringLiteral("a, b"));
    // One item that is not text, here the 3, makes the whole list unreadable as a string list; it
    // is not returned in part.
    platform::UserDefaults::setValue("kestrove.mixed", QVariantList { QStringLiteral("a"), 3 });
    platform::UserDefaults::setValue("kestrove.number", 5);
    // Text with a comma stays one text and is not split into two items.
    EXPECT_EQ(stringList("kestrove.text"), std::nullopt);
    EXPECT_EQ(stringList("kestrove.mixed"), std::nullopt);
    EXPECT_EQ(stringList("kestrove.number"), std::nullopt);
    EXPECT_EQ(stringList("kestrove.missing"), std::nullopt);
    EXPECT_EQ(platform::UserDefaults::string("kestrove.text"), QStringLiteral("a, b"));
    // The stored 5 is not turned into the text "5".
    EXPECT_EQ(platform::UserDefaults::string("kestrove.number"), std::nullopt);
}

} // namespace

TEST(UserDefaults, CommandLineValuesHoldForTheRunWithoutBeingStored)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    platform::UserDefaults::setValue(QStringLiteral("kestrove.webBase"), QStringLiteral("https://stored/get/"));
    // The first entry is the program's path. After it a key with a leading dash takes the next
    // entry as its value, and the last key has none.
    platform::UserDefaults::setArguments(
        { QStringLiteral("/usr/bin/kestrove"), QStringLiteral("-kestrove.webBase"), QStringLiteral("http://given/get/"),
            QStringLiteral("-kestrove.port"), QStringLiteral("9000"), QStringLiteral("-kestrove.last") });
    EXPECT_EQ(platform::UserDefaults::string(QStringLiteral("kestrove.webBase")), QStringLiteral("http://given/get/"));
    EXPECT_EQ(platform::UserDefaults::value(QStringLiteral("kestrove.port")).toString(), QStringLiteral("9000"));
    // A key without a value is no setting.
    EXPECT_FALSE(platform::UserDefaults::value(QStringLiteral("kestrove.last")).isValid());
    // Reading the store directly shows that the argument covers the stored value without replacing
    // it.
    EXPECT_EQ(platform::UserDefaults::open()->value(QStringLiteral("kestrove.webBase")).toString(),
        QStringLiteral("https://stored/get/"));
    // An empty list drops the earlier arguments, so the stored value shows again and later tests
    // in this process are not affected.
    platform::UserDefaults::setArguments({});
    EXPECT_EQ(
        platform::UserDefaults::string(QStringLiteral("kestrove.webBase")), QStringLiteral("https://stored/get/"));
}
