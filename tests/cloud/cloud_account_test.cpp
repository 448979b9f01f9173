#include "cloud/cloud_account.h"
#include "cloud/cloud_prefs.h"
#include "fakes/fake_dropbox.h"
#include "fakes/fake_google_drive.h"
#include "model/cloud_error.h"
#include "platform/keychain.h"
#include "platform/user_defaults.h"
#include "service/cloud.h"
#include "support/dead_port.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>

using fakes::FakeCloudServer;
using testsupport::waitFor;

namespace {

const QString clientID = QStringLiteral("kestrove-test-client");
const QString clientSecret = QStringLiteral("test-secret");

struct Fetched {
    int status = 0;
    std::string location;
    std::string body;
};

// One GET on its own thread: the loopback listener answers on the main
// thread, which the test keeps spinning while it waits.
std::future<Fetched> fetch(const QUrl& url)
{
    return std::async(std::launch::async, [url] {
        httplib::Client client(url.host().toStdString(), url.port(80));
        client.set_read_timeout(60, 0);
        Fetched out;
        const auto r = client.Get(url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString());
        if (r) {
            out.status = r->status;
            out.location = r->get_header_value("Location");
            out.body = r->body;
        }
        return out;
    });
}

template <typename T> T waitOn(std::future<T>& f)
{
    EXPECT_TRUE(waitFor([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    return f.get();
}

// The person at the browser: opens the authorization address at the fake,
// which answers with a redirect as if "Allow" had been clicked, and follows
// that redirect to the application's loopback listener.
struct Browser {
    std::vector<QUrl> opened;
    bool follow = true;
    std::vector<std::future<Fetched>> visits;

    void open(QUrl url)
    {
        opened.push_back(url);
        if (!follow)
            return;
        visits.push_back(std::async(std::launch::async, [url] {
            Fetched page = fetch(url).get();
            if (page.status != 302)
                return page;
            Fetched landed = fetch(QUrl(QString::fromStdString(page.location))).get();
            landed.location = page.location;
            return landed;
        }));
    }
    Fetched lastVisit() { return waitOn(visits.back()); }
    void finish()
    {
        for (auto& v : visits)
            if (v.valid())
                waitOn(v);
    }
};

class CloudAccountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        testsupport::configure([&](platform::Config& config) { config.home = home.path(); });
        using platform::UserDefaults::setValue;
        setValue("kestrove.googleClientID", clientID);
        setValue("kestrove.googleClientSecret", clientSecret);
        setValue("kestrove.googleAccountsBase", google.base());
        setValue("kestrove.googleTokenBase", google.base());
        setValue("kestrove.googleAPIBase", google.base());
        setValue("kestrove.dropboxAppKey", clientID);
        setValue("kestrove.dropboxWebBase", dropbox.base());
        setValue("kestrove.dropboxAPIBase", dropbox.base());
        setValue("kestrove.dropboxContentBase", dropbox.base());
        setValue("kestrove.dropboxRedirectPort", testsupport::deadPort(true));
        google.setClient(clientID.toStdString(), clientSecret.toStdString());
        dropbox.setClient(clientID.toStdString());
        CloudAccount::setBrowser([this](const QUrl& url) { browser.open(url); });
    }
    void TearDown() override
    {
        browser.finish();
        CloudAccount::setBrowser({});
        platform::Clock::useSystem();
    }

    FakeCloudServer& fake(CloudProvider p)
    {
        return p == CloudProvider::google ? static_cast<FakeCloudServer&>(google) : dropbox;
    }

    // Signs in through the browser and waits for the outcome.
    void signIn(CloudAccount& account)
    {
        account.signIn();
        ASSERT_TRUE(waitFor([&] { return !account.isSigningIn(); }, 60000));
    }

    QTemporaryDir home;
    fakes::FakeGoogleDrive google;
    fakes::FakeDropbox dropbox;
    Browser browser;
};

QString tokenOf(CloudAccount& account, std::exception_ptr* error = nullptr)
{
    std::optional<QString> out;
    bool done = false;
    [](CloudAccount* a, std::optional<QString>* out, std::exception_ptr* error, bool* done) -> QCoro::Task<> {
        try {
            *out = co_await a->token();
        } catch (...) {
            if (error)
                *error = std::current_exception();
        }
        *done = true;
    }(&account, &out, error, &done);
    EXPECT_TRUE(waitFor([&] { return done; }, 60000));
    return out.value_or(QString());
}

QString messageOf(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const KestroveError& e) {
        return e.message();
    }
    return QString();
}

QString settingsText(const QTemporaryDir& home)
{
    QFile file(home.filePath("settings.ini"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TEST_F(CloudAccountTest, SignInEndToEndAgainstEachProvider)
{
    for (const CloudProvider provider : { CloudProvider::google, CloudProvider::dropbox }) {
        SCOPED_TRACE(name(provider).toStdString());
        const QString letter = rawValue(provider);
        CloudAccount account(provider);
        EXPECT_FALSE(account.isConnected());
        int changes = 0;
        account.onChange = [&] { ++changes; };

        signIn(account);
        EXPECT_EQ(account.lastError(), std::nullopt);
        EXPECT_TRUE(account.isConnected());
        EXPECT_EQ(account.email(), QStringLiteral("ann@example.com"));
        EXPECT_EQ(changes, 1);
        const Fetched page = browser.lastVisit();
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("Kestrove is connected to " + name(provider).toStdString() + "."), std::string::npos);

        // The authorization address: the provider's items in order, then our state.
        const QUrl opened = browser.opened.back();
        QStringList keys;
        for (const auto& item : QUrlQuery(opened).queryItems())
            keys << item.first;
        const QUrlQuery query(opened);
        if (provider == CloudProvider::google) {
            EXPECT_EQ(opened.path(), QStringLiteral("/o/oauth2/v2/auth"));
            EXPECT_EQ(keys,
                QStringList({ "client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                    "code_challenge_method", "access_type", "prompt", "state" }));
            EXPECT_EQ(query.queryItemValue("scope", QUrl::FullyDecoded),
                QStringLiteral("https://www.googleapis.com/auth/drive.file email"));
            EXPECT_TRUE(opened.toString(QUrl::FullyEncoded).contains("drive.file%20email"));
        } else {
            EXPECT_EQ(opened.path(), QStringLiteral("/oauth2/authorize"));
            EXPECT_EQ(keys,
                QStringList({ "client_id", "redirect_uri", "response_type", "code_challenge", "code_challenge_method",
                    "token_access_type", "state" }));
            EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded),
                QStringLiteral("http://127.0.0.1:%1/dropbox").arg(CloudPrefs::dropboxRedirectPort()));
        }
        EXPECT_EQ(query.queryItemValue("code_challenge").size(), 43);

        // The refresh token is in the test home's keychain store, the e-mail
        // in its settings; the token never in the settings.
        const auto issued = fake(provider).refreshTokensIssued();
        ASSERT_EQ(issued.size(), 1u);
        EXPECT_EQ(QCoro::waitFor(platform::Keychain::read("com.quorvi.kestrove.cloud." + letter)),
            QByteArray::fromStdString(issued.back()));
        EXPECT_TRUE(platform::Keychain::storeFile().startsWith(home.path()));
        EXPECT_EQ(platform::UserDefaults::string("kestrove.cloudEmail." + letter), QStringLiteral("ann@example.com"));
        EXPECT_FALSE(settingsText(home).contains(QString::fromStdString(issued.back())));

        // The access token of the exchange is used until its lifetime ends.
        const QString token = tokenOf(account);
        EXPECT_TRUE(token.startsWith("access-"));
        EXPECT_EQ(fake(provider).refreshes(), 0);

        // A later start is connected again, through the keychain.
        CloudAccount again(provider);
        EXPECT_TRUE(again.isConnected());
        EXPECT_EQ(again.email(), QStringLiteral("ann@example.com"));
    }
}

TEST_F(CloudAccountTest, CachedTokenLivesItsLifetimeLessTwoMinutes)
{
    struct Case {
        const char* name;
        std::optional<int> expiresIn;
        double lifetime;
    };
    const std::vector<Case> cases {
        { "an hour", 3600, 3480 },
        { "no expires_in", std::nullopt, 3480 },
        { "100 s: already expired", 100, -20 },
    };
    platform::Clock::setManual(platform::Date { 1.9e9 });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dropbox.setExpiresIn(c.expiresIn);
        CloudAccount first(CloudProvider::dropbox);
        signIn(first);
        ASSERT_TRUE(first.isConnected());

        // A fresh process: the first token() refreshes, the next ones within
        // the lifetime send nothing.
        CloudAccount account(CloudProvider::dropbox);
        const int before = dropbox.refreshes();
        const QString token = tokenOf(account);
        EXPECT_TRUE(token.startsWith("access-"));
        EXPECT_EQ(dropbox.refreshes(), before + 1);
        if (c.lifetime > 0) {
            platform::Clock::advance(c.lifetime - 1);
            EXPECT_EQ(tokenOf(account), token);
            EXPECT_EQ(dropbox.refreshes(), before + 1);
            platform::Clock::advance(1);
        }
        const QString next = tokenOf(account);
        EXPECT_NE(next, token);
        EXPECT_EQ(dropbox.refreshes(), before + 2);
        // The refresh uses the app key from the settings.
        const auto log = dropbox.requests();
        const auto last
            = std::find_if(log.rbegin(), log.rend(), [](const auto& l) { return l.path == "/oauth2/token"; });
        ASSERT_NE(last, log.rend());
        EXPECT_NE(last->body.find("client_id=" + clientID.toStdString()), std::string::npos);
        EXPECT_NE(last->body.find("grant_type=refresh_token"), std::string::npos);
    }
}

TEST_F(CloudAccountTest, InvalidGrantSignsOutOtherRefreshFailuresStayConnected)
{
    const QString expired = QStringLiteral("Google Drive sign-in expired: connect again in Settings ▸ Cloud");
    struct Case {
        const char* name;
        std::optional<FakeCloudServer::Failure> failure; // none: the refresh token was revoked
        bool signedOut;
    };
    using Kind = FakeCloudServer::Failure::Kind;
    const std::vector<Case> cases {
        { "invalid_grant", std::nullopt, true },
        { "another error", FakeCloudServer::Failure { Kind::status, 400, R"({"error":"invalid_client"})" }, false },
        { "an HTML page", FakeCloudServer::Failure { Kind::status, 502, "<html>Bad gateway</html>", "text/html" },
            false },
        { "an empty body", FakeCloudServer::Failure { Kind::status, 500, "" }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudAccount account(CloudProvider::google);
        signIn(account);
        ASSERT_TRUE(account.isConnected());
        int changes = 0;
        account.onChange = [&] { ++changes; };
        platform::Clock::setManual(platform::Clock::now().adding(4000)); // past the lifetime
        if (c.failure)
            google.failNext("/token", *c.failure);
        else
            google.revokeRefreshTokens();
        std::exception_ptr error;
        tokenOf(account, &error);
        EXPECT_EQ(messageOf(error), expired);
        EXPECT_EQ(account.isConnected(), !c.signedOut);
        EXPECT_EQ(changes, c.signedOut ? 1 : 0);
        EXPECT_EQ(QCoro::waitFor(platform::Keychain::read("com.quorvi.kestrove.cloud.g")).has_value(), !c.signedOut);
        platform::Clock::useSystem();
    }

    // No answer at all: the transport error as it is, still connected.
    CloudAccount account(CloudProvider::google);
    signIn(account);
    platform::Clock::setManual(platform::Clock::now().adding(4000));
    // Every attempt is cut: Qt may send the request again by itself.
    google.failNext("/token", { Kind::cut, 200, R"({"access_token":"half)" }, 5);
    std::exception_ptr error;
    tokenOf(account, &error);
    google.clearFailures();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), Cloud::NetworkError);
    EXPECT_TRUE(account.isConnected());

    // Not connected at all.
    account.signOut();
    tokenOf(account, &error);
    EXPECT_EQ(messageOf(error), QStringLiteral("Google Drive isn’t connected (Settings ▸ Cloud)"));
}

TEST_F(CloudAccountTest, RefusedConsentCancelsTheSignIn)
{
    google.setDenyConsent(true);
    CloudAccount account(CloudProvider::google);
    int changes = 0;
    account.onChange = [&] { ++changes; };
    signIn(account);
    EXPECT_EQ(account.lastError(), QStringLiteral("Sign-in was cancelled"));
    EXPECT_FALSE(account.isConnected());
    EXPECT_EQ(changes, 0);
    const Fetched page = browser.lastVisit();
    EXPECT_NE(page.location.find("error=access_denied"), std::string::npos);
    EXPECT_NE(page.body.find("Sign-in was cancelled."), std::string::npos);
    EXPECT_EQ(google.codeExchanges(), 0);
}

TEST_F(CloudAccountTest, OnlyTheRedirectWithOurStateIsTheSignIn)
{
    browser.follow = false;
    CloudAccount account(CloudProvider::dropbox);
    account.signIn();
    ASSERT_TRUE(account.isSigningIn());
    ASSERT_EQ(browser.opened.size(), 1u);
    const auto port = account.loopbackPort();
    ASSERT_TRUE(port);
    const QString loopback = QStringLiteral("http://127.0.0.1:%1").arg(*port);

    // A stray tab, the browser's icon, another program: each answered with
    // the cancelled page and otherwise ignored.
    for (const QString& stray : { QStringLiteral("/favicon.ico"), QStringLiteral("/dropbox?code=forged"),
             QStringLiteral("/dropbox?code=forged&state=wrong"), QStringLiteral("/dropbox?error=access_denied"),
             QStringLiteral("/dropbox?error=access_denied&state=wrong"), QStringLiteral("/dropbox?code=&state=x") }) {
        SCOPED_TRACE(stray.toStdString());
        auto f = fetch(QUrl(loopback + stray));
        const Fetched page = waitOn(f);
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("Sign-in was cancelled."), std::string::npos);
        EXPECT_TRUE(account.isSigningIn());
        EXPECT_EQ(account.lastError(), std::nullopt);
    }
    EXPECT_EQ(dropbox.codeExchanges(), 0);

    // Bytes that are no HTTP at all change nothing either.
    auto junk = std::async(std::launch::async, [p = *port] {
        httplib::Client c("127.0.0.1", p);
        c.set_read_timeout(60, 0);
        return c.Post("/", std::string(20000, '\x01'), "application/octet-stream") != nullptr;
    });
    waitOn(junk);
    EXPECT_TRUE(account.isSigningIn());

    // The person then clicks "Allow" in the real tab.
    browser.follow = true;
    browser.open(browser.opened.front());
    ASSERT_TRUE(waitFor([&] { return !account.isSigningIn(); }, 60000));
    EXPECT_TRUE(account.isConnected());
    EXPECT_EQ(dropbox.codeExchanges(), 1);
}

TEST_F(CloudAccountTest, GivesUpAfterFiveMinutesOnTheClock)
{
    browser.follow = false;
    platform::Clock::setManual(platform::Date { 1.9e9 });
    CloudAccount account(CloudProvider::google);
    account.signIn();
    const auto port = account.loopbackPort();
    ASSERT_TRUE(port);
    platform::Clock::advance(CloudAccount::signInTimeout);
    ASSERT_TRUE(waitFor([&] { return !account.isSigningIn(); }, 60000));
    EXPECT_EQ(account.lastError(), QStringLiteral("Sign-in timed out"));
    EXPECT_EQ(account.loopbackPort(), std::nullopt);

    // The listener is gone: a late redirect finds nobody.
    auto late = fetch(QUrl(QStringLiteral("http://127.0.0.1:%1/?code=late").arg(*port)));
    EXPECT_EQ(waitOn(late).status, 0);
}

TEST_F(CloudAccountTest, ASecondSignInReplacesTheFirstListener)
{
    browser.follow = false;
    platform::Clock::setManual(platform::Date { 1.9e9 });
    CloudAccount account(CloudProvider::google);
    account.signIn();
    const auto first = account.loopbackPort();
    platform::Clock::advance(200);
    account.signIn();
    const auto second = account.loopbackPort();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(browser.opened.size(), 2u);
    EXPECT_NE(
        QUrlQuery(browser.opened[0]).queryItemValue("state"), QUrlQuery(browser.opened[1]).queryItemValue("state"));
    // The first attempt's five minutes pass: the second one keeps waiting
    // (seen by its listener still answering).
    platform::Clock::advance(150);
    auto f = fetch(QUrl(QStringLiteral("http://127.0.0.1:%1/favicon.ico").arg(*second)));
    EXPECT_EQ(waitOn(f).status, 200);
    EXPECT_TRUE(account.isSigningIn());
    EXPECT_EQ(account.loopbackPort(), second);
    browser.follow = true;
    browser.open(browser.opened[1]);
    ASSERT_TRUE(waitFor([&] { return !account.isSigningIn(); }, 60000));
    EXPECT_TRUE(account.isConnected());
}

// Connections that another program opens to the listener and never writes on.
struct IdleConnections {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;

    IdleConnections(quint16 port, int count)
    {
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, port);
        }
    }
    int closed(size_t from, size_t to) const
    {
        int n = 0;
        for (size_t i = from; i < to; ++i)
            n += sockets[i]->state() == QAbstractSocket::UnconnectedState;
        return n;
    }
};

