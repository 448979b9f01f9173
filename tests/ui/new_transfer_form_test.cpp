/*
 * Checks the transfer form from its plain rules up to a whole send. The rule tests run tables of
 * input and expected output through static functions. The fixture tests drive the form of a live
 * model whose publishing, sharing, delivery and upload steps are replaced by recorders, so a send
 * can be followed into the engine's list, the recents and the shown pane. The services must be in
 * place before a send, and counting must have ended, since a form that is still counting is not
 * ready. The recorders then tell which road the send took.
 */
#include "cloud/cloud_account.h"
#include "cloud/cloud_prefs.h"
#include "links/drop_target.h"
#include "model/contact_book.h"
#include "model/recents.h"
#include "net/key_table.h"
#include "net/wire_crypto.h"
#include "platform/keychain.h"
#include "platform/user_defaults.h"
#include "service/account.h"
#include "service/links.h"
#include "support/test_config.h"
#include "ui/new_transfer_form.h"
#include "widget_rig.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using Way = NewTransferForm::Way;

// A failed ASSERT_TRUE returns from this helper alone; the calling test goes on. The file is
// flushed and closed when `f` goes out of scope, so a size read after the call sees all the bytes.
void write(const QString& path, const QByteArray& bytes)
{
    // Opening for writing does not create folders, so for "Photos/c10.jpg" the "Photos" part has
    // to exist first.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

TEST(NewTransferFormRules, RecipientsSplitAtCommasSemicolonsSpacesAndLineFeeds)
{
    struct Case {
        QString text;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        { "", {} },
        { "a@b.c", { "a@b.c" } },
        { "a@b.c, ;d@e.f", { "a@b.c", "d@e.f" } },
        { "a@b.c;d@e.f", { "a@b.c", "d@e.f" } },
        { "a@b.c\nd@e.f", { "a@b.c", "d@e.f" } },
        { "a@b.c\td@e.f", { "a@b.c\td@e.f" } },
        { "\ta@b.c\t , ", { "a@b.c" } },
        { "a@b.c word", { "a@b.c", "word" } },
    };
    for (const Case& c : cases) {
        // Names the input in a failure message, since the assertion's line is the same for all the
        // cases.
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(NewTransferForm::splitEmails(c.text), c.expected);
    }
    // The first bad piece in list order is reported, not the worst one: "word" comes before "x@y"
    // here, and the last check below shows that "x@y" is bad as well.
    EXPECT_EQ(NewTransferForm::firstBadEmail({ "a@b.c", "word", "x@y" }), QStringLiteral("word"));
    // A tab inside a piece does not make it bad. The splitter leaves such a piece whole, so the
    // two rules have to be read together.
    EXPECT_EQ(NewTransferForm::firstBadEmail({ "a@b.c\td@e.f" }), std::nullopt);
    EXPECT_EQ(NewTransferForm::firstBadEmail({ "x@y", "word" }), QStringLiteral("x@y"));
}

// Readiness needs at least one file, a finished count, a total within the limit and no bad
// address. A drop target lifts the address condition and leaves the size condition standing.
TEST(NewTransferFormRules, ReadyTable)
{
    // The limit itself is allowed: a total of `tb` is ready and `tb + 1` is not.
    constexpr qint64 tb = NewTransferForm::maxBytes;
    struct Case {
        const char* name;
        qint64 files, total;
        // The cases fill these four flags by position, so a change of order here silently changes
        // what the rows mean.
        bool counting, dropTarget, badEmail, expected;
    };
    const std::vector<Case> cases = {
        { "one file", 1, 10, false, false, false, true },
        { "no files", 0, 0, false, false, false, false },
        { "exactly 1 TB", 3, tb, false, false, false, true },
        { "one byte more", 3, tb + 1, false, false, false, false },
        { "still counting", 1, 10, true, false, false, false },
        { "bad address", 1, 10, false, false, true, false },
        { "drop target overrides a bad address", 1, 10, false, true, true, true },
        { "drop target does not override the size", 1, tb + 1, false, true, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NewTransferForm::isReady(c.files, c.total, c.counting, c.dropTarget, c.badEmail), c.expected);
    }
}

// The limit counts characters as a reader sees them, not UTF-16 units, so a cut must not fall
// inside a character made of several units.
TEST(NewTransferFormRules, MessageIsCutToAThousandCharactersAsSeen)
{
    EXPECT_EQ(NewTransferForm::cutDetails(QString(1200, QLatin1Char('x'))).size(), 1000);
    // A flag is two code points of two UTF-16 units each: one character.
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");
    // 1001 flags are 4004 UTF-16 units. A cut at 1000 units would leave 250 flags, while the rule
    // keeps 1000 of them and drops one.
    const QString flags = flag.repeated(1001);
    EXPECT_EQ(NewTransferForm::characterCount(flags), 1001);
    EXPECT_EQ(NewTransferForm::cutDetails(flags), flag.repeated(1000));
    EXPECT_EQ(NewTransferForm::cutDetails(QStringLiteral("short")), QStringLiteral("short"));
}

// Picking a recent e-mail address adds it after the ones already typed, unless it is there in any
// letter case; then the text stays exactly as it was, separators included. For a name or project
// the picked value takes the place of the text.
TEST(NewTransferFormRules, RecentPickKeepsOtherRecipients)
{
    using F = Recents::Field;
    struct Case {
        const char* name;
        F field;
        // What the field holds before the pick, the picked value, and what the field holds after
        // it.
        QString text, value, expected;
    };
    const std::vector<Case> cases = {
        { "blank e-mail", F::email, "  ", "b@x.io", "b@x.io" },
        { "another address is added", F::email, "a@x.io", "b@x.io", "a@x.io, b@x.io" },
        { "the same address", F::email, "a@x.io", "a@x.io", "a@x.io" },
        { "first of two stays with the second", F::email, "a@x.io, b@x.io", "a@x.io", "a@x.io, b@x.io" },
        { "letter case", F::email, "A@x.io; b@x.io", "a@x.io", "A@x.io; b@x.io" },
        { "tail of a longer address is a new one", F::email, "anna@x.io", "na@x.io", "anna@x.io, na@x.io" },
        { "name replaces", F::name, "Ann", "Bo", "Bo" },
        { "project replaces", F::project, "Old", "New", "New" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecentPick::apply(c.field, c.text, c.value), c.expected);
    }
}

// Holds the form's fake services and the records they write. A test calls fakePublish, fills the
// form, sends, and then reads the vectors beside the model's own state. GoogleTest makes a new
// fixture object for each test, so the records start empty.
class NewTransferFormTest : public widgets::ModelRig {
protected:
    // Looked up from the current model at each call, so it still gives the right form after
    // restartModel has replaced the model. A reference kept across that call would belong to the
    // old one.
    NewTransferForm& form() { return NewTransferForm::of(*model); }

    // A publisher that answers `answer` once `gate` fires (at once without one).
    void fakePublish(std::optional<QString> answer, QTimer* gate = nullptr)
    {
        NewTransferForm::Services s;
        // The transfer is taken by value because the coroutine may be suspended at the gate, and a
        // reference to the caller's object might not last that long.
        s.publish = [this, answer, gate](OutgoingTransfer t) -> QCoro::Task<std::optional<QString>> {
            // Recorded before the wait, so a test can see that publishing has begun while it is
            // still held at the gate.
            published.push_back(t);
            if (gate)
                co_await *gate;
            // No value stands for success; a text is the reason for the failure, which the form
            // puts after "Couldn’t make the link: ".
            co_return answer;
        };
        // Answers at once with an empty list. That `posted` stays empty is how tests show that no
        // recipient was told.
        s.postToInboxes = [this](OutgoingTransfer t) -> QCoro::Task<QStringList> {
            posted.push_back(t);
            co_return QStringList {};
        };
        // This and the next two services just note the call. Which of `shared`, `delivered` and
        // `uploads` has grown tells how the transfer went on.
        s.share = [this](Way way, const OutgoingTransfer& t) { shared.push_back({ way, t.id }); };
        s.deliver = [this](const QUuid& id) { delivered.push_back(id); };
        s.startCloudUpload = [this](const QUuid& id) { uploads.push_back(id); };
        // Replaces the services but does not empty the records. A test that sends several times
        // has to clear the vectors itself if it counts from zero.
        form().setServices(s);
    }

    // The model made again, as a new start finds the keychain and settings.
    void restartModel()
    {
        // The delegate lets go of the old model before that is destroyed, so it is not left with a
        // pointer to a dead object.
        delegate->setModel(nullptr);
        // Destroyed before the new one is made. Plain assignment would build the new model while
        // the old one still existed, and what the old one does at its end could then come after
        // the new one had read its settings.
        model.reset();
        model = std::make_unique<AppModel>();
        delegate->setModel(model.get());
    }

    // Someone's receiving link, opened on this computer.
    static DropTarget target(std::optional<QString> provider, const QString& project = QStringLiteral("Proofs"))
    {
        // The id and secret are new on each call, so two targets never compare as the same link; a
        // test that checks `dropTo` keeps the target it set. `provider` is a letter such as "t" or
        // "d", or no value for a link that offers no upload.
        DropTarget d;
        d.payload.t = QUuid::createUuid();
        d.payload.s = WireCrypto::newSecret();
        d.payload.h = QStringList { QStringLiteral("192.0.2.7") };
        d.payload.p = 4100;
        d.payload.n = QStringLiteral("Cy");
        d.payload.c = QStringLiteral("Studio");
        d.payload.j = project;
        d.payload.k = QStringLiteral("drop");
        d.payload.r = provider;
        return d;
    }

    // Writes the same one-byte file each time. It can be called again after a send, because the
    // form is then cleared and the path is no longer listed.
    void addOneFile()
    {
        write(files.filePath("a.txt"), "a");
        addFiles({ QUrl::fromLocalFile(files.filePath("a.txt")) });
    }

    const OutgoingTransfer& only()
    {
        // ASSERT_EQ cannot be used in a function that returns a value. A wrong count is therefore
        // reported and the first transfer still returned, so the list must hold at least one.
        EXPECT_EQ(model->sender()->transfers().size(), 1u);
        return model->sender()->transfers().front();
    }

    // Adding goes on after add() has returned, so this waits for counting() to turn false. Without
    // the wait the form would not be ready and a send straight afterwards would do nothing.
    void addFiles(const QList<QUrl>& urls)
    {
        form().add(urls);
        ASSERT_TRUE(testsupport::waitFor([&] { return !form().counting(); }));
    }

    // Waits for working() to turn false, whether the send succeeded or failed. It also returns
    // after a send that was refused, so callers have to check the outcome themselves.
    void sendAndWait(Way way)
    {
        auto task = form().send(way);
        ASSERT_TRUE(testsupport::waitFor([&] { return !form().working(); }));
    }

    // Deleted with its contents when the fixture goes, so files of one test are not found by the
    // next.
    QTemporaryDir files;
    // Copies of the transfers as the services received them, before any later change in the
    // engine's list.
    std::vector<OutgoingTransfer> published, posted;
    std::vector<std::pair<Way, QUuid>> shared;
    std::vector<QUuid> delivered, uploads;
};

// The test cloud folder for one test, in force while this lives.
class TestCloudFolder {
public:
    // Members are built before this body runs, so `dir` already has its path when the
    // configuration takes it.
    TestCloudFolder()
    {
        testsupport::configure([this](platform::Config& c) { c.cloudTestDir = dir.path(); });
    }
    // Takes the setting back, since the configuration outlives the test and a later one would
    // otherwise still upload to a test folder. The body runs before `dir` is deleted, so the
    // configuration does not point at a missing folder.
    ~TestCloudFolder()
    {
        testsupport::configure([](platform::Config& c) { c.cloudTestDir.reset(); });
    }
    QTemporaryDir dir;
};

// Files stay in the order of their additions, and inside a folder they are sorted with numbers
// read as numbers.
TEST_F(NewTransferFormTest, AddSkipsListedFilesAndKeepsTheOrderOfAdditions)
{
    // The contents give the headline its total: 1 + 2 + 1 + 1 = 5 bytes for the four files that
    // count. The hidden file would add one more if it were listed.
    write(files.filePath("one.txt"), "1");
    write(files.filePath("Photos/c10.jpg"), "10");
    write(files.filePath("Photos/a.jpg"), "a");
    write(files.filePath("Photos/c9.jpg"), "9");
    write(files.filePath("Photos/.hidden"), "h");
    const QUrl one = QUrl::fromLocalFile(files.filePath("one.txt"));
    const QUrl photos = QUrl::fromLocalFile(files.filePath("Photos"));

    addFiles({ one });
    // `one` is already listed and is skipped, and "gone" does not exist and adds nothing, so three
    // new files come from the folder.
    addFiles({ one, photos, QUrl::fromLocalFile(files.filePath("gone")) });
    QStringList paths;
    for (const PickedFile& f : form().files())
        paths << f.relativePath;
    // c9 stands before c10; a plain comparison of characters would turn them round, as "1" sorts
    // before "9".
    EXPECT_EQ(paths, (QStringList { "one.txt", "Photos/a.jpg", "Photos/c9.jpg", "Photos/c10.jpg" }));
    EXPECT_EQ(form().filesHeadline(), QStringLiteral("4 files, 5 bytes"));

    // A folder and a file inside it in one addition: listed twice, removed together.
    form().clear();
    // Skipping looks at files listed before the addition, not at doubles within it: three from the
    // folder and one named directly make four.
    addFiles({ photos, QUrl::fromLocalFile(files.filePath("Photos/a.jpg")) });
    ASSERT_EQ(form().files().size(), 4u);
    // Removal goes by path, so both entries of a.jpg leave and 4 - 2 = 2 stay.
    form().remove(files.filePath("Photos/a.jpg"));
    EXPECT_EQ(form().files().size(), 2u);

    // Two additions asked back to back land in that order.
    form().clear();
    // Not addFiles, which would wait between the two. The folder takes more work than the single
    // file, and the single file must still come last.
    form().add({ photos });
    form().add({ one });
    EXPECT_TRUE(form().counting());
    EXPECT_FALSE(form().ready());
    ASSERT_TRUE(testsupport::waitFor([&] { return !form().counting(); }));
    ASSERT_EQ(form().files().size(), 4u);
    EXPECT_EQ(form().files().back().relativePath, QStringLiteral("one.txt"));
    // Compares the first eight characters, so this check covers the count and leaves the size
    // open.
    EXPECT_EQ(form().filesHeadline().left(8), QStringLiteral("4 files,"));
}

// Takes the form through its reasons one at a time: no files, a bad address, too many bytes. Each
// is removed before the next is set up, so the hint can have no other cause.
TEST_F(NewTransferFormTest, HintNamesTheRealReason)
{
    EXPECT_EQ(form().hint(), QStringLiteral("Add files first, then pick how to send the link."));
    write(files.filePath("a"), "x");
    addFiles({ QUrl::fromLocalFile(files.filePath("a")) });
    EXPECT_TRUE(form().ready());
    EXPECT_EQ(form().hint(), QStringLiteral("Pick how to send the link. The files come straight from this computer."));
    form().setRecipients(QStringLiteral("ann@example.com word"));
    EXPECT_FALSE(form().ready());
    EXPECT_EQ(form().hint(), QStringLiteral("Fix the email address first."));
    EXPECT_EQ(form().badEmailText(), QStringLiteral("“word” doesn’t look like an email address."));
    // Without this the bad address would still be there and could hide the size as the reason.
    form().setRecipients({});
    EXPECT_EQ(form().sizeWarning(), QString());

    // A sparse file of exactly 1 TB beside the one byte: the size is the reason.
    QFile big(files.filePath("big.bin"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // Resizing sets the length without writing the data. Where the file system refuses, the test
    // is skipped, as real content of that size is out of the question.
    if (!big.resize(NewTransferForm::maxBytes))
        GTEST_SKIP() << "no sparse file of 1 TB here";
    big.close();
    addFiles({ QUrl::fromLocalFile(files.filePath("big.bin")) });
    // The limit plus the one byte of "a", the smallest total that is too large.
    EXPECT_EQ(form().total(), NewTransferForm::maxBytes + 1);
    EXPECT_FALSE(form().ready());
    EXPECT_EQ(form().hint(), QStringLiteral("That’s more than 1 TB. Send it as two transfers."));
    EXPECT_EQ(form().sizeWarning(), QStringLiteral("That’s more than 1 TB. Send it as two transfers."));
    // Taking that byte away brings the total back to exactly the limit, which is allowed, so the
    // form is ready and the warning goes.
    form().remove(files.filePath("a"));
    EXPECT_TRUE(form().ready());
    EXPECT_EQ(form().sizeWarning(), QString());
}

// The counter stays empty up to 800 characters and shows from 801. Longer text is cut when it is
// set, not when it is sent, so the field itself holds 1000 of the 1200.
TEST_F(NewTransferFormTest, DetailsCounterFrom801)
{
    form().setDetails(QString(800, QLatin1Char('a')));
    EXPECT_EQ(form().detailsCounter(), QString());
    form().setDetails(QString(801, QLatin1Char('a')));
    EXPECT_EQ(form().detailsCounter(), QStringLiteral("801 of 1000"));
    form().setDetails(QString(1200, QLatin1Char('a')));
    EXPECT_EQ(form().details.size(), 1000);
}

// Follows one successful send from untidy input to its last effect. Texts are trimmed in the
// transfer and not in the form, and the checks go from the published transfer to the engine, the
// key, the recents, the form and the pane.
TEST_F(NewTransferFormTest, SendBuildsTheTransferRegistersItsKeyClearsTheFormAndShowsIt)
{
    write(files.filePath("Docs/b.txt"), "bee");
    write(files.filePath("a.txt"), "a");
    addFiles({ QUrl::fromLocalFile(files.filePath("a.txt")), QUrl::fromLocalFile(files.filePath("Docs")) });
    fakePublish(std::nullopt);
    // The form's company is blank below, so the transfer takes this kept one, trimmed from "
    // Acme\t" to "Acme".
    platform::UserDefaults::setValue(QStringLiteral("kestrove.company"), QStringLiteral("  Acme\t"));
    form().setName(QStringLiteral("  Ann Lee\t"));
    form().setCompany(QStringLiteral("   "));
    form().setProject(QStringLiteral(" Spring "));
    form().setDetails(QStringLiteral("\n  Hello there \n"));
    form().setRecipients(QStringLiteral("bo@example.com; cy@example.com"));

    // Taken before the send as the lower bound for the transfer's creation time.
    const platform::Date before = platform::Clock::now();
    sendAndWait(Way::copy);

    ASSERT_EQ(published.size(), 1u);
    // A reference into `published`, good as long as nothing more is added to the vector; this test
    // sends once.
    const OutgoingTransfer& t = published[0];
    EXPECT_EQ(t.linkID.size(), 12);
    // The permitted characters leave out 0, 1, I, L and O, which are easily mistaken for one
    // another when a link is read or typed.
    for (const QChar c : t.linkID)
        EXPECT_TRUE(QStringLiteral("23456789ABCDEFGHJKMNPQRSTUVWXYZ").contains(c));
    const auto secret = WireCrypto::decodeSecret(t.secret);
    // The secret is used through the optional from here on, so the test has to stop if decoding
    // failed.
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 16);
    EXPECT_EQ(t.fromName, QStringLiteral("Ann Lee"));
    EXPECT_EQ(t.company, QStringLiteral("Acme"));
    EXPECT_EQ(t.fromEmail, model->account()->email());
    EXPECT_EQ(t.project, QStringLiteral("Spring"));
    EXPECT_EQ(t.details, QStringLiteral("Hello there"));
    EXPECT_EQ(t.recipients, (QStringList { "bo@example.com", "cy@example.com" }));
    ASSERT_EQ(t.files.size(), 2u);
    // Position, relative path and size. A file from an added folder keeps the folder's name in its
    // path, and "bee" gives the 3 bytes of the second entry.
    EXPECT_EQ(t.files[0], (FileEntry { 0, QStringLiteral("a.txt"), 1 }));
    EXPECT_EQ(t.files[1], (FileEntry { 1, QStringLiteral("Docs/b.txt"), 3 }));
    // Runs parallel to `files`: the path at an index is the source of the entry at that index.
    EXPECT_EQ(t.paths, (QStringList { files.filePath("a.txt"), files.filePath("Docs/b.txt") }));
    EXPECT_GE(t.created, before);
    EXPECT_EQ(t.state, OutgoingTransfer::State::waiting);
    EXPECT_EQ(t.sentBytes, 0);
    EXPECT_FALSE(
        t.receiverName || t.completed || t.paused || t.notice || t.dropTo || t.dropDelivered || t.dropName || t.cloud);

    // First in the engine's list, its key under the transfer's id.
    ASSERT_FALSE(model->sender()->transfers().empty());
    EXPECT_EQ(model->sender()->transfers().front(), t);
    const auto crypto = model->sender()->keys().crypto(t.id);
    ASSERT_TRUE(crypto);
    // The engine's key must be the one derived from the secret in the published transfer, or
    // whoever has the link could not decrypt the files.
    EXPECT_EQ(crypto->key(), WireCrypto::key(*secret));

    // The recipients were told, remembered and noted; the form is cleared
    // but for name and company; the pane shows the transfer; the link copied.
    ASSERT_EQ(posted.size(), 1u);
    // The recipient named last stands first, so the recents list the newest entry at the top.
    EXPECT_EQ(Recents::list(Recents::Field::email).first(), QStringLiteral("cy@example.com"));
    EXPECT_EQ(Recents::list(Recents::Field::name).first(), QStringLiteral("Ann Lee"));
    // The company came from the settings and not from the form, and a text filled in that way is
    // not remembered.
    EXPECT_TRUE(Recents::list(Recents::Field::company).isEmpty());
    EXPECT_TRUE(form().files().empty());
    EXPECT_EQ(form().project, QString());
    EXPECT_EQ(form().details, QString());
    EXPECT_EQ(form().recipients, QString());
    // The form keeps the name as typed, spaces and tab included; the trimmed "Ann Lee" went into
    // the transfer and the recents.
    EXPECT_EQ(form().name, QStringLiteral("  Ann Lee\t"));
    EXPECT_EQ(model->pane(), AppModel::Pane::outgoing(t.id));
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0], std::make_pair(Way::copy, t.id));
    EXPECT_FALSE(form().problem());
}

