#include "fake_cloud_server.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QUrl>
#include <QUrlQuery>
#include <cstdio>
#include <httplib.h>
#include <memory>
#include <random>

namespace fakes {

namespace {

std::string challengeOf(const std::string& verifier)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string withQuery(const std::string& redirect, const std::vector<std::pair<std::string, std::string>>& items)
{
    QUrl url(QString::fromStdString(redirect));
    QUrlQuery query(url);
    for (const auto& [k, v] : items)
        query.addQueryItem(QString::fromStdString(k), QString::fromStdString(v));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded).toStdString();
}

void jsonError(httplib::Response& res, int status, const std::string& error)
{
    res.status = status;
    res.set_content(R"({"error":")" + error + R"(","error_description":"refused by the fake"})", "application/json");
}

} // namespace

FakeCloudServer::FakeCloudServer()
    : server_(std::make_unique<httplib::Server>())
{
    server_->new_task_queue = [] { return new httplib::ThreadPool(24); };
    // One request per connection: a kept-alive connection would hold stop()
    // for the keep-alive time-out.
    server_->set_keep_alive_max_count(1);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        for (const std::string& prefix : holds_)
            if (req.path.rfind(prefix, 0) == 0) {
                ++held_;
                released_.wait(
                    lock, [&] { return stopping_ || std::find(holds_.begin(), holds_.end(), prefix) == holds_.end(); });
                --held_;
                break;
            }
        // A request with a body meets its failure in its handler, once the
        // body has been read: answering before would leave the body unread
        // and the connection reset under the client.
        const bool body = (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")
            || req.has_header("Transfer-Encoding");
        if (!body && failLocked(req, res))
            return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // After the handler, when the body has been read (a request failed
    // before it is logged without one).
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        log_.push_back({ req.method, req.path, QUrl(QString::fromStdString(req.target)).query().toStdString(),
            req.get_header_value("Authorization"), req.body.size() <= 4096 ? req.body : std::string(),
            req.get_header_value("Range"), req.get_header_value("Content-Range"),
            req.get_header_value("Dropbox-API-Arg") });
    });
}

bool FakeCloudServer::failLocked(const httplib::Request& req, httplib::Response& res)
{
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (req.path.rfind(it->path, 0) != 0 || (!it->failure.method.empty() && it->failure.method != req.method))
            continue;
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
            std::lock_guard lock(mutex_);
            if (failLocked(req, res))
                return;
        }
        handler(req, res);
    };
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
    server_->Put(pattern,
        [this, handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
            bool failed;
            {
                std::lock_guard lock(mutex_);
                failed = failLocked(req, res);
            }
            if (failed) {
                read([](const char*, size_t) { return true; });
                return;
            }
            handler(req, res, read);
        });
}

FakeCloudServer::~FakeCloudServer()
{
    stop();
}

void FakeCloudServer::start()
{
    port_ = quint16(server_->bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running())
        std::this_thread::yield();
}

void FakeCloudServer::stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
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

void FakeCloudServer::expireAccessTokens()
{
    std::lock_guard lock(mutex_);
    accessTokens_.clear();
}

void FakeCloudServer::revokeRefreshTokens()
{
    std::lock_guard lock(mutex_);
    refreshTokens_.clear();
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

void FakeCloudServer::hold(const std::string& path)
{
    std::lock_guard lock(mutex_);
    holds_.push_back(path);
}

void FakeCloudServer::release()
{
    {
        std::lock_guard lock(mutex_);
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

int FakeCloudServer::count(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    return int(std::count_if(log_.begin(), log_.end(), [&](const Logged& l) { return l.path == path; }));
}

std::string FakeCloudServer::fresh(const std::string& prefix)
{
    static thread_local std::mt19937_64 random { std::random_device {}() };
    return prefix + std::to_string(++serial_) + "x" + std::to_string(random() % 1000000007);
}

void FakeCloudServer::dropAccessToken(const std::string& token)
{
    accessTokens_.erase(token);
}

std::string FakeCloudServer::bearer(const httplib::Request& req)
{
    const std::string h = req.get_header_value("Authorization");
    return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : std::string();
}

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
            codes_[code] = Code { challenge, redirect, false };
            items.push_back({ "code", code });
        }
        if (req.has_param("state"))
            items.push_back({ "state", req.get_param_value("state") });
        res.status = 302;
        res.set_header("Location", withQuery(redirect, items));
    });

    addRoute("POST", tokenPath, [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
            return jsonError(res, 400, "invalid_request");
        if (req.get_param_value("client_id") != clientID_
            || (!clientSecret_.empty() && req.get_param_value("client_secret") != clientSecret_))
            return jsonError(res, 401, "invalid_client");
        const std::string grant = req.get_param_value("grant_type");
        std::string access = fresh("access-");
        if (grant == "authorization_code") {
            ++codeExchanges_;
            const auto it = codes_.find(req.get_param_value("code"));
            if (it == codes_.end() || it->second.used || it->second.redirect != req.get_param_value("redirect_uri")
                || challengeOf(req.get_param_value("code_verifier")) != it->second.challenge)
                return jsonError(res, 400, "invalid_grant");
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
    if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) != 2 || first < 0 || first > last
        || first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    last = std::min(last, size - 1);
    auto slice = std::make_shared<const std::string>(bytes.substr(size_t(first), size_t(last - first + 1)));
    res.status = 206;
    res.set_header(
        "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    chunked(res, slice, "application/octet-stream");
}

void chunked(httplib::Response& res, std::shared_ptr<const std::string> body, const std::string& contentType)
{
    res.set_chunked_content_provider(contentType, [body](size_t, httplib::DataSink& sink) {
        if (!body->empty())
            sink.write(body->data(), body->size());
        sink.done();
        return true;
    });
}

} // namespace fakes
