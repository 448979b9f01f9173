/*
 * Exercises an address book kept as a JSON file: how notes merge into contacts, how the list is
 * filtered and sorted, and when the file is written, read, seeded or moved aside. Most tests open
 * a book on the fixture's file, note addresses while stepping the test clock by hand, and often
 * open a second book on the same file to see what was saved. Notes are saved later, so a test that
 * reads them back from the file must first wait, flush, signal the quit or destroy the book.
 */
#include "model/contact_book.h"
#include "model/peer_text.h"
#include "model/recents.h"
#include "platform/clock.h"
#include "platform/wire_json.h"
#include "store_file_test.h"
#include "support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The fixture starts the clock here, so expected times are written as this value plus the seconds
// advanced.
constexpr double kNow = 1'700'000'000;

class ContactBookTest : public StoreFileTest {
protected:
    ContactBookTest()
        : StoreFileTest(QStringLiteral("contacts.json"), kNow)
    {
    }
};

TEST_F(ContactBookTest, LivesInTheTestHome)
{
    EXPECT_EQ(ContactBook::defaultUrl(), url());
    // Turning on the self-test setting must not move the file out of the test home.
    testsupport::configure([](platform::Config& c) { c.selfTest = QStringLiteral("1"); });
    EXPECT_EQ(ContactBook::defaultUrl(), url());
}

TEST_F(ContactBookTest, NotingMergesByAddressIgnoringCase)
{
    ContactBook book(url());
    book.note("Kim.Lee@Example.com", "Kim", "Acme", true, false);
    platform::Clock::advance(10);
    // Same address in other case and with a line break: it merges, and the first spelling stays.
    // The blank name does not replace "Kim", while the company is trimmed to "Blue Bird" and
    // replaces "Acme".
    book.note("kim.lee@example.COM\n", "  ", "Blue Bird ", false, true);
    ASSERT_EQ(book.all().size(), 1u);
    const Contact& c = book.all()[0];
    EXPECT_EQ(c.email, QStringLiteral("Kim.Lee@Example.com"));
    EXPECT_EQ(c.name, QStringLiteral("Kim"));
    EXPECT_EQ(c.company, QStringLiteral("Blue Bird"));
    EXPECT_EQ(c.sent, 1);
    EXPECT_EQ(c.received, 1);
    EXPECT_EQ(c.lastUsed, kNow + 10);

    platform::Clock::advance(5);
    // One call can count in both directions, so sent and received both go from 1 to 2.
    book.note("KIM.LEE@example.com", std::nullopt, std::nullopt, true, true);
    EXPECT_EQ(book.all()[0].sent, 2);
    EXPECT_EQ(book.all()[0].received, 2);
    platform::Clock::advance(5);
    // With both flags false the counts stay at 2, but the name and the time still change: 10 + 5 +
    // 5 seconds gives kNow + 20.
    book.note("kim.lee@example.com", "Kim Lee", std::nullopt, false, false);
    EXPECT_EQ(book.all()[0].sent, 2);
    EXPECT_EQ(book.all()[0].received, 2);
    EXPECT_EQ(book.all()[0].lastUsed, kNow + 20);
    EXPECT_EQ(book.all()[0].name, QStringLiteral("Kim Lee"));
}

TEST_F(ContactBookTest, InvalidAddressesAreIgnored)
{
    ContactBook book(url());
    // Absent, empty, nothing before the at sign, no dot after it, a space inside, no at sign at
    // all: none of these may create a contact.
    const std::optional<QString> bad[] = { std::nullopt, "", "@example.com", "kim@example", "kim lee@example.com",
        "kim.example.com", "kim@ example.com" };
    for (const auto& e : bad)
        book.note(e, "Kim", std::nullopt, true, false);
    EXPECT_TRUE(book.all().empty());
    // The line break at the end is cut off before the address is stored.
    book.note("kim@example.com\r\n", std::nullopt, std::nullopt, true, false);
    ASSERT_EQ(book.all().size(), 1u);
    EXPECT_EQ(book.all()[0].email, QStringLiteral("kim@example.com"));
    EXPECT_FALSE(book.all()[0].name);

    EXPECT_TRUE(ContactBook::valid(" \tkim@x.io\t"));
    EXPECT_TRUE(ContactBook::valid("kim@x.io\n")); // only a space character spoils an address
    EXPECT_TRUE(ContactBook::valid("a.b@x.io"));
    EXPECT_FALSE(ContactBook::valid("a.b@xio"));
}

TEST_F(ContactBookTest, ListLeavesOutTheOwnAddressAndPutsRecentFirst)
{
    ContactBook book(url());
    book.note("a@x.io", std::nullopt, std::nullopt, true, false);
    book.note("b@x.io", std::nullopt, std::nullopt, true, false);
    platform::Clock::advance(1);
    book.note("me@x.io", std::nullopt, std::nullopt, true, false);
    book.note("c@x.io", std::nullopt, std::nullopt, true, false);
    // The own address is set after it was noted and in other case. It is filtered out in list()
    // only, so all() still holds four contacts.
    book.setOwnEmail("ME@X.IO");
    QStringList order;
    for (const Contact& c : book.list())
        order.append(c.email);
    // Equal times keep book order.
    EXPECT_EQ(order, (QStringList { "c@x.io", "a@x.io", "b@x.io" }));
    EXPECT_EQ(book.all().size(), 4u);
}