// The transfer and its key are in the engine before publishing is known to have worked, so a
// failure has to take both out again. The form keeps its content for another attempt.
TEST_F(NewTransferFormTest, PublishFailureRemovesTheTransferAndItsKeyAndKeepsTheForm)
{
    write(files.filePath("a.txt"), "a");
    addFiles({ QUrl::fromLocalFile(files.filePath("a.txt")) });
    fakePublish(QStringLiteral("Sign in to make a link."));
    form().setProject(QStringLiteral("Kept"));
    form().setRecipients(QStringLiteral("bo@example.com"));
    // Set beforehand so that the later check means something: a failed send must leave the user on
    // this pane.
    model->setPane(AppModel::Pane::newTransfer());

    sendAndWait(Way::email);

    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(form().problem(), QStringLiteral("Couldn’t make the link: Sign in to make a link."));
    EXPECT_TRUE(model->sender()->transfers().empty());
    EXPECT_FALSE(model->sender()->keys().contains(published[0].id));
    EXPECT_EQ(form().files().size(), 1u);
    EXPECT_EQ(form().project, QStringLiteral("Kept"));
    EXPECT_EQ(form().recipients, QStringLiteral("bo@example.com"));
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(shared.empty());

    // The next send starts without the old problem.
    fakePublish(std::nullopt);
    // The file is still in the form after the failure, so this send is ready without adding
    // anything.
    sendAndWait(Way::copy);
    EXPECT_FALSE(form().problem());
}

