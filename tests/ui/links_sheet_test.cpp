// The receiving-links sheet, its editor and the folder card: rules headless,
// the editor's making and saving against a real kestrove-linkd, and the sheet
// driven offscreen.
#include "app/app_delegate.h"
#include "app/app_model.h"
#include "links/receiving_links.h"
#include "model/prefs.h"
#include "model/recents.h"
#include "platform/user_defaults.h"
#include "service/account.h"
#include "service/links.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "support/wait_for.h"
#include "ui/choosers.h"
#include "ui/code_badge.h"
#include "ui/folder_card.h"
#include "ui/link_editor.h"
#include "ui/link_editor_state.h"
#include "ui/main_window.h"
#include "ui/receiving_links_sheet.h"
#include "ui/share_buttons.h"
#include "ui/trash_button.h"
#include "ui/widget_rig.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>

using testsupport::LinkdProcess;
using testsupport::waitFor;
using Sel = AppModel::LinksSelection;

namespace {

// Builds a record that has never been saved. The secret is base64 of 32 bytes, the same length the
// editor's own links are checked for below. Tests that save a record replace the folder with a
// temporary one.
ReceiveBox box(ReceiveBox::Kind kind, const QString& name, const QString& linkID)
{
    ReceiveBox b;
    b.id = QUuid::createUuid();
    b.kind = kind;
    b.name = name;
    b.secret = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    b.linkID = linkID;
    b.primary = QStringLiteral("/tmp");
    return b;
}

// QUuid prints lower case with braces by default, while the editor identities use upper case
// without them.
QString upper(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

// The identity says which editor the sheet should be showing. Making the permanent link moves it
// from "permanent-new" to "permanent-" plus the id, so the same selection then asks for a
// different editor. Selecting that link by its id gives the bare id instead. A selection whose
// link no longer exists falls back to the new project editor.
TEST(LinksSheetRules, EditorIdentityFollowsTheSelection)
{
    const ReceiveBox perm = box(ReceiveBox::Kind::permanent, {}, QStringLiteral("ABCDEFGHJKMN"));
    const ReceiveBox proj = box(ReceiveBox::Kind::project, QStringLiteral("Spring"), QStringLiteral("PQRSTUVWXYZ2"));
    struct Case {
        const char* name;
        Sel selection;
        std::vector<ReceiveBox> boxes;
        ReceiveBox::Kind kind;
        std::optional<QUuid> box;
        QString identity;
    };
    const Case cases[] = {
        { "permanent, not made", { Sel::Kind::permanent, {} }, { proj }, ReceiveBox::Kind::permanent, std::nullopt,
            QStringLiteral("permanent-new") },
        { "permanent, made", { Sel::Kind::permanent, {} }, { proj, perm }, ReceiveBox::Kind::permanent, perm.id,
            QStringLiteral("permanent-") + upper(perm.id) },
        { "a project", { Sel::Kind::box, proj.id }, { perm, proj }, ReceiveBox::Kind::project, proj.id,
            upper(proj.id) },
        { "the permanent link by id", { Sel::Kind::box, perm.id }, { perm, proj }, ReceiveBox::Kind::permanent, perm.id,
            upper(perm.id) },
        { "a vanished link", { Sel::Kind::box, QUuid::createUuid() }, { perm, proj }, ReceiveBox::Kind::project,
            std::nullopt, QStringLiteral("new") },
        { "new project", { Sel::Kind::newProject, {} }, { perm, proj }, ReceiveBox::Kind::project, std::nullopt,
            QStringLiteral("new") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinksSheetRules::Editor e = LinksSheetRules::editorFor(c.selection, c.boxes);
        EXPECT_EQ(e.kind, c.kind);
        // Compares ids only, with nullopt standing for an editor that has no stored link yet.
        EXPECT_EQ(e.box ? std::optional(e.box->id) : std::nullopt, c.box);
        EXPECT_EQ(e.identity, c.identity);
    }
    EXPECT_EQ(LinksSheetRules::permanentSubtitle(std::nullopt), QStringLiteral("Not set up yet"));
    EXPECT_EQ(LinksSheetRules::permanentSubtitle(perm), QStringLiteral("ABCD-EFGH-JKMN"));
}

// The text names the folder's parent, not the folder itself, since the card shows the name
// separately. For /media/me/Backup/Projects/Acme the user's own directory is skipped, Backup is
// the volume and Projects the parent, giving "On Backup ▸ Projects".
TEST(FolderCard, PlaceInWords)
{
    const QString home = QStringLiteral("/home/me");
    struct Case {
        QString path;
        QString place;
    };
    // /home/meg shows that the home folder is matched by whole path parts, not as a text prefix. A
    // volume's own top folder, such as /media/me/Backup, has no volume above it and is described
    // by its plain parent path.
    const Case cases[] = {
        { "/home/me/Acme", "In your home folder" },
        { "/home/me/Acme/", "In your home folder" },
        { "/home/me/Documents/Clients/Acme", "In Documents ▸ Clients" },
        { "/home/meg/Acme", "In /home/meg" },
        { "/media/me/Backup/Projects/Acme", "On Backup ▸ Projects" },
        { "/media/me/Backup/Acme", "On Backup" },
        { "/run/media/me/Backup/Projects/Acme", "On Backup ▸ Projects" },
        { "/media/Backup/Acme", "On Backup" },
        { "/mnt/nas/share/Acme", "On nas ▸ share" },
        { "/media/me/Backup", "In /media/me" },
        { "/mnt/nas", "In /mnt" },
        { "/srv/Acme", "In /srv" },
        { "/Acme", "In /" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(FolderCard::place(c.path, home, QStringLiteral("me")), c.place);
    }
}

TEST(FolderCard, PillIsRedForOfflineAndUnwritableFolders)
{
    QTemporaryDir dir;
    StatusPill pill;
    pill.setPath(dir.path());
    EXPECT_FALSE(pill.problem());
    // A path that does not exist is reported as offline, as with a folder on a drive that is not
    // connected.
    pill.setPath(dir.path() + QStringLiteral("/gone"));
    EXPECT_TRUE(pill.problem());
    EXPECT_EQ(pill.text(), QStringLiteral("Offline"));
    const QString locked = dir.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkdir(locked));
    // Read and search rights remain, so the folder exists and can be listed but takes no new
    // files. That separates this case from the offline one.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
    pill.setPath(locked);
    if (::geteuid() != 0) { // root writes anywhere
        EXPECT_TRUE(pill.problem());
        EXPECT_EQ(pill.text(), QStringLiteral("Can’t write here"));
    }
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(FolderCard, ClearButtonOnlyForAnOptionalSetFolderAndCancelKeepsTheFolder)
{
    QTemporaryDir dir;
    FolderCard required(QStringLiteral("Choose a folder"), false);
    required.setPath(dir.path());
    // A child widget counts as visible only once its window is shown. Without this call the check
    // on the clear button would hold for any card.
    required.show();
    EXPECT_FALSE(required.clearButton()->isVisible());
    EXPECT_EQ(required.chooseButton()->text(), QStringLiteral("Change…"));

    FolderCard optional(QStringLiteral("No backup folder (optional)"), true);
    optional.show();
    EXPECT_FALSE(optional.clearButton()->isVisible());
    EXPECT_EQ(optional.chooseButton()->text(), QStringLiteral("Choose…"));
    EXPECT_EQ(optional.nameLabel()->text(), QStringLiteral("No backup folder (optional)"));
    optional.setPath(dir.path());
    EXPECT_TRUE(optional.clearButton()->isVisible());
    // The outer optional tells whether the signal came at all, the inner one carries the folder.
    // Clearing therefore gives a set outer value holding nullopt, which a single optional could
    // not tell from silence.
    std::optional<std::optional<QString>> emitted;
    QObject::connect(&optional, &FolderCard::changed, [&](const std::optional<QString>& p) { emitted = p; });
    optional.clearButton()->click();
    ASSERT_TRUE(emitted);
    EXPECT_EQ(*emitted, std::nullopt);
    EXPECT_EQ(optional.nameLabel()->text(), QStringLiteral("No backup folder (optional)"));

    // Replaces the folder dialog with a function that returns nothing, as a cancelled dialog
    // would, so the test does not block on a modal window.
    Choosers::setFolder([](QWidget*, const QString& prompt, const QString&) {
        EXPECT_EQ(prompt, QStringLiteral("Use This Folder"));
        return std::optional<QString>();
    });
    emitted.reset();
    required.chooseButton()->click();
    // Cancelling must not look like clearing: no signal is sent and the path stays.
    EXPECT_FALSE(emitted);
    EXPECT_EQ(required.path(), dir.path());
    // The replacement is held outside this test's objects, so it is taken out again before later
    // tests run.
    Choosers::setFolder({});
}

TEST(LinkEditorTexts, InvitationSubjectAndReceivedCount)
{
    // Both records share one link id, so the differences between their texts come from the kind
    // and the name alone.
    ReceiveBox perm = box(ReceiveBox::Kind::permanent, {}, QStringLiteral("ABCDEFGHJKMN"));
    ReceiveBox proj = box(ReceiveBox::Kind::project, QStringLiteral("Spring Campaign"), QStringLiteral("ABCDEFGHJKMN"));
    const QString ann = QStringLiteral("Ann Lee");
    EXPECT_EQ(LinkEditorState::subject(perm, ann), QStringLiteral("Send files to Ann Lee"));
    EXPECT_EQ(LinkEditorState::subject(proj, ann), QStringLiteral("Send files to Ann Lee for “Spring Campaign”"));
    EXPECT_EQ(LinkEditorState::code(perm), QStringLiteral("ABCD-EFGH-JKMN"));
    // The web link serves people without the program, the grouped code those who have it. Twelve
    // characters are shown in fours: ABCDEFGHJKMN becomes ABCD-EFGH-JKMN.
    EXPECT_EQ(LinkEditorState::invitation(proj, ann),
        QStringLiteral("You can send files to Ann Lee for “Spring Campaign” with Kestrove, straight from your computer "
                       "to theirs:\n\n")
            + Links::webLink(proj.linkID)
            + QStringLiteral("\n\nAlready have Kestrove? Paste the code ABCD-EFGH-JKMN into Kestrove ▸ Receive Link."));
    // Nothing received gives an empty text rather than a count of zero.
    EXPECT_EQ(LinkEditorState::receivedText(0), QString());
    EXPECT_EQ(LinkEditorState::receivedText(3), QStringLiteral("· 3 received"));
}

namespace {

// A real model whose account is signed in on a real kestrove-linkd.
class LinksTest : public ::testing::Test {
protected:
    // The order matters: the server runs and the account is confirmed before this process is
    // pointed at it, and the home and receive folder are set before the model is built. The
    // account exists but is not signed in, so tests that need it call signIn themselves.
    void SetUp() override
    {
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        const auto user = linkd.signUp(QStringLiteral("ann@example.com"));
        ASSERT_TRUE(user);
        ASSERT_TRUE(linkd.confirmEmail(*user));
        linkd.useForThisProcess();
        testsupport::configure([this](platform::Config& c) {
            c.home = home.path();
            c.port = QStringLiteral("0");
        });
        platform::UserDefaults::setValue(Prefs::receiveFolderKey, received.path());
        model = std::make_unique<AppModel>();
    }
    // The dialog replacements go first, because some capture locals of a test that has already
    // returned. Windows are closed and their deferred deletions carried out while the model still
    // exists, since editors and sheets refer to it.
    void TearDown() override
    {
        Choosers::setFolder({});
        Choosers::setConfirm({});
        for (QWidget* w : QApplication::topLevelWidgets())
            w->close();
        // Deferred deletions normally wait for an event loop to come round. Sending them here
        // makes sure such widgets are gone before the next line destroys the model.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        model.reset();
    }

    // Waiting on the coroutine runs the event loop until sign-in is done. A failed assertion here
    // ends only this helper, not the test that called it.
    void signIn()
    {
        QCoro::waitFor(model->account()->signIn(
            QStringLiteral("ann@example.com"), QStringLiteral("password1"), QStringLiteral("Ann Lee")));
        ASSERT_EQ(model->account()->stage(), Account::Stage::verified);
    }

    // The link record the database holds under a link id.
    bool published(const QString& linkID)
    {
        // A reply of 200 with the body null counts as no record, so the status alone would not
        // tell a removed link from a live one.
        const auto r = linkd.send(QStringLiteral("GET"), QStringLiteral("/links/") + linkID + QStringLiteral(".json"));
        return r.status == 200 && r.body != "null";
    }

    // Members are destroyed in reverse order, so the model would go before the folders and the
    // server it uses.
    LinkdProcess linkd;
    QTemporaryDir home, received;
    std::unique_ptr<AppModel> model;
};

// The texts of the list's subtitles a person sees, top to bottom.
QStringList shownSubtitles(QWidget* sheet)
{
    // Goes through every label in the widget tree, not just the sheet's current rows, so a
    // leftover row that is still on screen shows up in the result.
    QList<QLabel*> shown;
    for (QLabel* l : sheet->findChildren<QLabel*>(QStringLiteral("subtitle")))
        if (l->isVisible())
            shown << l;
    // Search order follows the widget tree, not the layout. Mapping each label into the sheet
    // gives heights that can be compared across different parents.
    std::sort(shown.begin(), shown.end(),
        [sheet](QLabel* a, QLabel* b) { return a->mapTo(sheet, QPoint()).y() < b->mapTo(sheet, QPoint()).y(); });
    QStringList texts;
    for (QLabel* l : shown)
        texts << l->text();
    return texts;
}

// The list rows on screen: only the sheet's current rows, at most one of them highlighted.
void expectOnlyCurrentRowsShown(ReceivingLinksSheet* sheet)
{
    // Any visible checkable button is taken for a list row, so adding another checkable button to
    // the sheet would break the count below.
    QList<QPushButton*> shown;
    for (QPushButton* b : sheet->findChildren<QPushButton*>())
        if (b->isCheckable() && b->isVisible())
            shown << b;
    // Equal counts together with each shown button being a current row mean that the two sets are
    // the same.
    EXPECT_EQ(shown.size(), sheet->rows().size());
    int checked = 0;
    for (QPushButton* b : shown) {
        EXPECT_TRUE(sheet->rows().contains(b));
        checked += b->isChecked();
    }
    EXPECT_LE(checked, 1);
}

// Wholly inside the sheet and inside every scrolled view around it.
bool inSight(QWidget* w, QWidget* sheet)
{
    // A missing widget is simply not in sight, so callers can poll for one that has not been
    // created yet.
    if (!w || !w->isVisible())
        return false;
    // All rectangles are put in the sheet's coordinates. A widget from 580 to 620 in a scrolled
    // view that ends at 600 fails, because every parent up to the sheet must contain it whole.
    const QRect r(w->mapTo(sheet, QPoint()), w->size());
    for (QWidget* a = w->parentWidget(); a && a != sheet; a = a->parentWidget())
        if (!QRect(a->mapTo(sheet, QPoint()), a->size()).contains(r))
            return false;
    return sheet->rect().contains(r);
}

} // namespace

TEST_F(LinksTest, NewPermanentLinkStartsWithTheReceiveFolderAndIsMadeWithIt)
{
    LinkEditorState editor(*model, ReceiveBox::Kind::permanent, std::nullopt);
    // Loading fills the fields from the record or the defaults. For a new permanent link that is
    // the receive folder stored in SetUp.
    editor.load();
    EXPECT_EQ(editor.primary(), received.path());
    EXPECT_EQ(editor.secondary(), std::nullopt);
    // Not signed in: the make button stays disabled.
    EXPECT_FALSE(editor.canCreate());
    signIn();
    // The same editor object now allows making, so the account's state is looked up on each call
    // and not kept from construction.
    EXPECT_TRUE(editor.canCreate());

    QCoro::waitFor(editor.create());
    EXPECT_EQ(editor.problem(), std::nullopt);
    ASSERT_TRUE(model->links()->permanent());
    const ReceiveBox made = *model->links()->permanent();
    EXPECT_EQ(made.name, QString());
    EXPECT_EQ(made.primary, received.path());
    // The secret is checked by decoded size, since its base64 text is longer than the 32 bytes it
    // holds.
    EXPECT_EQ(QByteArray::fromBase64(made.secret.toLatin1()).size(), 32);
    EXPECT_EQ(made.linkID.size(), 12);
    EXPECT_EQ(model->linksSelection(), (Sel { Sel::Kind::permanent, {} }));
    EXPECT_FALSE(editor.working());
    EXPECT_TRUE(published(made.linkID));
}

TEST_F(LinksTest, NewProjectLinkGetsAFolderNamedAfterItAndARecentName)
{
    signIn();
    LinkEditorState editor(*model, ReceiveBox::Kind::project, std::nullopt);
    editor.load();
    // A project starts with no folder of its own. One is created under the receive folder when the
    // link is made.
    EXPECT_EQ(editor.primary(), std::nullopt);
    for (const char* blank : { "", "   ", " \t " }) {
        editor.setName(QString::fromLatin1(blank));
        EXPECT_FALSE(editor.canCreate()) << blank;
    }
    // The name is trimmed but keeps its slash. In the folder name the slash becomes a dash,
    // because "Q3/Q4 Shoot" would otherwise mean a folder inside Q3.
    editor.setName(QStringLiteral("  Q3/Q4 Shoot "));
    ASSERT_TRUE(editor.canCreate());
    QCoro::waitFor(editor.create());
    ASSERT_EQ(model->links()->projects().size(), 1u);
    const ReceiveBox made = model->links()->projects()[0];
    EXPECT_EQ(made.name, QStringLiteral("Q3/Q4 Shoot"));
    EXPECT_EQ(made.primary, QDir(received.path()).filePath(QStringLiteral("Q3-Q4 Shoot")));
    EXPECT_TRUE(QFileInfo(made.primary).isDir());
    EXPECT_TRUE(Recents::list(Recents::Field::project).contains(QStringLiteral("Q3/Q4 Shoot")));
    // Making the link moves the selection to it, so the sheet goes on to show the finished link.
    EXPECT_EQ(model->linksSelection(), (Sel { Sel::Kind::box, made.id }));
}

TEST_F(LinksTest, MakingWithoutAnAccountStoresTheLinkAndSaysWhyItIsNotOnline)
{
    LinkEditorState editor(*model, ReceiveBox::Kind::project, std::nullopt);
    editor.load();
    editor.setName(QStringLiteral("Dailies"));
    // Set beforehand so that the check at the end can show the selection did not move.
    model->setLinksSelection({ Sel::Kind::newProject, {} });
    // Asked directly (the button is disabled without an account).
    QCoro::waitFor(editor.create());
    ASSERT_TRUE(editor.problem());
    EXPECT_TRUE(editor.problem()->startsWith(QStringLiteral("Couldn’t put the link online: ")));
    // The link is kept locally even though publishing failed. The selection stays on the new
    // project, unlike after a successful creation.
    EXPECT_EQ(model->links()->projects().size(), 1u);
    EXPECT_EQ(model->linksSelection(), (Sel { Sel::Kind::newProject, {} }));
    EXPECT_FALSE(editor.working());
}

TEST_F(LinksTest, AutosaveAppliesEditsToTheCurrentRecordOnly)
{
    signIn();
    ReceiveBox proj = box(ReceiveBox::Kind::project, QStringLiteral("Spring"), Links::newID());
    proj.primary = received.path();
    // The result of saving is empty on success and holds a problem otherwise, hence the assertion
    // for false.
    ASSERT_FALSE(QCoro::waitFor(model->links()->save(proj)));

    LinkEditorState editor(*model, ReceiveBox::Kind::project, proj);
    editor.load();
    EXPECT_EQ(editor.name(), QStringLiteral("Spring"));
    // A package came in meanwhile: the counter must survive the edit.
    auto boxes = model->links()->boxes();
    // The editor was built from a record with the old count. Finding 4 after its saves shows that
    // edits are applied to the stored record and the editor's own copy is not written back whole.
    boxes[0].received = 4;
    model->links()->setBoxes(boxes);

    // A blank name keeps the stored one; typing alone saves nothing.
    editor.setName(QStringLiteral("   "));
    editor.autosave();
    EXPECT_EQ(model->links()->boxes()[0].name, QStringLiteral("Spring"));
    editor.setName(QStringLiteral(" Autumn "));
    EXPECT_EQ(model->links()->boxes()[0].name, QStringLiteral("Spring"));
    // The stored name changes before the call returns, trimmed to "Autumn". Only the rest of the
    // save runs in the background.
    editor.autosave();
    EXPECT_EQ(model->links()->boxes()[0].name, QStringLiteral("Autumn"));
    // Lets the background save finish first, so the counter is checked after everything that could
    // have overwritten it.
    ASSERT_TRUE(waitFor([&] { return editor.pendingSaves() == 0; }));
    EXPECT_EQ(model->links()->boxes()[0].received, 4);

    // The cloud choice saves at once.
    editor.setCloud(CloudProvider::google);
    EXPECT_EQ(model->links()->boxes()[0].cloud, CloudProvider::google);
    ASSERT_TRUE(waitFor([&] { return editor.pendingSaves() == 0; }));
    EXPECT_EQ(editor.problem(), std::nullopt);

    // A link removed elsewhere is not brought back.
    model->links()->remove(proj.id);
    editor.setCloud(std::nullopt);
    EXPECT_TRUE(model->links()->boxes().empty());
}

TEST_F(LinksTest, CloudChoicesOfferConnectedProvidersOnly)
{
    // The home is a fresh temporary directory with no cloud account connected, so both providers
    // are listed but disabled and their labels say where to connect them.
    LinkEditorState editor(*model, ReceiveBox::Kind::permanent, std::nullopt);
    const auto choices = editor.cloudChoices();
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0].label, QStringLiteral("No: straight to this computer"));
    EXPECT_TRUE(choices[0].enabled);
    EXPECT_EQ(choices[1].label, QStringLiteral("Google Drive (connect it in Settings ▸ Cloud)"));
    EXPECT_FALSE(choices[1].enabled);
    EXPECT_EQ(choices[2].label, QStringLiteral("Dropbox (connect it in Settings ▸ Cloud)"));

    struct Case {
        QVariant stored;
        const char* days;
    };
    // The stored value outlives each round, so the case with nothing stored has to come first. A
    // stored 0 is treated like no setting and gives 15, while 30 is used as it is.
    for (const Case& c : { Case { QVariant(), "15" }, Case { 0, "15" }, Case { 30, "30" } }) {
        if (c.stored.isValid())
            platform::UserDefaults::setValue(QStringLiteral("kestrove.cloudKeepDays"), c.stored);
        EXPECT_TRUE(editor.keepDaysCaption().endsWith(QStringLiteral("after %1 days.").arg(c.days)));
    }
}

TEST_F(LinksTest, EditorStepsAndNewCodeAndDeleteAskFirst)
{
    signIn();
    {
        // Neither editor has a stored link here. A project has one step more than the permanent
        // link, which has no name field but does offer a second folder. With no link there is
        // nothing to delete, so the permanent editor has no trash button.
        LinkEditor perm(*model, ReceiveBox::Kind::permanent, std::nullopt);
        EXPECT_EQ(perm.stepNumbers(), (QList<int> { 1, 2, 3 }));
        EXPECT_EQ(perm.nameField(), nullptr);
        EXPECT_NE(perm.secondaryCard(), nullptr);
        EXPECT_EQ(perm.trashButton(), nullptr);
        LinkEditor proj(*model, ReceiveBox::Kind::project, std::nullopt);
        EXPECT_EQ(proj.stepNumbers(), (QList<int> { 1, 2, 3, 4 }));
        EXPECT_EQ(proj.secondaryCard(), nullptr);
    }
    ReceiveBox proj = box(ReceiveBox::Kind::project, QStringLiteral("Spring"), Links::newID());
    proj.primary = received.path();
    ASSERT_FALSE(QCoro::waitFor(model->links()->save(proj)));
    ASSERT_TRUE(published(proj.linkID));

    LinkEditor editor(*model, ReceiveBox::Kind::project, proj);
    editor.show();
    QStringList asked;
    bool answer = false;
    // Records each question with its button text and replies with the current value of answer.
    // Both are captured by reference, so the test can switch from refusing to agreeing between
    // clicks.
    Choosers::setConfirm([&](QWidget*, const QString& message, const QString&, const QString& button) {
        asked << message + u'|' + button;
        return answer;
    });
    // The question is asked within the click itself, so the refusal can be checked straight away:
    // same code, and no work started.
    editor.newCodeButton()->click();
    EXPECT_EQ(asked, (QStringList { "Get a new code?|Get New Code" }));
    EXPECT_EQ(model->links()->boxes()[0].linkID, proj.linkID);
    EXPECT_FALSE(editor.state().working());

    answer = true;
    editor.newCodeButton()->click();
    // Renewing involves the database, so the new code is read only after the work has ended.
    ASSERT_TRUE(waitFor([&] { return !editor.state().working(); }));
    EXPECT_EQ(editor.state().problem(), std::nullopt);
    const QString renewed = model->links()->boxes()[0].linkID;
    EXPECT_NE(renewed, proj.linkID);
    // The old record must be gone as well as the new one present, or people holding the old code
    // could still use it.
    EXPECT_FALSE(published(proj.linkID));
    EXPECT_TRUE(published(renewed));
    EXPECT_EQ(editor.codeBadge()->codeLabel()->text(), CodeBadge::grouped(renewed));

    asked.clear();
    answer = false;
    editor.trashButton()->click();
    EXPECT_EQ(asked, (QStringList { "Delete “Spring”?|Delete Link" }));
    EXPECT_EQ(model->links()->boxes().size(), 1u);
    answer = true;
    editor.trashButton()->click();
    // The local list empties within the click, with no waiting. The selection falls back to the
    // new project because the selected link no longer exists.
    EXPECT_TRUE(model->links()->boxes().empty());
    EXPECT_EQ(model->linksSelection(), (Sel { Sel::Kind::newProject, {} }));
    // Its record goes in the background: the code reads as expired.
    EXPECT_TRUE(waitFor([&] { return !published(renewed); }));
}

// The sheet offscreen: a permanent link made in its editor shows its code;
// its record is in the database.
TEST_F(LinksTest, SheetMakesAPermanentLinkAndShowsItsCode)
{
    signIn();
    AppDelegate delegate;
    delegate.setModel(model.get());
    MainWindow window(*model, delegate);
    window.show();
    // Selected before the sheet opens, so its first editor is already the one for the permanent
    // link.
    model->setLinksSelection({ Sel::Kind::permanent, {} });
    model->setShowLinksSheet(true);
    ASSERT_TRUE(waitFor([&] { return qobject_cast<ReceivingLinksSheet*>(window.sheet(MainWindow::Sheet::links)); }));
    auto* sheet = qobject_cast<ReceivingLinksSheet*>(window.sheet(MainWindow::Sheet::links));
    ASSERT_EQ(sheet->rows().size(), 2); // the permanent link and "New Project Link"
    EXPECT_EQ(
        sheet->rows()[0]->findChild<QLabel*>(QStringLiteral("subtitle"))->text(), QStringLiteral("Not set up yet"));
    EXPECT_TRUE(sheet->rows()[0]->isChecked());
    EXPECT_EQ(sheet->editorIdentity(), QStringLiteral("permanent-new"));
    // Kept to recognise the old editor by address. Making the link replaces it, so after the click
    // this pointer may only be compared, not used.
    LinkEditor* editor = sheet->editor();
    ASSERT_TRUE(editor->makeButton()->isEnabled());
    EXPECT_EQ(editor->makeButton()->text(), QStringLiteral("Make My Link"));
    QTest::mouseClick(editor->makeButton(), Qt::LeftButton);
    // A code badge exists only in the editor of a made link, so both conditions together mean that
    // the replacement is in place.
    ASSERT_TRUE(waitFor([&] { return sheet->editor() != editor && sheet->editor()->codeBadge(); }));
    const ReceiveBox made = *model->links()->permanent();
    EXPECT_EQ(sheet->editorIdentity(), QStringLiteral("permanent-") + upper(made.id));
    EXPECT_EQ(sheet->editor()->codeBadge()->codeLabel()->text(), Links::pretty(made.linkID));
    EXPECT_EQ(sheet->rows()[0]->findChild<QLabel*>(QStringLiteral("subtitle"))->text(), Links::pretty(made.linkID));
    // The old list is gone from the screen: the code is not drawn over "Not set up yet".
    EXPECT_EQ(shownSubtitles(sheet), QStringList { Links::pretty(made.linkID) });
    expectOnlyCurrentRowsShown(sheet);
    // The made link's code is in sight, not below the fold of the sheet.
    EXPECT_TRUE(waitFor([&] { return inSight(sheet->editor()->codeBadge(), sheet); }));
    EXPECT_TRUE(inSight(sheet->editor()->shareButtons(), sheet));
    // The link is listed as soon as it is stored; its record follows.
    EXPECT_TRUE(waitFor([&] { return published(made.linkID); }));

    // A project made from "New Project Link" joins the list, selected.
    QTest::mouseClick(sheet->rows().last(), Qt::LeftButton);
    EXPECT_EQ(model->linksSelection(), (Sel { Sel::Kind::newProject, {} }));
    ASSERT_TRUE(waitFor([&] { return sheet->editorIdentity() == QStringLiteral("new"); }));
    // Typed through key events instead of being set on the state, so the field's own connections
    // are what enable the make button.
    QTest::keyClicks(sheet->editor()->nameField(), QStringLiteral("Spring Campaign"));
    QTest::mouseClick(sheet->editor()->makeButton(), Qt::LeftButton);
    // The three rows are the permanent link, the new project and "New Project Link", which puts
    // the project at index 1.
    ASSERT_TRUE(waitFor([&] { return sheet->rows().size() == 3 && sheet->editor()->codeBadge(); }));
    EXPECT_EQ(sheet->rows()[1]->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Spring Campaign"));
    EXPECT_TRUE(sheet->rows()[1]->isChecked());
    // Two subtitles for three rows, because "New Project Link" has none.
    EXPECT_EQ(shownSubtitles(sheet),
        (QStringList { Links::pretty(made.linkID), Links::pretty(model->links()->projects()[0].linkID) }));
    expectOnlyCurrentRowsShown(sheet);
    EXPECT_TRUE(waitFor([&] { return inSight(sheet->editor()->codeBadge(), sheet); }));
    EXPECT_TRUE(waitFor([&] { return published(model->links()->projects()[0].linkID); }));
    // The helper above also accepts a list with nothing highlighted. Here exactly one row must be.
    int checked = 0;
    for (QPushButton* r : sheet->rows())
        checked += r->isChecked();
    EXPECT_EQ(checked, 1);

    // Escape closes the sheet through Done.
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !model->showLinksSheet(); }));
}