TEST_F(CloudAccountTest, IdleLocalConnectionsCannotKeepTheRedirectOut)
{
    browser.follow = false;
    platform::Clock::setManual(platform::Date { 1.9e9 });
    CloudAccount account(CloudProvider::google);
    account.signIn();
    const auto port = account.loopbackPort();
    ASSERT_TRUE(port);

    // Twenty idle connections: the four oldest give way to the newer ones.
    IdleConnections idle(*port, 20);
    ASSERT_TRUE(waitFor([&] { return idle.closed(0, 4) == 4; }, 60000));
    EXPECT_EQ(idle.closed(4, 20), 0);
    EXPECT_TRUE(account.isSigningIn());

    // The browser's redirect still gets through and signs in.
    browser.follow = true;
    browser.open(browser.opened.front());
    ASSERT_TRUE(waitFor([&] { return !account.isSigningIn(); }, 60000));
    EXPECT_EQ(account.lastError(), std::nullopt);
    EXPECT_TRUE(account.isConnected());
    EXPECT_EQ(browser.lastVisit().status, 200);
    EXPECT_EQ(google.codeExchanges(), 1);
}

TEST_F(CloudAccountTest, AnUnansweredConnectionIsCutAfterFiveSeconds)
{
    browser.follow = false;
    platform::Clock::setManual(platform::Date { 1.9e9 });
    CloudAccount account(CloudProvider::dropbox);
    account.signIn();
    const auto port = account.loopbackPort();
    ASSERT_TRUE(port);

    // The seventeenth connection cuts the first, so all of them were taken in
    // before the clock moves.
    IdleConnections idle(*port, 17);
    ASSERT_TRUE(waitFor([&] { return idle.closed(0, 1) == 1; }, 60000));
    EXPECT_EQ(idle.closed(1, 17), 0);

    // One that sent half a request is cut alike.
    idle.sockets.back()->write("GET /dropbox?co");
    ASSERT_TRUE(idle.sockets.back()->waitForBytesWritten(5000));

    platform::Clock::advance(5);
    ASSERT_TRUE(waitFor([&] { return idle.closed(1, 17) == 16; }, 60000));
    EXPECT_TRUE(account.isSigningIn());
    EXPECT_EQ(account.lastError(), std::nullopt);

    // The listener itself keeps waiting for the browser.
    browser.follow = true;
    browser.open(browser.opened.front());
    ASSERT_TRUE(waitFor([&] { return !account.isSigningIn(); }, 60000));
    EXPECT_TRUE(account.isConnected());
}

