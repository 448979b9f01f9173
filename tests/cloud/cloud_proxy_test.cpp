// Requests to the link service and the cloud go through the proxy the
// environment names, both the large bodies libcurl sends and Qt's requests;
// no_proxy keeps the hosts it names direct, and this computer's loopback is
// never proxied. A CONNECT proxy on loopback records every tunnel asked of
// it; the servers speak TLS with an authority of the test's own, as a proxy
// tunnels https.
#include "cloud/body_client.h"
#include "cloud/cloud_http.h"
#include "cloud_ops_support.h"
#include "loopback_servers.h"
#include "platform/system_proxy.h"
#include "service/cloud.h"
#include "support/test_config.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>

using namespace cloudtest;

namespace {

// A name no resolver knows: only the proxy reaches it (see ConnectProxy).
const QString remoteHost = QStringLiteral("cloud.test");

std::string answer(const Seen&)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"id\":\"f\"}";
}

QByteArray bodyOf(qsizetype size)
{
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char(i * 13 + 5);
    return b;
}

// Every variable that could name a proxy cleared, then `set`.
ScopedEnvironment::Values withoutProxies(const ScopedEnvironment::Values& set)
{
    ScopedEnvironment::Values out;
    for (const char* name :
        { "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
        out.push_back({ name, std::nullopt });
    out.insert(out.end(), set.begin(), set.end());
    return out;
}

// An IPv4 address of this computer other than loopback: a host the test can
// reach without the proxy, which Qt does not take for local.
std::optional<QHostAddress> outsideAddress()
{
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning)
            || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : i.addressEntries())
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.ip().isLoopback())
                return entry.ip();
    }
    return std::nullopt;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        outside = outsideAddress();
        QByteArray names = "DNS:localhost,DNS:" + remoteHost.toLatin1() + ",IP:127.0.0.1";
        if (outside)
            names += ",IP:" + outside->toString().toLatin1();
        identity.emplace(names.constData());
        const QString authority = dir.filePath(QStringLiteral("authority.pem"));
        ASSERT_TRUE(identity->writeTo(authority));
        trust.emplace(ScopedEnvironment::Values { { "SSL_CERT_FILE", QFile::encodeName(authority) } });
        BodyClient::reloadTrust();
        qtTrust = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = qtTrust;
        trusting.addCaCertificate(QSslCertificate(identity->pem()));
        QSslConfiguration::setDefaultConfiguration(trusting);
        // As the application does at its start.
        platform::useSystemProxy();
    }

    void TearDown() override
    {
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QSslConfiguration::setDefaultConfiguration(qtTrust);
        trust.reset();
        BodyClient::reloadTrust();
        BodyClient::closeConnections();
        Cloud::network().clearConnectionCache();
    }

    // The body client's PUT of a large chunk, and Qt's requests of the link
    // service (a database read) and of a cloud provider (a JSON call), each
    // through a tunnel of `proxy`'s to host:port or not.
    void sendEach(const QString& host, quint16 port, ConnectProxy& proxy, bool proxied)
    {
        const std::string target = host.toStdString() + ':' + std::to_string(port);
        const auto tunnelled = [&](size_t before) {
            const auto targets = proxy.targets();
            if (!proxied)
                return targets.empty();
            return targets.size() > before
                && std::all_of(targets.begin(), targets.end(), [&](const std::string& t) { return t == target; });
        };
        const QString base = QStringLiteral("https://%1:%2/").arg(host).arg(port);
        {
            QNetworkRequest r { QUrl(base + QStringLiteral("upload")) };
            r.setTransferTimeout(60000);
            const std::atomic<bool> never { false };
            const CloudHTTP::Reply reply = BodyClient::exchange(r, "PUT", bodyOf(4 << 20), never);
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(tunnelled(0)) << "libcurl";
        }
        testsupport::ScopedConfig database([&](platform::Config& config) { config.databaseUrl = base; });
        size_t before = proxy.targets().size();
        EXPECT_EQ(run(Cloud::request(QStringLiteral("GET"), QStringLiteral("links/abc"))), "{\"id\":\"f\"}");
        EXPECT_TRUE(tunnelled(before)) << "the link service through Qt";
        // A connection of its own: Qt would otherwise send it down the same tunnel.
        Cloud::network().clearConnectionCache();
        before = proxy.targets().size();
        EXPECT_EQ(run(CloudHTTP::json(
                      base + QStringLiteral("drive/v3/about"), QStringLiteral("GET"), QStringLiteral("token"))),
            (QJsonObject { { "id", "f" } }));
        EXPECT_TRUE(tunnelled(before)) << "a cloud provider through Qt";
        BodyClient::closeConnections();
        Cloud::network().clearConnectionCache();
    }

    QTemporaryDir dir;
    std::optional<QHostAddress> outside;
    std::optional<Identity> identity;
    std::optional<ScopedEnvironment> trust;
    QSslConfiguration qtTrust;
};

TEST_F(ProxyTest, RequestsGoThroughTheProxyTheEnvironmentNames)
{
    for (const char* variable : { "https_proxy", "HTTPS_PROXY" }) {
        SCOPED_TRACE(variable);
        AnsweringServer server(answer, &*identity);
        ConnectProxy proxy;
        ScopedEnvironment proxied(withoutProxies({ { variable, proxy.address() } }));
        sendEach(remoteHost, server.port(), proxy, true);
        const auto seen = server.seen();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(QByteArray::fromStdString(seen[0].body), bodyOf(4 << 20));
        EXPECT_EQ(seen[1].head.rfind("GET /links/abc.json HTTP/1.1\r\n", 0), 0u) << seen[1].head;
        EXPECT_EQ(seen[2].head.rfind("GET /drive/v3/about HTTP/1.1\r\n", 0), 0u) << seen[2].head;
    }
}

TEST_F(ProxyTest, HostsNoProxyNamesAreReachedDirectly)
{
    if (!outside)
        GTEST_SKIP() << "this computer has no IPv4 address but loopback";
    const QByteArray address = outside->toString().toLatin1();
    struct Case {
        const char* name;
        const char* variable;
        QByteArray list;
        bool proxied;
    };
    const std::vector<Case> cases {
        { "named among others", "no_proxy", "example.com, " + address, false },
        { "upper case", "NO_PROXY", address, false },
        { "not named", "no_proxy", "example.com", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringServer server(answer, &*identity, htonl(outside->toIPv4Address()));
        ConnectProxy proxy;
        ScopedEnvironment proxied(withoutProxies({ { "https_proxy", proxy.address() }, { c.variable, c.list } }));
        sendEach(outside->toString(), server.port(), proxy, c.proxied);
        EXPECT_EQ(server.seen().size(), 3u);
    }
}

TEST_F(ProxyTest, LoopbackIsNeverProxied)
{
    for (const QString& host : { QStringLiteral("localhost"), QStringLiteral("127.0.0.1") }) {
        SCOPED_TRACE(host.toStdString());
        AnsweringServer server(answer, &*identity);
        ConnectProxy proxy;
        ScopedEnvironment proxied(withoutProxies({ { "https_proxy", proxy.address() } }));
        sendEach(host, server.port(), proxy, false);
        EXPECT_EQ(server.seen().size(), 3u);
    }
}

} // namespace
