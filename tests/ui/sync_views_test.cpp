// The sync-folder sheet and the sync view: their rules headless, sharing
// against a real kestrove-linkd, and a folder shared from the sheet and
// accepted by a second kestrove process.
#include "app/app_delegate.h"
#include "app/app_model.h"
#include "e2e/kestrove_process.h"
#include "model/prefs.h"
#include "model/recents.h"
#include "platform/user_defaults.h"
#include "service/account.h"
#include "service/links.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "support/wait_for.h"
#include "sync/syncer.h"
#include "ui/choosers.h"
#include "ui/code_badge.h"
#include "ui/main_window.h"
#include "ui/recent_field.h"
#include "ui/share_buttons.h"
#include "ui/sync_folder_form.h"
#include "ui/sync_folder_sheet.h"
#include "ui/sync_view.h"
#include "ui/sync_view_rules.h"
#include "ui/theme.h"
#include "ui/widget_rig.h"
#include "ui/widget_walk.h"

#include <QClipboard>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using testsupport::LinkdProcess;
using testsupport::waitFor;
using Role = SyncShare::Role;

namespace {

// Compares what the sync rules, the form and the views show with hand-built shares and statuses,
// then drives the same parts over a live model. The rule tests need no model: they pass values
// made by share() or by hand to static functions and check the result row by row. The SyncTest
// fixture brings up the link server with a confirmed account, points this process at it and then
// builds the model, but leaves signing in to the tests that publish. There a form's share() adds a
// share to the model's syncer, publishes its record and moves the pane to it, and a SyncView finds
// the share by its id. The chooser hooks, settings and configuration are process-wide, so hooks
// set by one test have to be cleared before the next.
SyncShare share(Role role, bool accepted, bool paused = false)
{
    SyncShare s;
    s.id = QUuid::createUuid();
    s.role = role;
    s.name = QStringLiteral("Studio");
    // Sixteen bytes become 24 base64 characters, padding included.
    s.secret = QString::fromLatin1(QByteArray(16, 's').toBase64());
    s.hostName = QStringLiteral("Ann Lee");
    s.accepted = accepted;
    s.paused = paused;
    // A guest share leaves here with no link code and no folder, so a test that needs an accepted
    // guest has to set the folder itself.
    if (role == Role::host) {
        s.linkID = QStringLiteral("ABCDEFGHJKMN");
        s.folder = QStringLiteral("/tmp");
    }
    return s;
}

} // namespace

TEST(SyncViewRules, BlocksByRoleAndState)
{
    // The rows are filled by position, so the order of these bools must match the columns of the
    // table below; swapping two would still compile.
    struct Case {
        const char* name;
        SyncShare share;
        bool accept, status, shareBox, showFolder, pause, resume;
    };
    SyncShare guestWithFolder = share(Role::guest, true);
    guestWithFolder.folder = QStringLiteral("/tmp/Studio");
    SyncShare hostNoLink = share(Role::host, true);
    // The code is taken away while role, acceptance and folder stay, so the share box is the one
    // block that differs from the plain host row.
    hostNoLink.linkID.reset();
    const Case cases[] = {
        { "guest not accepted", share(Role::guest, false), true, false, false, false, false, false },
        { "guest accepted", guestWithFolder, false, true, false, true, true, false },
        { "guest paused",
            [&] {
                // Starts from the guest that already has a folder, because share() with paused set
                // would return one without it and the row would then differ in two ways.
                auto s = guestWithFolder;
                s.paused = true;
                return s;
            }(),
            false, true, false, true, false, true },
        { "host", share(Role::host, true), false, true, true, true, true, false },
        { "host paused", share(Role::host, true, true), false, true, false, true, false, true },
        { "host without a code", hostNoLink, false, true, false, true, true, false },
    };
    // In these rows the accept box and the status box are exact opposites, and pause and resume
    // are never both expected. An offer that isn't accepted yet gets neither of the two buttons.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SyncViewRules::Blocks b = SyncViewRules::blocks(c.share);
        EXPECT_EQ(b.acceptBox, c.accept);
        EXPECT_EQ(b.statusBox, c.status);
        EXPECT_EQ(b.shareBox, c.shareBox);
        EXPECT_EQ(b.showFolder, c.showFolder);
        EXPECT_EQ(b.pause, c.pause);
        EXPECT_EQ(b.resume, c.resume);
    }
}