// Signed out, the sheet says why its links cannot be made, in sight whatever
// the editor's scroll.
TEST_F(LinksTest, SignedOutTheReasonMakingIsOffStaysInSight)
{
    AppDelegate delegate;
    delegate.setModel(model.get());
    MainWindow window(*model, delegate);
    window.show();
    // Both kinds of new link are tried, since their editors differ in length and in whether they
    // ask for a name.
    for (const Sel& selection : { Sel { Sel::Kind::permanent, {} }, Sel { Sel::Kind::newProject, {} } }) {
        model->setLinksSelection(selection);
        model->setShowLinksSheet(true);
        ASSERT_TRUE(
            waitFor([&] { return qobject_cast<ReceivingLinksSheet*>(window.sheet(MainWindow::Sheet::links)); }));
        auto* sheet = qobject_cast<ReceivingLinksSheet*>(window.sheet(MainWindow::Sheet::links));
        // Typing and positions are dependable only once the window system has shown the sheet.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        // Only the project editor has this field. Filling it leaves the missing sign-in as the
        // reason the button is off, not a blank name.
        if (QLineEdit* name = sheet->editor()->nameField())
            QTest::keyClicks(name, QStringLiteral("Spring"));
        EXPECT_FALSE(sheet->editor()->makeButton()->isEnabled());
        EXPECT_TRUE(waitFor([&] { return inSight(sheet->editor()->signInNote(), sheet); }));
        EXPECT_EQ(
            sheet->editor()->signInNote()->text(), QStringLiteral("Sign in first (New Transfer) to make a link."));
        expectOnlyCurrentRowsShown(sheet);
        sheet->doneButton()->click();
        // The sheet must be gone before the next round, or the wait at the top would be satisfied
        // at once by the old one.
        ASSERT_TRUE(waitFor([&] { return !window.sheet(MainWindow::Sheet::links); }));
    }
}