// A send clears what it has sent, not whatever the form holds when publishing ends. Holding the
// publisher at a gate leaves room to edit the form in between.
TEST_F(NewTransferFormTest, EditsAndFilesAddedWhilePublishingAreKept)
{
    write(files.filePath("a.txt"), "a");
    write(files.filePath("late.txt"), "late");
    addFiles({ QUrl::fromLocalFile(files.filePath("a.txt")) });
    // Publishing waits for the gate's timeout; the test fires it early.
    QTimer gate;
    gate.setSingleShot(true);
    // One hour in milliseconds, far longer than the test runs, so the gate does not open by
    // itself.
    gate.start(3'600'000);
    fakePublish(std::nullopt, &gate);
    form().setProject(QStringLiteral("First"));
    form().setDetails(QStringLiteral("Same message"));

    auto task = form().send(Way::copy);
    ASSERT_TRUE(testsupport::waitFor([&] { return published.size() == 1; }));
    EXPECT_TRUE(form().working());
    // A second click while working starts nothing.
    auto again = form().send(Way::copy);
    addFiles({ QUrl::fromLocalFile(files.filePath("late.txt")) });
    form().setProject(QStringLiteral("Second"));
    // Starting the timer again with 0 ms replaces the hour, so publishing resumes once events are
    // processed.
    gate.start(0);
    ASSERT_TRUE(testsupport::waitFor([&] { return !form().working(); }));

    EXPECT_EQ(published.size(), 1u);
    EXPECT_EQ(model->sender()->transfers().size(), 1u);
    // a.txt was sent and is taken out; late.txt was added during the wait and stays.
    ASSERT_EQ(form().files().size(), 1u);
    EXPECT_EQ(form().files()[0].relativePath, QStringLiteral("late.txt"));
    // The project was changed after the send began and is kept. The details were still the text
    // that was sent, so they are cleared.
    EXPECT_EQ(form().project, QStringLiteral("Second"));
    EXPECT_EQ(form().details, QString());
}

