/*
 * Checks what a person reads when signing in fails, and what goes over the wire when a token is
 * refreshed. Calls run through outcomeOf, which drives the coroutine on the event loop and keeps
 * either its value or the exception it threw. That exception is then rethrown, either to read the
 * raw service message or to turn it into the sentence shown to people. Two kinds of server answer:
 * a real linkd process for genuine replies, and a canned one for replies linkd would not give.
 * Each test points the process-wide configuration at its server before the first call.
 */
#include "canned_server.h"
#include "service/account.h"
#include "service/cloud.h"
#include "service/identity.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "task_outcome.h"

#include <QJsonDocument>
#include <QUrlQuery>
#include <gtest/gtest.h>

using testsupport::LinkdProcess;

namespace {

// An exception_ptr can't be read directly, so it is rethrown and caught by type. An exception of
// another type gives a fixed text, which fails the comparison with a readable message instead of
// ending the test. The pointer must not be null.
QString messageOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KestroveError& e) {
        return e.message();
    } catch (...) {
        return QStringLiteral("(not a KestroveError)");
    }
}

QString friendlyOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return Account::friendly(e);
    }
}

} // namespace

TEST(Identity, FriendlySentences)
{
    // Shared by three rows: the newer code, the older wrong-password code and the unknown address.
    // Because they read the same, the sentence doesn't tell whether an address has an account.
    const QString credentials = QStringLiteral(
        "Email or password isn’t right. (Passwords are case-sensitive — if it still fails, use Forgot password and "
        "set a new one.)");
    const QString weak = QStringLiteral("Choose a password of at least 6 characters.");
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString expected;
    };
    // Packs the error without throwing it, so friendlyOf handles it just as it would one from a
    // failed call.
    auto account = [](const char* m) { return std::make_exception_ptr(AccountError(QString::fromUtf8(m))); };
    // The code in front decides and the explanation after it is dropped: "INVALID_EMAIL : the
    // address is malformed" gives the INVALID_EMAIL sentence. WEAK_PASSWORD also matches when more
    // text follows with no separator, as in WEAK_PASSWORD_TOO_SHORT. Text that matches no code,
    // including a known code in lower case, is kept whole behind "Sign-in problem: ".
    const Case cases[] = {
        { "exists", account("EMAIL_EXISTS"),
            "That email already has an account (Mivora or Kestrove) — choose Sign In instead." },
        { "code and explanation", account("INVALID_EMAIL : the address is malformed"),
            "That email address doesn’t look right." },
        { "weak with explanation", account("WEAK_PASSWORD : Password should be at least 6 characters"), weak },
        { "weak with colon", account("WEAK_PASSWORD: short"), weak },
        { "weak run together", account("WEAK_PASSWORD_TOO_SHORT"), weak },
        { "new credentials code", account("INVALID_LOGIN_CREDENTIALS"), credentials },
        { "old password code", account("INVALID_PASSWORD"), credentials },
        { "unknown address", account("EMAIL_NOT_FOUND"), credentials },
        { "too many", account("TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled"),
            "Too many tries — wait a few minutes and try again." },
        { "disabled", account("USER_DISABLED"), "This account has been turned off." },
        { "not switched on", account("OPERATION_NOT_ALLOWED"), "Email sign-in isn’t switched on in Firebase yet." },
        { "codes compare exactly", account("email_exists"), "Sign-in problem: email_exists" },
        { "unknown code keeps its explanation", account("QUOTA_EXCEEDED : try tomorrow"),
            "Sign-in problem: QUOTA_EXCEEDED : try tomorrow" },
        { "no message", account("UNKNOWN"), "Sign-in problem: UNKNOWN" },
        { "sign in again", account("Please sign in again."), "Sign-in problem: Please sign in again." },
        { "unexpected reply", account("Unexpected reply from the sign-in service."),
            "Sign-in problem: Unexpected reply from the sign-in service." },
        { "no network", std::make_exception_ptr(Cloud::NetworkError(QStringLiteral("The request timed out."), 5)),
            "Can’t reach the internet." },
        { "database text", std::make_exception_ptr(KestroveError(QStringLiteral("Database error 500"))),
            "Sign-in problem: Database error 500" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(friendlyOf(c.error), c.expected);
    }
}

