// Both directions through the windows: a package dropped on the form goes to
// another kestrove process, and a package from another process is accepted
// in the incoming view; the files arrive byte for byte.
#include "app/app_delegate.h"
#include "app/app_model.h"
#include "e2e/kestrove_process.h"
#include "links/drop_target.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "service/account.h"
#include "service/links.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "ui/incoming_view.h"
#include "ui/main_window.h"
#include "ui/new_transfer_view.h"
#include "ui/outgoing_view.h"
#include "ui/receive_sheet.h"
#include "ui/share_buttons.h"

#include <QClipboard>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using e2e::KestroveProcess;

namespace {

// Joins the text of the labels under root, one per line, so a check can look for a phrase anywhere
// in a view. isVisibleTo(root) judges a label only by the widgets between it and root, so hidden
// labels drop out while it doesn't matter whether the window itself is on screen.
QString texts(QWidget* root)
{
    // Widgets of a rebuild show once the queued show has run.
    QCoreApplication::processEvents();
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    return out.join(QLatin1Char('\n'));
}

// Plays a drag from a file manager without a real one: the enter event and the drop go straight to
// the target, at its centre. sendEvent returns only after the widget has handled the event, so the
// drop handler has run by the time this returns. Whether the target accepted the enter event isn't
// looked at; the drop follows either way.
void drop(QWidget* target, const QList<QUrl>& urls)
{
    // Both events keep only a pointer to this data, so it has to be declared before them and
    // outlive them.
    QMimeData data;
    QByteArray list;
    // The uri-list format wants one percent-encoded URL per line, each ended by CR LF, so two
    // folders make two lines.
    for (const QUrl& u : urls)
        list += u.toEncoded() + "\r\n";
    data.setData(QStringLiteral("text/uri-list"), list);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
}

// This process as Ann's computer: her own home, the test's link service, and
// a listener on the port the system picks (it publishes that one).
void becomeAnnsComputer(testsupport::LinkdProcess& linkd, const QString& home)
{
    // The tests call this before they build an AppModel, so that the model starts with this home,
    // port and link service.
    linkd.useForThisProcess();
    testsupport::configure([&](platform::Config& c) {
        c.home = home;
        c.port = QStringLiteral("0");
    });
}

// Signs the model in as Ann (signed up and confirmed by the test); whether
// that took.
bool signInAnn(AppModel& model)
{
    // waitFor runs the event loop until the sign-in coroutine ends. Its outcome is then read from
    // the account's stage, so a failed sign-in shows up as false here.
    QCoro::waitFor(
        model.account()->signIn(QStringLiteral("ann@example.com"), QStringLiteral("password1"), QStringLiteral("Ann")));
    return model.account()->stage() == Account::Stage::verified;
}

} // namespace

