#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace testsupport {

// A real kestrove-linkd for one test: started on a free loopback port with
// its data in a private folder (or one the test names), stopped on
// destruction. Its log goes to "linkd.log" in the data folder.
//
//     LinkdProcess linkd;
//     ASSERT_TRUE(linkd.start()) << linkd.log();
//     linkd.useForThisProcess(); // the configuration's service addresses point at it
class LinkdProcess {
public:
    // `extraArgs` go to the command line, e.g. {"--token-lifetime", "2"}.
    explicit LinkdProcess(QStringList extraArgs = {}, QString dataDir = {});
    ~LinkdProcess();

    LinkdProcess(const LinkdProcess&) = delete;
    LinkdProcess& operator=(const LinkdProcess&) = delete;

    // Starts the server (on the port it had before, after a stop) and waits
    // until it accepts connections. False when it did not come up.
    bool start();
    // Ends it with SIGTERM, as a person would; false when it had to be killed.
    bool stop();
    bool restart() { return stop() && start(); }
    bool running() const;

    int port() const { return port_; }
    // The server's process id while it runs, 0 otherwise.
    qint64 pid() const;
    // "http://127.0.0.1:PORT"
    QString baseUrl() const;
    QString dataFile() const { return dir_ + QStringLiteral("/linkd.json"); }
    QString mailFile() const { return dir_ + QStringLiteral("/linkd.mail"); }
    QString dataDir() const { return dir_; }
    QString log() const;

    // Points the application's database, identity and token addresses at
    // this server for the rest of the test (the configuration's database,
    // identity and token addresses and its API key).
    void useForThisProcess() const;
    // The same settings for a child process.
    void addTo(QProcessEnvironment& env) const;

    // The newest link e-mailed to `to` with that request type
    // ("VERIFY_EMAIL", "PASSWORD_RESET"), from the mail log.
    std::optional<QString> lastMailLink(const QString& to, const QString& requestType) const;

    static const char* apiKey() { return "linkd-test-key"; }

    // A user made directly through the identity interface, for tests that
    // need a signed-in caller without going through Account.
    struct User {
        QString uid;
        QString email;
        QString idToken;
        QString refreshToken;
    };
    std::optional<User> signUp(const QString& email, const QString& password = QStringLiteral("password1")) const;
    std::optional<User> signIn(const QString& email, const QString& password = QStringLiteral("password1")) const;
    // Sends the verification e-mail and follows its link, as a person would.
    bool confirmEmail(const User& user) const;
    // Follows a link from the mail log with GET; the HTTP status, 0 when none.
    int follow(const QString& link) const;
    // One plain request to the server, e.g. send("PUT", "/links/X.json?auth=…",
    // body); the status (0 when there was no answer) and the body.
    struct Response {
        int status = 0;
        QByteArray body;
    };
    Response send(const QString& method, const QString& target, const QByteArray& body = QByteArray(),
        const QByteArray& contentType = QByteArrayLiteral("application/json")) const;
    // One identity call; the reply object (empty when it did not parse).
    QJsonObject identityCall(const QString& operation, const QJsonObject& body, int* status = nullptr) const;

private:
    QStringList extraArgs_;
    std::unique_ptr<QTemporaryDir> ownDir_;
    QString dir_;
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
};

} // namespace testsupport
