/*
 * Tests the database client: how addresses are built, what a request returns or throws, and how a
 * listener follows a path through an event stream. Access rules, stored data and token revocation
 * are tested against a linkd process, unusual replies against CannedServer, which sends exact
 * bytes. The client and CannedServer share this thread's event loop, so tests drive it with run()
 * or waitFor() and never just block. The database address is process-wide, so a test sets its own
 * before the first call.
 */
#include "canned_server.h"
#include "service/cloud.h"
#include "service/cloud_listener.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>

using testsupport::LinkdProcess;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

// Runs a coroutine to its end on the event loop and hands back its value or
// its error text.
template <typename T> struct Outcome {
    // After run() either value or error is set; if both are empty, the task did not end within the
    // wait.
    std::optional<T> value;
    std::optional<QString> error;
    // Tells a Cloud::NetworkError from other errors, which the text alone would not.
    bool networkError = false;
};

Outcome<QByteArray> run(QCoro::Task<QByteArray> task)
{
    Outcome<QByteArray> out;
    bool done = false;
    // The closure holds out and done by reference and is used by the coroutine after it suspends,
    // so it is a named variable that lives through the wait below.
    auto wrapper = [&](QCoro::Task<QByteArray> t) -> QCoro::Task<> {
        try {
            out.value = co_await std::move(t);
        } catch (const Cloud::NetworkError& e) {
            out.error = e.message();
            out.networkError = true;
        } catch (const KestroveError& e) {
            out.error = e.message();
        }
        done = true;
    };
    // A QCoro task starts at once and runs on when its Task object is dropped, so done, not the
    // returned object, tells when it has ended.
    wrapper(std::move(task));
    EXPECT_TRUE(waitFor([&] { return done; }, 30000));
    return out;
}

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

class CloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        linkd.useForThisProcess();
    }
    LinkdProcess linkd;
};

} // namespace