TEST_F(CloudAccountTest, ATakenDropboxPortEndsTheSignInWithoutABrowser)
{
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, CloudPrefs::dropboxRedirectPort()));
    CloudAccount account(CloudProvider::dropbox);
    account.signIn();
    EXPECT_FALSE(account.isSigningIn());
    EXPECT_EQ(
        account.lastError(), QStringLiteral("Couldn’t start the sign-in (is another copy of Kestrove signing in?)"));
    EXPECT_TRUE(browser.opened.empty());

    // Once the port is free again, the next sign-in goes through.
    other.close();
    signIn(account);
    EXPECT_EQ(account.lastError(), std::nullopt);
    EXPECT_TRUE(account.isConnected());
}

TEST_F(CloudAccountTest, ExchangeWithoutARefreshTokenFailsAndKeepsTheTokens)
{
    CloudAccount account(CloudProvider::google);
    signIn(account);
    ASSERT_TRUE(account.isConnected());
    const auto before = QCoro::waitFor(platform::Keychain::read("com.quorvi.kestrove.cloud.g"));
    google.setWithholdRefreshToken(true);
    int changes = 0;
    account.onChange = [&] { ++changes; };
    signIn(account);
    EXPECT_EQ(account.lastError(), QStringLiteral("Google Drive didn’t return a sign-in token"));
    EXPECT_TRUE(account.isConnected());
    EXPECT_EQ(QCoro::waitFor(platform::Keychain::read("com.quorvi.kestrove.cloud.g")), before);
    EXPECT_EQ(changes, 0);
}

