#pragma once

#include "accounts.h"
#include "database.h"
#include "rules.h"

#include <QJsonObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class GatedServer;
namespace httplib {
class DataSink;
struct Request;
struct Response;
} // namespace httplib

// The stand-in link service: realtime database with event streams and the
// identity service, on one cpp-httplib server. Handlers run on the server's
// worker threads; `mutex_` guards the tree, the accounts, the open streams and
// the data file, and is never held while a socket is written.
//
// Each open event stream holds a worker. Streams opened without a token have
// a share of the stream slots of their own and a cap per address, so that
// nobody can take the slots that signed-in users' streams need; a few workers
// are never given to streams at all, for plain requests.
class LinkServer {
public:
    struct Options {
        QString dataFile;
        QString mailFile;
        QString bind = QStringLiteral("127.0.0.1");
        int port = 0;
        int threads = 64;
        size_t maxBody = 16 * 1024 * 1024;
        qint64 tokenLifetime = 3600;
        int keepAliveSeconds = 30;
        // A request's head must be complete within this time of the
        // connection's start or of the previous answer, and its body within
        // this time after the head; idle connections are closed after it.
        int requestTimeoutSeconds = 10;
        QString apiKey;
        QString publicUrl;
        // PBKDF2 rounds for new password hashes (each hash records its own).
        int passwordIterations = Accounts::defaultPasswordIterations;
    };

    explicit LinkServer(Options options);
    ~LinkServer();

    // Loads the data file and binds; false with a reason on failure.
    bool start(QString* error);
    // Loads the data file only, for a caller that hands requests to handle()
    // itself instead of serving a socket (the request fuzzer).
    bool load(QString* error) { return loadData(error); }
    // One request as the server routes it, from any thread.
    void handle(const httplib::Request& req, httplib::Response& res);
    int port() const { return port_; }
    // Serves until stop().
    void run();
    // Safe from any thread.
    void stop();

private:
    struct Stream {
        QStringList path;
        QString token;
        std::string address; // GatedServer::addressKey of the client
        // Shared: every stream on a path gets the same text of a change.
        std::deque<std::shared_ptr<const std::string>> events;
        size_t queuedBytes = 0;
        bool ended = false;
        // Set when the client fell too far behind: nothing more is queued
        // and the connection is closed without a last event.
        bool dropped = false;
        std::condition_variable wake;
    };
    struct Write {
        QStringList path;
        QJsonValue value;
    };
    struct Reply {
        int status = 200;
        QJsonValue body;
    };

    void routes();
    bool loadData(QString* error);
    bool saveLocked();
    qint64 nowMs() const;

    // Database.
    void database(const httplib::Request& req, httplib::Response& res);
    Reply write(
        const QString& method, const QStringList& path, const QString& token, const QByteArray& body, QString* pushKey);
    std::optional<Caller> callerLocked(const QString& token, Reply* refusal) const;
    void openStream(const httplib::Request& req, const QStringList& path, const QString& token, httplib::Response& res);
    QString streamRefusalLocked(bool anonymous, const std::string& address) const;
    void queueLocked(Stream& stream, std::shared_ptr<const std::string> event);
    bool pumpStream(const std::shared_ptr<Stream>& stream, httplib::DataSink& sink);
    void publishLocked(const Database& before, const std::vector<Write>& writes, const QStringList* patchBase);
    QString streamProblemLocked(const Stream& stream) const;

    // Identity.
    void identity(const std::string& operation, const httplib::Request& req, httplib::Response& res);
    QJsonObject signUp(const QJsonObject& body, const httplib::Request& req, int* status);
    QJsonObject signIn(const QJsonObject& body, int* status);
    QJsonObject update(const QJsonObject& body, int* status);
    QJsonObject sendOobCode(const QJsonObject& body, const httplib::Request& req, int* status);
    QJsonObject lookup(const QJsonObject& body, int* status);
    QJsonObject resetPassword(const QString& code, const QString& newPassword, int* status);
    QJsonObject refresh(const httplib::Request& req, int* status);
    void action(const httplib::Request& req, httplib::Response& res);
    QJsonObject tokensFor(const QString& uid, const QString& refreshToken);
    void mail(const QString& to, const QString& requestType, const QString& link);
    QString linkBase(const httplib::Request& req) const;
    bool lockDataFile(QString* error);

    Options options_;
    std::unique_ptr<GatedServer> server_;
    int dataLock_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ { false };

    mutable std::mutex mutex_;
    Database db_;
    Accounts accounts_;
    std::list<std::shared_ptr<Stream>> streams_;
};
