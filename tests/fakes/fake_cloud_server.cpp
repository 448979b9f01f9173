/*
 * Runs a small HTTP server on a loopback port for tests and plays the OAuth part of a cloud
 * provider on it. A request passes the pre-routing handler, where it may be held or failed, then
 * its route's handler, then the post-routing handler, which logs it. Worker threads and the test's
 * thread share the tokens, codes, failure rules, holds and log, all guarded by mutex_. Routes are
 * added first, then start() binds and listens; stop() wakes held requests before it joins the
 * thread. Large uploads bypass the library's reader and come straight from the connection the
 * current thread is serving.
 */
#include "fake_cloud_server.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace fakes {

namespace {

// The S256 challenge of PKCE. A SHA-256 digest is 32 bytes, which is 44 characters in base64 with
// one "=" of padding, so 43 here; the authorization page checks for that length.
std::string challengeOf(const std::string& verifier)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// Items are added after those the redirect already has in its query, so a client's own parameters
// survive the trip.
std::string withQuery(const std::string& redirect, const std::vector<std::pair<std::string, std::string>>& items)
{
    QUrl url(QString::fromStdString(redirect));
    QUrlQuery query(url);
    for (const auto& [k, v] : items)
        query.addQueryItem(QString::fromStdString(k), QString::fromStdString(v));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded).toStdString();
}

// The error is put into the JSON unescaped, so it must be a plain identifier without quotes or
// backslashes.
void jsonError(httplib::Response& res, int status, const std::string& error)
{
    res.status = status;
    res.set_content(R"({"error":")" + error + R"(","error_description":"refused by the fake"})", "application/json");
}

// One connection of the fakes' server. httplib's own stream waits on the
// socket before every read and reads a body 4 KiB at a time, which bounds an
// upload of hundreds of megabytes; this one reads what the socket has in
// large reads, waits only when it has nothing, and lets a handler take a
// body straight into memory of its own (Connection::readExactly).
class Connection final : public httplib::Stream {
public:
    // Time-outs become whole milliseconds for poll(): 5 s and 500000 µs give 5500. The descriptor
    // is only borrowed; process_and_close_socket() closes it.
    Connection(int fd, timeval readTimeout, timeval writeTimeout)
        : fd_(fd)
        , readMs_(int(readTimeout.tv_sec * 1000 + readTimeout.tv_usec / 1000))
        , writeMs_(int(writeTimeout.tv_sec * 1000 + writeTimeout.tv_usec / 1000))
        , buffer_(new char[bufferSize])
    {
    }

    // Bytes already buffered count as readable. poll() sees only what is still in the socket and
    // would wait for data that has been taken out of it.
    bool is_readable() const override { return at_ < have_ || ready(POLLIN, readMs_); }
    bool is_writable() const override { return ready(POLLOUT, writeMs_); }

    ssize_t read(char* ptr, size_t size) override
    {
        // The socket is touched only once the buffer is used up, so a call may return less than
        // asked: with 100 bytes left and 4096 wanted it gives 100. An end or failure is passed on
        // with the buffer left empty.
        if (at_ == have_) {
            at_ = have_ = 0;
            const ssize_t n = receive(buffer_.get(), bufferSize);
            if (n <= 0)
                return n;
            have_ = size_t(n);
        }
        const size_t n = std::min(size, have_ - at_);
        std::memcpy(ptr, buffer_.get() + at_, n);
        at_ += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        for (;;) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test process. MSG_DONTWAIT leaves the waiting to ready(), which keeps
            // the time-out. The count returned may be smaller than `size`.
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !ready(POLLOUT, writeMs_))
                return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

    // The next `size` bytes into `into` (nullptr: read and dropped), in reads
    // as large as the socket gives; false when the connection failed or
    // timed out first.
    bool readExactly(char* into, size_t size)
    {
        while (size > 0) {
            // Bytes read ahead together with the headers are the start of the body and must go
            // first. For a body of 3000000 with 1000 buffered, those 1000 are copied and the other
            // 2999000 are received directly into `into`.
            if (at_ < have_) {
                const size_t n = std::min(size, have_ - at_);
                if (into) {
                    std::memcpy(into, buffer_.get() + at_, n);
                    into += n;
                }
                at_ += n;
                size -= n;
                continue;
            }
            at_ = have_ = 0;
            // Never asks for more than is left, so bytes after the body stay in the socket. When
            // dropping, buffer_ is only scratch space: at_ and have_ stay 0, so what lands there
            // is not taken for unread data.
            const ssize_t n = into ? receive(into, size) : receive(buffer_.get(), std::min(size, bufferSize));
            // The peer closing early (0) counts as failure too, since the body is then incomplete.
            if (n <= 0)
                return false;
            if (into)
                into += n;
            size -= size_t(n);
        }
        return true;
    }

