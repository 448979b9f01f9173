// The sign-in page: its rules headless, its form against a real
// kestrove-linkd, and the whole road through the main window offscreen.
#include "app/app_model.h"
#include "platform/user_defaults.h"
#include "service/account.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "support/wait_for.h"
#include "ui/main_window.h"
#include "ui/new_transfer_pane.h"
#include "ui/new_transfer_view.h"
#include "ui/sign_in_form.h"
#include "ui/sign_in_view.h"
#include "ui/theme.h"
#include "ui/widget_rig.h"
#include "ui/widget_walk.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using testsupport::LinkdProcess;
using testsupport::waitFor;
using Stage = Account::Stage;

// Both functions are static and depend on the stage alone, so neither an account nor a server is
// needed here.
TEST(SignInRules, PageAndTitleFollowTheStage)
{
    struct Case {
        Stage stage;
        SignInForm::Page page;
        QString title;
    };
    const Case cases[] = {
        { Stage::signedOut, SignInForm::Page::form, QStringLiteral("Sign in to send files") },
        { Stage::awaitingConfirmation, SignInForm::Page::confirmation, QStringLiteral("Check your email") },
        // A host that shows the page anyway gets the form.
        { Stage::verified, SignInForm::Page::form, QStringLiteral("Sign in to send files") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.stage));
        EXPECT_EQ(SignInForm::page(c.stage), c.page);
        EXPECT_EQ(SignInForm::title(c.stage), c.title);
    }
}

// The name counts only while an account is being created; address and password count in both
// modes. A running request blocks the button even when all fields are filled.
TEST(SignInRules, MainButtonNeedsEveryFieldAsTypedAndNoRunningRequest)
{
    struct Case {
        const char* name;
        bool working, creating;
        QString fullName, email, password;
        bool enabled;
    };
    const QString e = QStringLiteral("ann@example.com"), p = QStringLiteral("pw");
    const Case cases[] = {
        { "sign in with address and password", false, false, {}, e, p, true },
        { "no address", false, false, {}, {}, p, false },
        { "no password", false, false, {}, e, {}, false },
        { "a request runs", true, false, {}, e, p, false },
        { "new account needs a name", false, true, {}, e, p, false },
        { "new account with a name", false, true, QStringLiteral("Ann"), e, p, true },
        // Untrimmed: spaces count, the account answers for them.
        { "a name of spaces", false, true, QStringLiteral("  "), e, p, true },
        { "a password of one space", false, false, {}, e, QStringLiteral(" "), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignInForm::canGo(c.working, c.creating, c.fullName, c.email, c.password), c.enabled);
    }
}

namespace {

// A private home and a real kestrove-linkd for each test.
class SignInTest : public ::testing::Test {
protected:
    // The order matters: the server has to run before the process is pointed at it, and the
    // account is made last so that it starts out with the test's server and home folder. If the
    // server does not start, the assertion ends the setup and GoogleTest skips the test body.
    void SetUp() override
    {
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        linkd.useForThisProcess();
        testsupport::configure([this](platform::Config& c) { c.home = home.path(); });
        account = std::make_unique<Account>();
    }
    // The account goes first, while the server and the home folder still exist. This also runs
    // after a failed setup, when there is no account yet, and then does nothing.
    void TearDown() override { account.reset(); }

    // Waits up to 20 s for the running request to end. True says only that it ended, not that it
    // succeeded, so the tests look at the stage or the error afterwards. The request has to be
    // under way already, or the wait is over before it began.
    bool settled()
    {
        return waitFor([&] { return !account->working(); }, 20000);
    }

    LinkdProcess linkd;
    QTemporaryDir home;
    std::unique_ptr<Account> account;
};

} // namespace

TEST_F(SignInTest, AFailedSignInShowsTheErrorEmptiesThePasswordAndKeepsTheAddress)
{
    // The account exists on the server, so it is the password that causes the refusal and not an
    // unknown address.
    ASSERT_TRUE(linkd.signUp(QStringLiteral("ann@example.com"), QStringLiteral("right-one")));
    SignInForm form(*account);
    EXPECT_EQ(form.email(), QString());
    form.setEmail(QStringLiteral("ann@example.com"));
    form.setPassword(QStringLiteral("wrong-one"));
    ASSERT_TRUE(form.canGo());
    form.go();
    ASSERT_TRUE(settled());
    EXPECT_EQ(account->stage(), Stage::signedOut);
    EXPECT_TRUE(account->error().has_value());
    EXPECT_EQ(form.password(), QString());
    EXPECT_EQ(form.email(), QStringLiteral("ann@example.com"));
    // This follows from the emptied password: the address is still there and no request is
    // running.
    EXPECT_FALSE(form.canGo());
}