TEST_F(ContactBookTest, RemoveTakesEveryCaseVariantAndSaves)
{
    ContactBook book(url());
    book.note("a@x.io", std::nullopt, std::nullopt, true, false);
    book.note("b@x.io", std::nullopt, std::nullopt, true, false);
    std::vector<Contact> all = book.all();
    // note() would merge this spelling into the first contact, so the duplicate has to go in
    // through setAll().
    all.push_back(Contact { "A@X.IO", std::nullopt, std::nullopt, kNow, 0, 0 });
    book.setAll(all);
    // Only the address decides, ignoring case; the time and counts given here differ from the
    // stored ones and do not matter.
    book.remove(Contact { "a@X.io", std::nullopt, std::nullopt, 0, 0, 0 });
    ASSERT_EQ(book.all().size(), 1u);
    // The second book reads the file while the first is still open, with no wait, so the removal
    // must already be on disk.
    EXPECT_EQ(ContactBook(url()).all(), book.all());
}

TEST_F(ContactBookTest, FileRoundTripsWithoutNulls)
{
    {
        ContactBook book(url());
        book.note("kim@x.io", "Kim", std::nullopt, true, false);
        book.note("lee@x.io", std::nullopt, "Acme", false, true);
    }
    const QByteArray bytes = fileBytes();
    // An absent name or company is left out of the file, not written as null.
    EXPECT_FALSE(bytes.contains("null"));
    const auto array = wirejson::parseArray(bytes);
    ASSERT_TRUE(array);
    // QJsonObject returns its keys sorted, hence the alphabetical order; "company" is missing
    // because the first contact has none.
    EXPECT_EQ(array->at(0).toObject().keys(), (QStringList { "email", "lastUsed", "name", "received", "sent" }));

    ContactBook again(url());
    ASSERT_EQ(again.all().size(), 2u);
    EXPECT_EQ(again.all()[0], (Contact { "kim@x.io", "Kim", std::nullopt, kNow, 1, 0 }));
    EXPECT_EQ(again.all()[1], (Contact { "lee@x.io", std::nullopt, "Acme", kNow, 0, 1 }));
    // Reading writes nothing.
    EXPECT_EQ(fileBytes(), bytes);
}

TEST_F(ContactBookTest, SeedsFromRememberedAddressesWhenThereIsNoFile)
{
    Recents::add("third@x.io", Recents::Field::email);
    Recents::add("not an address", Recents::Field::email);
    Recents::add("First@x.io", Recents::Field::email);
    ContactBook book(url());
    ASSERT_EQ(book.all().size(), 2u);
    EXPECT_EQ(book.all()[0], (Contact { "First@x.io", std::nullopt, std::nullopt, kNow, 1, 0 }));
    EXPECT_EQ(book.all()[1], (Contact { "third@x.io", std::nullopt, std::nullopt, kNow - 2, 1, 0 }));
    EXPECT_TRUE(QFile::exists(url()));
    EXPECT_EQ(ContactBook(url()).all(), book.all());
}

TEST_F(ContactBookTest, EmptyFileArrayIsNotSeededAndNoFileGivesAnEmptyFile)
{
    Recents::add("kim@x.io", Recents::Field::email);
    // An existing file with an empty array is a valid empty book, so the remembered address is not
    // brought in.
    writeFile("[]");
    EXPECT_TRUE(ContactBook(url()).all().empty());

    QFile::remove(url());
    Recents::add("", Recents::Field::email);
    EXPECT_EQ(ContactBook(url()).all().size(), 1u);
}

TEST_F(ContactBookTest, UnreadableFileIsMovedAsideBeforeSeeding)
{
    const QByteArray cases[] = {
        "not json",
        R"([{"email":"a@x.io","lastUsed":1,"sent":1,"received":0},{"email":"b@x.io","lastUsed":1,"sent":1}])",
        R"({"email":"a@x.io"})",
        R"([{"email":"a@x.io","name":3,"lastUsed":1,"sent":1,"received":0}])",
    };
    // This address appears in none of the broken files, so finding it alone proves that the book
    // was seeded.
    Recents::add("seed@x.io", Recents::Field::email);
    int n = 0;
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.toStdString());
        writeFile(bytes);
        platform::Clock::advance(1);
        ContactBook book(url());
        ++n;
        // Each round must add one more file, so an earlier one may not be overwritten.
        ASSERT_EQ(asideFiles().size(), n);
        ASSERT_EQ(book.all().size(), 1u);
        EXPECT_EQ(book.all()[0].email, QStringLiteral("seed@x.io"));
        // The original bytes are kept whole under the other name.
        bool kept = false;
        for (const QString& f : asideFiles()) {
            QFile aside(home.filePath(f));
            kept = kept || (aside.open(QIODevice::ReadOnly) && aside.readAll() == bytes);
        }
        EXPECT_TRUE(kept);
    }
}