    // Waits for a request to begin: false when none did within `seconds` or
    // the server is stopping (checked every 50 ms, so stop() never waits
    // out an idle connection).
    bool awaitRequest(const std::atomic<socket_t>& listener, time_t seconds)
    {
        // A read may already have taken the start of the next request into the buffer, where
        // poll() would not see it.
        if (at_ < have_)
            return true;
        // Each round counts as 50 ms, so 5 seconds are 100 rounds. A poll cut short by a signal
        // counts in full, which can only shorten the wait.
        for (time_t waited = 0; waited < seconds * 1000; waited += 50) {
            if (listener == INVALID_SOCKET)
                return false;
            pollfd p { fd_, POLLIN, 0 };
            const int n = ::poll(&p, 1, 50);
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

private:
    static constexpr size_t bufferSize = 1 << 20;

    bool ready(short events, int ms) const
    {
        // True also when poll() reports an error or hang-up; the recv or send that follows then
        // tells which. An interrupted wait begins again with the full time.
        pollfd p { fd_, events, 0 };
        int n;
        while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) { }
        return n > 0;
    }

    // What the socket has, waiting up to the read time-out only when it has
    // nothing yet; 0 at its end, -1 on failure or time-out.
    ssize_t receive(char* into, size_t size)
    {
        for (;;) {
            // Tries the socket first and polls only when it is empty, which spares a system call
            // per read while data keeps coming.
            const ssize_t n = ::recv(fd_, into, size, MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !ready(POLLIN, readMs_))
                return -1;
        }
    }

    // `get` is getpeername or getsockname, which share a signature. On failure `ip` and `port`
    // keep the values they came with. The numeric flags avoid a name lookup.
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const
    {
        sockaddr_storage a {};
        socklen_t n = sizeof a;
        char host[NI_MAXHOST];
        char service[NI_MAXSERV];
        if (get(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0
            || ::getnameinfo(reinterpret_cast<sockaddr*>(&a), n, host, sizeof host, service, sizeof service,
                   NI_NUMERICHOST | NI_NUMERICSERV)
                != 0)
            return;
        ip = host;
        port = std::atoi(service);
    }

    int fd_;
    int readMs_;
    int writeMs_;
    std::unique_ptr<char[]> buffer_;
    // The unread bytes of buffer_ are those from at_ up to have_; at_ never passes have_, and the
    // two being equal means the buffer is empty.
    size_t at_ = 0;
    size_t have_ = 0;
};

// The connection whose request this thread is handling.
thread_local Connection* serving = nullptr;

// httplib's server with its connections served through Connection; the
// rest (request parsing, routing, answers) is the library's.
class Server final : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override
    {
        bool ok = false;
        {
            Connection c(sock, { read_timeout_sec_, suseconds_t(read_timeout_usec_) },
                { write_timeout_sec_, suseconds_t(write_timeout_usec_) });
            serving = &c;
            // `left` counts the requests still allowed; at 1 the library is told that this answer
            // is the last and the connection closes. When no request comes, the loop ends with
            // `ok` still false.
            for (size_t left = keep_alive_max_count_; left > 0 && c.awaitRequest(svr_sock_, keep_alive_timeout_sec_);
                 --left) {
                bool closed = false;
                ok = process_request(c, left == 1, closed, nullptr);
                if (!ok || closed)
                    break;
            }
            // Cleared before `c` goes out of scope, so the pointer never outlives the connection
            // it names.
            serving = nullptr;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }
};

} // namespace

FakeCloudServer::FakeCloudServer()
    : server_(std::make_unique<Server>())
{
    // A held request keeps its worker thread while it waits, so the pool needs room for held
    // requests and for those that must go on meanwhile.
    server_->new_task_queue = [] { return new httplib::ThreadPool(24); };
    // One request per connection: a kept-alive connection would hold stop()
    // for the keep-alive time-out.
    server_->set_keep_alive_max_count(1);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // A unique_lock, since the wait below has to give up mutex_ while it sleeps; otherwise
        // release() and other requests could not get in.
        std::unique_lock lock(mutex_);
        for (const std::string& prefix : holds_)
            if (req.path.rfind(prefix, 0) == 0) {
                ++held_;
                released_.wait(
                    lock, [&] { return stopping_ || std::find(holds_.begin(), holds_.end(), prefix) == holds_.end(); });
                --held_;
                // The loop must not go on after a wait: holds_ may have changed while the mutex
                // was free.
                break;
            }
        // A request with a body meets its failure in its handler, once the
        // body has been read: answering before would leave the body unread
        // and the connection reset under the client.
        const bool body = (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")
            || req.has_header("Transfer-Encoding");
        // Handled skips the routes, so a request failed here does not use up a second failure in
        // its route's wrapper.
        if (!body && failLocked(req, res))
            return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // After the handler, when the body has been read (a request failed
    // before it is logged without one).
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        // Bodies of up to 4096 bytes are kept; one of 4097 is logged as empty, which keeps large
        // uploads out of the log. A body read by a streaming handler is never in req.body, so it
        // is logged empty as well.
        log_.push_back({ req.method, req.path, QUrl(QString::fromStdString(req.target)).query().toStdString(),
            req.get_header_value("Authorization"), req.body.size() <= 4096 ? req.body : std::string(),
            req.get_header_value("Range"), req.get_header_value("Content-Range"),
            req.get_header_value("Dropbox-API-Arg") });
    });
}