TEST(SyncViewRules, HeaderTexts)
{
    SyncShare guest = share(Role::guest, false);
    EXPECT_EQ(SyncViewRules::mode(guest), QStringLiteral("Read only (you get their changes)"));
    EXPECT_EQ(SyncViewRules::otherSide(guest), QStringLiteral("From Ann Lee"));
    // The company is appended after a comma when there is one; the check before this line covers
    // the name standing alone.
    guest.company = QStringLiteral("Acme");
    EXPECT_EQ(SyncViewRules::otherSide(guest), QStringLiteral("From Ann Lee, Acme"));
    EXPECT_EQ(SyncViewRules::invitation(guest),
        QStringLiteral("Ann Lee wants to keep the folder “Studio” in sync with this computer (read only)."));
    // The one flag has to change both texts, the mode line and the bracket that ends the
    // invitation.
    guest.readWrite = true;
    EXPECT_EQ(SyncViewRules::mode(guest), QStringLiteral("Read & Write"));
    EXPECT_TRUE(SyncViewRules::invitation(guest).endsWith(QStringLiteral("(read & write).")));

    SyncShare host = share(Role::host, true);
    EXPECT_EQ(SyncViewRules::mode(host), QStringLiteral("Read only (they get your changes)"));
    EXPECT_EQ(SyncViewRules::otherSide(host), QStringLiteral("Not linked yet"));
    // The other side of a host is checked in order of rising precedence: nothing known, then the
    // addresses it was sent to, then the linked peer. The recipients stay set when the peer name
    // is added, which proves that the name wins over them.
    host.recipients = { QStringLiteral("bo@example.com"), QStringLiteral("cy@example.com") };
    EXPECT_EQ(SyncViewRules::otherSide(host), QStringLiteral("Sent to bo@example.com, cy@example.com"));
    host.peerName = QStringLiteral("Bo");
    EXPECT_EQ(SyncViewRules::otherSide(host), QStringLiteral("Linked with Bo"));
}

