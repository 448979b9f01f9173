/*
 * Checks how cloud requests are built, sent and read back, first without a network, then over real
 * HTTP. The early tests pass made-up answers or arguments to the code and compare the results with
 * tables of cases. The later ones start a Server on the loopback address, drive a request to its
 * end with run(), and then read seen() for what arrived. A reply must be set with answer() before
 * the request goes out, because the server uses whatever is set when it handles it. Ran keeps
 * value, cloud error and network error apart, so a test can tell how a request ended.
 */
#include "cloud/cloud_http.h"
#include "service/cloud.h"
#include "support/dead_port.h"
#include "support/wait_for.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace {

using CloudHTTP::Answer;

// Holds what the tests compare of a CloudError. The defaulted equality lets one EXPECT_EQ check
// the text and both flags together.
struct Outcome {
    QString message;
    bool gone = false;
    bool full = false;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// googletest finds this operator through the namespace of Outcome and prints both sides of a
// failed comparison with it.
std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << o.message.toStdString() << " gone=" << o.gone << " full=" << o.full;
}

// An empty result means readJson returned normally; the object it gave is dropped. Exceptions of
// other types are not caught here, so they fail the calling test.
std::optional<Outcome> failureOf(const Answer& answer)
{
    try {
        CloudHTTP::readJson(answer);
    } catch (const CloudError& e) {
        return Outcome { e.message(), e.gone(), e.full() };
    }
    return std::nullopt;
}

// The apostrophe is the typographic one, and messages are compared exactly, so a straight one
// would not match.
const QString fullMessage = QStringLiteral("there isn’t enough free space in the account");