TEST_F(CloudAccountTest, WithoutClientCredentialsAProviderSaysSoAndOpensNothing)
{
    platform::UserDefaults::setValue("kestrove.googleClientID", "");
    platform::UserDefaults::remove("kestrove.dropboxAppKey");
    for (const auto& [provider, text] :
        { std::pair { CloudProvider::google, "Google Drive isn’t set up in this version of Kestrove yet." },
            std::pair { CloudProvider::dropbox, "Dropbox isn’t set up in this version of Kestrove yet." } }) {
        CloudAccount account(provider);
        EXPECT_FALSE(account.isAvailable());
        account.signIn();
        EXPECT_FALSE(account.isSigningIn());
        EXPECT_EQ(account.lastError(), QString::fromUtf8(text));
    }
    EXPECT_TRUE(browser.opened.empty());
}

TEST_F(CloudAccountTest, SignOutForgetsEverythingInsideTheTestHome)
{
    CloudAccount account(CloudProvider::dropbox);
    signIn(account);
    ASSERT_TRUE(account.isConnected());
    ASSERT_FALSE(tokenOf(account).isEmpty());
    int changes = 0;
    account.onChange = [&] { ++changes; };

    account.signOut();
    EXPECT_FALSE(account.isConnected());
    EXPECT_EQ(account.email(), std::nullopt);
    EXPECT_EQ(changes, 1);
    // Both stores are the test home's own.
    EXPECT_EQ(platform::Keychain::storeFile(), home.filePath("keychain.json"));
    EXPECT_EQ(platform::UserDefaults::open()->fileName(), home.filePath("settings.ini"));
    EXPECT_EQ(QCoro::waitFor(platform::Keychain::read("com.quorvi.kestrove.cloud.d")), std::nullopt);
    EXPECT_EQ(platform::UserDefaults::string("kestrove.cloudEmail.d"), std::nullopt);
    // The access token in memory is revoked at the provider.
    ASSERT_TRUE(waitFor([&] { return dropbox.revocations() == 1; })) << [&] {
        std::string paths;
        for (const auto& r : dropbox.requests())
            paths += r.method + " " + r.path + " " + r.authorization + "\n";
        return paths;
    }();

    // A connected account from an earlier run has no access token in memory:
    // signing out revokes nothing.
    CloudAccount first(CloudProvider::dropbox);
    signIn(first);
    CloudAccount later(CloudProvider::dropbox);
    ASSERT_TRUE(later.isConnected());
    later.signOut();
    EXPECT_FALSE(later.isConnected());
    // Whatever was on its way has landed once the fake has answered the
    // lookup below, which goes out after it would have.
    auto f = fetch(QUrl(dropbox.base() + "/nothing"));
    waitOn(f);
    EXPECT_EQ(dropbox.count("/2/auth/token/revoke"), 1);
}