// Blank means nothing left after trimming. The transfer then gets the default, and the default
// does not enter the recents, where it would look like something the user had typed.
TEST_F(NewTransferFormTest, BlankTextsTakeTheDefaultsWithoutBeingRemembered)
{
    write(files.filePath("a.txt"), "a");
    addFiles({ QUrl::fromLocalFile(files.filePath("a.txt")) });
    fakePublish(std::nullopt);
    form().setName(QStringLiteral("   "));
    form().setCompany(QStringLiteral("\t"));
    form().setProject(QStringLiteral("  "));
    // 1005 letters and three spaces; the transfer ends up with the permitted 1000.
    form().setDetails(QString(1005, QLatin1Char('m')) + QStringLiteral("   "));
    sendAndWait(Way::push);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].fromName, model->displayName());
    EXPECT_EQ(published[0].project, QStringLiteral("Kestrove Package Delivery"));
    EXPECT_EQ(published[0].details.size(), 1000);
    EXPECT_TRUE(published[0].recipients.isEmpty());
    EXPECT_TRUE(Recents::list(Recents::Field::project).isEmpty());
    // With no recipients the inbox service is not called at all.
    EXPECT_TRUE(posted.empty());
}

// The form is empty, so the send must end before it reaches the publisher or the engine's list.
// The fakes are installed so that a send that did start would leave a record.
TEST_F(NewTransferFormTest, NotReadyDoesNothing)
{
    fakePublish(std::nullopt);
    sendAndWait(Way::copy);
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(model->sender()->transfers().empty());
}

