/*
 * Takes one KeyTable through a chain of changes, each step starting from what the last one left,
 * and checks its content and size in between.
 */
#include "net/key_table.h"

#include <gtest/gtest.h>

namespace {

WireCrypto keyFor(const QUuid& id, char fill)
{
    return WireCrypto(id, WireCrypto::key(QByteArray(16, fill)));
}

} // namespace

TEST(KeyTable, SetReplaceRemoveAndReplaceAll)
{
    KeyTable table;
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    EXPECT_EQ(table.crypto(a), std::nullopt);

    table.set(keyFor(a, 'x'));
    table.set(keyFor(a, 'y'));
    EXPECT_EQ(table.crypto(a), keyFor(a, 'y'));
    EXPECT_EQ(table.size(), 1);

    table.replaceAll({ keyFor(b, 'z') });
    EXPECT_FALSE(table.contains(a));
    EXPECT_EQ(table.crypto(b), keyFor(b, 'z'));

    table.remove(b);
    // Removing an id that is already gone changes nothing.
    table.remove(b);
    EXPECT_EQ(table.size(), 0);
}
