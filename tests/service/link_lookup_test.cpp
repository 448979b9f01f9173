/*
 * Checks how a pasted link text leads to the payload stored for it, and how failures are sorted.
 * Tests write records straight into the database of a linkd process, then look them up by id. The
 * line to keep is between expired, where the id leads to no usable record, and offline, where no
 * proper answer came and a later try may succeed.
 */
#include "platform/kestrove_error.h"
#include "platform/wire_json.h"
#include "service/cloud.h"
#include "service/link_lookup.h"
#include "service/links.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "task_runner.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using testsupport::LinkdProcess;
using testsupport::runTask;
using testsupport::runThrowing;
using Kind = Links::Lookup::Kind;

namespace {

// A new UUID on each call makes every payload different, so a test that compares payloads must
// keep the one it stored.
LinkPayload payload()
{
    LinkPayload p;
    p.t = QUuid::createUuid();
    p.s = QStringLiteral("c2VjcmV0IGJ5dGVzIGhlcmUh");
    p.h = QStringList { "127.0.0.1" };
    p.p = 8460;
    p.n = QStringLiteral("Ann");
    p.j = QStringLiteral("Photos");
    return p;
}

class LinkLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        linkd.useForThisProcess();
        user = linkd.signUp("ann@example.com");
        // put and entry use the user without checking it, so a failed sign-up has to end the test
        // here.
        ASSERT_TRUE(user);
    }

    // Writes the JSON as it is, which lets tests store records with fields missing. A refused
    // write fails the test, so a later expired can't be blamed on a record that never arrived.
    void put(const QString& id, const QJsonObject& record)
    {
        EXPECT_EQ(runThrowing([](QString id, QByteArray body, QString token) -> QCoro::Task<> {
            co_await Cloud::request("PUT", "links/" + id, token, body);
        }(id, wirejson::encode(record), user->idToken)),
            std::nullopt);
    }

    // The code is normally the text form of a payload; one test puts a bare id there instead.
    Links::Entry entry(const QString& code) const
    {
        return Links::Entry { user->uid, code, "Ann", "Photos", 1.7e9, QStringLiteral("kestrove") };
    }

    LinkdProcess linkd;
    std::optional<LinkdProcess::User> user;
};

TEST_F(LinkLookupTest, FindsARecordByShortCodeWebLinkAndAddress)
{
    const QString id = Links::newID();
    const LinkPayload p = payload();
    put(id, entry(p.code()).toJson());
    const QString texts[] = { id, Links::pretty(id), Links::pretty(id).toLower(), Links::webLink(id),
        "kestrove://get/" + Links::pretty(id), "Your files: " + Links::webLink(id) + "." };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        const auto found = Links::id(text);
        // The id must come back in its plain form, whatever the dashes, case or text around it,
        // and must be present before it is used below.
        ASSERT_EQ(found, id);
        const Links::Lookup result = runTask(Links::lookup(*found));
        EXPECT_EQ(result.kind, Kind::found);
        EXPECT_EQ(result.payload, p);
    }
}

TEST_F(LinkLookupTest, UnusableRecordsAreExpired)
{
    const QString missing = Links::newID();
    const QString bareID = Links::newID();
    const QString noTitle = Links::newID();
    const QString noApp = Links::newID();
    // This record's code is its own id, which holds no payload.
    put(bareID, entry(bareID).toJson());
    QJsonObject withoutTitle = entry(payload().code()).toJson();
    withoutTitle.remove("title");
    put(noTitle, withoutTitle);
    Links::Entry withoutApp = entry(payload().code());
    // Unlike the title, the app may be missing and the record is still found.
    withoutApp.app = std::nullopt;
    put(noApp, withoutApp.toJson());

    EXPECT_EQ(runTask(Links::lookup(missing)).kind, Kind::expired);
    EXPECT_EQ(runTask(Links::lookup(bareID)).kind, Kind::expired);
    EXPECT_EQ(runTask(Links::lookup(noTitle)).kind, Kind::expired);
    EXPECT_EQ(runTask(Links::lookup(noApp)).kind, Kind::found);

    // Removed by its owner.
    runThrowing([](QString id, QString token) -> QCoro::Task<> {
        // The same id was found just before, so expired afterwards can only come from the removal.
        co_await Cloud::request("DELETE", "links/" + id, token);
    }(noApp, user->idToken));
    EXPECT_EQ(runTask(Links::lookup(noApp)).kind, Kind::expired);
}

TEST_F(LinkLookupTest, IdsThatCouldLeaveTheLinksAreNeverRequested)
{
    // A slash or question mark would change the address requested: "links/" plus "../callbacks/x"
    // points outside the links. The empty id and one of 129 characters are turned down as well;
    // 128 is the longest accepted below.
    for (const QString& bad : { QStringLiteral("../callbacks/x"), QStringLiteral("a/b"), QStringLiteral("x?y"),
             QStringLiteral(""), QString(129, u'A') }) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_EQ(runTask(Links::lookup(bad)).kind, Kind::expired);
    }
    EXPECT_FALSE(linkd.log().contains("callbacks"));
    EXPECT_TRUE(Links::plainID(QString(128, u'a')));
    EXPECT_TRUE(Links::plainID(QStringLiteral("Ab-9_z")));
}

TEST_F(LinkLookupTest, OfflineWhenTheDatabaseDoesNotAnswerWell)
{
    const QString id = Links::newID();
    // The record is in place before the server stops, so the answers below depend on the
    // connection and not on the record.
    put(id, entry(payload().code()).toJson());
    ASSERT_TRUE(linkd.stop());
    EXPECT_EQ(runTask(Links::lookup(id)).kind, Kind::offline);
    ASSERT_TRUE(linkd.start());
    EXPECT_EQ(runTask(Links::lookup(id)).kind, Kind::found);

    // Any status but 200 counts as not reached.
    for (const char* status : { "401 Unauthorized", "404 Not Found", "204 No Content", "500 Internal Server Error" }) {
        SCOPED_TRACE(status);
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        // The body is valid JSON and its four bytes match the length given, so the status alone is
        // what makes the answer unusable.
        const QByteArray answer
            = QByteArray("HTTP/1.1 ") + status + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnull";
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            QTcpSocket* s = server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, answer] {
                s->readAll();
                s->write(answer);
                // Closes once the written bytes have gone out, so the answer is not cut short.
                s->disconnectFromHost();
            });
        });
        testsupport::configure([&](platform::Config& c) {
            c.databaseUrl = QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort());
        });
        EXPECT_EQ(runTask(Links::lookup(id)).kind, Kind::offline);
    }
    // An address no request can be made from must give offline too, rather than an exception.
    testsupport::configure([&](platform::Config& c) { c.databaseUrl = QStringLiteral("not an address"); });
    EXPECT_EQ(runTask(Links::lookup(id)).kind, Kind::offline);
}

} // namespace