TEST(SyncViewRules, HeadlineAndProgressLines)
{
    // An empty line means that no progress is expected at all, which is different from a progress
    // line with empty text.
    struct Case {
        const char* name;
        Syncer::Status status;
        QString text, symbol;
        bool green;
        std::optional<QString> line;
    };
    using Kind = Syncer::Status::Kind;
    // A default status stands for a share the syncer has not reported on yet; the headline must
    // supply its own text, since this one has none.
    Syncer::Status empty;
    Syncer::Status idle;
    idle.kind = Kind::linked;
    idle.text = QStringLiteral("Up to date");
    idle.connected = true;
    Syncer::Status waiting;
    waiting.kind = Kind::waiting;
    waiting.text = QStringLiteral("Waiting for Gus to open Kestrove");
    // Copied from idle, so it is still connected and still says “Up to date”. The moving rows
    // therefore expect that text unchanged, and show that the symbol and the colour come from the
    // kind and the pending files. With 400 of 1000 bytes done the line reads 40%.
    Syncer::Status one = idle;
    one.kind = Kind::moving;
    one.pendingFiles = 1;
    one.batchBytes = 1000;
    one.batchDone = 400;
    Syncer::Status two = one;
    two.pendingFiles = 2;
    two.batchDone = 5000; // capped at the whole
    Syncer::Status noBytes = one;
    // One file is still pending, but with a batch of zero bytes there is no share to compute, so
    // the progress line is left out instead of dividing by zero.
    noBytes.batchBytes = 0;
    // Keeps the file count and the bytes of the batch, so the row shows that losing the connection
    // does not wipe the progress: it stays at 40% with one file to go.
    Syncer::Status cut = one;
    cut.kind = Kind::interrupted;
    cut.connected = false;
    const Case cases[] = {
        { "no status", empty, "Starting…", "hourglass", false, std::nullopt },
        { "idle and connected", idle, "Up to date", "checkmark.circle.fill", true, std::nullopt },
        { "waiting for the other side", waiting, "Waiting for Gus to open Kestrove", "hourglass", false, std::nullopt },
        { "one file", one, "Up to date", "arrow.triangle.2.circlepath", false, "40%  ·  1 file to go" },
        { "two files", two, "Up to date", "arrow.triangle.2.circlepath", false, "100%  ·  2 files to go" },
        { "pending without bytes", noBytes, "Up to date", "arrow.triangle.2.circlepath", false, std::nullopt },
        { "files left, link lost", cut, "Up to date", "arrow.triangle.2.circlepath", false, "40%  ·  1 file to go" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = SyncViewRules::headline(c.status);
        EXPECT_EQ(h.text, c.text);
        EXPECT_EQ(h.symbol, c.symbol);
        EXPECT_EQ(h.green, c.green);
        const auto p = SyncViewRules::progress(c.status);
        // Wraps the line in an optional so that a missing progress and a wrong text both fail as a
        // plain comparison, without dereferencing an empty value.
        EXPECT_EQ(p ? std::optional(p->line) : std::nullopt, c.line);
    }
    // The rows compare the text alone. The number behind it needs its own check: 5000 of 1000
    // bytes must give 1.0, not 5.0.
    EXPECT_DOUBLE_EQ(SyncViewRules::progress(two)->value, 1.0);
}

TEST(SyncFolderForm, EmailsAreCutAtCommasSemicolonsSpacesAndLineFeeds)
{
    struct Case {
        QString text;
        QStringList emails;
    };
    // Separators that follow one another must not yield empty entries. In the last row a space,
    // two commas, a line feed and a tab lie between the addresses, with more blanks at both ends,
    // and still two addresses come out.
    const Case cases[] = {
        { "", {} },
        { "a@b.c", { "a@b.c" } },
        { "a@b.c; d@e.f", { "a@b.c", "d@e.f" } },
        { "a@b.c d@e.f", { "a@b.c", "d@e.f" } },
        { " a@b.c ,,\n\td@e.f\t", { "a@b.c", "d@e.f" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(SyncFolderForm::emails(c.text), c.emails) << c.text.toStdString();
}

namespace {

// A real model, its account signed in on a real kestrove-linkd when asked.
class SyncTest : public ::testing::Test {
protected:
    // The order matters: the server must run before an account can be made on it, and the process
    // must point at the server, the temporary home and the receive folder before the model is
    // constructed. A failed assertion ends the setup, and the test body is then skipped.
    void SetUp() override
    {
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        const auto user = linkd.signUp(QStringLiteral("ann@example.com"));
        ASSERT_TRUE(user);
        ASSERT_TRUE(linkd.confirmEmail(*user));
        linkd.useForThisProcess();
        // Its listener takes the port the system picks, and publishes that one.
        testsupport::configure([this](platform::Config& c) {
            c.home = home.path();
            c.port = QStringLiteral("0");
        });
        platform::UserDefaults::setValue(Prefs::receiveFolderKey, received.path());
        model = std::make_unique<AppModel>();
        // folder() merely computes a path; the directory has to exist before a form or a share is
        // given it.
        QDir().mkpath(folder());
    }
    // Clears the hooks first, since the tests' lambdas capture locals by reference and those are
    // gone by now. The model goes last, because the widgets were built on a reference to it.
    void TearDown() override
    {
        Choosers::setFolder({});
        Choosers::setConfirm({});
        for (QWidget* w : QApplication::topLevelWidgets())
            w->close();
        // Closing a window may only schedule its deletion. Delivering the deferred deletes here
        // destroys such widgets while the model still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        model.reset();
    }

    // Blocks in a local event loop until the sign-in coroutine ends. The address must be the one
    // SetUp registered and confirmed, or the account would not reach the verified stage.
    void signIn()
    {
        QCoro::waitFor(model->account()->signIn(
            QStringLiteral("ann@example.com"), QStringLiteral("password1"), QStringLiteral("Ann Lee")));
        ASSERT_EQ(model->account()->stage(), Account::Stage::verified);
    }

    // Asks the server directly instead of trusting the model. A missing record can still answer
    // with status 200 and the body null, so the status alone would not be enough.
    bool published(const QString& linkID)
    {
        const auto r = linkd.send(QStringLiteral("GET"), QStringLiteral("/links/") + linkID + QStringLiteral(".json"));
        return r.status == 200 && r.body != "null";
    }

    // The last path component matters: the share takes its name from it, and the tests expect
    // “Studio”.
    QString folder() const { return QDir(files.path()).filePath(QStringLiteral("Studio")); }

    // Declared first and so destroyed last: the server outlives the temporary directories and the
    // model.
    LinkdProcess linkd;
    QTemporaryDir home, received, files;
    std::unique_ptr<AppModel> model;
};

} // namespace

TEST_F(SyncTest, ReadyNeedsAFolderANameAndPlausibleAddressesUnlessOnlyALink)
{
    SyncFolderForm form(*model);
    EXPECT_FALSE(form.ready());
    form.setFolder(folder());
    form.setName(QStringLiteral("   "));
    // Link-only mode lifts the need for addresses, which leaves the blank name as the reason the
    // form is not ready.
    form.setLinkOnly(true);
    EXPECT_FALSE(form.ready());
    form.setName(QStringLiteral("Ann"));
    EXPECT_TRUE(form.ready());
    EXPECT_EQ(form.shareTitle(), QStringLiteral("Make Link"));
    form.setLinkOnly(false);
    EXPECT_EQ(form.shareTitle(), QStringLiteral("Share Folder"));
    struct Case {
        const char* text;
        bool ready;
    };
    for (const Case& c : { Case { "", false }, Case { "bo@example", false }, Case { "bo.example.com", false },
             Case { "bo@example.com", true }, Case { "bo@example.com cy@x", false },
             Case { "bo@example.com;cy@x.org", true } }) {
        form.setRecipients(QString::fromLatin1(c.text));
        EXPECT_EQ(form.ready(), c.ready) << c.text;
    }
    // Signed out, a ready form still can't share.
    EXPECT_FALSE(form.canShare());
    // Signing in is the only thing that changes between the two canShare() checks, so the account
    // alone accounts for the different answer.
    signIn();
    EXPECT_TRUE(form.canShare());
}

TEST_F(SyncTest, ShareMakesTheHostSharePublishesItAndSelectsIt)
{
    signIn();
    SyncFolderForm form(*model);
    form.setFolder(folder());
    // The blanks around the name must be gone in the share, and the company of one blank must
    // become no company at all rather than an empty one.
    form.setName(QStringLiteral("  Ann Lee "));
    form.setCompany(QStringLiteral(" "));
    form.setLinkOnly(true);
    // Set although the form makes only a link: the addresses must not end up in the share's
    // recipients.
    form.setRecipients(QStringLiteral("ignored@example.com"));
    bool finished = false;
    QObject::connect(&form, &SyncFolderForm::finished, [&] { finished = true; });
    QCoro::waitFor(form.share());
    // Asserted before the share is looked at, since a failed publish ends the coroutine without
    // this signal.
    ASSERT_TRUE(finished);
    EXPECT_EQ(form.problem(), std::nullopt);
    const std::vector<SyncShare>& shares = model->syncer()->shares();
    ASSERT_EQ(shares.size(), 1u);
    const SyncShare& s = shares[0];
    EXPECT_EQ(s.role, Role::host);
    EXPECT_EQ(s.name, QStringLiteral("Studio"));
    EXPECT_EQ(s.hostName, QStringLiteral("Ann Lee"));
    EXPECT_EQ(s.company, std::nullopt);
    EXPECT_TRUE(s.recipients.isEmpty());
    EXPECT_EQ(s.folder, folder());
    EXPECT_EQ(model->pane(), AppModel::Pane::sync(s.id));
    ASSERT_TRUE(s.linkID);
    EXPECT_TRUE(published(*s.linkID));
    // The recents keep the name as typed (they trim it themselves).
    EXPECT_TRUE(Recents::list(Recents::Field::name).contains(QStringLiteral("Ann Lee")));
}

TEST_F(SyncTest, AFailedPublishRemovesTheShareAndKeepsTheSheet)
{
    // Signed out: publishing refuses.
    SyncFolderForm form(*model);
    form.setFolder(folder());
    form.setName(QStringLiteral("Ann"));
    form.setLinkOnly(true);
    bool finished = false;
    QObject::connect(&form, &SyncFolderForm::finished, [&] { finished = true; });
    // Calls share() directly, past the canShare() check that would refuse while signed out, to
    // reach the failure path. The share added for publishing must be taken out again, and without
    // the finished signal the sheet has no cue to close.
    QCoro::waitFor(form.share());
    EXPECT_FALSE(finished);
    ASSERT_TRUE(form.problem());
    EXPECT_TRUE(form.problem()->startsWith(QStringLiteral("Couldn’t make the link: ")))
        << form.problem()->toStdString();
    EXPECT_TRUE(model->syncer()->shares().empty());
    EXPECT_FALSE(form.working());
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
}

TEST_F(SyncTest, CancelWhileSharingStopsTheShareBeforeItGoesOut)
{
    signIn();
    SyncFolderForm form(*model);
    form.setFolder(folder());
    form.setName(QStringLiteral("Ann"));
    form.setRecipients(QStringLiteral("bo@example.com"));
    // The coroutine runs at once up to its first suspension, so the share is already in the syncer
    // when the call returns, before any event loop has turned.
    auto task = form.share();
    // The share exists while its record is on its way.
    ASSERT_EQ(model->syncer()->shares().size(), 1u);
    // A copy, not a reference: cancelling removes the entry from the list, while its id and link
    // code are still needed for the checks below.
    const SyncShare s = model->syncer()->shares()[0];
    form.cancel();
    // Cancelling does not end the coroutine by itself. It has to be resumed and run to its end
    // before the form goes out of scope; the task is moved in because it can't be copied.
    QCoro::waitFor(std::move(task));
    EXPECT_TRUE(model->syncer()->shares().empty());
    EXPECT_NE(model->pane(), AppModel::Pane::sync(s.id));
    EXPECT_FALSE(form.working());
    // Nothing posted into Bo's inbox, and the record is withdrawn.
    const auto inbox = linkd.send(
        QStringLiteral("GET"), QStringLiteral("/kestrove_inbox.json?auth=") + QString::fromLatin1(linkd.apiKey()));
    EXPECT_FALSE(inbox.body.contains("bo@example")) << inbox.body.toStdString();
    // Polled, because the record may disappear from the server some time after the task has
    // finished.
    EXPECT_TRUE(waitFor([&] { return !published(*s.linkID); }));
}

TEST_F(SyncTest, ViewOfAnOfferedFolderAcceptsIntoTheChosenParent)
{
    SyncShare offered = share(Role::guest, false);
    model->syncer()->setShares({ offered });
    SyncView view(*model, offered.id, received.path());
    // isVisible() is false for any child of a hidden window, so without this the checks for
    // visible boxes would fail and those for hidden ones would pass for the wrong reason.
    view.show();
    EXPECT_TRUE(view.acceptBox()->isVisible());
    EXPECT_FALSE(view.statusBox()->isVisible());
    EXPECT_FALSE(view.shareBox()->isVisible());
    EXPECT_FALSE(view.pauseButton()->isVisible());
    EXPECT_FALSE(view.showFolderButton()->isVisible());
    EXPECT_TRUE(view.invitationLabel()->text().endsWith(QStringLiteral("(read only).")));

    QTemporaryDir parent;
    // Takes the place of the folder dialog. It also checks that the dialog would open at the
    // folder handed to the view, before any other parent is chosen.
    Choosers::setFolder([&](QWidget*, const QString&, const QString& start) {
        EXPECT_EQ(start, received.path());
        return std::optional<QString>(parent.path());
    });
    view.changeButton()->click();
    EXPECT_EQ(view.saveIn(), parent.path());
    view.acceptButton()->click();
    // Looked up again by id, since the local share is just the value that was handed in. The
    // accepted folder is the chosen parent plus the share's name, and it must exist on disk, not
    // just be recorded.
    const SyncShare* now = model->syncer()->find(offered.id);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->accepted);
    EXPECT_EQ(now->folder, QDir(parent.path()).filePath(QStringLiteral("Studio")));
    EXPECT_TRUE(QFileInfo(*now->folder).isDir());
    EXPECT_FALSE(view.acceptBox()->isVisible());
    EXPECT_TRUE(view.statusBox()->isVisible());
    EXPECT_TRUE(view.pauseButton()->isVisible());
    EXPECT_TRUE(view.showFolderButton()->isVisible());
}

TEST_F(SyncTest, ViewDeclineAndStopAskFirst)
{
    SyncShare host = share(Role::host, true);
    // Replaces the /tmp that share() fills in, so the syncer is given a folder belonging to this
    // test.
    host.folder = folder();
    SyncShare offered = share(Role::guest, false);
    model->syncer()->setShares({ host, offered });
    // Puts the model on this share, so that the later check for the new-transfer pane shows that
    // stopping moved it away.
    model->setPane(AppModel::Pane::sync(host.id));
    SyncView view(*model, host.id, received.path());
    view.show();
    EXPECT_TRUE(view.shareBox()->isVisible());
    EXPECT_EQ(view.codeBadge()->codeLabel()->text(), QStringLiteral("ABCD-EFGH-JKMN"));

    view.pauseButton()->click();
    EXPECT_TRUE(model->syncer()->find(host.id)->paused);
    // Pausing hides the share box although the link code is still there; resuming brings it back.
    EXPECT_FALSE(view.shareBox()->isVisible());
    EXPECT_TRUE(view.resumeButton()->isVisible());
    view.resumeButton()->click();
    EXPECT_FALSE(model->syncer()->find(host.id)->paused);
    EXPECT_TRUE(view.shareBox()->isVisible());

    bool answer = false;
    QString asked;
    // Captures the answer by reference, so changing the variable later changes what the same hook
    // replies. The message is kept to show that the question was really asked.
    Choosers::setConfirm([&](QWidget*, const QString& message, const QString&, const QString&) {
        asked = message;
        return answer;
    });
    view.stopButton()->click();
    EXPECT_EQ(asked, QStringLiteral("Stop syncing “Studio”?"));
    // The answer was no, so the question alone must leave the share in place.
    EXPECT_TRUE(model->syncer()->find(host.id));
    answer = true;
    view.stopButton()->click();
    EXPECT_FALSE(model->syncer()->find(host.id));
    EXPECT_EQ(model->pane(), AppModel::Pane::newTransfer());
    // The view still holds the id of the removed share and falls back to its placeholder instead
    // of showing stale content.
    EXPECT_TRUE(view.placeholder()->isVisible());

    // The same view is pointed at another share and has to leave the placeholder again. The
    // confirm hook still answers yes from here on.
    view.setId(offered.id);
    EXPECT_TRUE(view.acceptBox()->isVisible());
    view.declineButton()->click();
    EXPECT_TRUE(model->syncer()->shares().empty());
}

// The sheet offscreen makes the link; a second kestrove opens the copied link
// and accepts the folder; this side sees who linked.
TEST_F(SyncTest, FolderSharedFromTheSheetIsAcceptedInASecondProcess)
{
    signIn();
    // Written before the folder is shared, so it has to arrive through the first sync.
    e2e::writeFile(folder() + QStringLiteral("/notes.txt"), 300, 7);
    AppDelegate delegate;
    delegate.setModel(model.get());
    MainWindow window(*model, delegate);
    window.show();
    model->setShowSyncSheet(true);
    // The window builds the sheet in response to the model's flag, possibly some event-loop turns
    // later, so the test waits for the widget before using it.
    ASSERT_TRUE(waitFor([&] { return qobject_cast<SyncFolderSheet*>(window.sheet(MainWindow::Sheet::sync)); }));
    auto* sheet = qobject_cast<SyncFolderSheet*>(window.sheet(MainWindow::Sheet::sync));
    EXPECT_EQ(sheet->nameField()->text(), QStringLiteral("Ann Lee"));
    // The name is filled in from the account, but no folder has been chosen, so the form is not
    // ready.
    EXPECT_FALSE(sheet->shareButton()->isEnabled());
    Choosers::setFolder([&](QWidget*, const QString& prompt, const QString&) {
        EXPECT_EQ(prompt, QStringLiteral("Sync This Folder"));
        return std::optional<QString>(folder());
    });
    QTest::mouseClick(sheet->chooseButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->readWriteButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->linkOnlyButton(), Qt::LeftButton);
    // Each chosen segment is the one filled with the accent.
    for (auto [chosen, other] : { std::pair { sheet->readWriteButton(), sheet->readOnlyButton() },
             std::pair { sheet->linkOnlyButton(), sheet->emailItButton() } }) {
        EXPECT_EQ(testsupport::faceColor(chosen).name(), Theme::accent().name()) << chosen->text().toStdString();
        EXPECT_NE(testsupport::faceColor(other).name(), Theme::accent().name()) << other->text().toStdString();
    }
    // Ready without any address because the link-only segment was chosen.
    ASSERT_TRUE(sheet->shareButton()->isEnabled());
    EXPECT_EQ(sheet->shareButton()->text(), QStringLiteral("Make Link"));
    QTest::mouseClick(sheet->shareButton(), Qt::LeftButton);
    // The flag drops when the sheet has finished. If it doesn't, the sheet is still there and its
    // problem text explains the failure.
    ASSERT_TRUE(waitFor([&] { return !model->showSyncSheet(); })) << sheet->problemLabel()->text().toStdString();
    ASSERT_EQ(model->syncer()->shares().size(), 1u);
    const SyncShare s = model->syncer()->shares()[0];
    EXPECT_TRUE(s.readWrite);
    ASSERT_EQ(model->pane(), AppModel::Pane::sync(s.id));
    SyncView* view = nullptr;
    // The view is created after the pane changes, so it is searched for repeatedly; the assignment
    // inside the condition keeps the pointer once it is found.
    ASSERT_TRUE(waitFor([&] { return (view = window.findChild<SyncView*>()) != nullptr; }));
    EXPECT_EQ(view->codeBadge()->codeLabel()->text(), Links::pretty(*s.linkID));
    QTest::mouseClick(view->shareButtons()->bubbles()[0], Qt::LeftButton);
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_EQ(copied, Links::webLink(*s.linkID));

    QTemporaryDir otherHome, into;
    const QString codeFile = QDir(otherHome.path()).filePath(QStringLiteral("code.txt"));
    QFile code(codeFile);
    ASSERT_TRUE(code.open(QIODevice::WriteOnly));
    code.write(Links::webLink(*s.linkID).toUtf8());
    // Closing flushes the link to disk, which must happen before the other process starts and
    // reads the file.
    code.close();
    e2e::KestroveProcess other(otherHome.path());
    // The environment is complete before start(), since a running process doesn't see later
    // changes. These settings also replace the clicks: the link to open, the name to use and the
    // folder to accept into.
    linkd.addTo(other.environment());
    other.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
    other.set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Bo Other"));
    other.set(QStringLiteral("KESTROVE_OPEN"), codeFile);
    other.set(QStringLiteral("KESTROVE_ACCEPT_INTO"), into.path());
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(other.waitForLine(QStringLiteral("^\\[kestrove\\] SYNC accepted: (.+)$"), 60000))
        << other.transcript().toStdString();
    // The other process reporting acceptance isn't enough; the peer's name has to travel back to
    // this model. The share is tested for first, because find() gives null when it is missing.
    ASSERT_TRUE(waitFor([&] { return model->syncer()->find(s.id) && model->syncer()->find(s.id)->peerName; }, 60000))
        << other.transcript().toStdString();
    ASSERT_TRUE(waitFor([&] { return view->otherSideLabel()->text().startsWith(QStringLiteral("Linked with ")); }));
    const QString theirs = QDir(into.path()).filePath(QStringLiteral("Studio"));
    EXPECT_TRUE(QFileInfo(theirs).isDir());
    // The folder's file reaches the other computer byte for byte.
    const QByteArray mine = e2e::hashes(folder()).value(QStringLiteral("notes.txt"));
    // A hash table returns an empty value for a missing file. Without this check, two missing
    // files would count as equal and the wait below would pass with nothing transferred.
    ASSERT_FALSE(mine.isEmpty());
    ASSERT_TRUE(waitFor([&] { return e2e::hashes(theirs).value(QStringLiteral("notes.txt")) == mine; }, 60000))
        << other.transcript().toStdString();
}