TEST_F(ContactBookTest, ObserversHearOnlyRealChanges)
{
    ContactBook book(url());
    QSignalSpy spy(&book, &ContactBook::changed);
    book.setOwnEmail("me@x.io");
    book.setOwnEmail("me@x.io");
    EXPECT_EQ(spy.count(), 1);
    book.note("a@x.io", std::nullopt, std::nullopt, true, false);
    EXPECT_EQ(spy.count(), 2);
    // Setting the list it already has, or removing an address it does not have, is no change and
    // sends no signal.
    book.setAll(book.all());
    book.remove(Contact { "nobody@x.io", std::nullopt, std::nullopt, 0, 0, 0 });
    EXPECT_EQ(spy.count(), 2);
}

TEST(Contact, SubtitleAndMatching)
{
    const Contact full { "kim@x.io", "Kim", "Blue Bird Ltd", 0, 0, 0 };
    const Contact noName { "kim@x.io", std::nullopt, "Blue Bird Ltd", 0, 0, 0 };
    const Contact emptyName { "kim@x.io", "", "", 0, 0, 0 };
    const Contact bare { "kim@x.io", std::nullopt, std::nullopt, 0, 0, 0 };
    // With a name the subtitle joins address and company; without one it is the company alone. An
    // empty name or company counts as absent, or emptyName would show its address here.
    EXPECT_EQ(full.subtitle(), QStringLiteral("kim@x.io · Blue Bird Ltd"));
    EXPECT_EQ(noName.subtitle(), QStringLiteral("Blue Bird Ltd"));
    EXPECT_EQ(emptyName.subtitle(), QString());
    EXPECT_EQ(bare.subtitle(), QString());

    struct Case {
        const char* query;
        bool matches;
    };
    // Spaces and tabs around the query are trimmed and a blank query matches everything. A line
    // break is not trimmed, so "kim\n" finds nothing.
    const Case cases[] = { { "", true }, { "  \t ", true }, { "bird", true }, { " BLUE ", true }, { "KIM@", true },
        { "kim\n", false }, { "zebra", false } };
    for (const auto& c : cases)
        EXPECT_EQ(full.matches(QString::fromLatin1(c.query)), c.matches) << c.query;
    EXPECT_TRUE(bare.matches("x.io"));
    EXPECT_FALSE(bare.matches("Ltd"));
}

} // namespace

TEST_F(ContactBookTest, NotesInABurstAreWrittenOnceTogether)
{
    ContactBook book(url());
    const QByteArray before = fileBytes();
    for (int i = 0; i < 2000; ++i)
        book.note(QStringLiteral("p%1@x.io").arg(i), QStringLiteral("P %1").arg(i), std::nullopt, false, false);
    // Nothing is written while the burst lasts.
    EXPECT_EQ(fileBytes(), before);
    EXPECT_TRUE(book.savePending());
    // Once savePending() turns false the file is complete, and a second book must read all 2000
    // contacts from it.
    ASSERT_TRUE(testsupport::waitFor([&] { return !book.savePending(); }, 20000));
    EXPECT_EQ(ContactBook(url()).all(), book.all());
    EXPECT_EQ(book.all().size(), 2000u);
}

TEST_F(ContactBookTest, APendingNoteIsWrittenWhenTheApplicationQuits)
{
    ContactBook book(url());
    book.note("kim@x.io", "Kim", std::nullopt, true, false);
    ASSERT_TRUE(book.savePending());
    // Sends the quit signal by hand, so the test process lives on. The direct connection emits it
    // within this call, and the next line can already look at the outcome.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_FALSE(book.savePending());
    ASSERT_EQ(ContactBook(url()).all().size(), 1u);
}

TEST_F(ContactBookTest, TextsFromPeersAreCut)
{
    ContactBook book(url());
    // Each text has 1,048,576 characters and is cut to the allowed length rather than refused.
    book.note("big@x.io", QString(1 << 20, u'n'), QString(1 << 20, u'c'), false, true);
    // This address has 305 characters and is refused, not cut: a shortened address would be a
    // different one.
    book.note(QString(300, u'a') + QStringLiteral("@x.io"), "Long", std::nullopt, false, true);
    ASSERT_EQ(book.all().size(), 1u);
    EXPECT_EQ(book.all()[0].name->size(), PeerText::nameLength);
    EXPECT_EQ(book.all()[0].company->size(), PeerText::nameLength);
    // Writes the pending note now. Uncut, the two texts would take over two million bytes.
    book.flush();
    EXPECT_LT(fileBytes().size(), 2000);
}