TEST_F(NewTransferFormTest, PushWithoutRecipientsOpensThePushSheetOfTheNewTransfer)
{
    write(files.filePath("a.txt"), "a");
    addFiles({ QUrl::fromLocalFile(files.filePath("a.txt")) });
    // The model's own sharing, with publishing replaced.
    NewTransferForm::Services s = NewTransferForm::defaultServices(*model);
    s.publish = [](OutgoingTransfer) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    form().setServices(s);
    sendAndWait(Way::push);
    ASSERT_EQ(model->sender()->transfers().size(), 1u);
    EXPECT_EQ(model->pushNext(), model->sender()->transfers()[0].id);
}

// The chosen method and the method in force are separate. The choice is kept even when its account
// is not connected; the account in force is then null and the form falls back to peer to peer.
TEST_F(NewTransferFormTest, MethodTilesFollowTheConnectedAccountsAndTheChoiceIsKept)
{
    using Tile = NewTransferForm::Tile;
    // Builds an expected tile from plain literals. Title and help are read as UTF-8, because the
    // help texts hold characters outside Latin-1.
    const auto tile = [](std::optional<CloudProvider> p, const char* title, const char* icon, bool available,
                          bool selected, const char* help) {
        return Tile { p, QString::fromUtf8(title), QString::fromLatin1(icon), available, selected,
            QString::fromUtf8(help) };
    };
    addOneFile();
    // Nothing connected: peer to peer, whatever was chosen.
    form().chooseMethod(CloudProvider::google);
    EXPECT_EQ(CloudPrefs::method(), CloudProvider::google);
    EXPECT_EQ(form().cloudAccount(), nullptr);
    EXPECT_EQ(form().tiles(),
        (std::vector<Tile> {
            tile(std::nullopt, "Peer to Peer", "arrow.left.arrow.right", true, true,
                "Straight from this computer to theirs"),
            tile(CloudProvider::google, "Google Drive", "externaldrive.badge.icloud", false, false,
                "Connect Google Drive in Kestrove ▸ Settings ▸ Cloud"),
            tile(CloudProvider::dropbox, "Dropbox", "shippingbox", false, false,
                "Connect Dropbox in Kestrove ▸ Settings ▸ Cloud"),
        }));
    EXPECT_EQ(form().methodNote(),
        QStringLiteral("Peer to Peer: straight from this computer, up to 1 TB. Keep it on until they’ve downloaded."));
    EXPECT_EQ(form().hint(), QStringLiteral("Pick how to send the link. The files come straight from this computer."));

    // Dropbox connected (its refresh token kept), and chosen in a new form.
    ASSERT_TRUE(QCoro::waitFor(platform::Keychain::write(
        QStringLiteral("com.quorvi.kestrove.cloud.d"), QStringLiteral("Dropbox"), QByteArrayLiteral("refresh"))));
    platform::UserDefaults::setValue(QStringLiteral("kestrove.cloudEmail.d"), QStringLiteral("ann@example.com"));
    // With 0 kept here, the note expected further down still says 15 days.
    platform::UserDefaults::setValue(QStringLiteral("kestrove.cloudKeepDays"), 0);
    restartModel();
    EXPECT_EQ(form().method(), CloudProvider::google) << "the new form starts from the kept choice";
    // The kept choice is Google Drive while Dropbox is the account connected, so no cloud account
    // is in force yet.
    EXPECT_EQ(form().cloudAccount(), nullptr);
    form().chooseMethod(CloudProvider::dropbox);
    EXPECT_EQ(CloudPrefs::method(), CloudProvider::dropbox);
    ASSERT_NE(form().cloudAccount(), nullptr);
    EXPECT_EQ(form().cloudAccount()->provider(), CloudProvider::dropbox);
    const std::vector<Tile> tiles = form().tiles();
    EXPECT_FALSE(tiles[0].selected);
    EXPECT_EQ(tiles[2],
        tile(CloudProvider::dropbox, "Dropbox", "shippingbox", true, true,
            "Upload to your Dropbox first, so this computer can be off"));
    EXPECT_FALSE(tiles[1].available);
    EXPECT_EQ(form().methodNote(),
        QStringLiteral("Uploads to your Dropbox (ann@example.com) first; the link goes out when it’s up, and they "
                       "download from there, so this computer can be off. Encrypted; deleted after 15 days."));
    // The new form has no files, and without any the hint would ask for files instead of speaking
    // of the upload.
    addOneFile();
    EXPECT_EQ(form().hint(), QStringLiteral("Pick how to send the link. It goes out when the upload is done."));
    form().chooseMethod(std::nullopt);
    EXPECT_EQ(CloudPrefs::method(), std::nullopt);
    EXPECT_TRUE(form().tiles()[0].selected);
}