TEST(Cloud, AddressIsBasePathJsonAndTokenUnchanged)
{
    testsupport::configure(
        [&](platform::Config& config) { config.databaseUrl = QStringLiteral("https://db.example.test/"); });
    struct Case {
        const char* name;
        QString path;
        std::optional<QString> token;
        std::optional<QString> expected;
    };
    // The path must come already encoded: %2F stays as it is and does not become %252F. A space is
    // not encoded for the caller either; url() then returns nothing.
    const Case cases[] = {
        { "no token", "links/ABCD2345EFGH", std::nullopt, "https://db.example.test/links/ABCD2345EFGH.json" },
        { "token", "callbacks/u1", QStringLiteral("t.k-n_1"),
            "https://db.example.test/callbacks/u1.json?auth=t.k-n_1" },
        { "escaped key kept", "kestrove_inbox/a@b,com%2Fx", std::nullopt,
            "https://db.example.test/kestrove_inbox/a@b,com%2Fx.json" },
        { "space is not an address", "links/A B", std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = Cloud::url(c.path, c.token);
        ASSERT_EQ(url.has_value(), c.expected.has_value());
        if (url) {
            EXPECT_EQ(url->toString(QUrl::FullyEncoded), *c.expected);
        }
    }
    // The first base ended in a slash and this one does not; both must give exactly one slash
    // before the path.
    testsupport::configure(
        [&](platform::Config& config) { config.databaseUrl = QStringLiteral("https://db.example.test"); });
    EXPECT_EQ(
        Cloud::url(QStringLiteral("links/X"))->toString(), QStringLiteral("https://db.example.test/links/X.json"));
}

TEST_F(CloudTest, RequestsReadAndWriteTheDatabase)
{
    const auto user = linkd.signUp(QStringLiteral("ann@example.test"));
    ASSERT_TRUE(user);
    const QString path = QStringLiteral("links/ABCD2345EFGH");

    // A path without data reads as the JSON value null and not as an error; the same holds after
    // the DELETE below.
    EXPECT_EQ(run(Cloud::request("GET", path)).value, QByteArray("null"));

    const QByteArray record = json({ { "owner", user->uid }, { "code", "ks1:x" } });
    EXPECT_TRUE(run(Cloud::request("PUT", path, user->idToken, record)).value);
    // Compared as objects, since the order of keys and the spacing may differ from what was sent.
    EXPECT_EQ(QJsonDocument::fromJson(*run(Cloud::request("GET", path)).value).object(),
        QJsonDocument::fromJson(record).object());

    // POST adds a child under a key that the database makes up and returns as "name". That key
    // must then be the only one on the list.
    const auto posted = run(Cloud::request("POST", "callbacks/" + user->uid, user->idToken, json({ { "at", 1.5 } })));
    ASSERT_TRUE(posted.value) << posted.error->toStdString();
    const QString key = QJsonDocument::fromJson(*posted.value).object().value("name").toString();
    EXPECT_EQ(key.size(), 20);
    const auto list = run(Cloud::request("GET", "callbacks/" + user->uid, user->idToken));
    EXPECT_EQ(QJsonDocument::fromJson(*list.value).object().keys(), QStringList { key });

    EXPECT_EQ(run(Cloud::request("DELETE", path, user->idToken)).value, QByteArray("null"));
    EXPECT_EQ(run(Cloud::request("GET", path)).value, QByteArray("null"));
}

TEST_F(CloudTest, RefusedRequestsNameTheFirstPathComponent)
{
    const auto owner = linkd.signUp(QStringLiteral("owner@example.test"));
    const auto other = linkd.signUp(QStringLiteral("other@example.test"));
    ASSERT_TRUE(owner && other);
    // The link must exist and belong to owner first, or the rows below would not be touching
    // another user's data.
    ASSERT_TRUE(
        run(Cloud::request("PUT", "links/ABCD2345EFGH", owner->idToken, json({ { "owner", owner->uid } }))).value);

    struct Case {
        const char* name;
        QString method;
        QString path;
        std::optional<QString> token;
        QString expected;
    };
    const QString links
        = QStringLiteral("The database rules don’t allow links yet (see firebase/database.rules.json).");
    // The message names the first component of the path. A leading slash is skipped, so the third
    // row still says links; an empty path gives an empty name, hence the two spaces in the last
    // text.
    const Case cases[] = {
        { "overwrite another's link", "PUT", "links/ABCD2345EFGH", other->idToken, links },
        { "delete another's link", "DELETE", "links/ABCD2345EFGH", other->idToken, links },
        { "leading slash", "DELETE", "/links/ABCD2345EFGH", other->idToken, links },
        { "read another's callbacks", "GET", "callbacks/" + owner->uid, other->idToken,
            "The database rules don’t allow callbacks yet (see firebase/database.rules.json)." },
        { "read the whole tree", "GET", "", owner->idToken,
            "The database rules don’t allow  yet (see firebase/database.rules.json)." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The PUT names other as the new owner, so it tries to take the link over; the other
        // methods carry no body.
        const auto out = run(Cloud::request(c.method, c.path, c.token,
            c.method == QLatin1String("PUT") ? std::optional(json({ { "owner", other->uid } })) : std::nullopt));
        EXPECT_FALSE(out.value);
        EXPECT_EQ(out.error, c.expected);
    }
}

TEST(Cloud, OtherStatusesGiveDatabaseErrorAndTwoHundredsSucceed)
{
    struct Case {
        const char* name;
        QByteArray response;
        std::optional<QByteArray> value;
        std::optional<QString> error;
    };
    // The body of an error reply, JSON or HTML, is dropped and only the status number reaches the
    // message. 204 is a success whose value is an empty byte array, which is not the same as no
    // value.
    const Case cases[] = {
        { "404", CannedServer::response(404, "{\"error\":\"nothing\"}"), std::nullopt,
            QStringLiteral("Database error 404") },
        { "500 html", CannedServer::response(500, "<html>down</html>", "text/html"), std::nullopt,
            QStringLiteral("Database error 500") },
        { "204", QByteArray("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"), QByteArray(), std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server(c.response);
        testsupport::configure([&](platform::Config& config) { config.databaseUrl = server.base(); });
        const auto out = run(Cloud::request("GET", "links/X"));
        EXPECT_EQ(out.value, c.value);
        EXPECT_EQ(out.error, c.error);
        // The server did answer, so even 404 and 500 do not count as network errors.
        EXPECT_FALSE(out.networkError);
    }
}

TEST(Cloud, NoServerOrNoAddressIsANetworkError)
{
    QTcpServer closed;
    // Listening for a moment yields a free port; once closed again, nothing answers there and the
    // connection is refused.
    closed.listen(QHostAddress::LocalHost);
    const quint16 port = closed.serverPort();
    closed.close();
    testsupport::configure(
        [&](platform::Config& config) { config.databaseUrl = QStringLiteral("http://127.0.0.1:%1/").arg(port); });
    const auto refused = run(Cloud::request("GET", "links/X"));
    EXPECT_TRUE(refused.networkError);
    EXPECT_EQ(refused.error, QStringLiteral("Could not connect to the server."));

    // The space makes the address invalid, so this fails before any connection is tried and gives
    // a different message, although the port is still closed.
    const auto bad = run(Cloud::request("GET", "links/not valid"));
    EXPECT_TRUE(bad.networkError);
    EXPECT_EQ(bad.error, QStringLiteral("The address is not valid."));
}

TEST_F(CloudTest, ListenerReportsAChangeDownItsOpenStream)
{
    const auto user = linkd.signUp(QStringLiteral("ann@example.test"));
    ASSERT_TRUE(user);
    const QString path = "callbacks/" + user->uid;
    int changes = 0;
    // The callbacks give the path, give the token and report a change. They refer to locals, so
    // the listener is declared after those and destroyed before them.
    auto listener = Cloud::listen([&] { return std::optional(path); },
        [&]() -> QCoro::Task<std::optional<QString>> { co_return user->idToken; }, [&] { ++changes; });
    // The stream opens with a put of the current value.
    ASSERT_TRUE(waitFor([&] { return changes == 1; }));

    // The change comes down the open stream, not from a reconnect or a poll:
    // how soon is a figure for the benchmarks, not something a test on a
    // loaded machine can hold to.
    ASSERT_TRUE(run(Cloud::request("POST", path, user->idToken, json({ { "at", 1 } }))).value);
    ASSERT_TRUE(waitFor([&] { return changes == 2; }, 20000));
    // A reconnect would have raised the count, so 1 shows that both changes came down the same
    // stream.
    EXPECT_EQ(listener->connections(), 1);
}

TEST_F(CloudTest, ListenerReconnectsWithAFreshTokenAfterRevocation)
{
    auto user = linkd.signUp(QStringLiteral("ann@example.test"), QStringLiteral("password1"));
    ASSERT_TRUE(user);
    int tokenAsks = 0;
    int changes = 0;
    QString current = user->idToken;
    auto listener = Cloud::listen([&] { return std::optional("callbacks/" + user->uid); },
        [&]() -> QCoro::Task<std::optional<QString>> {
            ++tokenAsks;
            co_return current;
        },
        [&] { ++changes; }, Cloud::ListenerPauses { 20ms, 50ms });
    ASSERT_TRUE(waitFor([&] { return changes == 1; }));

    // A new password ends every session: the server revokes the stream.
    const QJsonObject reply = linkd.identityCall(QStringLiteral("accounts:update"),
        { { "idToken", user->idToken }, { "password", "password2" }, { "returnSecureToken", true } });
    // From here on the token callback hands out the new token, which the reconnect needs.
    current = reply.value("idToken").toString();
    ASSERT_FALSE(current.isEmpty());
    // The new stream opens with a put of the current value, and that is the second change.
    ASSERT_TRUE(waitFor([&] { return listener->connections() == 2 && changes == 2; }, 10000))
        << "connections " << listener->connections() << ", changes " << changes;
    // One ask for each connection: the first token is not kept for the reconnect.
    EXPECT_EQ(tokenAsks, 2);
}

TEST(CloudListener, EachPutOrPatchLineIsOneChange)
{
    // Three changes are expected: the two puts and the patch. The keep-alive and the ":" line do
    // not count, nor does the text "event: put" inside the patch's data. The patch uses "\r\n"
    // line ends, and the last put is long enough that its line may arrive in several reads.
    const QByteArray stream = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
                              "event: put\ndata: {\"path\":\"/\",\"data\":null}\n\n"
                              "event: keep-alive\ndata: null\n\n"
                              ":\n"
                              "event: patch\r\ndata: {\"path\":\"/a\",\"data\":{\"event: put\":1}}\r\n\r\n"
                              "event: put\ndata: "
        + QByteArray(100000, 'x') + "\n\n";
    // The connection stays open, because at the end of a stream the listener would connect again
    // and count the same events anew.
    CannedServer server(stream, true);
    testsupport::configure([&](platform::Config& config) { config.databaseUrl = server.base(); });
    int changes = 0;
    auto listener = Cloud::listen([] { return std::optional(QStringLiteral("links/X")); },
        []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("t"); }, [&] { ++changes; });
    ASSERT_TRUE(waitFor([&] { return changes == 3; }));
    // waitFor() stopped at the third change; handling what is still queued would bring a surplus
    // one to light.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(server.connections, 1);
}

TEST(CloudListener, RetriesAStreamThatIsNotAnsweredWithTwoHundred)
{
    // 204 counts as success for a plain request, but a stream answered with it brings no change
    // and is tried again.
    CannedServer server(QByteArray("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"));
    testsupport::configure([&](platform::Config& config) { config.databaseUrl = server.base(); });
    int changes = 0;
    auto listener = Cloud::listen([] { return std::optional(QStringLiteral("links/X")); },
        []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("t"); }, [&] { ++changes; },
        Cloud::ListenerPauses { 20ms, 30ms });
    // Three connections show that it keeps retrying and does not give up after a single second
    // attempt.
    ASSERT_TRUE(waitFor([&] { return server.connections >= 3; }));
    EXPECT_EQ(changes, 0);
}

TEST(CloudListener, AsksAgainWithoutConnectingWhileThereIsNoPathOrToken)
{
    // This server would answer, so a count of 0 at the end means that neither listener tried to
    // connect.
    CannedServer server(CannedServer::response(200, "null"));
    testsupport::configure([&](platform::Config& config) { config.databaseUrl = server.base(); });
    int pathAsks = 0;
    auto noPath = Cloud::listen([&] { return ++pathAsks, std::optional<QString>(); },
        []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("t"); }, [] {},
        Cloud::ListenerPauses { 10ms, 10ms });
    int tokenAsks = 0;
    auto noToken = Cloud::listen([] { return std::optional(QStringLiteral("links/X")); },
        [&]() -> QCoro::Task<std::optional<QString>> {
            ++tokenAsks;
            // A token callback may also throw; the listener has to survive that and ask again
            // after its pause.
            throw KestroveError(QStringLiteral("Please sign in again."));
        },
        [] {}, Cloud::ListenerPauses { 10ms, 10ms });
    ASSERT_TRUE(waitFor([&] { return pathAsks >= 3 && tokenAsks >= 3; }));
    EXPECT_EQ(server.connections, 0);
    EXPECT_EQ(noPath->connections() + noToken->connections(), 0);
}