TEST(CloudAccount, TestProviderIsConnectedOnlyWithATestFolder)
{
    QTemporaryDir dir;
    testsupport::configure([&](platform::Config& config) { config.cloudTestDir = dir.path(); });
    CloudAccount account(CloudProvider::test);
    EXPECT_TRUE(account.isAvailable());
    EXPECT_TRUE(account.isConnected());
    EXPECT_EQ(tokenOf(account), QStringLiteral("test"));
    account.signIn();
    EXPECT_FALSE(account.isSigningIn());
}

TEST(CloudAccount, TestProviderWithoutATestFolderIsNotThere)
{
    testsupport::configure([](platform::Config& config) { config.cloudTestDir.reset(); });
    CloudAccount account(CloudProvider::test);
    EXPECT_FALSE(account.isAvailable());
    EXPECT_FALSE(account.isConnected());
    std::exception_ptr error;
    tokenOf(account, &error);
    EXPECT_EQ(messageOf(error), QStringLiteral("Test Cloud isn’t connected (Settings ▸ Cloud)"));
}

TEST(CloudAccount, VerifierChallengeAndForm)
{
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(CloudAccount::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
        QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    const QString verifier = CloudAccount::randomURLSafe(48);
    EXPECT_EQ(verifier.size(), 64);
    EXPECT_NE(verifier, CloudAccount::randomURLSafe(48));
    for (const QChar c : verifier)
        EXPECT_TRUE(c.isLetterOrNumber() || c == '-' || c == '_') << c.toLatin1();
    EXPECT_EQ(CloudAccount::challenge(verifier).size(), 43);

    EXPECT_EQ(CloudAccount::formBody({ { "a", "x y+z/=&" }, { "b", QStringLiteral("é-._~1") } }),
        QByteArray("a=x%20y%2Bz%2F%3D%26&b=\xc3\xa9-._~1"));
}

TEST(CloudPrefs, ProviderAddressesDefaultToThePublishedHosts)
{
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& config) { config.home = home.path(); });
    EXPECT_EQ(CloudPrefs::googleAccountsBase(), QStringLiteral("https://accounts.google.com"));
    EXPECT_EQ(CloudPrefs::googleTokenBase(), QStringLiteral("https://oauth2.googleapis.com"));
    EXPECT_EQ(CloudPrefs::googleAPIBase(), QStringLiteral("https://www.googleapis.com"));
    EXPECT_EQ(CloudPrefs::dropboxWebBase(), QStringLiteral("https://www.dropbox.com"));
    EXPECT_EQ(CloudPrefs::dropboxAPIBase(), QStringLiteral("https://api.dropboxapi.com"));
    EXPECT_EQ(CloudPrefs::dropboxContentBase(), QStringLiteral("https://content.dropboxapi.com"));
    EXPECT_EQ(CloudPrefs::dropboxRedirectPort(), 53689);
    platform::UserDefaults::setValue("kestrove.googleAPIBase", "http://127.0.0.1:9/");
    platform::UserDefaults::setValue("kestrove.dropboxRedirectPort", "70000");
    EXPECT_EQ(CloudPrefs::googleAPIBase(), QStringLiteral("http://127.0.0.1:9"));
    EXPECT_EQ(CloudPrefs::dropboxRedirectPort(), 53689);
}