TEST_F(SignInTest, ReturnDuringARunningRequestStartsNoSecondOne)
{
    SignInForm form(*account);
    form.setCreating(true);
    form.setName(QStringLiteral("Ann Lee"));
    form.setEmail(QStringLiteral("ann@example.com"));
    form.setPassword(QStringLiteral("password1"));
    form.go();
    // The second go() means something only if the first request is still running at this point.
    ASSERT_TRUE(account->working());
    // Pressed again with other entries while the first runs: refused.
    form.setEmail(QStringLiteral("bo@example.com"));
    form.setPassword(QStringLiteral("password2"));
    form.go();
    ASSERT_TRUE(settled());
    EXPECT_EQ(account->stage(), Stage::awaitingConfirmation);
    // The account belongs to the address that was sent, not to the one typed over it afterwards.
    EXPECT_EQ(account->email(), QStringLiteral("ann@example.com"));
    // The server is asked directly. Had the second request gone out, this address would have an
    // account there and could sign in.
    EXPECT_FALSE(linkd.signIn(QStringLiteral("bo@example.com"), QStringLiteral("password2")));
    // The first attempt's end still empties what was typed since.
    EXPECT_EQ(form.password(), QString());
}

TEST_F(SignInTest, WrongAddressKeepsTheNameAndSignOutKeepsTheAddress)
{
    SignInForm form(*account);
    form.setCreating(true);
    form.setName(QStringLiteral("Ann Lee"));
    // The misspelt domain is deliberate: this is the address that turns out to be wrong.
    form.setEmail(QStringLiteral("ann@exmaple.com"));
    form.setPassword(QStringLiteral("password1"));
    form.go();
    ASSERT_TRUE(settled());
    ASSERT_EQ(form.page(), SignInForm::Page::confirmation);

    // Typed over meanwhile: the account's name is what comes back.
    form.setName(QStringLiteral("Someone Else"));
    // Create mode is switched off beforehand, so finding it on afterwards shows that wrongAddress
    // turned it on again.
    form.setCreating(false);
    form.wrongAddress();
    EXPECT_EQ(account->stage(), Stage::signedOut);
    EXPECT_EQ(form.page(), SignInForm::Page::form);
    EXPECT_TRUE(form.creating());
    EXPECT_EQ(form.name(), QStringLiteral("Ann Lee"));
    // Only the name survives. The address was the mistake, so it is not offered again, and the
    // password has to be typed anew.
    EXPECT_EQ(form.email(), QString());
    EXPECT_EQ(form.password(), QString());

    form.setEmail(QStringLiteral("ann@example.com"));
    form.setPassword(QStringLiteral("password1"));
    form.go();
    ASSERT_TRUE(settled());
    ASSERT_EQ(form.page(), SignInForm::Page::confirmation);
    // The opposite of wrongAddress: signing out leaves create mode and brings the address back, as
    // the same person is likely to return. The password is empty after both.
    form.signOut();
    EXPECT_EQ(form.page(), SignInForm::Page::form);
    EXPECT_FALSE(form.creating());
    EXPECT_EQ(form.email(), QStringLiteral("ann@example.com"));
    EXPECT_EQ(form.password(), QString());
    // A new page starts with the address the account saved.
    SignInForm next(*account);
    EXPECT_EQ(next.email(), QStringLiteral("ann@example.com"));
}

