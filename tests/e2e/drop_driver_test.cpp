/*
 * Runs owner and sender processes against one link service and checks how packages dropped on a
 * receiving link end up. The owner writes its link's code to a shared file, so a sender starts
 * only after an owner has reported ready. Steps are synchronised on lines the processes print;
 * results are then read from the receiving folders and from the state saved in each home. Some
 * steps edit that state between runs to set up a case, which needs the instance of that home to be
 * stopped first.
 */
#include "e2e/kestrove_process.h"
#include "model/receive_box.h"
#include "model/saved_state.h"
#include "net/wire_crypto.h"
#include "service/links.h"
#include "support/linkd_process.h"
#include "support/test_config.h"

#include <QDir>
#include <gtest/gtest.h>

using e2e::KestroveProcess;

namespace {

const QString ownerDonePattern = QStringLiteral("^\\[kestrove\\] transfer done: (.+)$");

// Owner and senders of receiving links, each instance with its own home and
// port, all pointed at one kestrove-linkd.
class DropDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test goes on without the
        // link service.
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        // The file counts matter later: First holds two files, one in a subfolder, and Second
        // holds one, which the tests match as "2 files" and "1 file" in the owner's notices.
        e2e::writeFile(root.path() + "/First/a.txt", 1500, 31);
        e2e::writeFile(root.path() + "/First/deep/b.raw", 5 * 1024 * 1024 + 3, 32);
        e2e::writeFile(root.path() + "/Second/c.bin", 2 * 1024 * 1024 + 9, 33);
        codeFile = root.path() + QStringLiteral("/code.txt");
        // Both folders exist before an owner starts. The refusal test depends on the opposite and
        // names a path that is not made here.
        ASSERT_TRUE(QDir().mkpath(projectFolder()));
        ASSERT_TRUE(QDir().mkpath(permanentFolder()));
    }

    QString projectFolder() const { return root.path() + QStringLiteral("/project inbox"); }
    QString permanentFolder() const { return root.path() + QStringLiteral("/permanent inbox"); }

    // `port`: see KestroveProcess; none for a new port each run.
    std::unique_ptr<KestroveProcess> instance(const QString& home, quint16* port, const QString& uid)
    {
        auto p = std::make_unique<KestroveProcess>(home, port);
        linkd.addTo(p->environment());
        p->set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        p->set(QStringLiteral("KESTROVE_TEST_UID"), uid);
        // Owner and senders get the same path, which is how a sender comes by the link without the
        // test passing it on.
        p->set(QStringLiteral("KESTROVE_DROP_CODE"), codeFile);
        return p;
    }
    std::unique_ptr<KestroveProcess> owner(quint16* port)
    {
        auto p = instance(ownerHome.path(), port, QStringLiteral("owner1"));
        p->set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Olive Owner"));
        // This choice holds until the process starts; a test can set another folder before that,
        // as the refusal test does.
        p->set(QStringLiteral("KESTROVE_DROP_OWNER"), projectFolder());
        return p;
    }
    std::unique_ptr<KestroveProcess> sender(const QString& home, const QString& what)
    {
        // Every sender uses the same test account, so only the home tells one sender's saved
        // transfers from another's.
        auto p = instance(home, nullptr, QStringLiteral("sender1"));
        p->set(QStringLiteral("KESTROVE_DROP_SEND"), root.path() + u'/' + what);
        return p;
    }

    // The saved links of the owner's home (read while no instance runs there).
    std::vector<ReceiveBox> ownerBoxes() { return e2e::savedState(ownerHome.path()).boxes; }
    // Points this test process at the owner's home for the length of the call, so load and save
    // work on the owner's file. Loading first keeps the rest of the state; only the links are
    // replaced. Call it while no owner runs, or the two could overwrite each other's state.
    void setOwnerBoxes(std::vector<ReceiveBox> boxes)
    {
        testsupport::ScopedConfig inOwnerHome([this](platform::Config& c) { c.home = ownerHome.path(); });
        SavedState state = SavedState::load();
        state.boxes = std::move(boxes);
        state.save();
    }
    // The one package folder inside `folder`.
    QString onlyPackage(const QString& folder)
    {
        // Hidden entries count too, so a hidden leftover beside the package fails the check. An
        // empty folder gives a null string after the failed expectation, not an out-of-range
        // access.
        const QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        EXPECT_EQ(entries.size(), 1) << entries.join(u',').toStdString();
        return entries.isEmpty() ? QString() : QDir(folder).filePath(entries.first());
    }

    testsupport::LinkdProcess linkd;
    // The processes are locals of the test bodies and are destroyed before these members, so no
    // home is removed under an instance that still exists.
    QTemporaryDir root, ownerHome, firstSenderHome, secondSenderHome;
    // The owner keeps the port the system gave its first run.
    quint16 ownerPort = 0;
    QString codeFile;
};

} // namespace

