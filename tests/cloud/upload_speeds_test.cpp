#include "cloud/upload_speeds.h"

#include <QUuid>
#include <gtest/gtest.h>

namespace {

platform::Date at(double seconds)
{
    return platform::Date { 1'000'000 + seconds };
}

} // namespace

TEST(UploadSpeeds, MeasuresOverTwoSecondsAtLeastAndSmoothsWithTheSpeedShown)
{
    UploadSpeeds speeds;
    const QUuid id = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();

    EXPECT_FALSE(speeds.note(id, 0, at(0))); // the first sample shows nothing
    EXPECT_FALSE(speeds.note(id, 1000, at(1.5))); // too soon: not a sample either
    EXPECT_TRUE(speeds.all().isEmpty());
    ASSERT_TRUE(speeds.note(id, 4000, at(2)));
    EXPECT_EQ(speeds.all().value(id), 2000.0);
    // 0.4 of the new measure (1000/s), 0.6 of the one shown.
    ASSERT_TRUE(speeds.note(id, 6000, at(4)));
    EXPECT_DOUBLE_EQ(speeds.all().value(id), 0.4 * 1000 + 0.6 * 2000);
    // A count that went back (a part started over) measures no speed.
    ASSERT_TRUE(speeds.note(id, 5000, at(6)));
    EXPECT_DOUBLE_EQ(speeds.all().value(id), 0.6 * (0.4 * 1000 + 0.6 * 2000));
    EXPECT_FALSE(speeds.all().contains(other));

    // Hidden, the next measure starts from the last sample, unsmoothed.
    EXPECT_TRUE(speeds.hide(id));
    EXPECT_FALSE(speeds.hide(id));
    ASSERT_TRUE(speeds.note(id, 9000, at(8)));
    EXPECT_EQ(speeds.all().value(id), 2000.0);

    // Reset, the samples go too: the next count is a first sample again.
    EXPECT_TRUE(speeds.reset(id));
    EXPECT_FALSE(speeds.note(id, 20000, at(20)));
    EXPECT_TRUE(speeds.all().isEmpty());
}

TEST(UploadSpeeds, TheSameSpeedAgainIsNoChange)
{
    UploadSpeeds speeds;
    const QUuid id = QUuid::createUuid();
    speeds.note(id, 0, at(0));
    ASSERT_TRUE(speeds.note(id, 2000, at(2)));
    EXPECT_FALSE(speeds.note(id, 4000, at(4)));
    EXPECT_EQ(speeds.all().value(id), 1000.0);
}
