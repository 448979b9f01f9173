/*
 * Exercises ReceivingLinks with no link server: its decisions on folders, addresses and names, the
 * answers take() gives to offers, and whole deliveries between two instances over loopback
 * connections. An offer goes from senderPayload() through offerFor() into take(), and its effects
 * are read from the fake application's intakes, notes and saves. The hooks for free space and free
 * inodes and the clock are shared by the process, so what a test replaces is put back. Tests of
 * time move a manual clock and then let the event loop run.
 */
#include "files/transfer_paths.h"
#include "links/fake_links_app.h"
#include "links/receiving_links.h"
#include "model/format.h"
#include "net/dial_backs.h"
#include "net/key_table.h"
#include "net/network_info.h"
#include "net/peer_link.h"
#include "net/port_mapper.h"
#include "net/wire_crypto.h"
#include "platform/clock.h"
#include "platform/on_main.h"
#include "platform/wire_json.h"
#include "service/account.h"
#include "service/callback_request.h"
#include "service/callbacks.h"
#include "service/links.h"
#include "support/dead_port.h"
#include "support/loopback_router.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <unistd.h>

using testsupport::FakeLinksApp;
using testsupport::waitFor;

// Found by gtest through the status's own namespace, so a failed comparison
// names the case and the words.
static void PrintTo(const ReceivingLinks::FolderStatus& status, std::ostream* out)
{
    *out << "{kind " << int(status.kind) << ", \"" << status.text.toStdString() << "\"}";
}

namespace {

// Room that has to stay free beside a package. `largest` serves the cases where adding this margin
// to a size would overflow.
constexpr qint64 margin = ReceivingLinks::freeMargin;
constexpr qint64 largest = std::numeric_limits<qint64>::max();

// Leaves the cloud and the second folder unset; a test that needs them fills them in before it
// hands the link over.
ReceiveBox makeBox(ReceiveBox::Kind kind, const QString& name, const QString& primary)
{
    ReceiveBox b;
    b.id = QUuid::createUuid();
    b.kind = kind;
    b.name = name;
    b.secret = WireCrypto::newSecret(32);
    b.linkID = Links::newID();
    b.primary = primary;
    b.created = platform::Clock::now();
    return b;
}

// A sender's transfer as the owner sees it in an offer.
LinkPayload senderPayload()
{
    // Each call makes a new transfer id. Two calls are two packages, while offering one package
    // again takes the same payload twice.
    LinkPayload p;
    p.t = QUuid::createUuid();
    p.s = WireCrypto::newSecret();
    p.h = { QStringLiteral("127.0.0.1") };
    p.p = 8460;
    p.n = QStringLiteral("Sam");
    p.j = QStringLiteral("Plans");
    return p;
}

// The names stand both in the code and in the header. Notifications show those of the header, so a
// test can alter them there without touching the code.
DropOfferHeader offerFor(const LinkPayload& p, qint64 bytes, qint64 files)
{
    return DropOfferHeader { p.code(), QStringLiteral("ABCDEFGHJKMN"), QStringLiteral("Sam"), QStringLiteral("Plans"),
        bytes, files };
}

// Free space stands at what a test says; restored afterwards.
class FreeSpace {
public:
    // The present hook is saved before it is replaced, and the destructor puts it back even when
    // an assertion leaves the test early. An empty value stands for a capacity that cannot be
    // read.
    explicit FreeSpace(std::optional<qint64> bytes)
        : saved_(ReceivingLinks::freeSpace)
    {
        set(bytes);
    }
    ~FreeSpace() { ReceivingLinks::freeSpace = saved_; }
    void set(std::optional<qint64> bytes)
    {
        // The path is ignored, so a link's first and second folder report the same space. A test
        // that wants them to differ has to use a folder that is missing or is no directory.
        ReceivingLinks::freeSpace = [bytes](const QString&) { return bytes; };
    }

private:
    std::function<std::optional<qint64>(const QString&)> saved_;
};

// Every test runs in a test home of its own: preferences, install id and the
// signed-out account live there.
class LinksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::configure([&](platform::Config& c) { c.home = home.path(); });
    }
    void TearDown() override { platform::Clock::useSystem(); }
    QTemporaryDir home, folders;
};

} // namespace