// One window serves both legs in turn: the link copied from the form feeds a receiving process,
// then a sending process's code feeds the receive sheet. The second leg reads the receiver's first
// transfer, which works because the first leg adds only to the sender's list.
TEST(TransferInterface, FilesGoOutFromTheFormAndComeInThroughTheIncomingView)
{
    // Declared first and so destroyed last: the model and the other processes that talk to the
    // link service are gone before it is.
    testsupport::LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    const auto user = linkd.signUp(QStringLiteral("ann@example.com"));
    ASSERT_TRUE(user);
    ASSERT_TRUE(linkd.confirmEmail(*user));

    QTemporaryDir root, home, receiverHome, otherHome, out, in;
    // Each package has a file in a subfolder, so relative paths are compared as well as contents.
    // The large one is 2 MiB plus 5 bytes, 2,097,157 in all, a length that is no multiple of 1024.
    e2e::writeFile(root.path() + "/Proofs/cover.pdf", 2 * 1024 * 1024 + 5, 31);
    e2e::writeFile(root.path() + "/Proofs/notes/notes.txt", 300, 32);
    e2e::writeFile(root.path() + "/Back/a.bin", 700 * 1024, 33);
    e2e::writeFile(root.path() + "/Back/b/c.txt", 10, 34);

    becomeAnnsComputer(linkd, home.path());
    {
        // Locals go in reverse order, so at the end of this block the window goes first, then the
        // delegate, then the model both refer to. All of them are gone before the temporary
        // folders above are removed.
        AppModel model;
        ASSERT_TRUE(signInAnn(model));

        AppDelegate delegate;
        delegate.setModel(&model);
        MainWindow window(model, delegate);
        window.show();
        model.setPane(AppModel::Pane::newTransfer());
        auto* form = window.findChild<NewTransferView*>();
        ASSERT_TRUE(form);
        // The form outlives its view, which goes once the pane shows the sent transfer.
        NewTransferForm& state = form->form();

        // Out: dropped, sent with Copy Link, the copied link opened elsewhere.
        drop(form->dropZone(), { QUrl::fromLocalFile(root.path() + QStringLiteral("/Proofs")) });
        // The click has to wait for this, since the form may still be taking in the dropped folder
        // when drop() returns.
        ASSERT_TRUE(testsupport::waitFor([&] { return state.ready(); }));
        QTest::mouseClick(form->shareButtons()->bubbles()[0], Qt::LeftButton);
        // From here on only state is used, not form, because sending can replace the view.
        ASSERT_TRUE(testsupport::waitFor([&] { return !state.working(); }));
        ASSERT_FALSE(state.problem()) << state.problem()->toStdString();
        ASSERT_EQ(model.sender()->transfers().size(), 1u);
        // A copy rather than a reference, as the sender's list may change while the transfer runs.
        const OutgoingTransfer sent = model.sender()->transfers()[0];
        EXPECT_EQ(model.pane(), AppModel::Pane::outgoing(sent.id));
        const QString copied = QGuiApplication::clipboard()->text();
        EXPECT_EQ(copied, Links::webLink(sent.linkID));

        // The link reaches the other process through a file. It is closed before the process
        // starts, so that the whole text is on disk when it is read.
        const QString codeFile = root.path() + QStringLiteral("/code.txt");
        QFile code(codeFile);
        ASSERT_TRUE(code.open(QIODevice::WriteOnly));
        code.write(copied.toUtf8());
        code.close();
        // The receiver has a home of its own, which keeps its records apart from Ann's. Its
        // environment has to be complete before start(), as a running process doesn't see later
        // changes.
        KestroveProcess receiver(receiverHome.path());
        linkd.addTo(receiver.environment());
        receiver.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        receiver.set(QStringLiteral("KESTROVE_OPEN"), codeFile);
        receiver.set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
        ASSERT_TRUE(receiver.start());
        // The captured group is the rest of the line after "done: ", the path where the package
        // landed, and that is what gets compared with the source folder.
        const auto done = receiver.waitForLine(QStringLiteral("^\\[kestrove\\] RECEIVED done: (.+)$"));
        ASSERT_TRUE(done) << receiver.transcript().toStdString();
        EXPECT_EQ(e2e::received(done->captured(1)), e2e::package(root.path(), QStringLiteral("Proofs")));
        // The view is looked up again on every poll, since a pane change may replace it and a kept
        // pointer could dangle.
        ASSERT_TRUE(testsupport::waitFor([&] {
            auto* view = window.findChild<OutgoingView*>();
            return view && texts(view).contains(QStringLiteral("Delivered"));
        }));

        // In: another computer's code pasted into the receive sheet, accepted
        // in the incoming view into a chosen folder.
        const QString backCode = root.path() + QStringLiteral("/back.txt");
        // Unlike the receiver above, this process isn't given the test's link service. Its code
        // travels through the file named here.
        KestroveProcess other(otherHome.path());
        other.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        other.set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Bo Other"));
        other.set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/Back"));
        other.set(QStringLiteral("KESTROVE_SEND_CODE"), backCode);
        ASSERT_TRUE(other.start());
        // The file is read only after this line appears; earlier it could be missing or
        // incomplete.
        ASSERT_TRUE(other.waitForLine(QStringLiteral("send test: code written"), 60000))
            << other.transcript().toStdString();
        QFile back(backCode);
        ASSERT_TRUE(back.open(QIODevice::ReadOnly));
        const QString longCode = QString::fromUtf8(back.readAll()).trimmed();

        // The chooser is static, so it holds for every IncomingView until it is replaced. It
        // answers with the test's folder at once, where a dialog would block the test.
        IncomingView::setFolderChooser([&](QWidget*, const QString&) { return std::optional<QString>(in.path()); });
        model.setShowReceiveSheet(true);
        auto* sheet = qobject_cast<ReceiveSheet*>(window.sheet(MainWindow::Sheet::receive));
        ASSERT_TRUE(sheet);
        sheet->codeField()->setText(longCode);
        QTest::mouseClick(sheet->openButton(), Qt::LeftButton);
        // The order of the conditions matters: the pane is an optional and is checked before its
        // kind is read, and the list is checked for entries before its first one is. Reaching
        // needsAccept means the offer has arrived and waits for the user.
        ASSERT_TRUE(testsupport::waitFor([&] {
            return model.pane() && model.pane()->kind == AppModel::Pane::Kind::incoming
                && !model.receiver()->transfers().empty()
                && model.receiver()->transfers()[0].state == IncomingTransfer::State::needsAccept;
        }));
        IncomingView* view = nullptr;
        ASSERT_TRUE(testsupport::waitFor([&] { return (view = window.findChild<IncomingView*>()) != nullptr; }));
        // Asks the chooser set above, so the files should land under the "in" folder; the check on
        // got.folder further down proves it.
        view->changeFolder();
        auto* accept = view->findChild<QPushButton*>(QStringLiteral("accept"));
        // Both pointers are fetched afresh on each poll because the view may be rebuilt after the
        // folder change. The click needs the button that is on screen now, not the one found
        // before.
        ASSERT_TRUE(testsupport::waitFor([&] {
            view = window.findChild<IncomingView*>();
            accept = view ? view->findChild<QPushButton*>(QStringLiteral("accept")) : nullptr;
            return accept && accept->isVisible();
        })) << (view ? texts(view).toStdString() : std::string("no incoming view"));
        QTest::mouseClick(accept, Qt::LeftButton);
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return model.receiver()->transfers()[0].state == IncomingTransfer::State::done; }, 120000))
            << other.transcript().toStdString();
        // Copied once the state is done, so the folder checks below work on one fixed record.
        const IncomingTransfer got = model.receiver()->transfers()[0];
        ASSERT_TRUE(got.folder);
        // Only the start of the path is checked, as the package may get a folder of its own inside
        // the chosen one.
        EXPECT_TRUE(got.folder->startsWith(in.path()));
        EXPECT_EQ(e2e::received(*got.folder), e2e::package(root.path(), QStringLiteral("Back")));
        ASSERT_TRUE(testsupport::waitFor([&] {
            view = window.findChild<IncomingView*>();
            if (!view)
                return false;
            // Finishing has to show in two places at once: a visible "Show in Folder" button and
            // the text that all files were received. Until both are there the poll goes on.
            for (QPushButton* b : view->findChildren<QPushButton*>())
                if (b->isVisible() && b->text() == QStringLiteral("Show in Folder"))
                    return texts(view).contains(QStringLiteral("All files received"));
            return false;
        }));
        // The chooser holds a reference to the local "in" folder, so it is taken out before that
        // folder goes out of scope.
        IncomingView::setFolderChooser({});
    }
}