TEST(Identity, CallGivesTheServiceMessageOrUnknown)
{
    LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    linkd.useForThisProcess();
    // The rows below need this account: signing up again must collide with it, and the wrong
    // password must be tried on an address that exists.
    ASSERT_TRUE(linkd.signUp(QStringLiteral("ann@example.test"), QStringLiteral("password1")));

    struct Case {
        const char* name;
        QString path;
        QJsonObject body;
        QString expected;
    };
    // call passes on the message unshortened, so the weak password row still has its explanation;
    // cutting it off is left to Account::friendly.
    const Case cases[] = {
        { "exists", "accounts:signUp", { { "email", "ann@example.test" }, { "password", "password2" } },
            "EMAIL_EXISTS" },
        { "weak", "accounts:signUp", { { "email", "bob@example.test" }, { "password", "abc" } },
            "WEAK_PASSWORD : Password should be at least 6 characters" },
        { "wrong password", "accounts:signInWithPassword",
            { { "email", "ann@example.test" }, { "password", "password9" } }, "INVALID_LOGIN_CREDENTIALS" },
        { "unknown address", "accounts:signInWithPassword",
            { { "email", "zed@example.test" }, { "password", "password1" } }, "INVALID_LOGIN_CREDENTIALS" },
        { "bad token", "accounts:lookup", { { "idToken", "kl1.x.y" } }, "INVALID_ID_TOKEN" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = outcomeOf(Account::call(c.path, c.body));
        // Stops here when a call succeeded, since messageOf would otherwise rethrow a null
        // pointer.
        ASSERT_TRUE(out.error);
        EXPECT_EQ(messageOf(out.error), c.expected);
    }
    const auto ok = outcomeOf(Account::call(QStringLiteral("accounts:signInWithPassword"),
        QJsonObject { { "email", " ANN@example.test" }, { "password", "password1" }, { "returnSecureToken", true } }));
    ASSERT_TRUE(ok.value);
    EXPECT_EQ(ok.value->value("email").toString(), QStringLiteral("ann@example.test"));
    // The lifetime comes as a JSON string; toString on a JSON number would give an empty text.
    EXPECT_EQ(ok.value->value("expiresIn").toString(), QStringLiteral("3600"));
}

TEST(Identity, AnHtmlErrorPageIsUnknownAndNoAnswerIsANetworkError)
{
    // An HTML body has no JSON error message to take, so call falls back to UNKNOWN, which
    // friendly shows as an unrecognized code.
    CannedServer server(CannedServer::response(500, "<html>Server Error</html>", "text/html"));
    testsupport::configure([&](platform::Config& config) { config.identityUrl = server.base(); });
    const auto out = outcomeOf(Account::call(QStringLiteral("accounts:lookup"), QJsonObject {}));
    EXPECT_EQ(friendlyOf(out.error), QStringLiteral("Sign-in problem: UNKNOWN"));

    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    // Read before close, because a server that no longer listens reports port 0. With the port let
    // go, the connection is refused and no HTTP answer comes at all.
    const quint16 port = closed.serverPort();
    closed.close();
    testsupport::configure(
        [&](platform::Config& config) { config.identityUrl = QStringLiteral("http://127.0.0.1:%1").arg(port); });
    const auto down = outcomeOf(Account::call(QStringLiteral("accounts:lookup"), QJsonObject {}));
    EXPECT_EQ(friendlyOf(down.error), QStringLiteral("Can’t reach the internet."));
}

TEST(Identity, RefreshSendsTheTokenPercentEncodedWithTheKey)
{
    CannedServer server(CannedServer::response(200, R"({"id_token":"new"})"));
    // The base ends in a slash here, yet the request line checked below has a single one before
    // v1. The plus in the key must arrive as %2B, since a bare plus in a query can be read as a
    // space.
    testsupport::configure([&](platform::Config& config) {
        config.tokenUrl = server.base() + u'/';
        config.apiKey = QStringLiteral("key+1");
    });
    // Each sign in this token would change the form body if sent bare: the ampersand, for one,
    // would end the field after "a+b".
    const QString token = QStringLiteral("a+b&c=d/e%f");
    const auto out = outcomeOf(Identity::refresh(token));
    ASSERT_TRUE(out.value);
    EXPECT_EQ(out.value->value("id_token").toString(), QStringLiteral("new"));
    ASSERT_EQ(server.requests.size(), 1);
    const QByteArray request = server.requests.first();
    EXPECT_TRUE(request.startsWith("POST /v1/token?key=key%2B1 HTTP/1.1")) << request.toStdString();
    EXPECT_TRUE(request.contains("Content-Type: application/x-www-form-urlencoded"));
    const QByteArray body = CannedServer::body(request);
    EXPECT_EQ(body, "grant_type=refresh_token&refresh_token=a%2Bb%26c%3Dd%2Fe%25f");
    // The equals sign inside the token was sent as %3D, so the last bare one is the one before the
    // token's value.
    EXPECT_EQ(QUrl::fromPercentEncoding(body.mid(body.lastIndexOf('=') + 1)), token);
}