// The caller holds mutex_. Rules are tried in the order they were added and the first match wins.
// The path is a prefix: "/files" also matches "/files/7".
bool FakeCloudServer::failLocked(const httplib::Request& req, httplib::Response& res)
{
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (req.path.rfind(it->path, 0) != 0 || (!it->failure.method.empty() && it->failure.method != req.method))
            continue;
        // Copied because the erase below destroys the rule. With `times` 2 the first match leaves
        // 1 and the second erases it.
        const Failure f = it->failure;
        if (--it->times <= 0)
            rules_.erase(it);
        if (f.kind == Failure::Kind::status) {
            res.status = f.status;
            // Exactly this body, whatever range was asked for.
            if (!f.body.empty())
                chunked(res, std::make_shared<const std::string>(f.body), f.contentType);
            else
                res.set_header("Content-Type", f.contentType);
            for (const auto& [name, value] : f.headers)
                res.set_header(name, value);
        } else {
            // Announces four times what it sends: the default 64 bytes go out under a length of
            // 256. The provider's next call has an offset above 0 and returns false, which makes
            // the library give up the connection. The failure's status, content type and headers
            // play no part here.
            const std::string part = f.body.empty() ? std::string(64, 'x') : f.body;
            res.set_content_provider(
                part.size() * 4, "application/octet-stream", [part](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset > 0)
                        return false; // the rest never comes
                    sink.write(part.data(), part.size());
                    return true;
                });
        }
        return true;
    }
    return false;
}

void FakeCloudServer::addRoute(const std::string& method, const std::string& pattern, Handler handler)
{
    auto guarded = [this, handler](const httplib::Request& req, httplib::Response& res) {
        {
            // Locked only for the failure check. The mutex is not recursive, and handlers such as
            // those of addOAuth() lock it themselves.
            std::lock_guard lock(mutex_);
            if (failLocked(req, res))
                return;
        }
        handler(req, res);
    };
    // Any method other than GET, POST and PUT is registered as DELETE.
    if (method == "GET")
        server_->Get(pattern, guarded);
    else if (method == "POST")
        server_->Post(pattern, guarded);
    else if (method == "PUT")
        server_->Put(pattern, guarded);
    else
        server_->Delete(pattern, guarded);
}

void FakeCloudServer::addStreamingPut(const std::string& pattern, StreamingHandler handler)
{
    // The overload with a ContentReader makes the library leave the body unread until the handler
    // asks for it.
    server_->Put(pattern,
        [this, handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
            bool failed;
            {
                // Released before the body is read, or a slow upload would block every other
                // request and the test's own calls.
                std::lock_guard lock(mutex_);
                failed = failLocked(req, res);
            }
            if (failed) {
                // Takes the whole body and drops it, so the client can finish sending before it
                // gets the failure.
                read([](const char*, size_t) { return true; });
                return;
            }
            handler(req, res, read);
        });
}

