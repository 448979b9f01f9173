#include "cloud/cloud_manifest.h"
#include "cloud/cloud_seal.h"
#include "files/piece_writer.h"
#include "model/cloud_provider.h"
#include "model/incoming_transfer.h"
#include "net/peer_link.h"
#include "receive/incoming_session.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Links that are never started: only their identity matters here.
IncomingSession::LinkPtr idleLink()
{
    return std::make_shared<PeerLink>(QStringLiteral("127.0.0.1"), 9, std::nullopt);
}

IncomingTransfer transferIn(const QString& folder, std::vector<std::pair<QString, qint64>> files, qint64 pieceSize)
{
    IncomingTransfer t;
    for (size_t i = 0; i < files.size(); ++i)
        t.files.push_back({ qint64(i), files[i].first, files[i].second });
    t.folder = folder;
    t.pieceSize = pieceSize;
    return t;
}

std::set<std::pair<qint64, qint64>> keysOf(const auto& keys)
{
    std::set<std::pair<qint64, qint64>> out;
    for (const auto& k : keys) {
        if constexpr (requires { k.first.file; })
            out.insert({ k.first.file, k.first.index });
        else
            out.insert({ k.file, k.index });
    }
    return out;
}

} // namespace

TEST(IncomingSession, AClosedLinkGivesBackOnlyThePiecesNotOnTheirWayElsewhere)
{
    IncomingSession s;
    const auto a = idleLink();
    const auto b = idleLink();
    const auto c = idleLink();
    s.attachMain(a, QStringLiteral("127.0.0.1"), 9);
    s.links.push_back(b);
    s.links.push_back(c);
    s.request({ 0, 0 }, a);
    s.request({ 0, 1 }, a);
    s.request({ 0, 1 }, b); // asked again on b
    s.request({ 1, 0 }, b);

    s.detach(a);
    EXPECT_EQ(keysOf(s.retry), (std::set<std::pair<qint64, qint64>> { { 0, 0 } }));
    EXPECT_EQ(keysOf(s.requested), (std::set<std::pair<qint64, qint64>> { { 0, 1 }, { 1, 0 } }));
    EXPECT_EQ(s.inFlight.count(a.get()), 0u);
    EXPECT_EQ(s.main, b);
    EXPECT_EQ(s.links, (std::vector<IncomingSession::LinkPtr> { b, c }));

    // A link that is not the main one leaves the main one in place.
    s.detach(c);
    EXPECT_EQ(s.main, b);
    s.detach(b);
    EXPECT_EQ(s.main, nullptr);
    EXPECT_TRUE(s.links.empty());
    EXPECT_TRUE(s.requested.empty());
    EXPECT_EQ(keysOf(s.retry), (std::set<std::pair<qint64, qint64>> { { 0, 0 }, { 0, 1 }, { 1, 0 } }));
}

TEST(IncomingSession, PiecesPutBackComeFirstUnlessWrittenOrFinishedMeanwhile)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Pieces of 4 bytes: 3, 2 and 3 of them.
    IncomingTransfer t = transferIn(folder.path(), { { "a", 10 }, { "b", 7 }, { "c", 9 } }, 4);
    t.filesDone = { 1 };
    t.partial[0] = { 1 };
    IncomingSession s;
    s.beginReceiving(t);
    ASSERT_TRUE(s.writer);
    s.retry = { { 2, 1 }, { 1, 0 }, { 0, 1 }, { 5, 0 }, { 0, 2 } };
    const auto link = idleLink();
    s.links.push_back(link);

    std::vector<std::pair<qint64, qint64>> asked;
    while (const auto key = s.nextPiece(t, {})) {
        s.request(*key, link);
        asked.push_back({ key->file, key->index });
    }
    // The ones put back that still matter, in their order, then the cursor's,
    // which passes over what is written, finished or already asked for.
    const std::vector<std::pair<qint64, qint64>> expected { { 2, 1 }, { 0, 2 }, { 0, 0 }, { 2, 0 }, { 2, 2 } };
    EXPECT_EQ(asked, expected);
    EXPECT_FALSE(s.unwritable);
    EXPECT_TRUE(s.retry.empty());
}