TEST_F(DropDriverTest, PackagesArriveInTheProjectAndThePermanentLinkOnceEach)
{
    // The owner makes its project link and writes its code.
    auto o = owner(&ownerPort);
    ASSERT_TRUE(o->start());
    ASSERT_TRUE(o->waitForLine(QStringLiteral("drop owner ready"), 60000)) << o->transcript().toStdString();

    auto s1 = sender(firstSenderHome.path(), QStringLiteral("First"));
    ASSERT_TRUE(s1->start());
    ASSERT_TRUE(s1->waitForLine(QStringLiteral("drop sender delivering"), 60000)) << s1->transcript().toStdString();
    ASSERT_TRUE(s1->waitForLine(QStringLiteral("links: offer taken")))
        << s1->transcript().toStdString() << o->transcript().toStdString();
    // The text is a regular expression, so the literal bar between title and message has to be
    // escaped.
    ASSERT_TRUE(o->waitForLine(QStringLiteral("notify: Incoming: Dropped files \\| Drop Sender is sending 2 files")))
        << o->transcript().toStdString();
    ASSERT_TRUE(o->waitForLine(QStringLiteral("notify: Received: Dropped files")))
        << o->transcript().toStdString() << s1->transcript().toStdString();
    const QString first = onlyPackage(projectFolder());
    EXPECT_EQ(e2e::received(first), e2e::package(root.path(), QStringLiteral("First")));
    // The owner has to be stopped before its links are read and rewritten below.
    o->stop();
    s1->stop();

    std::vector<ReceiveBox> boxes = ownerBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, ReceiveBox::Kind::project);
    EXPECT_EQ(boxes[0].name, QStringLiteral("Drop Test"));
    EXPECT_EQ(boxes[0].received, 1);
    EXPECT_TRUE(boxes[0].lastReceived);

    // A permanent link first in the owner's list: the driver then uses it.
    ReceiveBox permanent;
    permanent.id = QUuid::createUuid();
    permanent.kind = ReceiveBox::Kind::permanent;
    permanent.secret = WireCrypto::newSecret(32);
    permanent.linkID = Links::newID();
    permanent.primary = permanentFolder();
    permanent.created = platform::Clock::now();
    // From here on index 0 is the permanent link and index 1 the project link; the final counts
    // rely on this order.
    boxes.insert(boxes.begin(), permanent);
    setOwnerBoxes(boxes);

    // The same port as in the first run, so an address the owner gave out then still leads to it.
    auto again = owner(&ownerPort);
    ASSERT_TRUE(again->start());
    ASSERT_TRUE(again->waitForLine(QStringLiteral("drop owner ready"), 60000)) << again->transcript().toStdString();
    auto s2 = sender(secondSenderHome.path(), QStringLiteral("Second"));
    ASSERT_TRUE(s2->start());
    // Naming the permanent link in the notice shows which of the two links took the package,
    // before the folder is looked at.
    ASSERT_TRUE(again->waitForLine(QStringLiteral("notify: Incoming: Dropped files \\| Drop Sender is sending 1 file "
                                                  "\\(.*\\) to your Permanent Receiving Link\\.")))
        << again->transcript().toStdString() << s2->transcript().toStdString();
    ASSERT_TRUE(again->waitForLine(QStringLiteral("notify: Received: Dropped files")))
        << again->transcript().toStdString() << s2->transcript().toStdString();
    EXPECT_EQ(e2e::received(onlyPackage(permanentFolder())), e2e::package(root.path(), QStringLiteral("Second")));
    s2->stop();

    // The first sender lost the acknowledgement: it offers the same transfer
    // again, which is taken without a second package or count.
    SavedState senderState = e2e::savedState(firstSenderHome.path());
    ASSERT_EQ(senderState.outgoing.size(), 1u);
    EXPECT_EQ(senderState.outgoing[0].dropDelivered, true);
    // Unset is the state of a transfer whose delivery was never confirmed. The first sender was
    // stopped above, so nothing else writes this file.
    senderState.outgoing[0].dropDelivered.reset();
    {
        testsupport::ScopedConfig inSenderHome([&](platform::Config& c) { c.home = firstSenderHome.path(); });
        senderState.save();
    }
    auto repeat = sender(firstSenderHome.path(), QStringLiteral("First"));
    ASSERT_TRUE(repeat->start());
    ASSERT_TRUE(repeat->waitForLine(QStringLiteral("links: offer taken")))
        << repeat->transcript().toStdString() << again->transcript().toStdString();
    repeat->stop();
    again->stop();
    // This run's one incoming notice belongs to Second; First was announced in the earlier owner's
    // output. Had the repeated offer been treated as new, the count would be 2.
    EXPECT_EQ(again->err().count(QStringLiteral("notify: Incoming: ")), 1) << again->transcript().toStdString();
    EXPECT_EQ(QDir(projectFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);

    boxes = ownerBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    // One package each: Second through the permanent link, First through the project link.
    // Counting the repeat would make one of them 2.
    EXPECT_EQ(boxes[0].received, 1);
    EXPECT_EQ(boxes[1].received, 1);
}