bool FakeCloudServer::readBody(
    const httplib::Request& req, const httplib::ContentReader& read, char* into, long long keep)
{
    // With a Content-Length the body's end is known in advance, so it can be read from the
    // connection without the library's reader. A chunked body has framing between its bytes and
    // must go through `read`.
    if (serving && req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        const long long length = std::atoll(req.get_header_value("Content-Length").c_str());
        if (length < 0)
            return false;
        // A `keep` beyond the body is cut to its length. For a body of 250 and a `keep` of 100,
        // 100 bytes are stored and 150 dropped.
        const long long k = std::clamp(keep, 0LL, length);
        return serving->readExactly(into, size_t(k)) && serving->readExactly(nullptr, size_t(length - k));
    }
    long long taken = 0;
    return read([&](const char* data, size_t n) {
        // How much of this piece still belongs to the kept part. With `keep` 100, 90 taken and a
        // piece of 50, 10 bytes are copied to offset 90; once `taken` passes `keep` the clamp
        // gives 0.
        const long long k = std::clamp<long long>(keep - taken, 0, (long long)n);
        if (into && k > 0)
            std::memcpy(into + taken, data, size_t(k));
        taken += (long long)n;
        return true;
    });
}

// A subclass's members are already destroyed when this runs, so a subclass whose handlers use its
// own members has to call stop() in its own destructor.
FakeCloudServer::~FakeCloudServer()
{
    stop();
}

void FakeCloudServer::start()
{
    // Binding comes before the thread starts, so base() has the real port as soon as start()
    // returns.
    port_ = quint16(server_->bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits until the server is listening, because the library's stop() does nothing to a server
    // that is not running yet.
    while (!server_->is_running())
        std::this_thread::yield();
}

void FakeCloudServer::stop()
{
    // Makes a second call harmless, and a call without start() too.
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        // Set before the notify, so held requests see it and finish. The server's thread ends only
        // after its workers have, so join() would otherwise wait for them forever.
        stopping_ = true;
    }
    released_.notify_all();
    server_->stop();
    thread_.join();
}

QString FakeCloudServer::base() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

void FakeCloudServer::setClient(const std::string& id, const std::string& secret)
{
    // Both change under one lock, so a token request never meets the new id with the old secret.
    std::lock_guard lock(mutex_);
    clientID_ = id;
    clientSecret_ = secret;
}

void FakeCloudServer::setEmail(const std::string& email)
{
    std::lock_guard lock(mutex_);
    email_ = email;
}

void FakeCloudServer::setExpiresIn(std::optional<int> seconds)
{
    std::lock_guard lock(mutex_);
    expiresIn_ = seconds;
}

void FakeCloudServer::setDenyConsent(bool deny)
{
    std::lock_guard lock(mutex_);
    denyConsent_ = deny;
}

void FakeCloudServer::setWithholdRefreshToken(bool withhold)
{
    std::lock_guard lock(mutex_);
    withholdRefresh_ = withhold;
}

// Nothing expires by the clock: expires_in is only told to the client, and a token stays live
// until it is removed here or by dropAccessToken().
void FakeCloudServer::expireAccessTokens()
{
    std::lock_guard lock(mutex_);
    accessTokens_.clear();
}

// Access tokens stay live, and issuedRefresh_ keeps the revoked tokens so that
// refreshTokensIssued() still lists them.
void FakeCloudServer::revokeRefreshTokens()
{
    std::lock_guard lock(mutex_);
    refreshTokens_.clear();
}

std::string FakeCloudServer::issueRefreshToken()
{
    std::lock_guard lock(mutex_);
    const std::string token = fresh("refresh-");
    refreshTokens_.insert(token);
    issuedRefresh_.push_back(token);
    return token;
}

std::string FakeCloudServer::issueAccessToken()
{
    std::lock_guard lock(mutex_);
    const std::string token = fresh("access-");
    accessTokens_.insert(token);
    return token;
}

