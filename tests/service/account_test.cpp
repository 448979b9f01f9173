/*
 * Drives Account through whole sign-up, sign-in and token flows, against a linkd server process or
 * canned token replies, and checks its stage, its stored state and the requests that reached the
 * server. The fixtures give each test its own home directory, so nothing stored by one test sets
 * the starting stage of the next. An Account takes its starting stage from stored settings and the
 * keychain when it is constructed, so configuration comes first, any seeded data second and the
 * Account last. Server activity is measured by counting paths in the linkd log, and token expiry
 * by moving a manual clock.
 */
#include "canned_server.h"
#include "platform/clock.h"
#include "platform/keychain.h"
#include "platform/user_defaults.h"
#include "service/account.h"
#include "service/cloud.h"
#include "service/cloud_listener.h"
#include "service/identity.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "support/wait_for.h"
#include "task_outcome.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QVariantMap>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::LinkdProcess;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

// The keychain name shared by Account and the helpers here. Seeding a token under another name
// would leave the account signed out, as in the "no keychain item" case.
const QString service = QStringLiteral("com.kestrove.account");
// Trimmed and in lower case, the form Account must report even when a test types the address with
// padding or capitals.
const QString ann = QStringLiteral("ann@example.test");

// Rethrows the stored exception to reach its type: a KestroveError yields its message, anything
// else a null string that matches no expected sentence. The pointer must not be null, since
// rethrowing a null one is undefined.
QString messageOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KestroveError& e) {
        return e.message();
    } catch (...) {
        return QString();
    }
}

// Blocks until the asynchronous read ends. A missing item gives nullopt, which keeps it distinct
// from an item that holds empty text.
std::optional<QString> storedRefreshToken()
{
    const auto data = QCoro::waitFor(platform::Keychain::read(service));
    return data ? std::optional(QString::fromUtf8(*data)) : std::nullopt;
}

// A missing entry converts to an empty map, so comparing the whole map catches absent, changed and
// surplus keys alike.
QVariantMap storedProfile()
{
    return platform::UserDefaults::value(QStringLiteral("kestrove.account")).toMap();
}

// Waits through waitFor instead of sleeping, so timers and replies on this thread still run. The
// limit is a second longer than the wait, e.g. 1200 for settle(200), so that elapsed time ends it
// and not the timeout.
void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    waitFor([&] { return t.elapsed() >= ms; }, ms + 1000);
}

// A private test home for each test: settings and the keychain store.
class HomeTest : public ::testing::Test {
protected:
    // The home must be set before any Account, settings or keychain use, because all of them store
    // their data below it.
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        testsupport::configure([this](platform::Config& c) { c.home = home.path(); });
    }
    // The clock is shared by the whole process, so a manual time left in place would carry over
    // into later tests.
    void TearDown() override { platform::Clock::useSystem(); }
    // As a base class member it is destroyed after the members of a derived fixture, so the
    // directory outlasts the server in AccountTest.
    QTemporaryDir home;
};

// Adds a linkd server with default options. Tests that need other options or canned replies build
// on HomeTest directly.
class AccountTest : public HomeTest {
protected:
    // Runs the base set-up first so that the home exists before the server is started and this
    // process is pointed at it.
    void SetUp() override
    {
        HomeTest::SetUp();
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        linkd.useForThisProcess();
    }

    // Requests of one kind the server has logged, e.g. "/v1/token".
    int served(const QString& path) const { return int(linkd.log().count(u' ' + path + u' ')); }

    // Counts every occurrence in the mail file, for all addresses together. A file that can't be
    // opened counts as no mail, so the result is 0 before the first one is written.
    int mails(const QString& type) const
    {
        QFile f(linkd.mailFile());
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count(type.toUtf8())) : 0;
    }

    // Follows the newest confirmation link for the address and is false when there is none. This
    // changes the server only: the account learns of it at its next poll or checkNow().
    bool confirm(const QString& email) const
    {
        const auto link = linkd.lastMailLink(email, QStringLiteral("VERIFY_EMAIL"));
        return link && linkd.follow(*link) == 200;
    }

    LinkdProcess linkd;
};

} // namespace

