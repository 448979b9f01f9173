#pragma once

#include "platform/clock.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

// The application's one e-mail and password account on the identity service:
// its sign-in stage, its profile (kept in the user defaults under
// "kestrove.account") and refresh token (kept in the keychain), the watch for
// the address's confirmation, and the ID token every database request carries.
// One instance, created by the application core, lives on the main thread for
// the whole run; everything here is called on that thread.
class Account : public QObject {
    Q_OBJECT
public:
    enum class Stage { signedOut, awaitingConfirmation, verified };

    explicit Account(QObject* parent = nullptr);
    ~Account() override;

    Stage stage() const { return stage_; }
    const QString& name() const { return name_; }
    const QString& email() const { return email_; }
    const QString& uid() const { return uid_; }
    bool working() const { return working_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<QString>& info() const { return info_; }
    // The views may set or clear the two texts themselves.
    void setError(const std::optional<QString>& error);
    void setInfo(const std::optional<QString>& info);

    // The user operations never throw: their outcome shows in stage, error
    // and info.
    QCoro::Task<> create(QString name, QString email, QString password);
    QCoro::Task<> signIn(QString email, QString password, QString name);
    QCoro::Task<> resendConfirmation();
    QCoro::Task<> resetPassword(QString email);
    QCoro::Task<> checkNow();
    void signOut();

    // A valid ID token for a database request; throws AccountError "Please
    // sign in again." without a usable refresh token, Cloud::NetworkError
    // without an answer.
    QCoro::Task<QString> token();

    // KESTROVE_TEST_UID when KESTROVE_HOME is also set; read once.
    static std::optional<QString> testUID();

    // One identity-service operation ("accounts:signUp", …): the reply object,
    // or AccountError with the service's message.
    static QCoro::Task<QJsonObject> call(QString path, QJsonObject body);
    // The one sentence shown for any failure of an account operation.
    static QString friendly(const std::exception& error);

    // The refresh token stored in the keychain is still being read back (the
    // constructor starts it; restoreDone() follows): never with the test
    // store, for a while when the system keychain is slow to answer (a locked
    // keyring asks first). Until then the account is signed out.
    bool restoring() const { return restoring_; }

    // The pause between confirmation checks (4 s); tests shorten it.
    void setPollInterval(std::chrono::milliseconds interval);
    bool polling() const { return polling_; }

signals:
    void changed();
    // The stored refresh token has been read back.
    void restoreDone();
    // Each time a check finds the address confirmed.
    void verified(const QString& name, const QString& email);

private:
    void setStage(Stage stage);
    void setName(const QString& name);
    void setEmail(const QString& email);
    void setUid(const QString& uid);
    void setWorking(bool working);
    void begin();

    void adopt(const QJsonObject& reply, const QString& name);
    QCoro::Task<> sendConfirmation();
    // True when the check found the address confirmed.
    QCoro::Task<bool> refreshVerification();
    void save();
    void startPolling();
    void cancelPoll();
    void pollNow();
    static QCoro::Task<> pollCheck(QPointer<Account> self, int generation);

    // `verified` is the stored profile's flag.
    static QCoro::Task<> restore(QPointer<Account> self, bool verified);
    static QCoro::Task<std::optional<QString>> keychainRead();
    // The keychain keeps the order of writes and removals; their outcome is
    // not waited for.
    static void keychainWrite(const QString& token);
    static void keychainDelete();

    Stage stage_ = Stage::signedOut;
    QString name_;
    QString email_;
    QString uid_;
    bool working_ = false;
    std::optional<QString> error_;
    std::optional<QString> info_;
    std::optional<QString> refreshToken_;
    std::optional<QString> idToken_;
    platform::Date idExpires_ = distantPast();
    // Changes on every sign-in and sign-out, so that a reply that was on its
    // way meanwhile (a refresh, a confirmation check) is not applied to the
    // wrong session.
    int session_ = 0;
    bool restoring_ = false;

    // The confirmation poll: a single-shot precise timer standing in for a
    // task that sleeps between checks; a new generation stops an old loop.
    QTimer pollTimer_;
    bool polling_ = false;
    int pollGeneration_ = 0;
    std::chrono::milliseconds pollInterval_ { 4000 };

    static platform::Date distantPast() { return platform::Date { -1e18 }; }
};