int FakeCloudServer::codeExchanges() const
{
    std::lock_guard lock(mutex_);
    return codeExchanges_;
}

int FakeCloudServer::refreshes() const
{
    std::lock_guard lock(mutex_);
    return refreshes_;
}

int FakeCloudServer::revocations() const
{
    std::lock_guard lock(mutex_);
    return revocations_;
}

std::vector<std::string> FakeCloudServer::refreshTokensIssued() const
{
    std::lock_guard lock(mutex_);
    return issuedRefresh_;
}

// Failures for the same path queue up: a 500 followed by a 429, each once, meet the first and
// second matching request in that order.
void FakeCloudServer::failNext(const std::string& path, Failure failure, int times)
{
    std::lock_guard lock(mutex_);
    rules_.push_back({ path, std::move(failure), times });
}

void FakeCloudServer::clearFailures()
{
    std::lock_guard lock(mutex_);
    rules_.clear();
}

// Affects requests that reach the pre-routing handler from now on; one already past it is answered
// as usual.
void FakeCloudServer::hold(const std::string& path)
{
    std::lock_guard lock(mutex_);
    holds_.push_back(path);
}

void FakeCloudServer::release()
{
    {
        std::lock_guard lock(mutex_);
        // Lifts every hold at once, whatever its path.
        holds_.clear();
    }
    released_.notify_all();
}

int FakeCloudServer::held() const
{
    std::lock_guard lock(mutex_);
    return held_;
}

std::vector<FakeCloudServer::Logged> FakeCloudServer::requests() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

// Requests still held are not counted, since they are logged only after their handler. Unlike
// failures and holds this compares the full path, so "/files/7" does not count for "/files".
int FakeCloudServer::count(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    return int(std::count_if(log_.begin(), log_.end(), [&](const Logged& l) { return l.path == path; }));
}

// The caller holds mutex_, which guards serial_. The serial makes each result unique even if the
// random part repeats, and the "x" keeps the two numbers apart: 1 and 23 cannot look like 12 and
// 3.
std::string FakeCloudServer::fresh(const std::string& prefix)
{
    static thread_local std::mt19937_64 random { std::random_device {}() };
    return prefix + std::to_string(++serial_) + "x" + std::to_string(random() % 1000000007);
}

// The caller holds mutex_. A token that is not live is ignored.
void FakeCloudServer::dropAccessToken(const std::string& token)
{
    accessTokens_.erase(token);
}

std::string FakeCloudServer::bearer(const httplib::Request& req)
{
    const std::string h = req.get_header_value("Authorization");
    return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : std::string();
}

// The caller holds mutex_, so unauthorizedBody() runs under it and must not lock it again. A
// missing header gives an empty token, which is never in the set because every issued one begins
// with "access-".
bool FakeCloudServer::authorized(const httplib::Request& req, httplib::Response& res)
{
    if (accessTokens_.count(bearer(req)))
        return true;
    res.status = 401;
    res.set_content(unauthorizedBody(), "application/json");
    return false;
}