TEST_F(SignInTest, PasswordIsHiddenUntilAskedAndTheChoiceIsKept)
{
    {
        // Each view is destroyed before the next one is made, so the choice can pass between them
        // only through the saved setting.
        SignInView view(*account);
        EXPECT_FALSE(SignInForm::showPassword());
        EXPECT_FALSE(view.showPasswordBox()->isChecked());
        EXPECT_EQ(view.passwordField()->echoMode(), QLineEdit::Password);
        view.showPasswordBox()->click();
        EXPECT_EQ(view.passwordField()->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(platform::UserDefaults::value(SignInForm::showPasswordKey), QVariant(true));
    }
    {
        SignInView view(*account);
        EXPECT_TRUE(view.showPasswordBox()->isChecked());
        EXPECT_EQ(view.passwordField()->echoMode(), QLineEdit::Normal);
        // Switched off again, so the last view shows that the hidden state is saved as well as the
        // visible one.
        view.showPasswordBox()->click();
    }
    SignInView again(*account);
    EXPECT_EQ(again.passwordField()->echoMode(), QLineEdit::Password);
}

TEST_F(SignInTest, ModesShowTheNameFieldAndForgotPasswordAndKeepTheTypedName)
{
    SignInView view(*account);
    // isVisible is true only when all parents are shown too, so without this call the checks for
    // visible fields would fail whatever the mode.
    view.show();
    EXPECT_FALSE(view.nameField()->isVisible());
    EXPECT_TRUE(view.forgotButton()->isVisible());
    EXPECT_EQ(view.goButton()->text(), QStringLiteral("Sign In"));
    // The chosen segment is the one filled with the accent.
    EXPECT_EQ(testsupport::faceColor(view.signInMode()).name(), Theme::accent().name());
    EXPECT_NE(testsupport::faceColor(view.newAccountMode()).name(), Theme::accent().name());
    QTest::mouseClick(view.newAccountMode(), Qt::LeftButton);
    EXPECT_EQ(testsupport::faceColor(view.newAccountMode()).name(), Theme::accent().name());
    EXPECT_NE(testsupport::faceColor(view.signInMode()).name(), Theme::accent().name());
    EXPECT_TRUE(view.nameField()->isVisible());
    EXPECT_FALSE(view.forgotButton()->isVisible());
    EXPECT_EQ(view.goButton()->text(), QStringLiteral("Create Account"));
    QTest::keyClicks(view.nameField(), QStringLiteral("Ann"));
    // Going to the other mode and back hides the name field without clearing it, which the text
    // checked below relies on.
    QTest::mouseClick(view.signInMode(), Qt::LeftButton);
    EXPECT_FALSE(view.nameField()->isVisible());
    QTest::mouseClick(view.newAccountMode(), Qt::LeftButton);
    EXPECT_EQ(view.nameField()->text(), QStringLiteral("Ann"));

    // Enabled as typed.
    EXPECT_FALSE(view.goButton()->isEnabled());
    QTest::keyClicks(view.emailField(), QStringLiteral("a@b.c"));
    QTest::keyClicks(view.passwordField(), QStringLiteral("x"));
    EXPECT_TRUE(view.goButton()->isEnabled());
    // A single space replaces the name. The button stays enabled because it does not trim, and the
    // refusal is left to the account.
    view.nameField()->clear();
    QTest::keyClicks(view.nameField(), QStringLiteral(" "));
    EXPECT_TRUE(view.goButton()->isEnabled());
    // The account answers for a blank name.
    QTest::keyClick(view.passwordField(), Qt::Key_Return);
    ASSERT_TRUE(settled());
    EXPECT_EQ(account->error(), QStringLiteral("Please enter your name."));
    EXPECT_TRUE(view.errorLabel()->isVisible());
    EXPECT_EQ(view.errorLabel()->text(), QStringLiteral("Please enter your name."));
    // The password is emptied after this failure too, although it was the name that was refused.
    EXPECT_EQ(view.passwordField()->text(), QString());
}

// The account's answers run to several lines; each is shown whole, wrapped
// within its width, never cut to its first line.
TEST_F(SignInTest, FeedbackWrapsOntoAsManyLinesAsItNeeds)
{
    // The long address matters for the second half, where the message about the mail has to wrap
    // as well.
    ASSERT_TRUE(linkd.signUp(QStringLiteral("ann.longer-name@example.com"), QStringLiteral("right-one")));
    SignInView view(*account);
    view.resize(640, 720);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // An assertion that fails in here leaves only this function, not the test, so the steps after
    // the call still run.
    const auto wholeAndWrapped = [&](QLabel* label) {
        SCOPED_TRACE(label->text().toStdString());
        // Laid out again after the text came.
        ASSERT_TRUE(waitFor([&] { return label->height() >= label->heightForWidth(label->width()); }))
            << label->height() << " " << label->heightForWidth(label->width()) << " " << label->width() << " "
            << view.height() << " " << view.layout()->totalMinimumSize().height() << " "
            << view.layout()->totalSizeHint().height();
        EXPECT_LE(label->width(), 380);
        // One line is about one font height and two lines are about two, so one and a half tells
        // them apart despite small differences in spacing.
        EXPECT_GT(label->height(), QFontMetrics(label->font()).height() * 3 / 2); // more than one line
        // Limits how long the message may be: set on one line it would be at most twice as wide as
        // the label. For a label of 380 that means less than 761, or about two lines.
        EXPECT_LT(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->width() * 2 + 1);
    };

    QTest::keyClicks(view.emailField(), QStringLiteral("ann.longer-name@example.com"));
    QTest::keyClicks(view.passwordField(), QStringLiteral("wrong-one"));
    QTest::keyClick(view.passwordField(), Qt::Key_Return);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(view.errorLabel()->isVisible());
    wholeAndWrapped(view.errorLabel());

    // The address is still in its field after the failed sign-in, so the request for a new
    // password has one to use.
    QTest::mouseClick(view.forgotButton(), Qt::LeftButton);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(view.infoLabel()->isVisible()) << account->error().value_or(QString()).toStdString();
    wholeAndWrapped(view.infoLabel());
}

// Sign up through the page, confirm through the link in linkd's mail log,
// "I’ve Clicked It" brings the form; sign out and sign in again.
TEST_F(SignInTest, SignUpConfirmAndSignInThroughTheWindow)
{
    // The model brings its own account, which is used from here on, so the one from the fixture is
    // dropped before the model is built.
    account.reset();
    // Port 0 is the usual way to let the system choose a free port, so the test does not depend on
    // a fixed one being available.
    testsupport::configure([](platform::Config& c) { c.port = QStringLiteral("0"); });
    {
        AppModel model;
        AppDelegate delegate;
        delegate.setModel(&model);
        // The window refers to the model and the delegate. Declared last, it is destroyed first,
        // while both are still alive.
        MainWindow window(model, delegate);
        window.show();
        model.setPane(AppModel::Pane::newTransfer());
        auto* pane = window.findChild<NewTransferPane*>();
        ASSERT_TRUE(pane);
        // The pane changes its page with the stage, so the type of the current widget tells which
        // page is shown. A cast to the wrong type gives null.
        auto* view = qobject_cast<SignInView*>(pane->current());
        ASSERT_TRUE(view);
        EXPECT_EQ(view->titleLabel()->text(), QStringLiteral("Sign in to send files"));

        QTest::mouseClick(view->newAccountMode(), Qt::LeftButton);
        QTest::keyClicks(view->nameField(), QStringLiteral("Ann Lee"));
        QTest::keyClicks(view->emailField(), QStringLiteral("Ann@Example.com"));
        QTest::keyClicks(view->passwordField(), QStringLiteral("password1"));
        QTest::mouseClick(view->goButton(), Qt::LeftButton);
        // Both conditions are needed: the page must have changed, and the account must be free
        // again for the next request.
        ASSERT_TRUE(waitFor([&] { return view->showsConfirmation() && !model.account()->working(); }, 20000))
            << model.account()->error().value_or(QString()).toStdString();
        EXPECT_EQ(view->titleLabel()->text(), QStringLiteral("Check your email"));
        EXPECT_EQ(view->sentToLabel()->text(), QStringLiteral("ann@example.com"));
        EXPECT_EQ(view->passwordField()->text(), QString());

        // Not yet confirmed: the check leaves the page as it is.
        QTest::mouseClick(view->clickedButton(), Qt::LeftButton);
        // The stage does not change this time, so the end of the request is the only thing to wait
        // for.
        ASSERT_TRUE(waitFor([&] { return !model.account()->working(); }, 20000));
        EXPECT_EQ(model.account()->stage(), Stage::awaitingConfirmation);

        const auto link = linkd.lastMailLink(QStringLiteral("ann@example.com"), QStringLiteral("VERIFY_EMAIL"));
        ASSERT_TRUE(link) << linkd.log().toStdString();
        EXPECT_EQ(linkd.follow(*link), 200);
        // The link was followed outside the app, which learns of it only by asking the server
        // again. The same button that changed nothing before now leads on.
        QTest::mouseClick(view->clickedButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return qobject_cast<NewTransferView*>(pane->current()) != nullptr; }, 20000));
        EXPECT_EQ(model.account()->stage(), Stage::verified);
        EXPECT_EQ(model.account()->name(), QStringLiteral("Ann Lee"));

        model.account()->signOut();
        ASSERT_TRUE(waitFor([&] { return qobject_cast<SignInView*>(pane->current()) != nullptr; }));
        // The pane has changed its page twice since the first lookup, so the old pointer may no
        // longer be valid and the view is fetched again.
        view = qobject_cast<SignInView*>(pane->current());
        // The address comes back from the saved profile.
        EXPECT_EQ(view->emailField()->text(), QStringLiteral("ann@example.com"));
        QTest::keyClicks(view->passwordField(), QStringLiteral("password1"));
        QTest::keyClick(view->passwordField(), Qt::Key_Return);
        // The address is already confirmed, so signing in leads straight to the transfer page
        // without the confirmation step.
        ASSERT_TRUE(waitFor([&] { return qobject_cast<NewTransferView*>(pane->current()) != nullptr; }, 20000))
            << model.account()->error().value_or(QString()).toStdString();
        EXPECT_EQ(model.account()->stage(), Stage::verified);
        window.close();
    }
}
