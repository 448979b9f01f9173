#pragma once

#include "model/cloud_provider.h"
#include "platform/clock.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class CloudBackEnd;
class QTcpServer;
class QTcpSocket;

// The connection to the user's own account at one cloud provider: a browser
// sign-in (authorization code with PKCE, the redirect caught on 127.0.0.1),
// the refresh token in the keychain, the access token in memory, and what the
// cloud settings show. The test provider is connected exactly when the run
// has a test folder and never signs in. Lives on the main thread; every
// member is called there.
class CloudAccount : public QObject {
    Q_OBJECT
public:
    explicit CloudAccount(CloudProvider provider, QObject* parent = nullptr);
    ~CloudAccount() override;

    CloudProvider provider() const { return provider_; }
    const std::optional<QString>& email() const { return email_; }
    bool isSigningIn() const { return isSigningIn_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    // Google Drive needs its client id and Dropbox its app key; neither is
    // built in. The test provider needs the run's test folder.
    bool isAvailable() const;
    bool isConnected() const;

    // Run after a completed sign-in and after a sign-out.
    std::function<void()> onChange;

    // A valid access token; refreshes it once its lifetime has passed.
    // Throws CloudError when the account is not connected or the provider
    // refuses the refresh, Cloud::NetworkError when no answer came.
    QCoro::Task<QString> token();
    // Starts a browser sign-in and returns at once; the outcome shows in
    // isSigningIn, lastError, email and isConnected.
    void signIn();
    // Forgets the account at once.
    void signOut();

    // Opens an address in the user's browser. The application installs the
    // desktop's (QDesktopServices); tests play the browser themselves.
    using Browser = std::function<void(const QUrl&)>;
    static void setBrowser(Browser browser);
    // Brings the application to the front after a sign-in; none by default.
    static void setActivate(std::function<void()> activate);

    // The port the running sign-in listens on.
    std::optional<quint16> loopbackPort() const;

    // `bytes` secure random bytes as unpadded URL-safe Base64.
    static QString randomURLSafe(int bytes);
    // The S256 challenge of a verifier.
    static QString challenge(const QString& verifier);
    // The form body of a token request.
    static QByteArray formBody(const QMap<QString, QString>& form);
    // The provider's authorization page for a listener on `port`; none for
    // the test provider.
    std::optional<QUrl> authorizeURL(quint16 port, const QString& challenge, const QString& state) const;

    static constexpr double signInTimeout = 300;

    // The refresh token stored in the keychain is still being read back (the
    // constructor starts it; restoreDone() follows); never with the test store.
    bool restoring() const { return restoring_; }

signals:
    // Any of email, isSigningIn, lastError or isConnected changed.
    void changed();
    // The stored refresh token has been read back.
    void restoreDone();

private:
    struct Attempt;

    void setEmail(const std::optional<QString>& email);
    void setSigningIn(bool on);
    void setLastError(const std::optional<QString>& error);
    // Ends the running attempt's listener (not its outcome).
    void stopListening();
    void fail(const QString& message);
    void onConnection();
    void onReadable(QTcpSocket* socket);
    void checkTimeout();
    void forgetClosedRequests();
    QString redirectURI(quint16 port) const;
    QString displayName() const;
    QString emailKey() const;
    QString service() const;
    const CloudBackEnd& backEnd() const;

    QCoro::Task<QJsonObject> tokenRequest(QMap<QString, QString> form);
    QCoro::Task<> finishSignIn(QString code, QString verifier, quint16 port);

    static QCoro::Task<> restore(QPointer<CloudAccount> self);
    QCoro::Task<std::optional<QString>> keychainRead() const;
    void keychainWrite(const QString& token) const;
    void keychainDelete() const;

    CloudProvider provider_;
    std::optional<QString> email_;
    bool isSigningIn_ = false;
    std::optional<QString> lastError_;
    std::optional<QString> refreshToken_;
    std::optional<QString> accessToken_;
    platform::Date accessExpires_ { -1e18 };
    // Changes with every sign-in and sign-out, so an answer that was on its
    // way meanwhile is not applied to another session.
    int session_ = 0;
    bool restoring_ = false;
    std::unique_ptr<Attempt> attempt_;
    // Ticks while a sign-in runs, to give up and to cut idle requests on the
    // injected clock.
    QTimer timeoutTimer_;
};

// The three accounts, created in this order and never replaced.
class CloudAccounts : public QObject {
    Q_OBJECT
public:
    explicit CloudAccounts(QObject* parent = nullptr);

    CloudAccount& google() { return google_; }
    CloudAccount& dropbox() { return dropbox_; }
    CloudAccount& test() { return test_; }
    CloudAccount& account(CloudProvider provider);

private:
    CloudAccount google_;
    CloudAccount dropbox_;
    CloudAccount test_;
};