// A test folder takes the place of whichever cloud was chosen. There is no tile for the test
// provider, so none can be shown as selected, not even peer to peer.
TEST_F(NewTransferFormTest, WithATestFolderAnyChosenMethodUploadsThereAndNoTileShowsSelected)
{
    TestCloudFolder cloud;
    addOneFile();
    form().chooseMethod(CloudProvider::google);
    ASSERT_NE(form().cloudAccount(), nullptr);
    EXPECT_EQ(form().cloudAccount()->provider(), CloudProvider::test);
    for (const NewTransferForm::Tile& t : form().tiles())
        EXPECT_FALSE(t.selected) << t.title.toStdString();
    EXPECT_EQ(form().hint(), QStringLiteral("Pick how to send the link. It goes out when the upload is done."));
}

// With a drop target the recipients play no part: a bad one does not block the send, and none
// reaches the transfer or the recents. The link is handed to `deliver` for the target.
TEST_F(NewTransferFormTest, ADropTargetShowsItsBannerHidesTheRecipientsAndDeliversIntoTheLink)
{
    addOneFile();
    fakePublish(std::nullopt);
    form().setRecipients(QStringLiteral("not-an-address"));
    EXPECT_FALSE(form().ready());
    const DropTarget d = target(std::nullopt);
    model->setDropTarget(d);
    EXPECT_TRUE(form().ready()) << "the recipients are not used";
    EXPECT_EQ(form().badEmailText(), QString());
    EXPECT_EQ(form().bannerHeadline(), QStringLiteral("Sending to Cy, Studio"));
    EXPECT_EQ(form().bannerDetail(), QStringLiteral("Their receiving link for “Proofs”."));
    EXPECT_EQ(form().hostedLabel(), QString());
    EXPECT_EQ(form().hostedProvider(), std::nullopt);
    EXPECT_EQ(form().sendToTitle(), QStringLiteral("Send to Cy"));
    // Takes the target's project into the form, and the transfer below gets it from there.
    form().bannerShown();
    EXPECT_EQ(form().project, QStringLiteral("Proofs"));

    sendAndWait(Way::drop);
    ASSERT_EQ(published.size(), 1u);
    const OutgoingTransfer& t = published[0];
    EXPECT_EQ(t.dropTo, d.payload.code());
    EXPECT_EQ(t.dropName, QStringLiteral("Cy"));
    EXPECT_TRUE(t.recipients.isEmpty());
    EXPECT_FALSE(t.cloud);
    EXPECT_EQ(t.project, QStringLiteral("Proofs"));
    EXPECT_EQ(delivered, std::vector<QUuid> { t.id });
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(uploads.empty());
    EXPECT_TRUE(Recents::list(Recents::Field::email).isEmpty()) << "typed recipients are not remembered";
    // A successful send uses the target up, so the next transfer does not go to the same person by
    // accident.
    EXPECT_FALSE(model->dropTarget());
    EXPECT_EQ(model->pane(), AppModel::Pane::outgoing(t.id));
    EXPECT_EQ(only().dropTo, d.payload.code());
}

