#include "cloud/slot_requests.h"

#include <QUuid>
#include <gtest/gtest.h>

namespace {

platform::Date at(double seconds)
{
    return platform::Date { 1'000'000 + seconds };
}

QStringList names(int from, int to)
{
    QStringList out;
    for (int i = from; i < to; ++i)
        out.append(QStringLiteral("p%1").arg(i));
    return out;
}

} // namespace

TEST(SlotRequests, AsksForTheNameAndTheNextOnesNotGrantedOrWaitingAtMostSixteen)
{
    SlotRequests requests;
    const QUuid id = QUuid::createUuid();
    const QStringList wanted = names(0, 40);
    const QMap<QString, QString> granted { { "p2", "slot" } };

    QStringList first = requests.toAsk(id, "p1", wanted, granted, at(0));
    QStringList expected = QStringList { "p1" } + names(3, 18);
    EXPECT_EQ(first, expected);
    requests.asked(id, first, at(0));

    // Within the minute a name asked for is not asked again, by itself or
    // among the next ones.
    EXPECT_TRUE(requests.toAsk(id, "p5", wanted, granted, at(59)).isEmpty());
    EXPECT_EQ(requests.toAsk(id, "p0", wanted, granted, at(59)), (QStringList { "p0" } + names(18, 33)));
    // A name that is not in the list is asked for alone.
    EXPECT_EQ(requests.toAsk(id, "manifest", wanted, granted, at(59)), QStringList { "manifest" });
    // Once the request is a minute old, everything not granted goes again.
    EXPECT_EQ(requests.toAsk(id, "p5", wanted, granted, at(61)), names(5, 21));
    // Another transfer's requests are its own.
    EXPECT_EQ(requests.toAsk(QUuid::createUuid(), "p5", wanted, std::nullopt, at(1)), names(5, 21));
}

TEST(SlotRequests, AnAnswerEndsTheWaitOfWhatItGrantedAndARefusalOfEverything)
{
    SlotRequests requests;
    const QUuid id = QUuid::createUuid();
    const QStringList wanted = names(0, 4);
    requests.asked(id, wanted, at(0));

    // Granting some leaves the others waiting.
    requests.answered(id, { "p0", "p1" }, true);
    EXPECT_EQ(requests.toAsk(id, "p1", wanted, std::nullopt, at(1)), QStringList { "p1" });
    EXPECT_TRUE(requests.toAsk(id, "p2", wanted, std::nullopt, at(1)).isEmpty());

    // Granting the rest: nothing waits, so a name is asked for at once.
    requests.answered(id, { "p2", "p3" }, true);
    EXPECT_EQ(requests.toAsk(id, "p2", wanted, std::nullopt, at(2)), (QStringList { "p2", "p3" }));

    // A refusal: nothing waits any more.
    requests.asked(id, wanted, at(3));
    requests.answered(id, {}, false);
    EXPECT_EQ(requests.toAsk(id, "p1", wanted, std::nullopt, at(4)), names(1, 4));
}
