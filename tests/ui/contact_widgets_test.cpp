/*
 * Drives the e-mail field, the contact picker and the avatar as real widgets, with simulated keys
 * and clicks, over a contact book in a temporary file. Typing brings up chips from the book, and
 * clicking one completes the typed part. Ticks in the picker rewrite the field's text, and
 * removing a contact changes the selection, the book and the saved file. The fixture sets a manual
 * clock before it creates the book, so the order of use is the same on every run. Rows and chips
 * may change only once events have run, so the tests wait with waitFor() after a click and ask for
 * the widgets again.
 */
#include "model/contact_book.h"
#include "ui/avatar.h"
#include "ui/contact_picker.h"
#include "ui/email_field.h"
#include "ui/trash_button.h"
#include "ui/widget_rig.h"

#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace widgets;
using testsupport::waitFor;

namespace {

// A contact book of its own in a temporary folder, most recent last noted.
class ContactWidgetsTest : public ::testing::Test {
protected:
    // The clock is set before the book exists, so the book never sees the real time.
    void SetUp() override
    {
        platform::Clock::setManual(platform::Date { 1'700'000'000 });
        book = std::make_unique<ContactBook>(dir.filePath(QStringLiteral("contacts.json")));
    }
    // The manual clock is a static setting that would carry over into later tests, so it is undone
    // here, after the book has gone.
    void TearDown() override
    {
        book.reset();
        platform::Clock::useSystem();
    }
    // Records one use of a contact. An empty name is passed as no name at all, which decides
    // whether a chip has a separate e-mail label.
    void note(const QString& email, const QString& name = {}, bool received = false)
    {
        // Moves time on before each note, so no two contacts share a time and the one noted last
        // comes first.
        platform::Clock::advance(10);
        book->note(email, name.isEmpty() ? std::nullopt : std::optional(name), std::nullopt, true, received);
    }
    // Reads the addresses from the widgets rather than from the book, so the tests compare what is
    // on offer in the order it is laid out.
    static QStringList emails(const QList<ContactChip*>& chips)
    {
        QStringList out;
        for (ContactChip* c : chips)
            out << c->contact().email;
        return out;
    }
    static QStringList emails(const QList<ContactRow*>& rows)
    {
        QStringList out;
        for (ContactRow* r : rows)
            out << r->contact().email;
        return out;
    }
    // The book's own list, for checking that a removal reached the data and not just the rows.
    QStringList bookEmails() const
    {
        QStringList out;
        for (const Contact& c : book->all())
            out << c.email;
        return out;
    }

    // Declared before the book and therefore destroyed after it, so the folder outlives the object
    // that keeps its file there.
    QTemporaryDir dir;
    std::unique_ptr<ContactBook> book;
};

TEST_F(ContactWidgetsTest, ChipsCompleteTheAddressBeingTyped)
{
    for (int i = 1; i <= 6; ++i)
        note(QStringLiteral("bo%1@example.com").arg(i), QStringLiteral("Bo %1").arg(i));
    // Noted last and without a name. It does not match "bo", and serves further down as the
    // contact whose chip has no second label.
    note(QStringLiteral("cy@example.com"));
    EmailField field(*book, QStringLiteral("Their email"));
    field.resize(600, 80);
    field.show();
    // Layout and simulated clicks need a window that is really shown, so the test stops here if it
    // never appears.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    EXPECT_EQ(field.lineEdit()->placeholderText(), QStringLiteral("Their email"));
    EXPECT_TRUE(field.chips().isEmpty());

    QTest::keyClicks(field.lineEdit(), QStringLiteral("ann@x.io, bo"));
    // At most four, most recently used first.
    EXPECT_EQ(emails(field.chips()),
        (QStringList { "bo6@example.com", "bo5@example.com", "bo4@example.com", "bo3@example.com" }));
    // The second chip, not the first, so the click proves that a chip enters its own contact.
    ContactChip* chip = field.chips().at(1);
    EXPECT_EQ(chip->accessibleName(), QStringLiteral("Add bo5@example.com"));
    EXPECT_NE(chip->findChild<QLabel*>(QStringLiteral("email")), nullptr) << "a named contact shows its e-mail";
    // Where they fit, chips show their texts whole.
    EXPECT_EQ(chip->findChild<QLabel*>(QStringLiteral("name"))->text(), QStringLiteral("Bo 5"));
    EXPECT_EQ(chip->findChild<QLabel*>(QStringLiteral("email"))->text(), QStringLiteral("bo5@example.com"));
    QTest::mouseClick(chip, Qt::LeftButton);
    EXPECT_EQ(field.text(), QStringLiteral("ann@x.io, bo5@example.com"));
    EXPECT_TRUE(waitFor([&] { return field.chips().isEmpty(); }));

    // A trailing comma and a blank: nothing is being typed.
    field.setText(QStringLiteral("ann@x.io, "));
    EXPECT_TRUE(field.chips().isEmpty());
    // Typed in capitals: the match ignores case, and the click replaces the text with the book's
    // spelling.
    field.setText(QStringLiteral("CY"));
    ASSERT_EQ(field.chips().size(), 1);
    // Without a name the address is already the chip's main text, so there is no label to repeat
    // it.
    EXPECT_EQ(field.chips().at(0)->findChild<QLabel*>(QStringLiteral("email")), nullptr);
    QTest::mouseClick(field.chips().at(0), Qt::LeftButton);
    EXPECT_EQ(field.text(), QStringLiteral("cy@example.com"));
}

TEST_F(ContactWidgetsTest, ChipsTooWideForTheFieldShortenTheirTextsWithAnEllipsis)
{
    // Four contacts, as many as are suggested at once, with names and addresses too long to be
    // shown whole in a field 520 wide.
    for (int i = 1; i <= 4; ++i)
        note(QStringLiteral("bartholomew.lindqvist-%1@example-studio.com").arg(i),
            QStringLiteral("Bartholomew Lindqvist-Svensson %1").arg(i));
    EmailField field(*book, QStringLiteral("Their email"));
    field.resize(520, 80);
    field.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    QTest::keyClicks(field.lineEdit(), QStringLiteral("bart"));
    ASSERT_EQ(field.chips().size(), 4);
    for (ContactChip* chip : field.chips()) {
        SCOPED_TRACE(chip->contact().email.toStdString());
        EXPECT_LE(chip->geometry().right(), field.width());
        // Name and e-mail are checked one by one, since either could overflow or be squeezed away
        // while the chip as a whole still fits.
        for (QLabel* label : chip->findChildren<QLabel*>()) {
            if (label->text().isEmpty())
                continue; // the avatar
            // What is drawn fits its label, and says that it was shortened.
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width())
                << label->text().toStdString();
            EXPECT_TRUE(label->text().contains(QChar(0x2026))) << label->text().toStdString();
            EXPECT_GT(label->width(), 40); // shares the room, not squeezed away
        }
    }
}

TEST_F(ContactWidgetsTest, PopupTicksRewriteTheField)
{
    note(QStringLiteral("bo@example.com"), QStringLiteral("Bo"));
    note(QStringLiteral("cy@example.com"), QStringLiteral("Cy"));
    EmailField field(*book, QStringLiteral("Their email"));
    field.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    // Mixes a semicolon, a line feed, another case of Bo's address and an unfinished word, so the
    // ticks have to cope with all of them.
    field.setText(QStringLiteral("ann@x.io;BO@example.com\nfrag"));

    QTest::mouseClick(field.bookButton(), Qt::LeftButton);
    ASSERT_TRUE(field.showBook());
    ContactPicker* picker = field.picker();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(field.popup()->size(), QSize(340, 360));
    EXPECT_TRUE(picker->searchField()->text().isEmpty());
    EXPECT_EQ(emails(picker->rows()), (QStringList { "cy@example.com", "bo@example.com" }));
    EXPECT_FALSE(picker->rows().at(0)->on());
    EXPECT_TRUE(picker->rows().at(1)->on()) << "ticks ignore case";

    // Ticking Cy appends; the separators all become ", ".
    QTest::mouseClick(picker->rows().at(0), Qt::LeftButton);
    EXPECT_EQ(field.text(), QStringLiteral("ann@x.io, BO@example.com, frag, cy@example.com"));
    // Waits until the new tick is visible before the next click, which again picks its row by
    // position.
    ASSERT_TRUE(waitFor([&] { return picker->rows().size() == 2 && picker->rows().at(0)->on(); }));
    // Unticking Bo removes his entry whatever its case; the others stay in place.
    QTest::mouseClick(picker->rows().at(1), Qt::LeftButton);
    EXPECT_EQ(field.text(), QStringLiteral("ann@x.io, frag, cy@example.com"));

    // The search narrows; a book with people but no match shows an empty list.
    QTest::keyClicks(picker->searchField(), QStringLiteral("zzz"));
    EXPECT_TRUE(waitFor([&] { return picker->rows().isEmpty(); }));
    // The text for an empty book must not appear here: the book still has two people, and only the
    // search has no match.
    EXPECT_EQ(picker->emptyText(), nullptr);

    // Closing and opening again starts the search afresh.
    field.setShowBook(false);
    EXPECT_FALSE(field.showBook());
    field.setShowBook(true);
    // Asked for again instead of using the earlier pointer, as closing need not keep the old
    // picker alive.
    ASSERT_NE(field.picker(), nullptr);
    EXPECT_TRUE(field.picker()->searchField()->text().isEmpty());
    field.setShowBook(false);
}

TEST_F(ContactWidgetsTest, RemovingAContactUnticksItAndSavesTheBook)
{
    note(QStringLiteral("Bo@Example.com"), QStringLiteral("Bo"), true);
    note(QStringLiteral("cy@example.com"));
    // Another form of Bo's address, as an older book may hold it.
    std::vector<Contact> all = book->all();
    Contact twin = all[0];
    twin.email = QStringLiteral("bo@example.COM");
    all.push_back(twin);
    // Replaces the whole list and keeps both spellings side by side, which the count of three rows
    // below depends on.
    book->setAll(all);

    // The selection belongs to the test, and the picker reads and writes it through the two
    // callbacks. It is declared first so that it outlives the picker, whose callbacks refer to it.
    QStringList selected { "x@y.z", "bo@example.com" };
    ContactPicker picker(*book, { [&] { return selected; }, [&](const QStringList& l) { selected = l; } },
        QStringLiteral("Your contacts"), QStringLiteral("Note"));
    picker.resize(340, 360);
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker));
    ASSERT_EQ(picker.rows().size(), 3);
    // These pointers are used only up to the removal. After that the rows may be replaced, so the
    // test goes back to picker.rows().
    ContactRow* cy = picker.rows().at(0);
    ContactRow* bo = picker.rows().at(1);
    EXPECT_EQ(cy->contact().email, QStringLiteral("cy@example.com"));