// Here Ann sends without making a link of her own: the owner's code puts the form into a mode
// addressed to the owner, and the files turn up in the owner's inbox with no further step by the
// test.
TEST(TransferInterface, FilesSentIntoSomeonesReceivingLinkArriveInTheOwnersFolder)
{
    testsupport::LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    const auto user = linkd.signUp(QStringLiteral("ann@example.com"));
    ASSERT_TRUE(user);
    ASSERT_TRUE(linkd.confirmEmail(*user));

    QTemporaryDir root, home, ownerHome;
    e2e::writeFile(root.path() + "/Proofs/cover.pdf", 2 * 1024 * 1024 + 5, 41);
    e2e::writeFile(root.path() + "/Proofs/notes/notes.txt", 300, 42);
    const QString inbox = root.path() + QStringLiteral("/inbox");
    ASSERT_TRUE(QDir().mkpath(inbox));
    const QString codeFile = root.path() + QStringLiteral("/owner-code.txt");

    // The owner: another process with a project link, its code written out.
    KestroveProcess owner(ownerHome.path());
    // The owner starts before this process is configured as Ann's computer, and gets the link
    // service through its own environment.
    linkd.addTo(owner.environment());
    owner.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
    owner.set(QStringLiteral("KESTROVE_TEST_UID"), QStringLiteral("owner1"));
    owner.set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Olive Owner"));
    owner.set(QStringLiteral("KESTROVE_DROP_CODE"), codeFile);
    owner.set(QStringLiteral("KESTROVE_DROP_OWNER"), inbox);
    ASSERT_TRUE(owner.start());
    // Waits until the owner reports ready, so the code file can be read and the link can take an
    // offer.
    ASSERT_TRUE(owner.waitForLine(QStringLiteral("drop owner ready"), 60000)) << owner.transcript().toStdString();
    QFile code(codeFile);
    ASSERT_TRUE(code.open(QIODevice::ReadOnly));
    const QString ownerCode = QString::fromUtf8(code.readAll()).trimmed();

    becomeAnnsComputer(linkd, home.path());
    {
        AppModel model;
        ASSERT_TRUE(signInAnn(model));
        AppDelegate delegate;
        delegate.setModel(&model);
        MainWindow window(model, delegate);
        window.show();

        // The owner's code pasted into the receive sheet opens their link in the form.
        model.setShowReceiveSheet(true);
        auto* sheet = qobject_cast<ReceiveSheet*>(window.sheet(MainWindow::Sheet::receive));
        ASSERT_TRUE(sheet);
        sheet->codeField()->setText(ownerCode);
        QTest::mouseClick(sheet->openButton(), Qt::LeftButton);
        ASSERT_TRUE(testsupport::waitFor([&] { return model.dropTarget().has_value(); }))
            << model.openError().value_or(QString()).toStdString();
        EXPECT_EQ(model.pane(), AppModel::Pane::newTransfer());
        NewTransferView* form = nullptr;
        // The target may be set before the form shows it, so this waits for the banner too. The
        // form found here is the one used below.
        ASSERT_TRUE(testsupport::waitFor([&] {
            form = window.findChild<NewTransferView*>();
            return form && form->banner()->isVisible();
        }));
        EXPECT_TRUE(texts(form).contains(QStringLiteral("Sending to Olive Owner")));
        NewTransferForm& state = form->form();

        drop(form->dropZone(), { QUrl::fromLocalFile(root.path() + QStringLiteral("/Proofs")) });
        // The button's own state is the signal here: it becomes enabled once the dropped files can
        // be sent.
        ASSERT_TRUE(testsupport::waitFor([&] { return form->sendToButton()->isEnabled(); }));
        EXPECT_EQ(form->sendToButton()->text(), QStringLiteral("Send to Olive Owner"));
        QTest::mouseClick(form->sendToButton(), Qt::LeftButton);
        // Not working alone would also be true of a form that hasn't begun, so the transfer must
        // be listed too. That also makes reading the first entry below valid.
        ASSERT_TRUE(testsupport::waitFor([&] { return !state.working() && !model.sender()->transfers().empty(); }));
        ASSERT_FALSE(state.problem()) << state.problem()->toStdString();
        const OutgoingTransfer sent = model.sender()->transfers()[0];
        EXPECT_EQ(sent.dropName, QStringLiteral("Olive Owner"));
        // The target is used up by the send, so the next transfer doesn't go to the owner by
        // default.
        EXPECT_FALSE(model.dropTarget());

        // The owner takes the offer into the link's folder, byte for byte.
        ASSERT_TRUE(owner.waitForLine(QStringLiteral("notify: Received: "), 120000))
            << owner.transcript().toStdString();
        // Without the "." and ".." entries the count is that of real packages. Exactly one is
        // expected, so a second copy of the same offer would fail the test.
        const QStringList packages = QDir(inbox).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        ASSERT_EQ(packages.size(), 1) << packages.join(u',').toStdString();
        EXPECT_EQ(
            e2e::received(QDir(inbox).filePath(packages.first())), e2e::package(root.path(), QStringLiteral("Proofs")));
    }
    owner.stop();
}

