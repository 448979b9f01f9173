/*
 * Pins the exact wording of the four SelfTest status lines by comparing each with a literal, so a
 * change in spacing, number format or punctuation fails here.
 */
#include "model/format.h"
#include "selftest/self_test.h"

#include <gtest/gtest.h>

// The result lines a script reads; the run itself is covered end to end.
TEST(SelfTest, ResultLinesReadAsAScriptExpects)
{
    // The word stays plural for one file; numbers carry no grouping.
    EXPECT_EQ(SelfTest::sendingLine(1, 1234567), QStringLiteral("SELFTEST sending 1 files, 1234567 bytes"));
    EXPECT_EQ(SelfTest::sendingLine(0, 0), QStringLiteral("SELFTEST sending 0 files, 0 bytes"));

    // The rate is bytes over seconds, 8,000,000 / 4.0 = 2,000,000, and goes through Format::rate
    // so its wording is not repeated here.
    EXPECT_EQ(SelfTest::doneLine(4.0, 8'000'000, QStringLiteral("/tmp/Self test - Self Test - 2026-01-01 10.00"),
                  QStringLiteral("done")),
        QStringLiteral("SELFTEST done in 4.0 s, %1; folder: /tmp/Self test - Self Test - 2026-01-01 10.00; "
                       "sender state: done")
            .arg(Format::rate(2'000'000)));
    // 3.04 is shown with one decimal, 3.0, and zero bytes give a rate of 0.
    EXPECT_EQ(SelfTest::doneLine(3.04, 0, QStringLiteral("?"), QStringLiteral("?")),
        QStringLiteral("SELFTEST done in 3.0 s, %1; folder: ?; sender state: ?").arg(Format::rate(0)));

    EXPECT_EQ(SelfTest::waitingLine(QStringLiteral("receiving"), 1048576, 9437184),
        QStringLiteral("SELFTEST waiting: state receiving, 1048576 of 9437184"));

    // A null note still leaves "note: " with its trailing space.
    EXPECT_EQ(SelfTest::timedOutLine(QStringLiteral("none"), 0, 5000, QString()),
        QStringLiteral("SELFTEST timed out: state none, 0 of 5000; note: "));
    EXPECT_EQ(SelfTest::timedOutLine(
                  QStringLiteral("waitingForSender"), 1048576, 9437184, QStringLiteral("Waiting for the sender…")),
        QStringLiteral(
            "SELFTEST timed out: state waitingForSender, 1048576 of 9437184; note: Waiting for the sender…"));
}
