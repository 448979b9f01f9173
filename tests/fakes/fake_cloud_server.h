#pragma once

#include <QString>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
} // namespace httplib

namespace fakes {

// What the two cloud fakes share: an HTTP server on 127.0.0.1 on its own
// thread, the provider's OAuth side (authorization page, PKCE check, codes,
// refresh and access tokens that can be expired or revoked), the bearer
// check of API calls, a log of requests, and the failures a test asks for.
// Every member may be called from the test's thread while the server runs.
class FakeCloudServer {
public:
    virtual ~FakeCloudServer();
    FakeCloudServer(const FakeCloudServer&) = delete;
    FakeCloudServer& operator=(const FakeCloudServer&) = delete;

    // "http://127.0.0.1:<port>", the base address of every host of the fake.
    QString base() const;

    // The client registration the fake accepts; requests naming another
    // client are refused. The secret is checked only when not empty.
    void setClient(const std::string& id, const std::string& secret = {});
    void setEmail(const std::string& email);
    // "expires_in" of every token answer; none leaves it out.
    void setExpiresIn(std::optional<int> seconds);
    // The person at the authorization page says no: the redirect carries
    // "error=access_denied".
    void setDenyConsent(bool deny);
    // Code exchanges answer an access token but no refresh token.
    void setWithholdRefreshToken(bool withhold);
    // Every access token issued so far is refused from now on (401).
    void expireAccessTokens();
    // Every refresh token issued so far answers "invalid_grant" from now on.
    void revokeRefreshTokens();

    // A live access token, as if a sign-in had just been made.
    std::string issueAccessToken();
    // A refresh token the token endpoint takes, as if a sign-in had kept one.
    std::string issueRefreshToken();

    int codeExchanges() const;
    int refreshes() const;
    int revocations() const;
    // Every refresh token ever issued (tests look for them where they must not be).
    std::vector<std::string> refreshTokensIssued() const;

    // A failure for the next `times` requests whose path begins with `path`.
    struct Failure {
        enum class Kind {
            // Answer with this status and body.
            status,
            // Send the headers and part of a longer body, then close.
            cut,
        };
        Failure(Kind kind = Kind::status, int status = 500, std::string body = {},
            std::string contentType = "application/json", std::string method = {},
            std::vector<std::pair<std::string, std::string>> headers = {})
            : kind(kind)
            , status(status)
            , body(std::move(body))
            , contentType(std::move(contentType))
            , method(std::move(method))
            , headers(std::move(headers))
        {
        }
        Kind kind;
        int status;
        std::string body;
        std::string contentType;
        // Only requests of this method; any method when empty.
        std::string method;
        // Extra answer headers.
        std::vector<std::pair<std::string, std::string>> headers;
    };
    void failNext(const std::string& path, Failure failure, int times = 1);
    // Drops every failure not used yet.
    void clearFailures();

    // Requests whose path begins with `path` wait, unanswered, until
    // release(); held() counts those waiting.
    void hold(const std::string& path);
    void release();
    int held() const;

    struct Logged {
        std::string method;
        std::string path;
        std::string query;
        std::string authorization;
        std::string body;
        // Request headers the cloud tests look at.
        std::string range;
        std::string contentRange;
        std::string apiArg;
    };
    std::vector<Logged> requests() const;
    // Requests logged whose path is exactly `path`.
    int count(const std::string& path) const;

protected:
    FakeCloudServer();
    // Binds and starts the server thread; subclasses call it last in their
    // constructor, after adding their routes.
    void start();
    void stop();

    httplib::Server& server() { return *server_; }
    // Adds a route whose requests first meet the failures asked for.
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void addRoute(const std::string& method, const std::string& pattern, Handler handler);
    // The same for a PUT whose body the handler reads itself, so a large body
    // goes straight where it belongs instead of into the request first. A
    // failure asked for is answered after the body was read and dropped.
    using StreamingHandler
        = std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;
    void addStreamingPut(const std::string& pattern, StreamingHandler handler);
    // Reads the whole body of the request a streaming handler is given: its
    // first `keep` bytes into `into` (which has room for them; nullptr drops
    // them too), the rest dropped. A body framed by Content-Length is read
    // from the connection in large reads straight into `into`; any other
    // through `read`. False when the body did not arrive whole.
    static bool readBody(const httplib::Request& req, const httplib::ContentReader& read, char* into, long long keep);

    // The authorization page at `path` and the token endpoint at `tokenPath`.
    void addOAuth(const std::string& path, const std::string& tokenPath);
    // The bearer token names a live access token; otherwise the answer is set
    // to the provider's 401 and false is returned.
    bool authorized(const httplib::Request& req, httplib::Response& res);
    // The provider's 401 body.
    virtual std::string unauthorizedBody() const = 0;

    // Holds the fake's state; subclasses use it for their own too.
    mutable std::mutex mutex_;
    std::string email_ = "ann@example.com";

private:
    // Answers with the first failure asked for that matches; false when none.
    bool failLocked(const httplib::Request& req, httplib::Response& res);

    struct Code {
        std::string challenge;
        std::string redirect;
        bool used = false;
    };

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    quint16 port_ = 0;
    std::condition_variable released_;
    bool stopping_ = false;

    std::string clientID_ = "kestrove-test-client";
    std::string clientSecret_;
    std::optional<int> expiresIn_ = 3600;
    bool denyConsent_ = false;
    bool withholdRefresh_ = false;
    std::map<std::string, Code> codes_;
    std::set<std::string> refreshTokens_;
    std::vector<std::string> issuedRefresh_;
    std::set<std::string> accessTokens_;
    int codeExchanges_ = 0;
    int refreshes_ = 0;

    struct Rule {
        std::string path;
        Failure failure;
        int times = 0;
    };
    std::vector<Rule> rules_;
    std::vector<std::string> holds_;
    int held_ = 0;
    std::vector<Logged> log_;
    int serial_ = 0;

protected:
    int revocations_ = 0;
    // A new random-looking identifier with a prefix.
    std::string fresh(const std::string& prefix);
    // Forgets an access token (a revocation).
    void dropAccessToken(const std::string& token);
    // The bearer token of a request, empty when there is none.
    static std::string bearer(const httplib::Request& req);
};

// Serves `bytes` as the providers do: 206 with the range a "Range" header
// asks for, 200 with everything without one, 416 past the end.
void serveRange(const httplib::Request& req, httplib::Response& res, const std::string& bytes);
// Answers with exactly `body`, sent chunked.
void chunked(httplib::Response& res, std::shared_ptr<const std::string> body, const std::string& contentType);

} // namespace fakes