    // Nothing at the end of someone nothing came from, until the pointer is over the row.
    EXPECT_EQ(cy->receivedMark(), nullptr);
    EXPECT_FALSE(cy->removeButton()->isVisible());
    ASSERT_NE(bo->receivedMark(), nullptr);
    EXPECT_TRUE(bo->receivedMark()->isVisible());
    EXPECT_EQ(bo->receivedMark()->toolTip(), QStringLiteral("You’ve received from them"));
    // Sets the hover state directly, so the result does not depend on where the real pointer is.
    // The remove button then takes the place of the mark.
    bo->setHover(true);
    EXPECT_TRUE(bo->removeButton()->isVisible());
    EXPECT_FALSE(bo->receivedMark()->isVisible());
    EXPECT_EQ(bo->removeButton()->toolTip(), QStringLiteral("Remove from contacts"));

    QTest::mouseClick(bo->removeButton(), Qt::LeftButton);
    EXPECT_EQ(selected, QStringList { "x@y.z" });
    EXPECT_EQ(bookEmails(), QStringList { "cy@example.com" });
    ASSERT_TRUE(waitFor([&] { return picker.rows().size() == 1; }));
    QFile saved(dir.filePath(QStringLiteral("contacts.json")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    // QByteArray::contains() is case-sensitive, so the two spellings are searched for separately.
    // The text stops before ".com" so that it also covers the twin's ".COM".
    EXPECT_FALSE(bytes.contains("bo@example")) << bytes.toStdString();
    EXPECT_FALSE(bytes.contains("Bo@Example")) << bytes.toStdString();

    // The last contact gone: the text of an empty book.
    book->remove(book->all()[0]);
    ASSERT_TRUE(waitFor([&] { return picker.rows().isEmpty(); }));
    ASSERT_NE(picker.emptyText(), nullptr);
    EXPECT_EQ(picker.emptyText()->text(),
        QStringLiteral("No one yet. People you send to or receive from appear here automatically."));
}

TEST_F(ContactWidgetsTest, AvatarPaintsItsHue)
{
    Contact c;
    // The address whose hue number is 642, so the expected hue is 642 / 997, about 0.644.
    c.email = QStringLiteral("abc");
    Avatar avatar(c, 28);
    EXPECT_EQ(avatar.size(), QSize(28, 28));
    QImage image(avatar.size(), QImage::Format_ARGB32_Premultiplied);
    // Starts from a clear image and renders without the window background, so a pixel the avatar
    // does not paint keeps an alpha of 0.
    image.fill(Qt::transparent);
    avatar.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // Near the top-left edge of the circle the start colour shows.
    const QColor at = image.pixelColor(8, 8);
    // The circle has its centre at (14, 14) and a radius of 14. The point (8, 8) lies about 8.5
    // from the centre and is inside, while (0, 0) lies about 19.8 away and is outside. The
    // tolerance allows for a hue worked out from 8-bit channels.
    EXPECT_NEAR(at.hsvHueF(), 642.0 / 997.0, 0.03);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "outside the circle";
}

} // namespace
