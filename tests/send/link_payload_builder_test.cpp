/*
 * Checks how LinkPayloadBuilder turns a transfer, the sender's current reach and a moment in time
 * into a LinkPayload. The helpers supply a plain two-file transfer, a reach and a cloud copy of a
 * chosen age, and each test alters only what it is about. Time is passed in as a fixed date, so
 * cloud expiry can be worked out exactly. The cloud cases also depend on a stored setting,
 * kestrove.cloudKeepDays, which the test sets or removes before each build.
 */
#include "model/outgoing_transfer.h"
#include "platform/user_defaults.h"
#include "send/link_payload_builder.h"
#include "support/test_config.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr double kNow = 1'700'000'000;
constexpr double kDay = 86'400;
const platform::Date now { kNow };

OutgoingTransfer transfer()
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.secret = QStringLiteral("q82fHhMSgCs44nJkJEtXso==");
    t.fromName = QStringLiteral("Ann Lee");
    t.project = QStringLiteral("Spring catalogue");
    // 1000 + 24 bytes, the 1024 expected by the field test.
    t.files = { { 0, "a.jpg", 1000 }, { 1, "b.txt", 24 } };
    t.paths = { "/a.jpg", "/b.txt" };
    t.created = now;
    return t;
}

// Draws a new installID on each call, so a test that compares it must keep the returned value.
LinkPayloadBuilder::Reach reach()
{
    return { { "192.168.1.4", "203.0.113.7" }, 8460, std::nullopt, QStringLiteral("uid-1"), QUuid::createUuid() };
}

CloudCopy copy(double uploadedDaysAgo)
{
    CloudCopy c;
    c.provider = CloudProvider::dropbox;
    c.pieceSize = 1'048'576;
    c.manifest = QStringLiteral("id:manifest");
    // Counts back from kNow: copy(14) was uploaded 14 * 86,400 seconds before it.
    c.uploadedAt = platform::Date { kNow - uploadedDaysAgo * kDay };
    return c;
}

TEST(LinkPayloadBuilder, FieldsOfAnOrdinaryTransfer)
{
    const OutgoingTransfer t = transfer();
    const auto r = reach();
    const LinkPayload p = LinkPayloadBuilder::build(t, r, now);
    EXPECT_EQ(p.t, t.id);
    EXPECT_EQ(p.s, t.secret);
    EXPECT_EQ(p.h, r.hosts);
    EXPECT_EQ(p.p, 8460);
    EXPECT_FALSE(p.q);
    EXPECT_EQ(p.u, QStringLiteral("uid-1"));
    EXPECT_EQ(p.d, r.installID);
    EXPECT_EQ(p.n, QStringLiteral("Ann Lee"));
    EXPECT_FALSE(p.c);
    EXPECT_EQ(p.j, QStringLiteral("Spring catalogue"));
    EXPECT_EQ(p.b, 1024);
    EXPECT_EQ(p.f, 2);
    EXPECT_FALSE(p.k);
    EXPECT_FALSE(p.rw);
    EXPECT_FALSE(p.o);
    EXPECT_FALSE(p.r);
    // Encoding to a code and reading it back must lose nothing.
    EXPECT_EQ(LinkPayload::fromCode(p.code()), p);

    OutgoingTransfer withCompany = t;
    withCompany.company = QStringLiteral("Lee & Co");
    auto mapped = r;
    mapped.publicPort = 40001;
    mapped.uid = std::nullopt;
    const LinkPayload q = LinkPayloadBuilder::build(withCompany, mapped, now);
    EXPECT_EQ(q.c, QStringLiteral("Lee & Co"));
    EXPECT_EQ(q.q, 40001);
    EXPECT_EQ(q.p, 8460);
    EXPECT_FALSE(q.u);
}