// The target is dropped after publishing has worked and not before, so the user can try again
// without opening the receiving link once more.
TEST_F(NewTransferFormTest, APublishFailureKeepsTheDropTarget)
{
    addOneFile();
    fakePublish(QStringLiteral("offline"));
    model->setDropTarget(target(std::nullopt));
    sendAndWait(Way::drop);
    EXPECT_TRUE(model->dropTarget());
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(form().problem(), QStringLiteral("Couldn’t make the link: offline"));
    EXPECT_TRUE(model->sender()->transfers().empty());
}

// A link whose provider letter is known offers an upload to its owner's cloud. That road skips
// publishing and delivery and starts an upload instead. An unknown letter is treated like none.
TEST_F(NewTransferFormTest, ALinkThatTakesUploadsGetsTheHostedCopyAndNothingIsPublished)
{
    struct Case {
        const char* name;
        std::optional<QString> letter;
        QString label;
        std::optional<CloudProvider> hosted;
    };
    const std::vector<Case> cases {
        { "Test Cloud", QStringLiteral("t"), QStringLiteral("Upload to Cy’s Test Cloud first"), CloudProvider::test },
        { "Dropbox", QStringLiteral("d"), QStringLiteral("Upload to Cy’s Dropbox first"), CloudProvider::dropbox },
        { "unknown letter", QStringLiteral("x"), QString(), std::nullopt },
        { "no provider", std::nullopt, QString(), std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->setDropTarget(target(c.letter, QString()));
        EXPECT_EQ(form().hostedLabel(), c.label);
        EXPECT_EQ(form().hostedProvider(), c.hosted);
        EXPECT_EQ(form().bannerDetail(), QStringLiteral("Their receiving link."));
        // Switching the option off hides the provider though the link still offers it. It is
        // switched on again so the next case does not start with it off.
        form().setHostedOn(false);
        EXPECT_EQ(form().hostedProvider(), std::nullopt);
        form().setHostedOn(true);
    }

    addOneFile();
    fakePublish(std::nullopt);
    form().setRecipients(QStringLiteral("kept@example.com"));
    form().setProject(QStringLiteral("Stills"));
    model->setDropTarget(target(QStringLiteral("t")));
    EXPECT_EQ(form().methodNote(),
        QStringLiteral("Uploads to Cy’s Test Cloud first; they download from there, so this computer can be off "
                       "once it’s up. Encrypted; no account needed."));
    sendAndWait(Way::drop);
    EXPECT_TRUE(published.empty());
    const OutgoingTransfer t = only();
    ASSERT_TRUE(t.cloud);
    // Compared as a whole, so fields not set here must still have their defaults in the transfer.
    // The piece size is 4 × 1,048,576 bytes.
    CloudCopy expected;
    expected.provider = CloudProvider::test;
    expected.pieceSize = 4'194'304;
    expected.then = QStringLiteral("drop");
    expected.hostedBy = QStringLiteral("Cy");
    EXPECT_EQ(*t.cloud, expected);
    EXPECT_TRUE(t.dropTo);
    EXPECT_EQ(uploads, std::vector<QUuid> { t.id });
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(model->dropTarget());
    EXPECT_TRUE(form().files().empty());
    EXPECT_EQ(form().project, QString());
    EXPECT_EQ(form().recipients, QStringLiteral("kept@example.com")) << "kept on this road";
    EXPECT_EQ(model->pane(), AppModel::Pane::outgoing(t.id));
}

// With the user's own cloud in force the link waits for the upload. `then` keeps the chosen way in
// the transfer as text, so it can be carried out afterwards.
TEST_F(NewTransferFormTest, AConnectedMethodUploadsFirstAndTheLinkFollowsTheChosenWay)
{
    TestCloudFolder cloud;
    struct Case {
        const char* name;
        bool dropTarget;
        Way way;
        QString then;
    };
    const std::vector<Case> cases {
        { "e-mail", false, Way::email, QStringLiteral("email") },
        { "copy", false, Way::copy, QStringLiteral("copy") },
        // Their upload option off: the own copy, and the delivery after it.
        { "drop target", true, Way::drop, QStringLiteral("drop") },
    };
    form().chooseMethod(CloudProvider::dropbox);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The records are shared by the three cases; without clearing, the upload of the first
        // would be counted in the second.
        published.clear();
        uploads.clear();
        fakePublish(std::nullopt);
        addOneFile();
        form().setRecipients(QStringLiteral("bo@example.com"));
        // Switched off before the target is set, so its offer of "d" is not taken and the copy
        // goes to the account in force here, leaving `hostedBy` unset.
        form().setHostedOn(false);
        if (c.dropTarget)
            model->setDropTarget(target(QStringLiteral("d")));
        sendAndWait(c.way);
        EXPECT_TRUE(published.empty()) << "the link goes out when the upload is done";
        EXPECT_TRUE(posted.empty());
        // Transfers of earlier cases stay in the engine's list, so the count grows. The newest
        // stands first.
        const OutgoingTransfer t = model->sender()->transfers().front();
        ASSERT_TRUE(t.cloud);
        EXPECT_EQ(t.cloud->provider, CloudProvider::test);
        EXPECT_EQ(t.cloud->then, c.then);
        EXPECT_FALSE(t.cloud->hostedBy);
        EXPECT_EQ(t.dropTo.has_value(), c.dropTarget);
        // The recipient typed above is left out when a drop target is set and kept otherwise.
        EXPECT_EQ(t.recipients.isEmpty(), c.dropTarget);
        EXPECT_EQ(uploads, std::vector<QUuid> { t.id });
        EXPECT_FALSE(model->dropTarget());
        EXPECT_EQ(form().recipients, QString());
        EXPECT_TRUE(form().files().empty());
        EXPECT_EQ(model->pane(), AppModel::Pane::outgoing(t.id));
        form().setHostedOn(true);
    }
}