TEST(CloudHTTP, FailedAnswersAreClassifiedByStatusAndText)
{
    struct Case {
        const char* name;
        Answer answer;
        Outcome outcome;
    };
    // The quota text is looked for first and outweighs the status: the 409 row with both
    // insufficient_space and not_found comes out full, not gone, and the text counts even at
    // status 0. Without it, gone is set for a 404, or for a 409 whose text has not_found; a 410,
    // or not_found at a 400, does not set it.
    const std::vector<Case> cases {
        { "403 storage quota", { R"({"error":{"errors":[{"reason":"storageQuotaExceeded"}]}})", 403 },
            { fullMessage, false, true } },
        { "409 insufficient space, path not found too",
            { R"({"error_summary":"path/insufficient_space/not_found"})", 409 }, { fullMessage, false, true } },
        { "quota at a 500", { "quotaExceeded", 500 }, { fullMessage, false, true } },
        { "quota at status 0", { "insufficient_space", 0 }, { fullMessage, false, true } },
        { "quota test is case-sensitive", { "QuotaExceeded", 403 },
            { "Cloud error 403: QuotaExceeded", false, false } },
        { "404", { "File not found", 404 }, { "Cloud error 404: File not found", true, false } },
        { "409 not_found", { R"({"error_summary":"path/not_found/"})", 409 },
            { R"(Cloud error 409: {"error_summary":"path/not_found/"})", true, false } },
        { "409 without not_found", { R"({"error_summary":"path/conflict/"})", 409 },
            { R"(Cloud error 409: {"error_summary":"path/conflict/"})", false, false } },
        { "410", { "gone", 410 }, { "Cloud error 410: gone", false, false } },
        { "not_found at a 400", { "not_found", 400 }, { "Cloud error 400: not_found", false, false } },
        { "status 0", { "no http", 0 }, { "Cloud error 0: no http", false, false } },
        { "empty 500", { "", 500 }, { "Cloud error 500: ", false, false } },
        { "redirect is a failure", { "", 302 }, { "Cloud error 302: ", false, false } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The left side is an optional, and an empty one equals no Outcome, so a row whose answer
        // did not throw fails as well.
        EXPECT_EQ(failureOf(c.answer), c.outcome);
    }
}

TEST(CloudHTTP, SuccessfulAnswersGiveAnObjectOrAnEmptyOne)
{
    struct Case {
        const char* name;
        Answer answer;
        QJsonObject object;
    };
    // An empty body, JSON that is not an object, and text that is not JSON all give an empty
    // object instead of an error. The 299 row shows that the whole 2xx range counts as success,
    // and that quota text in a successful answer is ordinary data.
    const std::vector<Case> cases {
        { "object", { R"({"id":"abc","size":3})", 200 }, QJsonObject { { "id", "abc" }, { "size", 3 } } },
        { "204 empty", { "", 204 }, {} },
        { "null", { "null", 200 }, {} },
        { "array", { "[1,2]", 200 }, {} },
        { "number", { "7", 201 }, {} },
        { "not JSON", { "<html>", 200 }, {} },
        { "quota text at a success", { R"({"note":"quotaExceeded"})", 299 },
            QJsonObject { { "note", "quotaExceeded" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CloudHTTP::readJson(c.answer), c.object);
    }
}

TEST(CloudHTTP, FailedAnswerTextIsCutAtFourHundredBytes)
{
    // This is 399 + 5 = 404 bytes, so a cut at 400 keeps the "b" and drops "cdef".
    const QByteArray long500 = QByteArray(399, 'a') + "bcdef";
    const auto cut = failureOf({ long500, 500 });
    // Stops the test here if nothing was thrown, because the next line dereferences the optional.
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->message, "Cloud error 500: " + QString(399, 'a') + "b");

    // "é" is two bytes; the cut falls between them.
    const QByteArray split = QByteArray(399, 'a') + "\xc3\xa9z";
    // The first byte of "é" is byte 400 and is kept, its second byte and the "z" are dropped. The
    // half character left over decodes to a single U+FFFD.
    EXPECT_EQ(CloudHTTP::answerText(split), QString(399, 'a') + QChar(0xfffd));
    // A byte that cannot occur in UTF-8 is replaced where it stands, and the text after it
    // survives.
    EXPECT_EQ(CloudHTTP::answerText("ok \xff here"), QStringLiteral("ok \ufffd here"));
    // Exactly 400 bytes is still within the limit and stays whole.
    EXPECT_EQ(CloudHTTP::answerText(QByteArray(400, 'x')), QString(400, 'x'));

    // The quota test only sees the text that was kept.
    const auto late = failureOf({ QByteArray(400, ' ') + "quotaExceeded", 403 });
    // The 400 spaces use up all the text that is kept, so the quota word is cut off and the 403
    // becomes a plain failure.
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->full);
}

TEST(CloudHTTP, ArgHeaderEscapesEverythingFromDelUp)
{
    struct Case {
        const char* name;
        QJsonObject object;
        QByteArray header;
    };
    // Characters outside ASCII become JSON escapes of their UTF-16 units: U+00DC is one unit,
    // while U+1F600 lies above U+FFFF and takes the surrogate pair d83d, de00. DEL (0x7f) is ASCII
    // but is escaped too. The space in the first row stays as it is.
    const std::vector<Case> cases {
        { "ascii", QJsonObject { { "path", "/Kestrove/a b.ksc" } }, R"({"path":"/Kestrove/a b.ksc"})" },
        { "umlaut", QJsonObject { { "path", QStringLiteral("/Ü") } }, R"({"path":"/\u00dc"})" },
        { "emoji", QJsonObject { { "p", QStringLiteral("\U0001F600") } }, R"({"p":"\ud83d\ude00"})" },
        { "del", QJsonObject { { "p", QStringLiteral("a\x7f") } }, R"({"p":"a\u007f"})" },
        { "empty", QJsonObject {}, "{}" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray header = CloudHTTP::argHeader(c.object);
        EXPECT_EQ(header, c.header);
        // The cast matters where char is signed: a byte of 0x80 or more would then be negative and
        // pass the test for being below 127.
        for (const char ch : header)
            EXPECT_LT(static_cast<unsigned char>(ch), 127);
        // Still the same JSON.
        EXPECT_EQ(QJsonDocument::fromJson(header).object(), c.object);
    }
}

// Looks the name up without regard to case but returns it as stored, so a comparison with the
// result also checks how the header name is spelled. An absent header gives an empty array.
QByteArray headerOf(const CloudHTTP::Request& r, const QByteArray& name)
{
    for (const auto& h : r.headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.first + ": " + h.second;
    return {};
}

TEST(CloudHTTP, RequestsCarryTokenBodyAndHeadersAsAsked)
{
    const QString url = QStringLiteral("https://api.example/2/files");
    {
        // With no token, no body and no extra headers, nothing is added, and the body is absent
        // rather than empty.
        const auto r = CloudHTTP::build(url, "POST", std::nullopt, std::nullopt, std::nullopt, {});
        EXPECT_TRUE(r.headers.isEmpty());
        EXPECT_FALSE(r.body);
        EXPECT_EQ(r.timeoutSeconds, 120);
        EXPECT_EQ(r.method, "POST");
    }
    {
        // The token is given but empty, so the header is still written. Whether it appears depends
        // on the optional, not on the length of the string.
        const auto r = CloudHTTP::build(url, "GET", QString(), std::nullopt, std::nullopt, {});
        EXPECT_EQ(headerOf(r, "Authorization"), "Authorization: Bearer ");
    }
    {
        // Both kinds of body are passed to show which one wins: the JSON is sent, with its own
        // content type.
        const auto r
            = CloudHTTP::build(url, "POST", QStringLiteral("tok"), QJsonObject { { "a", 1 } }, QByteArray("raw"), {});
        EXPECT_EQ(headerOf(r, "Authorization"), "Authorization: Bearer tok");
        EXPECT_EQ(headerOf(r, "Content-Type"), "Content-Type: application/json; charset=utf-8");
        EXPECT_EQ(r.body, QByteArray(R"({"a":1})"));
        // The time-out follows the raw body even when the JSON body wins.
        EXPECT_EQ(r.timeoutSeconds, 600);
    }
    {
        // A raw body whose caller names no Content-Type is labelled as JSON, here without a
        // charset. The extra header given does not change that.
        const auto r = CloudHTTP::build(
            url, "POST", std::nullopt, std::nullopt, QByteArray("null"), { { "Dropbox-API-Arg", "{}" } });
        EXPECT_EQ(headerOf(r, "Content-Type"), "Content-Type: application/json");
        EXPECT_EQ(r.body, QByteArray("null"));
        EXPECT_EQ(r.timeoutSeconds, 600);
    }
    {
        const auto r = CloudHTTP::build(url, "POST", std::nullopt, std::nullopt, QByteArray("\x01\x02"),
            { { "Content-Type", "application/octet-stream" } });
        // Comparing the whole list shows that the caller's type took the place of the default and
        // that nothing else was added.
        EXPECT_EQ(r.headers, (CloudHTTP::Headers { { "Content-Type", "application/octet-stream" } }));
    }
    {
        // Extra headers replace earlier ones whatever their letter case.
        const auto r = CloudHTTP::build(url, "POST", QStringLiteral("tok"), std::nullopt, QByteArray("x"),
            { { "content-type", "text/plain" }, { "AUTHORIZATION", "Basic abc" } });
        // The extra headers name content-type first, yet AUTHORIZATION is expected in front. Both
        // keep the spelling given by the caller.
        EXPECT_EQ(
            r.headers, (CloudHTTP::Headers { { "AUTHORIZATION", "Basic abc" }, { "content-type", "text/plain" } }));
    }
    // In order: empty, no scheme, a relative path, a scheme other than HTTP, no host, and a space
    // in the host. All are refused while building, before anything could be sent.
    for (const char* bad : { "", "not a url", "/relative/path", "ftp://host/x", "https://", "http://exa mple/" }) {
        SCOPED_TRACE(bad);
        try {
            CloudHTTP::build(QString::fromUtf8(bad), "GET", std::nullopt, std::nullopt, std::nullopt, {});
            // Reached only if build() returned. The catch below takes CloudError alone, so this
            // failure is not mistaken for the expected one.
            ADD_FAILURE() << "built";
        } catch (const CloudError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Bad cloud address"));
            EXPECT_EQ(e.kind, CloudError::Kind::other);
        }
    }
}

// A loopback HTTP server on its own thread that answers every request with
// what the test set and keeps what it received.
class Server {
public:
    // A copy of the request's parts, because the request the handler is given does not outlast the
    // call.
    struct Seen {
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string body;
    };

    Server()
    {
        // Runs on the HTTP library's threads while the test runs on its own, so the reply and the
        // list of requests are used under the mutex. The request is recorded before its answer
        // leaves, so a test that has its answer will find the request in seen().
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_.push_back({ req.method, req.path, req.headers, req.body });
            res.status = status_;
            res.set_content(body_, "application/json");
        };
        // One request per connection, so stopping never waits out an idle keep-alive.
        server_.set_keep_alive_max_count(1);
        // Handlers are registered per method, so a test that sends another method needs a line for
        // it here. The pattern matches any path.
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        server_.Put(".*", handler);
        server_.Delete(".*", handler);
        // The system picks a free port, so servers running side by side do not collide.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Bound before the thread starts: connections wait in the backlog until it accepts.
    }
    ~Server()
    {
        // stop() makes listen_after_bind() return, and only then can join() finish. The thread
        // uses server_, so it must have ended before the members are destroyed.
        server_.stop();
        thread_.join();
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    // The reply stays in force for later requests until the next call.
    void answer(int status, std::string body)
    {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    std::vector<Seen> seen()
    {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, which the test can read while the server goes on.
        return seen_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    // A test that sets no reply gets a 200 with an empty JSON object.
    int status_ = 200;
    std::string body_ = "{}";
    std::vector<Seen> seen_;
};

// The map compares names without regard to case. An absent header and an empty one both give an
// empty string, so tests for absence use count() instead.
std::string headerValue(const httplib::Headers& headers, const std::string& name)
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Runs a request to its end on the event loop; its value, or the error it threw.
template <typename T> struct Ran {
    // At most one of the three is set. All stay empty if the task did not end in time.
    std::optional<T> value;
    std::optional<Outcome> cloudError;
    std::optional<int> networkError;
};

template <typename T> Ran<T> run(QCoro::Task<T> task)
{
    Ran<T> out;
    bool done = false;
    // The lambda has a name because a coroutine reaches its captures through the lambda object,
    // which must still exist after each suspension. The task is passed by value so that the
    // coroutine owns it.
    auto wrapper = [&](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            out.value.emplace(co_await std::move(t));
        } catch (const CloudError& e) {
            out.cloudError = Outcome { e.message(), e.gone(), e.full() };
        } catch (const Cloud::NetworkError& e) {
            out.networkError = e.code();
        }
        // Placed after the catch blocks so that a failed task ends the wait too.
        done = true;
    };
    // The coroutine starts at once and keeps running although its task object is dropped; the wait
    // below turns the event loop until it sets done.
    wrapper(std::move(task));
    EXPECT_TRUE(testsupport::waitFor([&] { return done; }, 60000));
    return out;
}

TEST(CloudHTTP, SendsOverHttpAndHandsBackAnyStatus)
{
    Server server;
    // A 418 must come back as a value: send() leaves judging the status to its caller, while
    // json() turns failures into errors.
    server.answer(418, R"({"error":"teapot"})");
    const auto ran = run(CloudHTTP::send(server.base() + "/2/files/create_folder_v2", "POST", QStringLiteral("tok"),
        QJsonObject { { "path", QStringLiteral("/Ü") } }));
    ASSERT_TRUE(ran.value);
    EXPECT_EQ(ran.value->status, 418);
    EXPECT_EQ(ran.value->body, QByteArray(R"({"error":"teapot"})"));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/2/files/create_folder_v2");
    EXPECT_EQ(headerValue(seen[0].headers, "Authorization"), std::string("Bearer tok"));
    EXPECT_EQ(headerValue(seen[0].headers, "Content-Type"), std::string("application/json; charset=utf-8"));
    // In a body, "Ü" travels as plain UTF-8, unlike in argHeader(), which escapes it.
    EXPECT_EQ(QByteArray::fromStdString(seen[0].body), QByteArray(R"({"path":"/Ü"})"));
}

TEST(CloudHTTP, RawBodiesGoOutWithTheCallersTypeOnly)
{
    Server server;
    // The length is given because the data starts with a zero byte, where a C string would end: 2
    // + 6 + 1 = 9 bytes.
    const QByteArray bytes("\x00\x01sealed\xff", 9);
    run(CloudHTTP::send(server.base() + "/upload", "PUT", std::nullopt, std::nullopt, bytes,
        { { "Content-Type", "application/octet-stream" }, { "Dropbox-API-Arg", "{\"offset\":0}" } }));
    run(CloudHTTP::send(server.base() + "/list", "POST", std::nullopt, std::nullopt, QByteArray("null")));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(QByteArray::fromStdString(seen[0].body), bytes);
    // A count of one shows that no default type was sent beside the caller's.
    EXPECT_EQ(seen[0].headers.count("Content-Type"), 1u);
    EXPECT_EQ(headerValue(seen[0].headers, "Content-Type"), std::string("application/octet-stream"));
    EXPECT_EQ(headerValue(seen[0].headers, "Dropbox-API-Arg"), std::string("{\"offset\":0}"));
    EXPECT_FALSE(seen[0].headers.count("Authorization"));
    EXPECT_EQ(headerValue(seen[1].headers, "Content-Type"), std::string("application/json"));
    EXPECT_EQ(seen[1].body, "null");
}

TEST(CloudHTTP, PostWithoutABodyStatesItsLength)
{
    Server server;
    const auto ran = run(CloudHTTP::json(server.base() + "/revoke", "POST", QStringLiteral("tok")));
    // The value is an optional holding the server's default empty object. A request that failed
    // would leave it unset, and the comparison would fail.
    EXPECT_EQ(ran.value, QJsonObject());
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(headerValue(seen[0].headers, "Content-Length"), std::string("0"));
    // With no body there is nothing to describe, so no type is sent.
    EXPECT_FALSE(seen[0].headers.count("Content-Type"));
}

TEST(CloudHTTP, JsonTurnsAnswersIntoObjectsOrCloudErrors)
{
    Server server;
    server.answer(200, R"({"id":"f1"})");
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments. One server serves all the steps, as run() ends each request before the next reply
    // is set.
    EXPECT_EQ(run(CloudHTTP::json(server.base() + "/files", "GET")).value, (QJsonObject { { "id", "f1" } }));

    server.answer(200, "null");
    EXPECT_EQ(run(CloudHTTP::json(server.base() + "/files", "GET")).value, QJsonObject());

    server.answer(409, R"({"error_summary":"path_lookup/not_found/.."})");
    EXPECT_EQ(run(CloudHTTP::json(server.base() + "/files", "POST")).cloudError,
        (Outcome { R"(Cloud error 409: {"error_summary":"path_lookup/not_found/.."})", true, false }));

    server.answer(507, R"({"error_summary":"insufficient_space/"})");
    EXPECT_EQ(
        run(CloudHTTP::json(server.base() + "/files", "POST")).cloudError, (Outcome { fullMessage, false, true }));

    server.answer(404, "");
    // The status alone makes a 404 gone. The message still ends in the colon and space, though no
    // text follows.
    EXPECT_EQ(run(CloudHTTP::json(server.base() + "/files", "GET")).cloudError,
        (Outcome { "Cloud error 404: ", true, false }));
}

TEST(CloudHTTP, TransportFailuresAreNoCloudErrors)
{
    const auto port = testsupport::deadPort(true);
    const auto refused = run(CloudHTTP::json(QStringLiteral("http://127.0.0.1:%1/x").arg(port), "GET"));
    EXPECT_FALSE(refused.value);
    EXPECT_FALSE(refused.cloudError);
    // A refused connection is reported as a network error, so callers can tell it from an answer
    // the service gave.
    EXPECT_TRUE(refused.networkError);

    // An invalid address fails while the request is being built, so it is a cloud error although
    // no connection was tried.
    const auto bad = run(CloudHTTP::json(QStringLiteral("::not a url::"), "GET"));
    EXPECT_EQ(bad.cloudError, (Outcome { "Bad cloud address", false, false }));
}

} // namespace