TEST(LinkPayloadBuilder, CloudInformationFollowsTheCopy)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    struct Case {
        const char* name;
        std::optional<CloudCopy> copy;
        std::optional<int> keepDays;
        std::optional<CloudInfo> info;
    };
    CloudCopy uploading = copy(1);
    uploading.uploadedAt = std::nullopt;
    CloudCopy noManifest = copy(1);
    noManifest.manifest = std::nullopt;
    CloudCopy deleted = copy(1);
    deleted.deleted = true;
    CloudCopy hosted = copy(10);
    hosted.hostedBy = QStringLiteral("Bo");
    hosted.hostDays = 7;
    CloudCopy hostedDefault = copy(10);
    hostedDefault.hostedBy = QStringLiteral("Bo");
    CloudCopy hostedDeleted = hosted;
    hostedDeleted.deleted = true;
    const double up14 = kNow - 14 * kDay;
    const double up16 = kNow - 16 * kDay;
    // An own copy lasts 15 days unless the setting is above zero: copy(14) has one day left, while
    // copy(15) expires exactly at now and is already left out. A hosted copy is listed even after
    // its date: 10 days old and kept for 7, it gives kNow - 3 days. Without hostDays it gets 15
    // days whatever the setting says, so 10 days old with a setting of 2 still gives kNow + 5
    // days.
    const Case cases[] = {
        { "no copy", std::nullopt, std::nullopt, std::nullopt },
        { "own, 14 days, setting unset", copy(14), std::nullopt,
            CloudInfo { "d", "id:manifest", up14 + 15 * kDay, 1'048'576, std::nullopt } },
        { "own, 14 days, setting 0", copy(14), 0,
            CloudInfo { "d", "id:manifest", up14 + 15 * kDay, 1'048'576, std::nullopt } },
        { "own, 14 days, setting negative", copy(14), -3,
            CloudInfo { "d", "id:manifest", up14 + 15 * kDay, 1'048'576, std::nullopt } },
        { "own, 16 days, setting unset", copy(16), std::nullopt, std::nullopt },
        { "own, 16 days, setting 30", copy(16), 30,
            CloudInfo { "d", "id:manifest", up16 + 30 * kDay, 1'048'576, std::nullopt } },
        { "own, expiring right now", copy(15), std::nullopt, std::nullopt },
        { "still uploading", uploading, std::nullopt, std::nullopt },
        { "no manifest", noManifest, std::nullopt, std::nullopt },
        { "deleted", deleted, std::nullopt, std::nullopt },
        { "hosted, 7 days, 10 days old", hosted, std::nullopt,
            CloudInfo { "d", "id:manifest", kNow - 3 * kDay, 1'048'576, true } },
        { "hosted, default keep", hostedDefault, 2,
            CloudInfo { "d", "id:manifest", kNow + 5 * kDay, 1'048'576, true } },
        { "hosted, deleted", hostedDeleted, std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting outlasts an iteration, so it must be removed where a case has none; the 30
        // set earlier would otherwise keep copy(15) alive.
        if (c.keepDays)
            platform::UserDefaults::setValue("kestrove.cloudKeepDays", *c.keepDays);
        else
            platform::UserDefaults::remove("kestrove.cloudKeepDays");
        OutgoingTransfer t = transfer();
        t.cloud = c.copy;
        EXPECT_EQ(LinkPayloadBuilder::build(t, reach(), now).o, c.info);
    }
}

TEST(LinkPayloadBuilder, TwoBuildsDifferOnlyInReachAndCloud)
{
    OutgoingTransfer t = transfer();
    t.cloud = copy(14);
    const auto first = LinkPayloadBuilder::build(t, reach(), now);
    auto moved = reach();
    moved.hosts = { "10.0.0.9" };
    moved.publicPort = 50000;
    // reach() made a new installID, which is not one of the differences under test.
    moved.installID = first.d;
    // Two days on, the copy is 16 days old and past its 15, so the cloud part drops out.
    LinkPayload second = LinkPayloadBuilder::build(t, moved, platform::Date { kNow + 2 * kDay });
    EXPECT_NE(first, second);
    second.h = first.h;
    second.q = first.q;
    second.o = first.o;
    EXPECT_EQ(first, second);
}

} // namespace