TEST_F(CloudTest, CancellingEndsTheStreamAtOnce)
{
    const auto user = linkd.signUp(QStringLiteral("ann@example.test"));
    ASSERT_TRUE(user);
    const QString path = "callbacks/" + user->uid;
    int changes = 0;
    // Declared ahead of the call because the change callback uses it. The first change comes from
    // the event loop, by which time the assignment is done.
    std::unique_ptr<Cloud::Listener> listener;
    listener = Cloud::listen([&] { return std::optional(path); },
        [&]() -> QCoro::Task<std::optional<QString>> { co_return user->idToken; },
        [&] {
            ++changes;
            // Cancels from inside the listener's own callback, so the listener must cope with
            // ending while it is reporting a change.
            listener->cancel();
        },
        Cloud::ListenerPauses { 10ms, 10ms });
    ASSERT_TRUE(waitFor([&] { return changes == 1; }));
    ASSERT_TRUE(run(Cloud::request("POST", path, user->idToken, json({ { "at", 1 } }))).value);
    // Nothing should happen now, so the test lets 300 ms pass. With pauses of 10 ms that is ample
    // for an unwanted reconnect, and waitFor() keeps the loop running, which a sleep would not.
    QElapsedTimer settle;
    settle.start();
    waitFor([&] { return settle.elapsed() > 300; }, 1000);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(listener->connections(), 1);

    // Destroying a listener mid-stream is as clean.
    int more = 0;
    auto second = Cloud::listen([&] { return std::optional(path); },
        [&]() -> QCoro::Task<std::optional<QString>> { co_return user->idToken; }, [&] { ++more; });
    ASSERT_TRUE(waitFor([&] { return more == 1; }));
    // The stream is still open here. Events left over from it are handled on the next line and
    // must not reach the destroyed listener.
    second.reset();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}