void FakeCloudServer::addOAuth(const std::string& path, const std::string& tokenPath)
{
    // The page a person would see; the fake answers at once as if they had
    // clicked "Allow" (or "Cancel").
    addRoute("GET", path, [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const std::string redirect = req.get_param_value("redirect_uri");
        const std::string challenge = req.get_param_value("code_challenge");
        // A bad request gets an error page rather than a redirect, since neither the client nor
        // its redirect address has been accepted.
        if (req.get_param_value("client_id") != clientID_ || req.get_param_value("response_type") != "code"
            || req.get_param_value("code_challenge_method") != "S256" || challenge.size() != 43
            || redirect.rfind("http://127.0.0.1:", 0) != 0) {
            res.status = 400;
            res.set_content("<html>Error 400: invalid_request</html>", "text/html");
            return;
        }
        std::vector<std::pair<std::string, std::string>> items;
        if (denyConsent_) {
            items.push_back({ "error", "access_denied" });
        } else {
            const std::string code = fresh("code-");
            // The challenge and redirect are kept with the code, so the token endpoint can check
            // that the exchange comes from whoever began the sign-in.
            codes_[code] = Code { challenge, redirect, false };
            items.push_back({ "code", code });
        }
        // The state goes back on consent and on refusal alike, so the client can match either
        // answer to its request.
        if (req.has_param("state"))
            items.push_back({ "state", req.get_param_value("state") });
        res.status = 302;
        res.set_header("Location", withQuery(redirect, items));
    });

    addRoute("POST", tokenPath, [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        // Compared as a prefix, so a "; charset=..." after the type is accepted.
        if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
            return jsonError(res, 400, "invalid_request");
        if (req.get_param_value("client_id") != clientID_
            || (!clientSecret_.empty() && req.get_param_value("client_secret") != clientSecret_))
            return jsonError(res, 401, "invalid_client");
        const std::string grant = req.get_param_value("grant_type");
        // Made up before the grant is checked, but live only once it is inserted into
        // accessTokens_; a refused request just uses up a serial number.
        std::string access = fresh("access-");
        if (grant == "authorization_code") {
            // Counts attempts, so refused exchanges are included; the same holds for refreshes_
            // below.
            ++codeExchanges_;
            const auto it = codes_.find(req.get_param_value("code"));
            // The redirect must be the very string given to the authorization page, and the
            // verifier must hash to the stored challenge.
            if (it == codes_.end() || it->second.used || it->second.redirect != req.get_param_value("redirect_uri")
                || challengeOf(req.get_param_value("code_verifier")) != it->second.challenge)
                return jsonError(res, 400, "invalid_grant");
            // Marked only after every check has passed, so a refused attempt does not spend the
            // code. A second use of a spent one gets invalid_grant.
            it->second.used = true;
            accessTokens_.insert(access);
            std::string body = R"({"access_token":")" + access + R"(","token_type":"bearer")";
            if (!withholdRefresh_) {
                const std::string refresh = fresh("refresh-");
                refreshTokens_.insert(refresh);
                issuedRefresh_.push_back(refresh);
                body += R"(,"refresh_token":")" + refresh + "\"";
            }
            if (expiresIn_)
                body += R"(,"expires_in":)" + std::to_string(*expiresIn_);
            res.set_content(body + "}", "application/json");
            return;
        }
        if (grant == "refresh_token") {
            ++refreshes_;
            // The refresh token is not replaced: it stays valid for further refreshes, and the
            // answer carries no new one.
            if (!refreshTokens_.count(req.get_param_value("refresh_token")))
                return jsonError(res, 400, "invalid_grant");
            accessTokens_.insert(access);
            std::string body = R"({"access_token":")" + access + R"(","token_type":"bearer")";
            if (expiresIn_)
                body += R"(,"expires_in":)" + std::to_string(*expiresIn_);
            res.set_content(body + "}", "application/json");
            return;
        }
        jsonError(res, 400, "unsupported_grant_type");
    });
}

void serveRange(const httplib::Request& req, httplib::Response& res, const std::string& bytes)
{
    const std::string range = req.get_header_value("Range");
    if (range.empty()) {
        res.set_content(bytes, "application/octet-stream");
        return;
    }
    // One range, cut here: only that slice is copied, and it goes out
    // chunked so the server library does not cut it again.
    long long first = 0, last = -1;
    const long long size = (long long)bytes.size();
    // Both ends must be given, so "bytes=5-" and "bytes=-5" get 416 as well. With empty `bytes`
    // every range is refused, because `first` can never be below a size of 0.
    if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) != 2 || first < 0 || first > last
        || first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    // An end past the data is cut back: for 10 bytes, "bytes=4-20" becomes 4 to 9, a slice of 6
    // bytes with "bytes 4-9/10".
    last = std::min(last, size - 1);
    auto slice = std::make_shared<const std::string>(bytes.substr(size_t(first), size_t(last - first + 1)));
    res.status = 206;
    res.set_header(
        "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    chunked(res, slice, "application/octet-stream");
}

void chunked(httplib::Response& res, std::shared_ptr<const std::string> body, const std::string& contentType)
{
    // The provider runs after the handler has returned, so the lambda's shared_ptr is what keeps
    // the body alive until it is sent.
    res.set_chunked_content_provider(contentType, [body](size_t, httplib::DataSink& sink) {
        // In chunked coding a chunk of length zero marks the end, so an empty body goes straight
        // to done().
        if (!body->empty())
            sink.write(body->data(), body->size());
        sink.done();
        return true;
    });
}

} // namespace fakes