TEST_F(AccountTest, CreateAwaitsConfirmationUntilTheMailedLinkIsFollowed)
{
    Account account;
    // Short, so the repeated checks below finish quickly. Tests that want no background check set
    // an hour instead.
    account.setPollInterval(20ms);
    QStringList verified;
    QObject::connect(&account, &Account::verified,
        [&](const QString& name, const QString& email) { verified << name + u'|' + email; });

    // The padding includes a tab and a no-break space, so trimming has to cover more than plain
    // spaces. The password keeps its inner space and capital, as the direct sign-in near the end
    // shows.
    finish(account.create(
        QStringLiteral("  Ann Smith\t"), QStringLiteral(" Ann@Example.TEST\u00a0"), QStringLiteral("Password 1")));
    EXPECT_EQ(account.error(), std::nullopt);
    EXPECT_EQ(account.stage(), Account::Stage::awaitingConfirmation);
    EXPECT_EQ(account.email(), ann);
    EXPECT_EQ(account.name(), QStringLiteral("Ann Smith"));
    EXPECT_FALSE(account.uid().isEmpty());
    EXPECT_FALSE(account.working());
    EXPECT_EQ(account.info(), std::nullopt);
    EXPECT_TRUE(account.polling());
    // Comparing the full map also shows that the profile has no extra entry, such as a token.
    EXPECT_EQ(storedProfile(),
        (QVariantMap { { "name", "Ann Smith" }, { "email", ann }, { "uid", account.uid() }, { "verified", false } }));
    EXPECT_EQ(platform::UserDefaults::string(QStringLiteral("kestrove.lastEmail")), ann);

    // The refresh token sits only in the owner-only keychain store.
    const auto refresh = storedRefreshToken();
    // The token must not be empty for the later search to mean anything: an empty byte array is
    // found in any file.
    ASSERT_TRUE(refresh && !refresh->isEmpty());
    struct stat info { };
    // The mask drops the file type bits from st_mode and leaves the permissions, where 0600 is
    // read and write for the owner alone.
    ASSERT_EQ(::stat(QFile::encodeName(platform::Keychain::storeFile()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    QFile settings(home.filePath(QStringLiteral("settings.ini")));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_FALSE(settings.readAll().contains(refresh->toUtf8()));

    // Unconfirmed, the poll keeps checking.
    ASSERT_TRUE(waitFor([&] { return served(QStringLiteral("/v1/accounts:lookup")) >= 2; }));
    // At least two lookups are logged by now, so the stage has held through repeated checks and
    // not merely because none had run.
    EXPECT_EQ(account.stage(), Account::Stage::awaitingConfirmation);
    EXPECT_TRUE(verified.isEmpty());

    ASSERT_TRUE(confirm(ann));
    // No checkNow() here: the running poll has to notice the confirmation by itself.
    ASSERT_TRUE(waitFor([&] { return account.stage() == Account::Stage::verified; }));
    // A list with exactly one entry also proves that the signal fired once, and with the cleaned
    // name and address.
    EXPECT_EQ(verified, QStringList { QStringLiteral("Ann Smith|ann@example.test") });
    EXPECT_FALSE(account.polling());
    EXPECT_EQ(storedProfile().value("verified"), QVariant(true));

    // The display name reached the service.
    const auto user = linkd.signIn(ann, QStringLiteral("Password 1"));
    ASSERT_TRUE(user);
    // Asks the server directly, because account.name() could be right from local state even if the
    // name had never been sent.
    const QJsonObject lookup = linkd.identityCall(QStringLiteral("accounts:lookup"), { { "idToken", user->idToken } });
    EXPECT_EQ(lookup.value("users").toArray().first().toObject().value("displayName").toString(),
        QStringLiteral("Ann Smith"));
}

TEST_F(AccountTest, StaysSignedInAcrossRestartsAndSignsInAgain)
{
    QString uid;
    {
        // The inner scope destroys this account before the restart, so the next one can know the
        // user only from what was stored.
        Account first;
        // With an hour between polls, the explicit checkNow() below is what finds the
        // confirmation.
        first.setPollInterval(1h);
        finish(first.create(QStringLiteral("Ann Smith"), ann, QStringLiteral("password1")));
        ASSERT_TRUE(confirm(ann));
        finish(first.checkNow());
        ASSERT_EQ(first.stage(), Account::Stage::verified) << first.error().value_or("").toStdString();
        uid = first.uid();
    }
    ASSERT_TRUE(linkd.restart()) << linkd.log().toStdString();

    Account account;
    // Read straight after construction with no wait: the stage comes from the stored profile and
    // token, not from a server reply.
    EXPECT_EQ(account.stage(), Account::Stage::verified);
    EXPECT_EQ(account.uid(), uid);
    EXPECT_EQ(account.email(), ann);
    EXPECT_FALSE(account.polling());
    // The stored refresh token still works against the restarted server.
    const auto token = outcomeOf(account.token());
    ASSERT_TRUE(token.value) << messageOf(token.error).toStdString();
    // Goes beyond receiving a token by using it for a write that names this uid as owner.
    const QByteArray record = QJsonDocument(QJsonObject { { "owner", uid } }).toJson(QJsonDocument::Compact);
    EXPECT_TRUE(outcomeOf(Cloud::request("PUT", "links/ABCD2345EFGH", *token.value, record)).value);

    // Signing out clears the uid, the refresh token and the stored profile, but keeps the name and
    // address in the object and the last address in settings.
    account.signOut();
    EXPECT_EQ(account.stage(), Account::Stage::signedOut);
    EXPECT_EQ(account.uid(), QString());
    EXPECT_EQ(account.name(), QStringLiteral("Ann Smith"));
    EXPECT_EQ(account.email(), ann);
    EXPECT_EQ(storedRefreshToken(), std::nullopt);
    EXPECT_FALSE(platform::UserDefaults::open()->contains(QStringLiteral("kestrove.account")));
    EXPECT_EQ(platform::UserDefaults::string(QStringLiteral("kestrove.lastEmail")), ann);
    EXPECT_EQ(messageOf(outcomeOf(account.token()).error), QStringLiteral("Please sign in again."));

    int verifiedCalls = 0;
    QObject::connect(&account, &Account::verified, [&] { ++verifiedCalls; });
    // The name passed in doesn't replace the known one: "Ann" is given and "Ann Smith" remains.
    // The verified signal also fires for a sign-in to an already confirmed account, once.
    finish(account.signIn(QStringLiteral(" ANN@example.test "), QStringLiteral("password1"), QStringLiteral("Ann")));
    EXPECT_EQ(account.error(), std::nullopt);
    EXPECT_EQ(account.stage(), Account::Stage::verified);
    EXPECT_EQ(account.name(), QStringLiteral("Ann Smith"));
    EXPECT_EQ(account.uid(), uid);
    EXPECT_EQ(verifiedCalls, 1);
    EXPECT_EQ(storedProfile().value("verified"), QVariant(true));
}

TEST_F(AccountTest, TokenIsReusedUntilItsUsableEndThenRefreshed)
{
    // Set before the account gets its first token, so that the token's end is worked out from this
    // fixed time and not from the real one.
    platform::Clock::setManual(platform::Date { 1e9 });
    Account account;
    account.setPollInterval(1h);
    finish(account.create(QStringLiteral("Ann"), ann, QStringLiteral("password1")));
    ASSERT_EQ(account.stage(), Account::Stage::awaitingConfirmation) << account.error().value_or("").toStdString();
    // A baseline, so the checks hold however many token requests the sign-up itself made.
    const int before = served(QStringLiteral("/v1/token"));

    const auto first = outcomeOf(account.token());
    ASSERT_TRUE(first.value);
    // The usable time is 3480 seconds, that is 3600 less a margin of 120. This stops half a second
    // short, so the same token must come back with no request.
    platform::Clock::advance(3479.5);
    EXPECT_EQ(outcomeOf(account.token()).value, first.value);
    EXPECT_EQ(served(QStringLiteral("/v1/token")), before);

    // At the very instant of the usable end the token is refreshed.
    platform::Clock::advance(0.5);
    // 3479.5 + 0.5 is exactly 3480, which already counts as expired. Halves are exact in a double,
    // so rounding can't move the boundary.
    const auto second = outcomeOf(account.token());
    ASSERT_TRUE(second.value);
    EXPECT_EQ(served(QStringLiteral("/v1/token")), before + 1);
    // The refreshed token is held in turn: asking again at the same instant makes no further
    // request.
    EXPECT_EQ(outcomeOf(account.token()).value, second.value);
    EXPECT_EQ(served(QStringLiteral("/v1/token")), before + 1);
}

TEST_F(AccountTest, SigningInUnconfirmedSendsANewMailAndPollsUntilSignOut)
{
    Account account;
    account.setPollInterval(1h);
    finish(account.create(QStringLiteral("Ann"), ann, QStringLiteral("password1")));
    // The mail sent by the sign-up, as the baseline for the second one that the sign-in must
    // cause.
    ASSERT_EQ(mails(QStringLiteral("VERIFY_EMAIL")), 1);
    account.signOut();
    EXPECT_FALSE(account.polling());

    // Changed while no poll is running, so the one started by the next sign-in uses it.
    account.setPollInterval(30ms);
    finish(account.signIn(ann, QStringLiteral("password1"), QStringLiteral("Ann")));
    EXPECT_EQ(account.error(), std::nullopt);
    EXPECT_EQ(account.stage(), Account::Stage::awaitingConfirmation);
    EXPECT_EQ(mails(QStringLiteral("VERIFY_EMAIL")), 2);
    EXPECT_TRUE(account.polling());
    // Counted after the sign-in has finished, so lookups made by it don't pass for polling. Two
    // more are then needed.
    const int lookups = served(QStringLiteral("/v1/accounts:lookup"));
    ASSERT_TRUE(waitFor([&] { return served(QStringLiteral("/v1/accounts:lookup")) >= lookups + 2; }));

    account.signOut();
    // The first wait lets a lookup already under way reach the log before the count is taken. The
    // second spans about six intervals of 30 ms, enough for a surviving poll to show itself.
    settle(200);
    const int after = served(QStringLiteral("/v1/accounts:lookup"));
    settle(200);
    EXPECT_EQ(served(QStringLiteral("/v1/accounts:lookup")), after);
    EXPECT_EQ(account.stage(), Account::Stage::signedOut);
}

TEST_F(AccountTest, FailuresShowOneSentenceAndChangeNothing)
{
    // Registered directly with the server, so the address is taken and has a known password while
    // the account under test stays signed out.
    ASSERT_TRUE(linkd.signUp(QStringLiteral("bob@example.test")));
    Account account;
    // One operation and the two messages expected after it, where nullopt means that none may be
    // showing.
    struct Case {
        const char* name;
        // Holds a function and not a started task, so the request is made inside the loop, after
        // the earlier error has been planted.
        std::function<QCoro::Task<>()> operation;
        std::optional<QString> error;
        std::optional<QString> info;
    };
    const Case cases[] = {
        { "blank name", [&] { return account.create(QStringLiteral(" \u2003\t"), ann, QStringLiteral("password1")); },
            QStringLiteral("Please enter your name."), std::nullopt },
        { "blank reset address", [&] { return account.resetPassword(QStringLiteral("  ")); },
            QStringLiteral("Enter your email first."), std::nullopt },
        { "check while signed out", [&] { return account.checkNow(); },
            QStringLiteral("Sign-in problem: Please sign in again."), std::nullopt },
        { "resend while signed out", [&] { return account.resendConfirmation(); },
            QStringLiteral("Sign-in problem: Please sign in again."), std::nullopt },
        { "wrong password",
            [&] { return account.signIn(QStringLiteral("bob@example.test"), QStringLiteral("nope123"), {}); },
            QStringLiteral("Email or password isn’t right. (Passwords are case-sensitive — if it still fails, use "
                           "Forgot password and set a new one.)"),
            std::nullopt },
        { "taken address",
            [&] { return account.create(QStringLiteral("Bob"), QStringLiteral("bob@example.test"), "password1"); },
            QStringLiteral("That email already has an account (Mivora or Kestrove) — choose Sign In instead."),
            std::nullopt },
        { "weak password", [&] { return account.create(QStringLiteral("Ann"), ann, QStringLiteral("abc")); },
            QStringLiteral("Choose a password of at least 6 characters."), std::nullopt },
        { "reset", [&] { return account.resetPassword(QStringLiteral(" Bob@Example.test ")); }, std::nullopt,
            QStringLiteral("A password reset link is on its way to bob@example.test.") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The planted text shows that each operation clears or replaces an old error: the
        // successful reset must end with none. All cases share one account, so each also starts
        // from what the last one left.
        account.setError(QStringLiteral("earlier"));
        const int signUps = served(QStringLiteral("/v1/accounts:signUp"));
        finish(c.operation());
        EXPECT_EQ(account.error(), c.error);
        EXPECT_EQ(account.info(), c.info);
        EXPECT_FALSE(account.working());
        EXPECT_EQ(account.stage(), Account::Stage::signedOut);
        // A blank name is refused before anything is sent, so the sign-up count must not move.
        if (QByteArray(c.name) == "blank name") {
            EXPECT_EQ(served(QStringLiteral("/v1/accounts:signUp")), signUps);
        }
    }
    // The reset was asked for with padding and a capital, yet the mail is found under the cleaned
    // address.
    EXPECT_TRUE(linkd.lastMailLink(QStringLiteral("bob@example.test"), QStringLiteral("PASSWORD_RESET")));
    EXPECT_FALSE(platform::UserDefaults::open()->contains(QStringLiteral("kestrove.account")));

    // Stopped only after the other cases, which need its replies. From here a sign-in fails for
    // want of a connection, not because of the password.
    ASSERT_TRUE(linkd.stop());
    finish(account.signIn(QStringLiteral("bob@example.test"), QStringLiteral("password1"), {}));
    EXPECT_EQ(account.error(), QStringLiteral("Can’t reach the internet."));
}

TEST_F(AccountTest, AResetPasswordEndsOtherSessions)
{
    Account account;
    account.setPollInterval(1h);
    finish(account.create(QStringLiteral("Ann"), ann, QStringLiteral("password1")));
    ASSERT_TRUE(confirm(ann));
    finish(account.checkNow());
    ASSERT_EQ(account.stage(), Account::Stage::verified);

    finish(account.resetPassword(ann));
    const auto link = linkd.lastMailLink(ann, QStringLiteral("PASSWORD_RESET"));
    ASSERT_TRUE(link);
    // Takes the one-time code out of the mailed link so that the new password can be posted
    // directly, without passing through the account.
    const QString code = QUrlQuery(QUrl(*link)).queryItemValue(QStringLiteral("oobCode"));
    int status = 0;
    linkd.identityCall(
        QStringLiteral("accounts:resetPassword"), { { "oobCode", code }, { "newPassword", "password2" } }, &status);
    ASSERT_EQ(status, 200);

    // The old refresh token no longer works; the account says so and keeps
    // its stage until the user signs in again.
    platform::Clock::setManual(platform::Clock::now().adding(4000));
    // The clock has moved 4000 seconds, past the 3480 for which a token is reused. Without that,
    // the held token would be returned and the dead refresh token never tried.
    EXPECT_EQ(messageOf(outcomeOf(account.token()).error), QStringLiteral("Please sign in again."));
    EXPECT_EQ(account.stage(), Account::Stage::verified);
    // The new password brings a new refresh token, which the last check needs as the clock still
    // stands ahead.
    finish(account.signIn(ann, QStringLiteral("password2"), {}));
    EXPECT_EQ(account.stage(), Account::Stage::verified);
    EXPECT_TRUE(outcomeOf(account.token()).value);
}

TEST_F(HomeTest, AListenerCarriesOnWithAFreshTokenWhenTheOldOneExpires)
{
    // Tokens last two seconds here, so expiry happens in real time within the test. The fixture's
    // usual server has no such option set, hence HomeTest.
    LinkdProcess linkd({ QStringLiteral("--token-lifetime"), QStringLiteral("2") });
    ASSERT_TRUE(linkd.start());
    linkd.useForThisProcess();
    Account account;
    account.setPollInterval(1h);
    finish(account.create(QStringLiteral("Ann"), ann, QStringLiteral("password1")));
    ASSERT_FALSE(account.uid().isEmpty()) << account.error().value_or("").toStdString();

    // Declared before the listener that refers to it, so it is still alive when the listener is
    // destroyed.
    int changes = 0;
    // The path and the token are passed as functions, so a reopened stream can ask for a current
    // token instead of repeating the first. The 50 ms pauses keep reopening quick.
    auto listener = Cloud::listen([&] { return std::optional("callbacks/" + account.uid()); },
        [&]() -> QCoro::Task<std::optional<QString>> {
            // A failed refresh is turned into "no token" here, so the exception doesn't travel on
            // into the listener.
            try {
                co_return co_await account.token();
            } catch (const std::exception&) {
                co_return std::nullopt;
            }
        },
        [&] { ++changes; }, Cloud::ListenerPauses { 50ms, 50ms });
    // The server revokes the stream when the token's two seconds are up; the
    // listener opens it again with a new token.
    ASSERT_TRUE(waitFor([&] { return listener->connections() >= 2 && changes >= 2; }, 20000))
        << "connections " << listener->connections() << ", changes " << changes;
    // A second connection alone doesn't tell where its token came from. This log entry shows that
    // a token exchange succeeded.
    EXPECT_TRUE(linkd.log().contains(QStringLiteral("POST /v1/token 200")));
}

TEST_F(HomeTest, TheStoredProfileDecidesTheStartingStage)
{
    // What is stored before the account is constructed, and what it must report at once. A nullopt
    // leaves that item unwritten.
    struct Case {
        const char* name;
        std::optional<QVariantMap> profile;
        std::optional<QByteArray> refreshToken;
        Account::Stage stage;
        QString email;
        bool polling;
    };
    const QVariantMap verified { { "name", "Ann" }, { "email", ann }, { "uid", "u1" }, { "verified", true } };
    const QVariantMap noFlag { { "name", "Ann" }, { "email", ann }, { "uid", "u1" } };
    // Qt would convert the text "true" to a true Boolean, so this tells a check of the stored type
    // from a mere conversion.
    const QVariantMap textFlag { { "name", "Ann" }, { "email", ann }, { "uid", "u1" }, { "verified", "true" } };
    const QVariantMap noEmail { { "name", "Ann" }, { "email", "" }, { "uid", "u1" }, { "verified", true } };
    // Leaving signedOut takes both a keychain item and a profile with an address. Only a Boolean
    // true then gives verified; a missing or textual flag gives awaitingConfirmation, with polling
    // already on.
    const Case cases[] = {
        { "verified", verified, "r1", Account::Stage::verified, ann, false },
        { "no verified entry", noFlag, "r1", Account::Stage::awaitingConfirmation, ann, true },
        { "verified not a Boolean", textFlag, "r1", Account::Stage::awaitingConfirmation, ann, true },
        { "no keychain item", verified, std::nullopt, Account::Stage::signedOut, ann, false },
        { "empty address", noEmail, "r1", Account::Stage::signedOut, QString(), false },
        { "no profile", std::nullopt, "r1", Account::Stage::signedOut, QString(), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the scoped configuration and so destroyed after it: the directory is
        // there for as long as the configuration names it.
        QTemporaryDir caseHome;
        testsupport::ScopedConfig inCaseHome([&](platform::Config& config) { config.home = caseHome.path(); });
        if (c.profile)
            platform::UserDefaults::setValue(QStringLiteral("kestrove.account"), *c.profile);
        if (c.refreshToken) {
            ASSERT_TRUE(QCoro::waitFor(
                platform::Keychain::write(service, QStringLiteral("Kestrove account"), *c.refreshToken)));
        }
        // Constructed last, since the stage is decided from the items just written.
        Account account;
        EXPECT_EQ(account.stage(), c.stage);
        EXPECT_EQ(account.email(), c.email);
        EXPECT_EQ(account.polling(), c.polling);
        // A stored uid is reported even when the stage is signedOut, as with a missing keychain
        // item. After signOut() it is empty, because the profile is gone too.
        EXPECT_EQ(account.uid(), c.profile ? QStringLiteral("u1") : QString());
    }
}

TEST_F(HomeTest, RefreshRepliesAreReadAsTheServiceMeansThem)
{
    // One reply from the token service and its effects: the token handed out, how long it is
    // reused, and the refresh token left in the keychain.
    struct Case {
        const char* name;
        QByteArray reply;
        int status;
        std::optional<QString> token;
        std::optional<double> usableSeconds;
        QString keptRefreshToken;
    };
    // The usable time is the lifetime less 120 seconds: 3600 gives 3480 and 600 gives 480, whether
    // sent as text or as a number. A missing lifetime counts as 3600, while unreadable text gives
    // 3400. A reply without a refresh token, refusals included, leaves "r1" stored.
    const Case cases[] = {
        { "lifetime as text", R"({"id_token":"A","expires_in":"3600"})", 200, "A", 3480, "r1" },
        { "no lifetime", R"({"id_token":"A"})", 200, "A", 3480, "r1" },
        { "lifetime as a number", R"({"id_token":"A","expires_in":3600})", 200, "A", 3480, "r1" },
        { "lifetime not a number", R"({"id_token":"A","expires_in":"soon"})", 200, "A", 3400, "r1" },
        { "short lifetime", R"({"id_token":"A","expires_in":"600"})", 200, "A", 480, "r1" },
        { "new refresh token", R"({"id_token":"A","refresh_token":"r2"})", 200, "A", 3480, "r2" },
        { "refused", R"({"error":{"code":400,"message":"INVALID_REFRESH_TOKEN"}})", 400, std::nullopt, std::nullopt,
            "r1" },
        { "no id token", R"({"access_token":"A"})", 200, std::nullopt, std::nullopt, "r1" },
        { "not JSON", "<html></html>", 200, std::nullopt, std::nullopt, "r1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseHome;
        // A new server for each case, so its list of requests starts empty and the counts below
        // are exact.
        CannedServer server(CannedServer::response(c.status, c.reply));
        testsupport::ScopedConfig inCaseHome([&](platform::Config& config) {
            config.home = caseHome.path();
            config.tokenUrl = server.base();
        });
        // A confirmed profile, so no poll is started and the token request is the one under test.
        platform::UserDefaults::setValue(QStringLiteral("kestrove.account"),
            QVariantMap { { "name", "Ann" }, { "email", ann }, { "uid", "u1" }, { "verified", true } });
        ASSERT_TRUE(QCoro::waitFor(platform::Keychain::write(service, QStringLiteral("Kestrove account"), "r1")));
        // Set again for each case, because the one before may have moved the clock forward.
        platform::Clock::setManual(platform::Date { 1e9 });

        Account account;
        const auto out = outcomeOf(account.token());
        EXPECT_EQ(out.value, c.token);
        // A refusal, a reply with no id_token and one that isn't JSON all lead to the same
        // sentence.
        if (!c.token) {
            EXPECT_EQ(messageOf(out.error), QStringLiteral("Please sign in again."));
        }
        EXPECT_EQ(storedRefreshToken(), c.keptRefreshToken);
        // value(0) gives an empty request if none arrived, so the comparison fails cleanly where
        // an index would be out of range.
        EXPECT_EQ(CannedServer::body(server.requests.value(0)), "grant_type=refresh_token&refresh_token=r1");
        // Tests both sides of the end. For the 600-second lifetime, the token is still reused at
        // 479.5 seconds and a second request goes out at 480.
        if (c.usableSeconds) {
            platform::Clock::advance(*c.usableSeconds - 0.5);
            outcomeOf(account.token());
            EXPECT_EQ(server.requests.size(), 1);
            platform::Clock::advance(0.5);
            outcomeOf(account.token());
            EXPECT_EQ(server.requests.size(), 2);
        }
        // Even a refused refresh leaves the stage alone: token() reports the failure but doesn't
        // sign the user out.
        EXPECT_EQ(account.stage(), Account::Stage::verified);
    }
}

TEST(AccountTestMode, TheTestIdentityNeedsNoService)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& c) {
        c.home = home.path();
        c.testUid = QStringLiteral("tester7");
        c.testName = QStringLiteral("Test Person");
        // The test starts no server at these addresses, so the token below can't come from a
        // reply.
        c.identityUrl = QStringLiteral("http://127.0.0.1:9");
        c.tokenUrl = QStringLiteral("http://127.0.0.1:9");
    });
    ASSERT_EQ(Account::testUID(), QStringLiteral("tester7"));
    {
        // The inner scope ends the account before the settings file is looked for, so anything
        // written on destruction would be caught as well.
        Account account;
        EXPECT_EQ(account.stage(), Account::Stage::verified);
        EXPECT_EQ(account.uid(), QStringLiteral("tester7"));
        EXPECT_EQ(account.email(), QStringLiteral("tester7@kestrove.test"));
        EXPECT_EQ(account.name(), QStringLiteral("Test Person"));
        const auto token = outcomeOf(account.token());
        ASSERT_TRUE(token.value);
        EXPECT_EQ(*token.value, QStringLiteral("kestrove-test"));
    }
    // The test identity must not be stored, or a later start in the same home could take it for a
    // real profile.
    EXPECT_FALSE(QFile::exists(home.filePath(QStringLiteral("settings.ini"))));

    // Outside a test home the test identity counts for nothing.
    testsupport::configure([](platform::Config& c) { c.home.reset(); });
    EXPECT_EQ(Account::testUID(), std::nullopt);
}