TEST(IncomingSession, APartialFileThatCantBeOpenedHoldsTheTransfer)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A file where the first file's folder should be.
    QFile blocker(QDir(folder.path()).filePath("d"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const IncomingTransfer t = transferIn(folder.path(), { { "d/x", 8 }, { "y", 8 } }, 4);

    {
        SCOPED_TRACE("a piece put back");
        IncomingSession s;
        s.beginReceiving(t);
        s.retry = { { 0, 1 } };
        EXPECT_FALSE(s.nextPiece(t, {}));
        EXPECT_EQ(s.unwritable, 0);
        // Still first in line for when the folder is fixed and it starts again.
        ASSERT_EQ(s.retry.size(), 1u);
        EXPECT_EQ(s.retry.front(), (PieceKey { 0, 1 }));
        // Held: the other file is not asked for meanwhile.
        EXPECT_FALSE(s.nextPiece(t, {}));
        EXPECT_EQ(s.retry.size(), 1u);
    }
    {
        SCOPED_TRACE("the cursor's piece");
        IncomingSession s;
        s.beginReceiving(t);
        EXPECT_FALSE(s.nextPiece(t, {}));
        EXPECT_EQ(s.unwritable, 0);
        EXPECT_FALSE(s.nextPiece(t, {}));
    }
    EXPECT_FALSE(QFile::exists(QDir(folder.path()).filePath("y.kspart")));
}

TEST(IncomingSession, OnlyAPieceAskedForWithItsLengthAndNotWrittenYetIsBooked)
{
    // Pieces of 4 bytes: a has 4, 4 and 2 bytes, b one of 4, done already.
    IncomingTransfer base = transferIn(QStringLiteral("/nowhere"), { { "a", 10 }, { "b", 4 } }, 4);
    base.filesDone = { 1 };
    struct Case {
        const char* name;
        PieceKey key;
        qint64 bytes;
        bool ask;
    };
    const std::vector<Case> cases {
        { "not asked for", { 0, 0 }, 4, false },
        { "the wrong length", { 0, 2 }, 4, true },
        { "no such file", { 5, 0 }, 4, true },
        { "already written", { 0, 1 }, 4, true },
        { "its file done", { 1, 0 }, 4, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingTransfer t = base;
        IncomingSession s;
        s.done[0] = { 1 };
        const auto link = idleLink();
        if (c.ask)
            s.request(c.key, link);
        const IncomingSession::Booked booked = s.book(t, c.key, c.bytes, true, platform::Instant { 100 });
        EXPECT_EQ(booked.kind, IncomingSession::Booked::Kind::dropped);
        EXPECT_EQ(t, base);
        EXPECT_TRUE(s.requested.empty());
        EXPECT_EQ(s.done, (std::map<qint64, std::set<qint64>> { { 0, { 1 } } }));
    }
}

TEST(IncomingSession, AFailedWriteNotesTheFullDiskOnceAndTheNextWrittenPieceClearsIt)
{
    IncomingTransfer t = transferIn(QStringLiteral("/nowhere"), { { "a", 10 } }, 4);
    t.totalBytes = 10;
    IncomingSession s;
    const auto link = idleLink();
    const auto book = [&](PieceKey key, qint64 bytes, bool ok, double at) {
        s.request(key, link);
        return s.book(t, key, bytes, ok, platform::Instant { at });
    };
    using Kind = IncomingSession::Booked::Kind;

    IncomingSession::Booked b = book({ 0, 0 }, 4, false, 100);
    EXPECT_EQ(b.kind, Kind::noRoom);
    EXPECT_TRUE(b.noted);
    EXPECT_TRUE(t.note);
    b = book({ 0, 1 }, 4, false, 100);
    EXPECT_EQ(b.kind, Kind::noRoom);
    EXPECT_FALSE(b.noted);
    EXPECT_TRUE(s.diskFull);
    // Both asked for again once there is room.
    EXPECT_EQ(keysOf(s.retry), (std::set<std::pair<qint64, qint64>> { { 0, 0 }, { 0, 1 } }));
    EXPECT_EQ(t.receivedBytes, 0);

    b = book({ 0, 0 }, 4, true, 101);
    EXPECT_EQ(b.kind, Kind::written);
    EXPECT_FALSE(b.fileWritten);
    EXPECT_FALSE(t.note);
    EXPECT_FALSE(s.diskFull);
    EXPECT_FALSE(b.readout); // no speed before 2 s of samples
    EXPECT_EQ(t.receivedBytes, 4);
    EXPECT_EQ(s.lastPieceAt, platform::Instant { 101 });

    b = book({ 0, 1 }, 4, true, 103);
    ASSERT_TRUE(b.readout);
    EXPECT_EQ(*b.readout, (Readout { 2.0, 2 }));
    EXPECT_FALSE(b.fileWritten);
    // The readout is due again only 5 s later; the last piece completes the file.
    b = book({ 0, 2 }, 2, true, 104);
    EXPECT_FALSE(b.readout);
    EXPECT_TRUE(b.fileWritten);
    EXPECT_EQ(t.receivedBytes, 10);
    EXPECT_EQ(t.partial, (std::map<qint64, std::set<qint64>> { { 0, { 0, 1, 2 } } }));
    EXPECT_TRUE(s.requested.empty());
}

TEST(IncomingSession, UnfinishedFilesAreTriedAgainEachRoundWaitingTwiceAsLong)
{
    IncomingSession s;
    const auto at = [](double seconds) { return platform::Instant { 1000 + seconds }; };

    // First round: 2 s; a second file failing in the same round waits with it.
    s.finishFailed(3, at(0));
    s.finishFailed(5, at(1));
    EXPECT_TRUE(s.unfinishedDue(at(1.9)).empty());
    EXPECT_EQ(s.unfinishedDue(at(2)), (std::set<qint64> { 3, 5 }));
    EXPECT_TRUE(s.unfinishedDue(at(100)).empty());
    // Then 4, 8, 16, 32 and at most 60 s.
    double now = 2;
    for (const double wait : { 4.0, 8.0, 16.0, 32.0, 60.0, 60.0 }) {
        SCOPED_TRACE(wait);
        s.finishFailed(3, at(now));
        EXPECT_TRUE(s.unfinishedDue(at(now + wait - 0.5)).empty());
        EXPECT_EQ(s.unfinishedDue(at(now + wait)), std::set<qint64> { 3 });
        now += wait;
    }

    // A file finishing while another waits leaves the failure's note.
    s.notedFinishFailure();
    s.finishFailed(3, at(now));
    EXPECT_FALSE(s.fileFinished(7));
    // Once none waits, the next file that finishes clears it, and the
    // rounds start from 2 s again.
    EXPECT_EQ(s.unfinishedDue(at(now + 60)), std::set<qint64> { 3 });
    EXPECT_TRUE(s.fileFinished(3));
    EXPECT_FALSE(s.fileFinished(4));
    s.finishFailed(3, at(now + 60));
    EXPECT_EQ(s.unfinishedDue(at(now + 62)), std::set<qint64> { 3 });

    // Another note in between: finishing clears nothing.
    s.notedFinishFailure();
    s.finishFailed(3, at(now + 62));
    s.noteReplaced();
    EXPECT_EQ(s.unfinishedDue(at(now + 66)), std::set<qint64> { 3 });
    EXPECT_FALSE(s.fileFinished(3));
}

TEST(IncomingSession, APieceIsReadFromThePartTheCopysManifestListsForIt)
{
    // Pieces of 4 bytes, two to a part: a has three pieces, b one.
    const IncomingTransfer t = transferIn(QStringLiteral("/nowhere"), { { "a", 10 }, { "b", 4 } }, 4);
    const qint64 box = 4 + CloudSeal::overhead;
    CloudInfo info;
    info.v = rawValue(CloudProvider::test);
    info.z = 4;
    CloudManifest manifest;
    manifest.parts = std::vector<QStringList> { { "a0", "a1" }, { "b0" } };
    manifest.y = 2;
    using Spot = IncomingSession::CloudSpot;
    IncomingSession s;
    EXPECT_FALSE(s.cloudSpot(t, { 0, 0 })); // no copy yet
    s.takeCloud(info, manifest);
    EXPECT_EQ(s.cloudSpot(t, { 0, 0 }), (Spot { "a0", 0, box }));
    EXPECT_EQ(s.cloudSpot(t, { 0, 1 }), (Spot { "a0", box, box }));
    EXPECT_EQ(s.cloudSpot(t, { 0, 2 }), (Spot { "a1", 0, 2 + CloudSeal::overhead }));
    EXPECT_EQ(s.cloudSpot(t, { 1, 0 }), (Spot { "b0", 0, box }));
    for (const PieceKey key : { PieceKey { 0, 3 }, PieceKey { 1, 1 }, PieceKey { 2, 0 }, PieceKey { -1, 0 } }) {
        SCOPED_TRACE(QStringLiteral("%1/%2").arg(key.file).arg(key.index).toStdString());
        EXPECT_FALSE(s.cloudSpot(t, key));
    }

    // A manifest listing fewer parts than a file has.
    manifest.parts = std::vector<QStringList> { { "a0" }, { "b0" } };
    s.takeCloud(info, manifest);
    EXPECT_TRUE(s.cloudSpot(t, { 0, 1 }));
    EXPECT_FALSE(s.cloudSpot(t, { 0, 2 }));

    // An older copy: one object per file.
    CloudManifest whole;
    whole.files = QStringList { "a", "b" };
    s.takeCloud(info, whole);
    EXPECT_EQ(s.cloudSpot(t, { 0, 2 }), (Spot { "a", 2 * box, 2 + CloudSeal::overhead }));

    // A provider this build can't read.
    info.v = QStringLiteral("elsewhere");
    s.takeCloud(info, manifest);
    EXPECT_FALSE(s.cloudSpot(t, { 0, 0 }));
}

TEST(IncomingSession, ACopyIsGivenUpWhenGoneOrAfterManyFailuresAndThreeMinutesWithoutAPiece)
{
    IncomingSession s;
    const auto at = [](double seconds) { return platform::Instant { 5000 + seconds }; };
    s.cloudRead(at(0));
    for (int i = 1; i <= 40; ++i)
        ASSERT_FALSE(s.cloudFailed(false, at(200))) << i;
    s.cloudRead(at(10));
    for (int i = 1; i <= 40; ++i)
        ASSERT_FALSE(s.cloudFailed(false, at(100))) << i;
    // The 41st in a row: given up only once no piece came for 3 minutes.
    EXPECT_FALSE(s.cloudFailed(false, at(190)));
    EXPECT_TRUE(s.cloudFailed(false, at(191)));
    s.cloudRead(at(300));
    EXPECT_TRUE(s.cloudFailed(true, at(300)));
}