TEST_F(DropDriverTest, UnreachableOwnerDialsBackThroughTheCallbackList)
{
    QTemporaryDir callbacks;
    auto o = owner(&ownerPort);
    // Owner and sender must be given the same directory, since the dial-back request passes
    // through it.
    o->set(QStringLiteral("KESTROVE_CALLBACK_DIR"), callbacks.path());
    ASSERT_TRUE(o->start());
    ASSERT_TRUE(o->waitForLine(QStringLiteral("drop owner ready"), 60000)) << o->transcript().toStdString();
    // The owner moves to another port: the code it wrote no longer reaches it.
    // (The port it left stays kept while `o` lives: the system picks another.)
    o->stop();
    auto away = owner(nullptr);
    away->set(QStringLiteral("KESTROVE_CALLBACK_DIR"), callbacks.path());
    // Without a path for its code this run cannot replace the file, so the sender still reads the
    // old port and its direct offer fails.
    away->unset(QStringLiteral("KESTROVE_DROP_CODE"));
    ASSERT_TRUE(away->start());

    auto s = sender(firstSenderHome.path(), QStringLiteral("First"));
    s->set(QStringLiteral("KESTROVE_CALLBACK_DIR"), callbacks.path());
    // "127.0.0.1" never goes into a dial-back request; the rest of loopback does.
    s->set(QStringLiteral("KESTROVE_TEST_HOSTS"), QStringLiteral("127.0.0.1,127.0.0.2"));
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->waitForLine(QStringLiteral("links: asking the owner to dial back")))
        << s->transcript().toStdString();
    ASSERT_TRUE(away->waitForLine(QStringLiteral("links: dialling back 1 address")))
        << away->transcript().toStdString() << s->transcript().toStdString();
    ASSERT_TRUE(s->waitForLine(QStringLiteral("links: offer taken")))
        << s->transcript().toStdString() << away->transcript().toStdString();
    ASSERT_TRUE(away->waitForLine(QStringLiteral("notify: Received: Dropped files")))
        << away->transcript().toStdString() << s->transcript().toStdString();
    EXPECT_EQ(e2e::received(onlyPackage(projectFolder())), e2e::package(root.path(), QStringLiteral("First")));
    // Asked once: the offer went through on the owner's call.
    EXPECT_EQ(s->err().count(QStringLiteral("links: asking the owner to dial back")), 1)
        << s->transcript().toStdString();
}

TEST_F(DropDriverTest, FullFoldersRefuseTheOfferOnBothSidesAndWriteNothing)
{
    auto o = owner(&ownerPort);
    // A folder on a disk that is not there.
    const QString missing = root.path() + QStringLiteral("/unplugged/inbox");
    // Replaces the project folder set by owner(). Not even the parent folder exists.
    o->set(QStringLiteral("KESTROVE_DROP_OWNER"), missing);
    ASSERT_TRUE(o->start());
    ASSERT_TRUE(o->waitForLine(QStringLiteral("drop owner ready"), 60000)) << o->transcript().toStdString();
    auto s = sender(firstSenderHome.path(), QStringLiteral("First"));
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(s->waitForLine(QStringLiteral("links: offer refused")))
        << s->transcript().toStdString() << o->transcript().toStdString();
    ASSERT_TRUE(o->waitForLine(QStringLiteral("notify: Couldn’t receive “Dropped files” \\| Drop Sender is sending .* "
                                              "to your Drop Test, but its folders are offline or full\\.")))
        << o->transcript().toStdString();
    s->stop();
    o->stop();
    // Looks at the parent, so creating any part of the missing path fails the test, not just
    // writing a package.
    EXPECT_FALSE(QFileInfo::exists(root.path() + QStringLiteral("/unplugged")));

    const SavedState state = e2e::savedState(firstSenderHome.path());
    ASSERT_EQ(state.outgoing.size(), 1u);
    EXPECT_EQ(state.outgoing[0].notice,
        QStringLiteral("Olive Owner’s receiving folders are offline or full. It will try again."));
    // Passes for both unset and false: a refused transfer stays in the list without counting as
    // delivered.
    EXPECT_NE(state.outgoing[0].dropDelivered, true);
}