// The receiver's link is withheld until the upload is complete. The order is therefore form, pane,
// upload, clipboard, and only then the second process.
TEST(TransferInterface, ThroughTheOwnCloudTheLinkGoesOutOnceTheCopyIsUpAndTheFilesComeFromThere)
{
    testsupport::LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    const auto user = linkd.signUp(QStringLiteral("ann@example.com"));
    ASSERT_TRUE(user);
    ASSERT_TRUE(linkd.confirmEmail(*user));

    QTemporaryDir root, home, receiverHome, out, cloud, callbacks;
    e2e::writeFile(root.path() + "/Reel/cut.mov", 9 * 1024 * 1024 + 7, 51);
    e2e::writeFile(root.path() + "/Reel/notes.txt", 120, 52);

    becomeAnnsComputer(linkd, home.path());
    // The test folder stands in for whichever provider is chosen.
    testsupport::configure([&](platform::Config& c) { c.cloudTestDir = cloud.path(); });
    {
        AppModel model;
        ASSERT_TRUE(signInAnn(model));
        AppDelegate delegate;
        delegate.setModel(&model);
        MainWindow window(model, delegate);
        window.show();
        model.setPane(AppModel::Pane::newTransfer());
        auto* form = window.findChild<NewTransferView*>();
        ASSERT_TRUE(form);
        NewTransferForm& state = form->form();
        // The provider picked is Dropbox, yet the note names the Test Cloud, because the
        // configured folder replaces it.
        state.chooseMethod(CloudProvider::dropbox);
        EXPECT_TRUE(form->methodNoteLabel()->text().startsWith(QStringLiteral("Uploads to your Test Cloud")));
        // Emptied so that a link left by an earlier test or another program can't pass for the one
        // this transfer copies.
        QGuiApplication::clipboard()->clear();

        drop(form->dropZone(), { QUrl::fromLocalFile(root.path() + QStringLiteral("/Reel")) });
        ASSERT_TRUE(testsupport::waitFor([&] { return state.ready(); }));
        QTest::mouseClick(form->shareButtons()->bubbles()[0], Qt::LeftButton);
        ASSERT_TRUE(testsupport::waitFor([&] { return !state.working() && !model.sender()->transfers().empty(); }));
        const QUuid id = model.sender()->transfers()[0].id;
        EXPECT_EQ(model.pane(), AppModel::Pane::outgoing(id));

        // The link is copied only once the copy is up.
        const auto current = [&] { return model.sender()->transfers()[0]; };
        // current() fetches a new copy of the record on each call, so every check sees how far the
        // upload has come.
        ASSERT_TRUE(current().cloud);
        // The pending action may already have been cleared; if it is still there, it has to be the
        // copy.
        EXPECT_EQ(current().cloud->then.value_or(QStringLiteral("copy")), QStringLiteral("copy"));
        ASSERT_TRUE(testsupport::waitFor([&] { return current().cloud && current().cloud->ready(); }, 120000))
            << current().cloud->problem.value_or(QString()).toStdString();
        // A separate wait, since the clipboard may be filled a moment after the copy counts as
        // ready.
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return QGuiApplication::clipboard()->text() == Links::webLink(current().linkID); }, 30000));

        // Another computer opens the link and fetches the package from the cloud.
        const QString codeFile = root.path() + QStringLiteral("/link.txt");
        QFile code(codeFile);
        ASSERT_TRUE(code.open(QIODevice::WriteOnly));
        code.write(QGuiApplication::clipboard()->text().toUtf8());
        code.close();
        KestroveProcess receiver(receiverHome.path());
        linkd.addTo(receiver.environment());
        // The receiver is pointed at the same cloud folder that Ann's side uploads to, which is
        // where it finds the package.
        e2e::useTestCloud(receiver, QStringLiteral("receiver1"), callbacks.path(), cloud.path());
        receiver.set(QStringLiteral("KESTROVE_OPEN"), codeFile);
        receiver.set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
        ASSERT_TRUE(receiver.start());
        const auto done = receiver.waitForLine(e2e::receivedPattern, 120000);
        ASSERT_TRUE(done) << receiver.transcript().toStdString();
        EXPECT_EQ(e2e::received(done->captured(1)), e2e::package(root.path(), QStringLiteral("Reel")));
        // Ann's side is still running, so equal files alone wouldn't show which way they came.
        // This line in the transcript does.
        EXPECT_TRUE(receiver.transcript().contains(QStringLiteral("receiver: manifest from Test Cloud")));
        receiver.stop();
    }
}