// A folder is usable when its capacity is greater than the package plus the margin; equality is
// not enough. For 1000 bytes, a capacity of 1000 + margin is refused and 1001 + margin accepted.
// Sizes come from a peer, so negative and huge ones must be turned down without the sum
// overflowing.
TEST_F(LinksTest, UsableNeedsMoreThanTheMarginBesideThePackageAndNeverOverflows)
{
    const QString dir = folders.path();
    struct Case {
        const char* name;
        std::optional<qint64> capacity;
        qint64 bytes;
        bool usable;
    };
    // An unreadable capacity behaves like the largest possible one: largest - margin would need
    // all of it and is refused, one byte less passes.
    const Case cases[] = {
        { "exactly the margin beside the package", 1000 + margin, 1000, false },
        { "one byte more", 1001 + margin, 1000, true },
        { "an empty package needs more than the margin", margin, 0, false },
        { "an empty package with one byte more", margin + 1, 0, true },
        { "capacity unreadable: any size fits", std::nullopt, 50'000'000'000, true },
        { "largest size, unreadable capacity", std::nullopt, largest, false },
        { "largest size minus the margin, unreadable capacity", std::nullopt, largest - margin, false },
        { "just under that", std::nullopt, largest - margin - 1, true },
        { "largest size on a full disk", 0, largest, false },
        { "a negative size from a peer", std::nullopt, -5, false },
        { "the smallest size from a peer", std::nullopt, std::numeric_limits<qint64>::min(), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row and undone at the end of the turn, so no row sees another's
        // capacity.
        FreeSpace space(c.capacity);
        EXPECT_EQ(ReceivingLinks::usable(dir, c.bytes), c.usable);
    }
}

// The first folder wins if it is usable, then the second, and with neither there is no folder.
// Capacity is unreadable at first, so what decides is whether a path is a directory.
TEST_F(LinksTest, FolderChoiceAndStatusOfFolders)
{
    FreeSpace space(std::nullopt);
    // Exists but is no directory. It must be treated like a folder that is gone, both for the
    // choice and for the status.
    const QString file = folders.filePath(QStringLiteral("plain.txt"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const QString second = folders.filePath(QStringLiteral("second"));
    ASSERT_TRUE(QDir().mkpath(second));

    ReceiveBox box = makeBox(ReceiveBox::Kind::permanent, QString(), QString());
    EXPECT_FALSE(ReceivingLinks::usable(QString(), 0));
    EXPECT_EQ(ReceivingLinks::folder(box, 0), std::nullopt);
    box.secondary = second;
    EXPECT_EQ(ReceivingLinks::folder(box, 0), second);
    box.primary = folders.path();
    EXPECT_EQ(ReceivingLinks::folder(box, 0), folders.path());
    box.primary = file;
    EXPECT_FALSE(ReceivingLinks::usable(file, 0));
    // The first folder is now the plain file, so the choice falls through to the second.
    EXPECT_EQ(ReceivingLinks::folder(box, 0), second);

    using Status = ReceivingLinks::FolderStatus;
    using Kind = Status::Kind;
    const Status offline { Kind::offline, QStringLiteral("Offline") };
    EXPECT_EQ(ReceivingLinks::describe(file), offline);
    EXPECT_EQ(ReceivingLinks::describe(folders.filePath(QStringLiteral("missing"))), offline);
    EXPECT_EQ(ReceivingLinks::describe(QString()), offline);
    EXPECT_TRUE(offline.problem());
    // Without a readable capacity the status can only say that the folder is there; once a
    // capacity is known, it gives the free bytes instead.
    const Status ready = ReceivingLinks::describe(second);
    EXPECT_EQ(ready, (Status { Kind::ready, QStringLiteral("Ready") }));
    EXPECT_FALSE(ready.problem());
    space.set(3'000'000'000);
    const Status free = ReceivingLinks::describe(second);
    EXPECT_EQ(free, (Status { Kind::free, Format::byteCount(3'000'000'000) + QStringLiteral(" free") }));
    EXPECT_FALSE(free.problem());

    const QString locked = folders.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkdir(locked));
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
    if (::geteuid() != 0) { // root writes anywhere
        // The capacity still reads 3'000'000'000 here, so the missing write permission takes
        // precedence over the free space.
        const Status unwritable = ReceivingLinks::describe(locked);
        EXPECT_EQ(unwritable, (Status { Kind::unwritable, QStringLiteral("Can’t write here") }));
        EXPECT_TRUE(unwritable.problem());
    }
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The payload names a cloud only while the owner can use it, so the same link gives different
// payloads before and after the provider is connected.
TEST_F(LinksTest, PayloadNamesTheKindProjectAndOnlyAConnectedCloud)
{
    FakeLinksApp app;
    ReceivingLinks links(app);
    ReceiveBox permanent = makeBox(ReceiveBox::Kind::permanent, QStringLiteral("ignored"), folders.path());
    ReceiveBox project = makeBox(ReceiveBox::Kind::project, QStringLiteral("Harbour"), folders.path());
    project.cloud = CloudProvider::dropbox;
    ReceiveBox tested = makeBox(ReceiveBox::Kind::project, QStringLiteral("Tests"), folders.path());
    tested.cloud = CloudProvider::test;

    const LinkPayload p = links.payload(permanent);
    EXPECT_EQ(p.t, permanent.id);
    EXPECT_EQ(p.s, permanent.secret);
    EXPECT_EQ(p.k, QStringLiteral("drop"));
    EXPECT_EQ(p.j, QString());
    EXPECT_EQ(p.n, QStringLiteral("Olive Owner"));
    EXPECT_EQ(p.r, std::nullopt);
    EXPECT_FALSE(p.b || p.f || p.rw || p.o);

    EXPECT_EQ(links.payload(project).k, QStringLiteral("dropProject"));
    EXPECT_EQ(links.payload(project).j, QStringLiteral("Harbour"));
    EXPECT_EQ(links.payload(project).r, std::nullopt);
    // "d" is the raw value the fake's cloudConnected() looks up for Dropbox. The next line shows
    // that the payload is computed afresh at each call.
    app.connected = { QStringLiteral("d") };
    EXPECT_EQ(links.payload(project).r, QStringLiteral("d"));
    // The test provider is named although the fake lists only "d" as connected: it needs no
    // connection.
    EXPECT_EQ(links.payload(tested).r, QStringLiteral("t"));
}

// Publishing fails in both calls and each says so, yet the local half is done: the link is stored,
// and a new code takes effect at once.
TEST_F(LinksTest, SignedOutPublishesNothingButKeepsTheLinkAndChangingTheCodeChangesTheKey)
{
    // Made after SetUp has set the test home, since the signed-out state is read from there.
    Account account;
    ASSERT_NE(account.stage(), Account::Stage::verified);
    FakeLinksApp app;
    app.accountObject = &account;
    ReceivingLinks links(app);
    const ReceiveBox box = makeBox(ReceiveBox::Kind::permanent, QString(), folders.path());

    EXPECT_EQ(QCoro::waitFor(links.save(box)), QStringLiteral("Sign in to make a link."));
    ASSERT_EQ(links.boxes().size(), 1u);
    EXPECT_EQ(app.saves, 1);
    // Held across the change of code, so that a frame can still be sealed with the key that is
    // replaced.
    const auto before = links.keys().crypto(box.id);
    ASSERT_TRUE(before);

    EXPECT_EQ(QCoro::waitFor(links.changeCode(box.id)), QStringLiteral("Sign in to make a link."));
    const ReceiveBox changed = links.boxes().front();
    EXPECT_EQ(changed.id, box.id);
    EXPECT_NE(changed.linkID, box.linkID);
    EXPECT_NE(changed.secret, box.secret);
    EXPECT_EQ(WireCrypto::decodeSecret(changed.secret)->size(), 32);
    const auto after = links.keys().crypto(box.id);
    ASSERT_TRUE(after);
    // A frame sealed with the old secret's key no longer opens.
    const QByteArray frame = before->seal(WireMessage(WireKind::dropHello, EmptyHeader {}));
    // open() gets the frame without its first four bytes. The id in the key table is the same
    // before and after, so only the new secret can make this fail.
    EXPECT_ANY_THROW(after->open(QByteArrayView(frame).sliced(4)));

    // An unknown link has nothing to change, and that is not reported as a problem.
    EXPECT_EQ(QCoro::waitFor(links.changeCode(QUuid::createUuid())), std::nullopt);
    links.remove(box.id);
    EXPECT_TRUE(links.boxes().empty());
    EXPECT_FALSE(links.keys().contains(box.id));
}

// An offer has to pass two gates before anything is recorded: the link must exist and the code
// must read. After that the package's id decides whether it is new or a repeat.
TEST_F(LinksTest, TakeDecidesEachOfferOnce)
{
    FreeSpace space(std::nullopt);
    // Held still, so that the spacing between notifications depends on the advance in the loop
    // below alone.
    platform::Clock::setManual(platform::Clock::now());
    FakeLinksApp app;
    ReceivingLinks links(app);
    const ReceiveBox permanent = makeBox(ReceiveBox::Kind::permanent, QString(), folders.path());
    const ReceiveBox project = makeBox(ReceiveBox::Kind::project, QStringLiteral("Harbour"), folders.path());
    links.setBoxes({ permanent, project });
    const LinkPayload one = senderPayload();

    EXPECT_EQ(
        links.take(QUuid::createUuid(), offerFor(one, 10, 1)), (DropAckHeader { false, QStringLiteral("Expired") }));
    DropOfferHeader unreadable = offerFor(one, 10, 1);
    unreadable.code = QStringLiteral("ks1:not-a-code");
    EXPECT_EQ(links.take(permanent.id, unreadable),
        (DropAckHeader { false, QStringLiteral("That transfer’s code didn’t read.") }));
    // Both refusals came before the intake, so the owner is neither given a package nor told of
    // one.
    EXPECT_TRUE(app.intakes.empty());
    EXPECT_TRUE(app.notes.empty());

    EXPECT_EQ(links.take(permanent.id, offerFor(one, 2048, 1)), (DropAckHeader { true, std::nullopt }));
    ASSERT_EQ(app.intakes.size(), 1u);
    EXPECT_EQ(app.intakes[0].payload, one);
    EXPECT_EQ(app.intakes[0].folder, folders.path());
    EXPECT_EQ(app.intakes[0].box, QStringLiteral("Permanent Receiving Link"));
    EXPECT_EQ(app.intakes[0].linkID, QStringLiteral("ABCDEFGHJKMN"));
    // The count and the time belong to the link itself, which the owner changes in its own list;
    // the `permanent` made above keeps its old values.
    EXPECT_EQ(links.boxes()[0].received, 1);
    EXPECT_TRUE(links.boxes()[0].lastReceived);
    ASSERT_EQ(app.notes.size(), 1u);
    EXPECT_EQ(app.notes[0],
        (FakeLinksApp::Note { QStringLiteral("Incoming: Plans"),
            QStringLiteral("Sam is sending 1 file (") + Format::byteCount(2048)
                + QStringLiteral(") to your Permanent Receiving Link.") }));

    // The acknowledgement was lost and the sender offers again.
    EXPECT_EQ(links.take(permanent.id, offerFor(one, 2048, 1)), (DropAckHeader { true, std::nullopt }));
    // The fake already reports an accepted transfer under this id. The sender gets its yes again,
    // but nothing is opened, counted or told a second time.
    EXPECT_EQ(app.intakes.size(), 1u);
    EXPECT_EQ(app.notes.size(), 1u);
    EXPECT_EQ(links.boxes()[0].received, 1);

    struct Case {
        qint64 files;
        const char* words;
    };
    for (const Case& c : { Case { 0, "0 files" }, Case { 2, "2 files" } }) {
        SCOPED_TRACE(c.words);
        // Past the spacing of one link's notifications: each is told at once.
        platform::Clock::advance(ReceivingLinks::incomingNoteSpacing);
        // A fresh payload makes each turn a new package; with the former one it would be a repeat
        // and bring no notification.
        links.take(project.id, offerFor(senderPayload(), 0, c.files));
        EXPECT_EQ(app.notes.back().body,
            QStringLiteral("Sam is sending ") + QString::fromUtf8(c.words) + QStringLiteral(" (") + Format::byteCount(0)
                + QStringLiteral(") to your Harbour."));
        EXPECT_EQ(app.intakes.back().box, QStringLiteral("Harbour"));
    }
    EXPECT_EQ(links.boxes()[1].received, 2);
}

// Refuses at the point where folders are chosen: the capacity equals the margin, and even an empty
// package needs more than that. The second folder is the same directory, so falling back to it
// does not help.
TEST_F(LinksTest, FullFoldersRefuseTheOfferAndWriteNothing)
{
    FreeSpace space(margin);
    FakeLinksApp app;
    ReceivingLinks links(app);
    ReceiveBox box = makeBox(ReceiveBox::Kind::project, QStringLiteral("Harbour"), folders.path());
    box.secondary = folders.path();
    links.setBoxes({ box });
    // Handing over the links may save as well, so the refusal is measured from here.
    const int saves = app.saves;

    const DropAckHeader ack = links.take(box.id, offerFor(senderPayload(), 0, 1));
    EXPECT_EQ(ack,
        (DropAckHeader {
            false, QStringLiteral("Olive Owner’s receiving folders are offline or full. It will try again.") }));
    ASSERT_EQ(app.notes.size(), 1u);
    EXPECT_EQ(app.notes[0],
        (FakeLinksApp::Note { QStringLiteral("Couldn’t receive “Plans”"),
            QStringLiteral("Sam is sending ") + Format::byteCount(0)
                + QStringLiteral(" to your Harbour, but its folders are offline or full.") }));
    EXPECT_TRUE(app.intakes.empty());
    EXPECT_EQ(links.boxes()[0].received, 0);
    EXPECT_EQ(app.saves, saves);
    // Hidden entries are listed too, so even a trial file left by a check for writability would
    // show.
    EXPECT_TRUE(QDir(folders.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

// Two caps guard a link: packages pending from one sender and packages pending altogether. Both
// count what has not finished, so they open up again as packages end or run out of time.
TEST_F(LinksTest, AFloodOfOffersIsTakenOnlyUpToTheCapsAndToldInTwoNotifications)
{
    FreeSpace space(std::nullopt);
    platform::Clock::setManual(platform::Clock::now());
    FakeLinksApp app;
    ReceivingLinks links(app);
    const ReceiveBox box = makeBox(ReceiveBox::Kind::project, QStringLiteral("Harbour"), folders.path());
    links.setBoxes({ box });
    const int saves = app.saves;
    // Counts the offers taken. Each has a new id, so none passes as a repeat of an earlier one,
    // and `sender` gives the address it is counted against.
    const auto flood = [&](int offers, const std::function<QString(int)>& sender) {
        int taken = 0;
        for (int i = 0; i < offers; ++i)
            taken += links.take(box.id, offerFor(senderPayload(), 10, 1), sender(i)).ok ? 1 : 0;
        return taken;
    };

    // One stranger's address gets a few packages at a time.
    EXPECT_EQ(flood(1500, [](int) { return QStringLiteral("203.0.113.9"); }), ReceivingLinks::pendingPerSender);
    // This sender's own share is used up while the link still has room, which the next flood
    // proves. The words differ from those for a full link.
    EXPECT_EQ(links.take(box.id, offerFor(senderPayload(), 10, 1), QStringLiteral("203.0.113.9")).message,
        QStringLiteral("Olive Owner’s link is still waiting for your other packages. It will try again."));
    // Strangers at many addresses get the link's few.
    EXPECT_EQ(flood(1500, [](int i) { return QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250); }),
        ReceivingLinks::pendingPerLink - ReceivingLinks::pendingPerSender);
    // This address has sent nothing yet and is refused all the same, because the 1500 distinct
    // addresses before it filled the link.
    EXPECT_EQ(links.take(box.id, offerFor(senderPayload(), 10, 1), QStringLiteral("198.51.100.1")).message,
        QStringLiteral("Olive Owner’s link is taking as many packages as it can at once. It will try again."));
    EXPECT_EQ(app.intakes.size(), size_t(ReceivingLinks::pendingPerLink));
    EXPECT_EQ(links.pendingCount(box.id), ReceivingLinks::pendingPerLink);
    // One save for each package taken; the thousands of refused offers cost none.
    EXPECT_EQ(app.saves - saves, ReceivingLinks::pendingPerLink);
    EXPECT_EQ(links.boxes()[0].received, ReceivingLinks::pendingPerLink);

    // The first is told at once, the rest together a minute later.
    ASSERT_EQ(app.notes.size(), 1u);
    EXPECT_EQ(app.notes[0].title, QStringLiteral("Incoming: Plans"));
    // One second short of the spacing, nothing more may be told. The event loop runs once, so that
    // a timer set too early would show itself.
    platform::Clock::advance(ReceivingLinks::incomingNoteSpacing - 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(app.notes.size(), 1u);
    platform::Clock::advance(1);
    ASSERT_TRUE(waitFor([&] { return app.notes.size() == 2u; }));
    // The first package was told alone, so the other fifteen are summed up: 15 files of one
    // package each and 15 × 10 = 150 bytes.
    EXPECT_EQ(app.notes[1],
        (FakeLinksApp::Note { QStringLiteral("Incoming: 15 packages"),
            QStringLiteral("Sam is sending 15 files (") + Format::byteCount(150)
                + QStringLiteral(") to your Harbour.") }));

    // Packages that finished make room; so does one that never started to
    // arrive once its time is up, while one arriving keeps its place.
    using S = IncomingTransfer::State;
    // One done and one failed give two places back. Of the others, the third has begun to arrive
    // with 5 bytes, and the rest wait for their sender with none.
    app.statuses[app.intakes[0].payload.t] = { S::done, true, 10 };
    app.statuses[app.intakes[1].payload.t] = { S::failed, true, 0 };
    for (size_t i = 2; i < app.intakes.size(); ++i)
        app.statuses[app.intakes[i].payload.t] = { i == 2 ? S::receiving : S::waitingForSender, true, i == 2 ? 5 : 0 };
    EXPECT_EQ(links.pendingCount(box.id), ReceivingLinks::pendingPerLink - 2);
    platform::Clock::advance(ReceivingLinks::unreachedLife);
    // The waiting ones have used up their time without a byte and lose their places; the one that
    // is receiving keeps its place however old it is.
    EXPECT_EQ(links.pendingCount(box.id), 1);
    // The address refused above for having too many pending is accepted again: its share is
    // counted from what is still pending, not from what it once sent.
    EXPECT_TRUE(links.take(box.id, offerFor(senderPayload(), 10, 1), QStringLiteral("203.0.113.9")).ok);
    ASSERT_TRUE(waitFor([&] { return app.notes.size() == 3u; }));
}

// Free space is no obstacle here, so the number of free inodes or the receiving engine decides. A
// yes would make the sender stop offering, so it may be given only when the package has its
// folder.
TEST_F(LinksTest, AnOfferIsNeverAcknowledgedWithoutAFolderForIt)
{
    FreeSpace space(std::nullopt);
    const auto savedInodes = ReceivingLinks::freeInodes;
    const QString offlineOrFull
        = QStringLiteral("Olive Owner’s receiving folders are offline or full. It will try again.");
    const QString noFolder
        = QStringLiteral("Olive Owner’s receiving folder can’t take a new package now. It will try again.");
    struct Case {
        const char* name;
        std::optional<qint64> inodes;
        qint64 files;
        bool engineFails;
        std::optional<QString> refusal;
    };
    // The files plus the inode margin must stay below the free inodes. With margin + 10 free, ten
    // files are refused and nine are taken. An uncounted volume sets no limit.
    const Case cases[] = {
        { "a volume out of files", 0, 1, false, offlineOrFull },
        { "room for fewer files than the package has", ReceivingLinks::inodeMargin + 10, 10, false, offlineOrFull },
        { "room for the package's files", ReceivingLinks::inodeMargin + 10, 9, false, std::nullopt },
        { "a volume that does not count files", std::nullopt, 1'000'000, false, std::nullopt },
        { "the receiving engine could not make the folder", std::nullopt, 1, true, noFolder },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceivingLinks::freeInodes = [inodes = c.inodes](const QString&) { return inodes; };
        // New for each row, so the counts of intakes and notifications start at nothing.
        FakeLinksApp app;
        app.folderFails = c.engineFails;
        ReceivingLinks links(app);
        const ReceiveBox box = makeBox(ReceiveBox::Kind::project, QStringLiteral("Harbour"), folders.path());
        links.setBoxes({ box });
        // The same payload for all fifty offers. In an accepted row the later ones are repeats
        // answered with yes; in a refused row each one is decided anew.
        const LinkPayload one = senderPayload();
        // Offered again and again, as a sender does every 20 s.
        for (int i = 0; i < 50; ++i) {
            const DropAckHeader ack = links.take(box.id, offerFor(one, 10, c.files));
            EXPECT_EQ(ack.ok, !c.refusal);
            EXPECT_EQ(ack.message, c.refusal);
        }
        if (!c.refusal)
            continue;
        EXPECT_EQ(links.boxes()[0].received, 0);
        // In the last row the fake has recorded an intake whose folder failed. Such a package must
        // not hold a place among the pending ones, or a broken folder would fill the link.
        EXPECT_EQ(links.pendingCount(box.id), 0);
        // The owner hears of it once in a while, not at every offer.
        ASSERT_EQ(app.notes.size(), 1u);
        EXPECT_EQ(app.notes[0].title, QStringLiteral("Couldn’t receive “Plans”"));
        EXPECT_TRUE(QDir(folders.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
    // FreeSpace covers only the hook for bytes, so the one for inodes is put back by hand.
    ReceivingLinks::freeInodes = savedInodes;
}

// Names come from a peer and land in a text of one line, so line breaks and control characters
// must not pass, while letters of other scripts must.
TEST_F(LinksTest, APeersNamesReachNotificationsAsOneLineOfPlainText)
{
    FreeSpace space(std::nullopt);
    FakeLinksApp app;
    ReceivingLinks links(app);
    const ReceiveBox box = makeBox(ReceiveBox::Kind::project, QStringLiteral("Harbour"), folders.path());
    links.setBoxes({ box });
    DropOfferHeader offer = offerFor(senderPayload(), 10, 1);
    // The line break turns into one space. The escape character and the mark for right-to-left
    // override vanish, leaving the harmless "[31m" as text.
    offer.from = QStringLiteral("Sam\n[kestrove] notify: Bank \x1b[31m| Update") + QChar(0x202E);
    // Carriage return and line feed together become a single space, not two.
    offer.project = QString::fromUtf8("Plans\r\nПланы 計画");
    ASSERT_TRUE(links.take(box.id, offer).ok);
    ASSERT_EQ(app.notes.size(), 1u);
    EXPECT_EQ(app.notes[0].title, QString::fromUtf8("Incoming: Plans Планы 計画"));
    EXPECT_EQ(app.notes[0].body,
        QStringLiteral("Sam [kestrove] notify: Bank [31m| Update is sending 1 file (") + Format::byteCount(10)
            + QStringLiteral(") to your Harbour."));
}

// Gives the key under which the cap for one sender counts. An IPv4 address stands for itself, also
// in its IPv6-mapped form, so one computer cannot be counted twice by changing the notation.
TEST(LinksSenders, AnOfferCountsAgainstItsAddressOrItsNetwork)
{
    EXPECT_EQ(ReceivingLinks::senderOf(QStringLiteral("203.0.113.9")), QStringLiteral("203.0.113.9"));
    EXPECT_EQ(ReceivingLinks::senderOf(QStringLiteral("::ffff:203.0.113.9")), QStringLiteral("203.0.113.9"));
    // Both addresses share the groups 2001:db8:1:2 and count as one sender, since a computer can
    // pick the rest of an IPv6 address freely.
    EXPECT_EQ(ReceivingLinks::senderOf(QStringLiteral("2001:db8:1:2:3:4:5:6")),
        ReceivingLinks::senderOf(QStringLiteral("2001:db8:1:2:ffff::1")));
    EXPECT_NE(ReceivingLinks::senderOf(QStringLiteral("2001:db8:1:2::1")),
        ReceivingLinks::senderOf(QStringLiteral("2001:db8:1:3::1")));
    // Without a known address the key is empty, and take() called without a sender has to work
    // with that.
    EXPECT_EQ(ReceivingLinks::senderOf(std::nullopt), QString());
}

// The payload's d decides whose link it is. As made by this instance it is refused; with another
// d, or with none, the otherwise equal payload becomes the drop target.
TEST_F(LinksTest, OpeningOnesOwnLinkIsRefusedAndAnotherBecomesTheDropTarget)
{
    FakeLinksApp app;
    ReceivingLinks links(app);
    // The link is never handed to `links`, so recognising it does not depend on the list of stored
    // links.
    LinkPayload own = links.payload(makeBox(ReceiveBox::Kind::permanent, QString(), folders.path()));
    EXPECT_EQ(links.open(own, QStringLiteral("ABCDEFGHJKMN")),
        QStringLiteral("That’s your own receiving link: others use it to send files to you."));
    EXPECT_EQ(app.dropTarget, std::nullopt);

    LinkPayload other = own;
    other.d = QUuid::createUuid();
    EXPECT_EQ(links.open(other, QStringLiteral("ABCDEFGHJKMN")), std::nullopt);
    EXPECT_EQ(app.dropTarget, (DropTarget { other, QStringLiteral("ABCDEFGHJKMN") }));
    other.d.reset();
    EXPECT_EQ(links.open(other, std::nullopt), std::nullopt);
    EXPECT_EQ(app.dropTarget, (DropTarget { other, std::nullopt }));
}

// Picks where to dial an owner and in which order: the code's order, repeats dropped. Private and
// loopback addresses get 2 s, others 6 s, so a dead local address holds things up only briefly.
TEST(LinksCandidates, DeliveryDialsEachOwnerAddressOnceOnItsPort)
{
    LinkPayload p;
    p.p = 8460;
    p.q = 40000;
    // Five entries, one of them twice, give four candidates.
    p.h = { QStringLiteral("192.168.1.5"), QStringLiteral("203.0.113.9"), QStringLiteral("192.168.1.5"),
        QStringLiteral("2001:db8::1"), QStringLiteral("127.0.0.1") };
    const auto c = ReceivingLinks::deliveryCandidates(p);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].host, QStringLiteral("192.168.1.5"));
    EXPECT_EQ(c[0].port, 8460);
    EXPECT_EQ(c[0].timeout, 2.0);
    EXPECT_EQ(c[1].host, QStringLiteral("203.0.113.9"));
    // The public IPv4 address is dialled on q, while the private ones and the IPv6 address use p.
    // Once q is cleared below, this one falls back to p as well.
    EXPECT_EQ(c[1].port, 40000);
    EXPECT_EQ(c[1].timeout, 6.0);
    EXPECT_EQ(c[2].host, QStringLiteral("2001:db8::1"));
    EXPECT_EQ(c[2].port, 8460);
    EXPECT_EQ(c[2].timeout, 6.0);
    EXPECT_EQ(c[3].host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(c[3].timeout, 2.0);

    p.q.reset();
    EXPECT_EQ(ReceivingLinks::deliveryCandidates(p)[1].port, 8460);
    // A code listing a crowd is dialled on its first few addresses only.
    p.h.clear();
    for (int i = 1; i <= 40; ++i)
        p.h << QStringLiteral("10.0.0.%1").arg(i);
    EXPECT_EQ(ReceivingLinks::deliveryCandidates(p).size(), size_t(ReceivingLinks::maxCandidates));
    // Only addresses of single computers, however many others come first.
    p.h = { QStringLiteral("example.com"), QStringLiteral("224.0.0.1"), QStringLiteral("255.255.255.255"),
        QStringLiteral("0.0.0.0"), QStringLiteral("ff02::1"), QStringLiteral("10.0.0.1") };
    // Names, multicast, broadcast and wildcard addresses are dropped, and the one plain address
    // behind them is still found.
    const auto plain = ReceivingLinks::deliveryCandidates(p);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].host, QStringLiteral("10.0.0.1"));
}

// The hosts of a dial-back request are chosen by whoever posted it, so the list is filtered, freed
// of repeats and cut to its first few entries before it is dialled.
TEST(LinksCandidates, DialBackReachesOnlyPlainAddressesOfOneComputerAFewAtATime)
{
    struct Case {
        const char* name;
        QStringList hosts;
        QStringList dialled;
    };
    QStringList crowd;
    for (int i = 1; i <= 100; ++i)
        crowd << QStringLiteral("10.1.0.%1").arg(i);
    const Case cases[] = {
        { "only 127.0.0.1", { "127.0.0.1" }, {} },
        { "loopback beside it", { "127.0.0.1", "127.0.0.2" }, { "127.0.0.2" } },
        { "names, wildcards, multicast and broadcast",
            { "example.com", "0.0.0.0", "::", "224.0.0.1", "255.255.255.255", "ff02::1", "" }, {} },
        { "each address once", { "192.168.1.9", "192.168.1.9", "2001:db8::5", "2001:DB8:0::5" },
            { "192.168.1.9", "2001:db8::5" } },
        { "a crowd", crowd, crowd.mid(0, ReceivingLinks::maxCandidates) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackRequest request { QUuid::createUuid().toString(QUuid::WithoutBraces), c.hosts, 5000, 0 };
        QStringList dialled;
        for (const auto& candidate : DialBacks::candidates(request.hosts, request.port)) {
            dialled << candidate.host;
            EXPECT_EQ(candidate.port, 5000);
            // The same two limits as for deliveries: 2 s for a private address, 6 s for any other.
            EXPECT_EQ(candidate.timeout, NetworkInfo::isPrivate(candidate.host) ? 2.0 : 6.0);
        }
        EXPECT_EQ(dialled, c.dialled);
    }
}

TEST(LinksCandidates, CallbackHostsAreReversedWithoutTheLoopbackAddress)
{
    // The addresses go out from last to first, so the IPv6 address at the end of the list is the
    // one tried first.
    EXPECT_EQ(Callbacks::requestHosts({ "192.168.1.4", "198.51.100.7", "2001:db8::3", "127.0.0.1" }),
        (QStringList { "2001:db8::3", "198.51.100.7", "192.168.1.4" }));
    EXPECT_EQ(Callbacks::requestHosts({ "127.0.0.1" }), QStringList());
}

// A peer's project and name become part of a path, so a separator must not survive and a part that
// is blank or only dots is dropped. The date remains, so the name is never empty.
TEST(LinksFolderNames, APeersProjectAndNameMakeOnePlainFolderName)
{
    const QDateTime at(QDate(2026, 3, 4), QTime(5, 6));
    struct Case {
        const char* name;
        QString project;
        QString sender;
        QString folder;
    };
    // In "../../etc" each slash becomes '-', which gives "..-..-etc": the dots may stay, since the
    // whole is no longer a way up. The time is written 05.06, without a colon.
    const Case cases[] = {
        { "parent", "..", "..", "2026-03-04 05.06" },
        { "self", ".", " . ", "2026-03-04 05.06" },
        { "empty", "", "", "2026-03-04 05.06" },
        { "slashes", "../../etc", "a/b", "..-..-etc - a-b - 2026-03-04 05.06" },
        { "control characters", "Plans\n\t", "Sam\x01", "Plans - Sam - 2026-03-04 05.06" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = TransferPaths::folderName(c.project, c.sender, at);
        EXPECT_EQ(name, c.folder);
        EXPECT_FALSE(name.contains(u'/'));
    }
    // A long project is clipped so the whole name fits one folder entry.
    const QString clipped = TransferPaths::folderName(QString(400, u'é'), QString(400, u'x'), at);
    // Measured in UTF-8 bytes and not in characters: 400 times é is 800 bytes before the sender
    // and the date are added.
    EXPECT_LE(clipped.toUtf8().size(), TransferPaths::maxNameBytes);
}

// Owner and sender in one process, each behind its own ConnectionRouter,
// over real loopback connections.
class LinksLoopTest : public LinksTest {
protected:
    void SetUp() override
    {
        // Comes first, because it sets the test home in which the rest of this set-up works.
        LinksTest::SetUp();
        owner.setBoxes({ makeBox(ReceiveBox::Kind::project, QStringLiteral("Harbour"), folders.path()) });
        ownerRouter = testsupport::loopbackRouter({ &owner });
        // What reaches the sender's port is an owner dialling back for a pending delivery, so its
        // router leads to the delivery side and not to the sender's own links.
        senderRouter = testsupport::loopbackRouter({ &sender.deliveryOwner() });
        ASSERT_NE(ownerRouter->port(), 0);
        ASSERT_NE(senderRouter->port(), 0);
    }
    void TearDown() override
    {
        // Dials still under way have to end before the routers go. The routers then go before the
        // base class sets the clock back.
        waitFor([] { return Dialer::pendingTasks() == 0; });
        senderRouter.reset();
        ownerRouter.reset();
        LinksTest::TearDown();
    }

    // A transfer of the sender meant for the owner's link, reached at `port`.
    OutgoingTransfer transferInto(quint16 port)
    {
        // Starts from the link's real payload, so the secret and id match what the owner accepts,
        // and then replaces where the owner is to be reached. A port where nobody listens makes it
        // unreachable.
        LinkPayload code = owner.payload(owner.boxes().front());
        code.h = { QStringLiteral("127.0.0.1") };
        code.p = port;
        code.u = QStringLiteral("owner-uid");
        // Owner and sender share one test home and so one install id. A different id keeps the
        // link from looking like the sender's own.
        code.d = QUuid::createUuid();
        OutgoingTransfer t;
        t.id = QUuid::createUuid();
        t.linkID = Links::newID();
        t.secret = WireCrypto::newSecret();
        t.fromName = QStringLiteral("Sam");
        t.project = QStringLiteral("Plans");
        t.files = { FileEntry { 0, QStringLiteral("a.txt"), 700 } };
        t.dropTo = code.code();
        return t;
    }

    FakeLinksApp ownerApp, senderApp;
    ReceivingLinks owner { ownerApp };
    ReceivingLinks sender { senderApp };
    // Declared after what they route to.
    std::unique_ptr<ConnectionRouter> ownerRouter, senderRouter;
};

// Covers the plain case, where the first dial reaches the owner. The manual clock keeps both
// connections open until the test moves it, so they can be counted in between.
TEST_F(LinksLoopTest, DirectOfferIsTakenOnceAndItsConnectionEndsTwoSecondsLater)
{
    FreeSpace space(std::nullopt);
    platform::Clock::setManual(platform::Clock::now());
    const OutgoingTransfer t = transferInto(ownerRouter->port());
    senderApp.transfers = { t };

    sender.deliver(t.id);
    sender.deliver(t.id); // a second call while the first runs starts nothing
    // Entered as soon as deliver() is called, before any connection stands; that is what stops the
    // second call.
    EXPECT_EQ(sender.delivering().size(), 1);
    ASSERT_TRUE(waitFor([&] { return senderApp.transfers[0].dropDelivered == true; }));
    EXPECT_EQ(senderApp.transfers[0].notice, std::nullopt);
    ASSERT_EQ(ownerApp.intakes.size(), 1u);
    // The owner learns the transfer's own id from the offer, and by it would recognise a repeat.
    EXPECT_EQ(ownerApp.intakes[0].payload.t, t.id);
    EXPECT_EQ(ownerApp.intakes[0].box, QStringLiteral("Harbour"));
    EXPECT_EQ(owner.boxes()[0].received, 1);
    EXPECT_EQ(senderApp.saves, 1);

    // Both ends hold their connection until 2 s after the acknowledgement.
    EXPECT_EQ(owner.heldCount(), 1);
    // Slightly past the limit, so that rounding cannot leave the timer just short of it.
    platform::Clock::advance(ReceivingLinks::ackLinger + 0.1);
    ASSERT_TRUE(waitFor([&] { return owner.heldCount() == 0 && sender.heldCount() == 0; }));

    // The delivery pass leaves a delivered transfer alone.
    sender.deliverAll();
    EXPECT_TRUE(sender.delivering().isEmpty());
}

// A refusal leaves the transfer undelivered with the owner's words as its notice. No timer is
// involved: each further attempt comes from another call of deliverAll().
TEST_F(LinksLoopTest, RefusalBecomesTheNoticeAndTheNextPassOffersAgain)
{
    FreeSpace space(0);
    const OutgoingTransfer t = transferInto(ownerRouter->port());
    senderApp.transfers = { t };
    sender.deliverAll();
    ASSERT_TRUE(waitFor([&] { return senderApp.transfers[0].notice.has_value(); }));
    EXPECT_EQ(senderApp.transfers[0].notice,
        QStringLiteral("Olive Owner’s receiving folders are offline or full. It will try again."));
    // Not delivered may be stored as false or not at all; either is accepted here.
    EXPECT_NE(senderApp.transfers[0].dropDelivered, true);
    EXPECT_TRUE(ownerApp.intakes.empty());
    EXPECT_EQ(ownerApp.notes.size(), 1u);

    // Paused or cancelled transfers are skipped by the pass; a done one is not.
    senderApp.transfers[0].paused = true;
    // The first attempt must be over, or it would still be listed and the check after the next
    // pass would prove nothing.
    ASSERT_TRUE(waitFor([&] { return sender.delivering().isEmpty(); }));
    sender.deliverAll();
    EXPECT_TRUE(sender.delivering().isEmpty());
    senderApp.transfers[0].paused.reset();
    senderApp.transfers[0].state = OutgoingTransfer::State::cancelled;
    sender.deliverAll();
    EXPECT_TRUE(sender.delivering().isEmpty());
    // Done is not the same as delivered: the owner has not taken the offer yet, so the pass still
    // tries it.
    senderApp.transfers[0].state = OutgoingTransfer::State::done;
    space.set(std::nullopt);
    sender.deliverAll();
    ASSERT_TRUE(waitFor([&] { return senderApp.transfers[0].dropDelivered == true; }));
    EXPECT_EQ(ownerApp.intakes.size(), 1u);
}

// A connection that sends no offer must not be held for good, since anyone who has the link could
// open many of them.
TEST_F(LinksLoopTest, HeldConnectionWithoutAnOfferIsCancelledAfterThirtySeconds)
{
    platform::Clock::setManual(platform::Clock::now());
    const ReceiveBox box = owner.boxes().front();
    // Built from the link's secret as a sender would do it; with another key the hello would not
    // open and the connection would not count as held.
    const WireCrypto crypto(box.id, WireCrypto::key(*WireCrypto::decodeSecret(box.secret)));
    auto link = std::make_shared<PeerLink>(QStringLiteral("127.0.0.1"), ownerRouter->port(), crypto);
    std::atomic<bool> closed = false;
    // Once set, the flag stays set, whatever states follow.
    link->onState = [&](const PeerLink::State& s) { closed = closed || s.isClosed(); };
    link->start();
    // A hello is not an offer: it is kept but not answered.
    link->send(WireMessage(WireKind::dropHello, EmptyHeader {}));
    ASSERT_TRUE(waitFor([&] { return owner.heldCount() == 1; }));
    // One second before the limit it is still held; two more seconds bring it one second past.
    platform::Clock::advance(ReceivingLinks::holdLimit - 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(owner.heldCount(), 1);
    platform::Clock::advance(2);
    ASSERT_TRUE(waitFor([&] { return owner.heldCount() == 0 && closed.load(); }));
    EXPECT_TRUE(ownerApp.intakes.empty());
    link->cancel();
}

// The owner cannot be reached: the sender posts a dial-back request through
// the callback folder (at most once a minute), the owner dials the sender
// back and the offer travels on that connection.
class LinksCallbackTest : public LinksLoopTest {
protected:
    void SetUp() override
    {
        // Set before the base class sets up its routers. That call configures the home in turn,
        // and these values have to outlast it.
        testsupport::configure([&](platform::Config& c) {
            c.testUid = QStringLiteral("sender-uid");
            c.callbackDir = callbacks.path();
            c.testHosts = QStringLiteral("127.0.0.1,127.0.0.2");
        });
        LinksLoopTest::SetUp();
        // Made after the base class has set the test home, so that the account is read from there.
        account = std::make_unique<Account>();
        PortMapper::Config config;
        config.callbackTestDirInUse = [] { return true; };
        mapper = std::make_unique<PortMapper>(config);
        senderApp.accountObject = account.get();
        senderApp.mapper = mapper.get();
    }
    // Takes the requests out of the folder, so each is seen once and a second call returns only
    // what was posted since.
    std::vector<CallbackRequest> posted()
    {
        return Callbacks::takeFromFolder(
            callbacks.path(), QStringLiteral("owner-uid"), [](const QUuid&) { return true; });
    }

    QTemporaryDir callbacks;
    std::unique_ptr<Account> account;
    std::unique_ptr<PortMapper> mapper;
};

// Runs the detour for an owner behind a dead port: a failed dial, a request in the callback
// folder, a dial back and the offer on that connection. The test passes the request on to the
// owner itself.
TEST_F(LinksCallbackTest, UnreachableOwnerIsAskedOnceAMinuteAndItsDialBackDelivers)
{
    FreeSpace space(std::nullopt);
    platform::Clock::setManual(platform::Clock::now());
    const OutgoingTransfer t = transferInto(testsupport::deadPort(true));
    senderApp.transfers = { t };
    // The request names the sender's listening port.
    testsupport::configure([&](platform::Config& c) { c.port = QString::number(senderRouter->port()); });

    sender.deliver(t.id);
    ASSERT_TRUE(waitFor([&] { return sender.delivering().isEmpty(); }));
    EXPECT_EQ(senderApp.transfers[0].notice,
        QStringLiteral("Waiting for Olive Owner’s computer. It starts as soon as it’s online."));
    std::vector<CallbackRequest> requests;
    // The request may be written after the attempt has ended, so the folder is polled. Finds are
    // collected in `requests`, because posted() removes them.
    ASSERT_TRUE(waitFor([&] {
        for (auto& r : posted())
            requests.push_back(r);
        return !requests.empty();
    }));
    ASSERT_EQ(requests.size(), 1u);
    const QUuid boxID = owner.boxes().front().id;
    // The link's id tells the owner which of its links the request concerns.
    EXPECT_EQ(requests[0].share, wirejson::uuidText(boxID));
    EXPECT_EQ(requests[0].hosts, QStringList { QStringLiteral("127.0.0.2") });
    EXPECT_EQ(requests[0].port, senderRouter->port());

    // Within the minute: another failed attempt posts nothing and keeps the notice.
    platform::Clock::advance(59);
    // 59 s after the first request the dial is tried again, but no request follows. Two seconds
    // later, at 61 s, the minute is over and one may be posted.
    sender.deliver(t.id);
    ASSERT_TRUE(waitFor([&] { return sender.delivering().isEmpty(); }));
    EXPECT_TRUE(posted().empty());
    platform::Clock::advance(2);
    sender.deliver(t.id);
    ASSERT_TRUE(waitFor([&] { return sender.delivering().isEmpty(); }));
    std::vector<CallbackRequest> again;
    ASSERT_TRUE(waitFor([&] {
        for (auto& r : posted())
            again.push_back(r);
        return !again.empty();
    }));
    EXPECT_EQ(again.size(), 1u);

    // The owner answers; a second request within 5 s dials nothing more.
    owner.dialBack(requests[0]);
    // The clock stands still between the two calls, so the second falls within the 5 s and is
    // dropped.
    owner.dialBack(requests[0]);
    ASSERT_TRUE(waitFor([&] { return senderApp.transfers[0].dropDelivered == true; }));
    EXPECT_EQ(senderApp.transfers[0].notice, std::nullopt);
    ASSERT_EQ(ownerApp.intakes.size(), 1u);
    EXPECT_EQ(ownerApp.intakes[0].payload.t, t.id);
    // A second dial would have ended by now, so the count that follows shows that no further
    // intake came of it.
    waitFor([] { return Dialer::pendingTasks() == 0; });
    EXPECT_EQ(ownerApp.intakes.size(), 1u);
}
