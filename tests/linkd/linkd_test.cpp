/*
 * Exercises the linkd server from the outside, as a program with an exit code and as an HTTP
 * service with a REST database, event streams and identity calls. Most tests take a started server
 * and a signed-up user, send requests that carry the user's token, and compare status and body
 * with literal values. Server state builds up within a test, so later steps often rely on what
 * earlier ones stored. JSON goes out through json() and comes back through parsed(), while Stream
 * gathers pushed events in the background until waitFor sees the expected condition.
 */
#include "support/linkd_process.h"
#include "support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::LinkdProcess;
using testsupport::waitFor;

namespace {

// QJsonDocument holds only an object or an array at the top, so a bare value is wrapped in an
// array and the two brackets are cut off again: the string b becomes ["b"] and then "b", quotes
// included.
QByteArray json(const QJsonValue& v)
{
    const QByteArray text = QJsonDocument(QJsonArray { v }).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

// The reverse of json(): brackets are put round the body so that scalars and null parse too. A
// body that is not valid JSON gives an empty array, whose first() is an Undefined value, and that
// differs from a JSON null.
QJsonValue parsed(const QByteArray& body)
{
    return QJsonDocument::fromJson("[" + body + "]").array().first();
}

// Starts the query string itself, so it has to come after the .json suffix, and a target can take
// it only once.
QString auth(const LinkdProcess::User& u)
{
    return QStringLiteral("?auth=") + u.idToken;
}

using Event = QPair<QString, QJsonValue>;

// An event stream opened the way the application opens one; collects the
// events as (name, data) pairs.
class Stream {
public:
    // Sends the request at once, but the handlers run only while this thread's event loop does, so
    // a test has to wait before it looks at events or finished. Both handlers capture this, which
    // ties them to the object's address.
    Stream(const LinkdProcess& linkd, const QString& target)
    {
        QNetworkRequest req(QUrl(linkd.baseUrl() + target));
        req.setRawHeader("Accept", "text/event-stream");
        reply_ = manager_.get(req);
        QObject::connect(reply_, &QNetworkReply::readyRead, [this] {
            // Network chunks need not match event boundaries, so bytes pile up here and only
            // blocks closed by a blank line are taken. After "event: put\ndata: 1\n\nevent: pa"
            // one event is recorded and "event: pa" stays for the next chunk.
            buffer_ += reply_->readAll();
            qsizetype end;
            while ((end = buffer_.indexOf("\n\n")) >= 0) {
                const QByteArray block = buffer_.left(end);
                buffer_.remove(0, end + 2);
                QByteArray name, data;
                for (const QByteArray& line : block.split('\n')) {
                    if (line.startsWith("event: "))
                        name = line.mid(7);
                    else if (line.startsWith("data: "))
                        data = line.mid(6);
                }
                // A block without an event name is dropped. The data is parsed as any JSON value,
                // so a plain string or null works as well as an object.
                if (!name.isEmpty())
                    events.append({ QString::fromUtf8(name), parsed(data) });
            }
        });
        // Set on every kind of ending, including an HTTP error such as 401, so it says that the
        // stream is over and not that it went well.
        QObject::connect(reply_, &QNetworkReply::finished, [this] { finished = true; });
    }
    // abort() can emit finished straight away, which still finds the members alive here. The reply
    // is deleted before manager_, its parent, is destroyed with the other members.
    ~Stream()
    {
        reply_->abort();
        delete reply_;
    }
    // Gives 0 until the response headers have arrived, because the attribute is then an invalid
    // variant.
    int status() const { return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

    QList<Event> events;
    bool finished = false;

private:
    QNetworkAccessManager manager_;
    QNetworkReply* reply_;
    QByteArray buffer_;
};

class LinkdTest : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so each one starts its own server. A failed
    // assertion here is fatal and the test body does not run; the server's log is printed with it.
    void SetUp() override { ASSERT_TRUE(linkd.start()) << linkd.log().toStdString(); }
    // Uses EXPECT because the ASSERT macros return void and cannot stand in a function with a
    // result. If the sign-up fails, the test is marked as failed but goes on with an empty User.
    LinkdProcess::User user(const char* email)
    {
        auto u = linkd.signUp(QString::fromUtf8(email));
        EXPECT_TRUE(u);
        return u.value_or(LinkdProcess::User {});
    }
    LinkdProcess linkd;
};

// The token is percent-encoded because form decoding would otherwise turn a plus sign into a
// space, and an ampersand or equals sign would split the field.
QByteArray refreshBody(const QString& token)
{
    return "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(token);
}

} // namespace

TEST(Linkd, HelpDescribesTheOptions)
{
    QProcess p;
    p.start(QStringLiteral(KESTROVE_LINKD_PATH), { QStringLiteral("--help") });
    // The exit code means something only once the process has ended, so a timeout of 20 seconds
    // stops the test here.
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
    const QByteArray out = p.readAllStandardOutput();
    for (const char* option : { "--port", "--data", "--mail", "--token-lifetime", "--threads", "--max-body" })
        EXPECT_TRUE(out.contains(option)) << option;

    QProcess missing;
    missing.start(QStringLiteral(KESTROVE_LINKD_PATH), { QStringLiteral("--port"), QStringLiteral("0") });
    ASSERT_TRUE(missing.waitForFinished(20000));
    EXPECT_EQ(missing.exitCode(), 2);
    EXPECT_TRUE(missing.readAllStandardError().contains("--data FILE is required"));
}

TEST_F(LinkdTest, DatabaseMethodsFollowTheRestInterface)
{
    const auto ann = user("ann@example.test");
    const QString link = "/links/ABCD2345EFGH.json";
    EXPECT_EQ(linkd.send("GET", link).body, "null");

    const QJsonObject record { { "owner", ann.uid }, { "code", "ks1:x" }, { "hosts", QJsonArray { "a", "b" } } };
    const auto put = linkd.send("PUT", link + auth(ann), json(record));
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(parsed(put.body), record);
    EXPECT_EQ(parsed(linkd.send("GET", link).body), record);
    EXPECT_EQ(parsed(linkd.send("GET", "/links/ABCD2345EFGH/hosts/1.json").body), QJsonValue("b"));

    // A patch key may be a path, null deletes, and fields not named stay. Removing hosts/0 leaves
    // only index 1 of ["a","b"], and since the list no longer starts at 0 it reads back as the
    // object {"1":"b"}, while owner is untouched.
    const auto patch = linkd.send("PATCH", link + auth(ann), R"({"code":"ks1:y","hosts/0":null,"extra":{"n":1}})");
    EXPECT_EQ(patch.status, 200) << patch.body.toStdString();
    EXPECT_EQ(parsed(linkd.send("GET", link).body),
        QJsonObject({ { "owner", ann.uid }, { "code", "ks1:y" }, { "hosts", QJsonObject { { "1", "b" } } },
            { "extra", QJsonObject { { "n", 1 } } } }));

    // Pushed keys sort in the order they were made.
    const QString list = "/callbacks/" + ann.uid + ".json" + auth(ann);
    QStringList keys;
    for (int i = 0; i < 5; ++i) {
        const auto posted = linkd.send("POST", list, json(QJsonObject { { "at", i } }));
        ASSERT_EQ(posted.status, 200);
        // A POST answers with an object whose name field holds the key the server generated.
        keys << parsed(posted.body).toObject().value("name").toString();
    }
    QStringList sorted = keys;
    sorted.sort();
    EXPECT_EQ(keys, sorted);
    // QJsonObject::keys() is sorted in any case, so this line checks that the five entries are all
    // there and no others; the order of creation is checked by the line above.
    EXPECT_EQ(parsed(linkd.send("GET", list).body).toObject().keys(), sorted);

    EXPECT_EQ(linkd.send("DELETE", link + auth(ann)).body, "null");
    EXPECT_EQ(linkd.send("GET", link).body, "null");
    // A list vanishes with its last entry.
    for (const QString& k : keys)
        linkd.send("DELETE", "/callbacks/" + ann.uid + "/" + k + ".json" + auth(ann));
    EXPECT_EQ(linkd.send("GET", list).body, "null");
}

TEST_F(LinkdTest, AccessRulesRefuseWithPermissionDenied)
{
    const auto ann = user("ann@example.test");
    const auto bob = user("bob@example.test");
    // Only ann is confirmed, which the two inbox rows for ann and bob depend on. Her token was
    // issued before this call and is used unchanged afterwards, so the confirmation has to take
    // effect without a new token.
    ASSERT_TRUE(linkd.confirmEmail(ann));
    const QByteArray annLink = json(QJsonObject { { "owner", ann.uid }, { "code", "c" } });
    const QByteArray bobLink = json(QJsonObject { { "owner", bob.uid }, { "code", "c" } });
    ASSERT_EQ(linkd.send("PUT", "/links/ANN.json" + auth(ann), annLink).status, 200);
    const QString annCallbacks = "/callbacks/" + ann.uid;
    const auto posted = linkd.send("POST", annCallbacks + ".json" + auth(bob), R"({"at":1})");
    ASSERT_EQ(posted.status, 200) << "anyone signed in may post to a callback list";
    const QString entry = annCallbacks + "/" + parsed(posted.body).toObject().value("name").toString() + ".json";
    // The address is written with a comma for the dot, since a database key must not contain a
    // dot.
    const QString annInbox = "/kestrove_inbox/ann@example,test";

    struct Case {
        const char* name;
        QString method;
        QString target;
        QByteArray body;
        int status;
    };
    // The rows run in order against one server and share its data. The refused attempts on the
    // callback entry come before the last row, which really deletes it.
    const Case cases[] = {
        { "anyone reads a link", "GET", "/links/ANN.json", {}, 200 },
        { "no token cannot write a link", "PUT", "/links/NEW.json", bobLink, 401 },
        { "another user cannot overwrite a link", "PUT", "/links/ANN.json" + auth(bob), bobLink, 401 },
        { "another user cannot change a field", "PUT", "/links/ANN/code.json" + auth(bob), "\"x\"", 401 },
        { "another user cannot delete a link", "DELETE", "/links/ANN.json" + auth(bob), {}, 401 },
        { "nobody publishes in another's name", "PUT", "/links/NEW.json" + auth(bob), annLink, 401 },
        { "the owner cannot give a link away", "PUT", "/links/ANN.json" + auth(ann), bobLink, 401 },
        { "the whole link table is not readable", "GET", "/links.json", {}, 401 },
        { "another user cannot read a callback list", "GET", annCallbacks + ".json" + auth(bob), {}, 401 },
        { "no token cannot post a callback", "POST", annCallbacks + ".json", R"({"at":2})", 401 },
        { "another user cannot delete an entry", "DELETE", entry + auth(bob), {}, 401 },
        { "another user cannot overwrite an entry", "PUT", entry + auth(bob), R"({"at":3})", 401 },
        { "another user cannot empty the list", "DELETE", annCallbacks + ".json" + auth(bob), {}, 401 },
        { "the owner reads the list", "GET", annCallbacks + ".json" + auth(ann), {}, 200 },
        { "another user posts to an inbox", "POST", annInbox + ".json" + auth(bob), R"({"link":"X"})", 200 },
        { "another user cannot read an inbox", "GET", annInbox + ".json" + auth(bob), {}, 401 },
        { "the confirmed owner reads the inbox", "GET", annInbox + ".json" + auth(ann), {}, 200 },
        { "an unconfirmed address opens no inbox", "GET", "/kestrove_inbox/bob@example,test.json" + auth(bob), {},
            401 },
        { "the root is not readable", "GET", "/.json" + auth(ann), {}, 401 },
        { "other paths are not writable", "PUT", "/users/x.json" + auth(ann), "1", 401 },
        { "the owner deletes an entry", "DELETE", entry + auth(ann), {}, 200 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = linkd.send(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        if (c.status == 401) {
            EXPECT_EQ(r.body, R"({"error":"Permission denied"})");
        }
    }
    // The refused overwrites and deletes of the link must also have left it alone, so the stored
    // owner is read back after the whole table.
    EXPECT_EQ(parsed(linkd.send("GET", "/links/ANN.json").body).toObject().value("owner").toString(), ann.uid);
    // A token that cannot be verified gets 401 like a broken access rule does, but with its own
    // message, so clients can tell the two apart.
    const auto forged = linkd.send("GET", annCallbacks + ".json?auth=kl1.e30.AAAA");
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(forged.body, R"({"error":"Unauthorized request."})");
}

TEST(Linkd, RefusesMalformedAndOversizedRequestsAndKeepsServing)
{
    LinkdProcess linkd({ QStringLiteral("--max-body"), QStringLiteral("4096") });
    ASSERT_TRUE(linkd.start());
    const auto bob = linkd.signUp(QStringLiteral("bob@example.test"));
    ASSERT_TRUE(bob);
    const QString target = "/callbacks/" + bob->uid + ".json" + auth(*bob);
    const QByteArray unparsable = "Invalid data; couldn't parse JSON object, array, or value.";

    struct Case {
        const char* name;
        QString method;
        QByteArray body;
        int status;
        QByteArray error;
    };
    // Every row goes to bob's own callback list with his valid token, so a refusal comes from the
    // body and not from the access rules. The large body is 5002 bytes with its quotes, above the
    // limit of 4096; the deep one has 40 levels in only 81 bytes, so its depth is what counts.
    const Case cases[] = {
        { "not JSON", "PUT", "{\"a\":", 400, unparsable },
        { "two values", "PUT", "1],[2", 400, unparsable },
        { "empty body", "POST", "", 400, unparsable },
        { "a key with a dot", "PUT", R"({"a.b":1})", 400, "Invalid data; keys must not" },
        { "a patch that is no object", "PATCH", "[1]", 400, "Invalid data; couldn't parse JSON object" },
        { "a patch naming a path and its child", "PATCH", R"({"a":1,"a/b":2})", 400, "a path inside it" },
        { "too large", "PUT", "\"" + QByteArray(5000, 'x') + "\"", 413, "Request body is too large." },
        { "too deep", "PUT", QByteArray(40, '[') + "1" + QByteArray(40, ']'), 400, "nested too deeply" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = linkd.send(c.method, target, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.body.contains(c.error)) << r.body.toStdString();
    }
    EXPECT_EQ(linkd.send("GET", "/links/bad$key.json").status, 400);
    EXPECT_EQ(linkd.send("GET", "/links/" + QString(3000, u'A') + ".json").status, 400);
    const auto badSignUp = linkd.send("POST", "/v1/accounts:signUp?key=linkd-test-key", "{not json");
    EXPECT_EQ(badSignUp.status, 400);
    EXPECT_TRUE(badSignUp.body.contains("INVALID_JSON"));
    // The body is well formed here, so the key alone causes the refusal.
    const auto wrongKey
        = linkd.send("POST", "/v1/accounts:signUp?key=wrong", R"({"email":"c@example.test","password":"secret1"})");
    EXPECT_EQ(wrongKey.status, 400);
    EXPECT_TRUE(wrongKey.body.contains("API key not valid"));

    // None of the refused bodies may have been stored, not even in part, so the list they were
    // aimed at is still empty.
    EXPECT_EQ(linkd.send("GET", target).body, "null");
    EXPECT_TRUE(linkd.running());
    EXPECT_TRUE(linkd.stop()) << "a clean exit after bad requests";
}

TEST_F(LinkdTest, KeepsRecordsAndAccountsAcrossARestartWithoutSecretsInClear)
{
    const auto ann = user("ann@example.test");
    const QByteArray record = json(QJsonObject { { "owner", ann.uid }, { "code", "c" } });
    ASSERT_EQ(linkd.send("PUT", "/links/KEEP.json" + auth(ann), record).status, 200);
    ASSERT_TRUE(linkd.restart());

    EXPECT_EQ(parsed(linkd.send("GET", "/links/KEEP.json").body), parsed(record));
    // A token signed before the restart is still good; so are the password
    // and the refresh token.
    EXPECT_EQ(linkd.send("GET", "/callbacks/" + ann.uid + ".json" + auth(ann)).status, 200);
    // Signing in again must find the stored account, shown by the same uid, and not create a new
    // one.
    const auto again = linkd.signIn(QStringLiteral("ann@example.test"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uid, ann.uid);
    const auto refreshed = linkd.send(
        "POST", "/v1/token?key=linkd-test-key", refreshBody(ann.refreshToken), "application/x-www-form-urlencoded");
    EXPECT_EQ(refreshed.status, 200);
    EXPECT_TRUE(QJsonDocument::fromJson(refreshed.body).object().value("id_token").isString());

    // The word struct is needed because the function stat hides the type of the same name.
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(linkd.dataFile()).constData(), &info), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits: read and
    // write for the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    QFile data(linkd.dataFile());
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    const QByteArray stored = data.readAll();
    EXPECT_FALSE(stored.contains("password1"));
    EXPECT_FALSE(stored.contains(ann.refreshToken.toUtf8()));
    const QString log = linkd.log();
    EXPECT_FALSE(log.contains(ann.idToken));
    EXPECT_FALSE(log.contains(QStringLiteral("password1")));
    EXPECT_FALSE(log.contains(QStringLiteral("linkd-test-key")));
    // The write happened before the restart, so the log spans both runs. The request is logged by
    // its path without the query, which is where the token was.
    EXPECT_TRUE(log.contains(QStringLiteral("PUT /links/KEEP.json 200")));
}

TEST(Linkd, AnUnreadableDataFileIsKeptAsideAndTheServerStartsEmpty)
{
    // Declared before the server object so that it is destroyed after it, and the directory
    // outlives the process that uses it.
    QTemporaryDir dir;
    LinkdProcess linkd({}, dir.path());
    QFile broken(linkd.dataFile());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // JSON cut off in the middle, put in place before the first start. Closing the file flushes
    // it, so the server finds these bytes when it loads.
    broken.write("{\"format\":1,\"database\":");
    broken.close();
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    EXPECT_EQ(linkd.send("GET", "/links/X.json").body, "null");
    EXPECT_TRUE(linkd.signUp(QStringLiteral("ann@example.test")));
    // The end of the name varies, hence the wildcard. Exactly one such file must exist, with the
    // original bytes unchanged.
    const QStringList aside = QDir(dir.path()).entryList({ QStringLiteral("linkd.json.unreadable-*") });
    ASSERT_EQ(aside.size(), 1);
    QFile kept(dir.filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "{\"format\":1,\"database\":");
}

TEST_F(LinkdTest, StreamsReportChangesAtAndBelowThePath)
{
    const auto ann = user("ann@example.test");
    const QString list = "/callbacks/" + ann.uid;
    ASSERT_EQ(linkd.send("PUT", list + "/a.json" + auth(ann), R"({"at":1})").status, 200);
    Stream stream(linkd, list + ".json" + auth(ann));
    // The first event is a snapshot of the present data. Waiting for it before writing makes sure
    // the later changes arrive as events of their own and are not already part of the snapshot.
    ASSERT_TRUE(waitFor([&] { return stream.events.size() == 1; }));
    EXPECT_EQ(stream.status(), 200);
    EXPECT_EQ(stream.events[0],
        Event(
            "put", QJsonObject({ { "path", "/" }, { "data", QJsonObject { { "a", QJsonObject { { "at", 1 } } } } } })));

    linkd.send("PUT", list + "/b.json" + auth(ann), R"({"at":2})");
    linkd.send("PATCH", list + "/a.json" + auth(ann), R"({"at":3})");
    linkd.send("PUT", list + "/b.json" + auth(ann), R"({"at":2})"); // no change, no event
    linkd.send("DELETE", list + ".json" + auth(ann));
    // Four requests add three events to the snapshot, as the repeated PUT is silent. Had it sent
    // one, the event at index 3 would be a put at /b and not the deletion.
    ASSERT_TRUE(waitFor([&] { return stream.events.size() == 4; }));
    EXPECT_EQ(
        stream.events[1], Event("put", QJsonObject({ { "path", "/b" }, { "data", QJsonObject { { "at", 2 } } } })));
    // Paths are relative to the place listened to, and a patch event carries the changed fields
    // only. Deleting the whole list shows up as a put of null at the root path.
    EXPECT_EQ(
        stream.events[2], Event("patch", QJsonObject({ { "path", "/a" }, { "data", QJsonObject { { "at", 3 } } } })));
    EXPECT_EQ(stream.events[3], Event("put", QJsonObject({ { "path", "/" }, { "data", QJsonValue() } })));

    // Nobody else may listen.
    const auto bob = user("bob@example.test");
    Stream refused(linkd, list + ".json" + auth(bob));
    // A refused stream brings no events to wait for, so the end of the reply is the signal.
    ASSERT_TRUE(waitFor([&] { return refused.finished; }));
    EXPECT_EQ(refused.status(), 401);
}

TEST(Linkd, StreamsEndWithAuthRevokedWhenTheTokenExpiresAndSendKeepAlives)
{
    // A keep-alive each second and a token life of two seconds leave room for at least one
    // keep-alive before the stream is ended.
    LinkdProcess linkd({ QStringLiteral("--token-lifetime"), QStringLiteral("2"), QStringLiteral("--keep-alive"),
        QStringLiteral("1") });
    ASSERT_TRUE(linkd.start());
    const auto ann = linkd.signUp(QStringLiteral("ann@example.test"));
    ASSERT_TRUE(ann);
    Stream stream(linkd, "/callbacks/" + ann->uid + ".json" + auth(*ann));
    // The server ends the stream itself once the token's two seconds are up.
    ASSERT_TRUE(waitFor([&] { return stream.finished; }, 15000));
    QStringList names;
    for (const auto& e : stream.events)
        names << e.first;
    ASSERT_FALSE(names.isEmpty());
    EXPECT_EQ(names.first(), "put");
    EXPECT_TRUE(names.contains("keep-alive")) << names.join(',').toStdString();
    EXPECT_EQ(names.last(), "auth_revoked");
    // The data of this event is a bare JSON string, which parsed() turns into a string value.
    EXPECT_EQ(stream.events.last().second, QJsonValue("credential is no longer valid"));
    // And the expired token is refused from then on.
    const auto r = linkd.send("GET", "/callbacks/" + ann->uid + ".json" + auth(*ann));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"Auth token is expired"})");
}

TEST_F(LinkdTest, IdentityAccountsCodesAndLockout)
{
    int status = 0;
    // The address has a leading space and capitals on purpose: the server must trim and lower it,
    // and the later steps use the form it returns.
    const QJsonObject up = linkd.identityCall(QStringLiteral("accounts:signUp"),
        { { "email", " Ann@Example.TEST" }, { "password", "password1" }, { "returnSecureToken", true } }, &status);
    ASSERT_EQ(status, 200);
    EXPECT_EQ(up.value("email").toString(), "ann@example.test");
    EXPECT_EQ(up.value("expiresIn").toString(), "3600");
    const LinkdProcess::User ann { up.value("localId").toString(), "ann@example.test", up.value("idToken").toString(),
        up.value("refreshToken").toString() };

    // Asks the server anew on each call, so every check sees the account as it is after the step
    // before it.
    auto lookup = [&] {
        return linkd.identityCall(QStringLiteral("accounts:lookup"), { { "idToken", ann.idToken } })
            .value("users")
            .toArray()
            .first()
            .toObject();
    };
    EXPECT_EQ(lookup().value("emailVerified"), QJsonValue(false));
    linkd.identityCall(QStringLiteral("accounts:update"), { { "idToken", ann.idToken }, { "displayName", "Ann" } });
    EXPECT_EQ(lookup().value("displayName").toString(), "Ann");

    // A verification link works once.
    linkd.identityCall(
        QStringLiteral("accounts:sendOobCode"), { { "requestType", "VERIFY_EMAIL" }, { "idToken", ann.idToken } });
    const auto link = linkd.lastMailLink(ann.email, QStringLiteral("VERIFY_EMAIL"));
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->startsWith(linkd.baseUrl() + "/__/auth/action?mode=verifyEmail&oobCode="));
    EXPECT_EQ(linkd.follow(*link), 200);
    EXPECT_EQ(linkd.follow(*link), 400);
    EXPECT_EQ(lookup().value("emailVerified"), QJsonValue(true));

    // Too many wrong passwords lock the address for a while.
    QString last;
    // Only the last of the eleven replies is looked at, so the lock must be in force by the
    // eleventh attempt, whichever one sets it off. The right password is then refused too.
    for (int i = 0; i < 11; ++i)
        last = linkd
                   .identityCall(QStringLiteral("accounts:signInWithPassword"),
                       { { "email", ann.email }, { "password", "wrong-password" } })
                   .value("error")
                   .toObject()
                   .value("message")
                   .toString();
    EXPECT_TRUE(last.startsWith("TOO_MANY_ATTEMPTS_TRY_LATER : ")) << last.toStdString();
    EXPECT_FALSE(linkd.signIn(ann.email, "password1"));

    // A reset through the mailed form lifts the lock and ends every session.
    linkd.identityCall(
        QStringLiteral("accounts:sendOobCode"), { { "requestType", "PASSWORD_RESET" }, { "email", ann.email } });
    const auto reset = linkd.lastMailLink(ann.email, QStringLiteral("PASSWORD_RESET"));
    ASSERT_TRUE(reset);
    const QUrl resetUrl(*reset);
    // Opening the form must not use up the code, because the POST below sends the same one.
    const auto page = linkd.send("GET", resetUrl.path() + "?" + resetUrl.query());
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("name=\"newPassword\""));
    const QString code = QUrlQuery(resetUrl).queryItemValue("oobCode");
    // In a form body a plus sign means a space, so the new password is "password 2", and the
    // sign-in below succeeds only if the server decodes it.
    const auto changed = linkd.send("POST", "/__/auth/action",
        "mode=resetPassword&oobCode=" + code.toUtf8() + "&newPassword=password+2", "application/x-www-form-urlencoded");
    EXPECT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_FALSE(linkd.signIn(ann.email, "password1"));
    EXPECT_TRUE(linkd.signIn(ann.email, "password 2"));
    const auto stale = linkd.send(
        "POST", "/v1/token?key=linkd-test-key", refreshBody(ann.refreshToken), "application/x-www-form-urlencoded");
    EXPECT_EQ(stale.status, 400);
    EXPECT_TRUE(stale.body.contains("INVALID_REFRESH_TOKEN"));
    // The address was confirmed earlier in this test, so the inbox would be open to ann; the
    // refusal shows that the reset also ended her old id token, well before its 3600 seconds were
    // up.
    EXPECT_EQ(linkd.send("GET", "/kestrove_inbox/ann@example,test.json" + auth(ann)).status, 401);
}
