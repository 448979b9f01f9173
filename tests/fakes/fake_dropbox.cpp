/*
 * Answers HTTP requests out of four in-memory maps: finished files, open upload sessions, shared
 * links and temporary upload links. The constructor registers a route for each endpoint and calls
 * start() last. Handlers take mutex_ before touching the maps, while used(), fits() and store()
 * take no lock of their own because the handlers call them with it held. Content comes in through
 * a session, a direct upload, a temporary link or put(), and each way ends in store(), which files
 * it under the lower-cased path. Downloads, shared links and deletion look it up by that same key.
 */
#include "fake_dropbox.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <httplib.h>

namespace fakes {

namespace {

// Makes the key for files_ and links_, so "/Docs/A.TXT" and "/docs/a.txt" meet in one entry. It
// works byte by byte, so a letter that takes several bytes in UTF-8 is not folded as a character.
// The cast is needed because std::tolower is undefined for negative values, which a plain char may
// hold.
std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The error object is the same for each failure, so a client can tell the cases apart only by
// error_summary. The summary is given without its ending: "path/not_found" goes out as
// "path/not_found/..".
void apiError(httplib::Response& res, const std::string& summary, int status = 409)
{
    res.status = status;
    res.set_content(R"({"error_summary":")" + summary + R"(/..","error":{".tag":"fake"}})", "application/json");
}

void json(httplib::Response& res, const QJsonObject& o)
{
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

// For endpoints whose body is raw file content, the arguments travel as JSON in a header. A
// missing or malformed header gives an empty object, so the values read from it become empty
// strings or 0 and no exception is thrown.
QJsonObject argOf(const httplib::Request& req)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(req.get_header_value("Dropbox-API-Arg"))).object();
}

// The counterpart of argOf() for endpoints whose body is the JSON itself; a bad body likewise
// gives an empty object.
QJsonObject bodyOf(const httplib::Request& req)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
}

} // namespace

FakeDropbox::FakeDropbox()
{
    addOAuth("/oauth2/authorize", "/oauth2/token");

    addRoute("POST", "/2/users/get_current_account", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        json(res, QJsonObject { { "account_id", "dbid:fake" }, { "email", QString::fromStdString(email_) } });
    });

    addRoute("POST", "/2/auth/token/revoke", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        // Counted after the authorization check, so a refused request leaves the counter alone.
        ++revocations_;
        dropAccessToken(bearer(req));
        res.set_content("null", "application/json");
    });

    addRoute("POST", "/2/users/get_space_usage", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        json(res,
            QJsonObject { { "used", used() },
                { "allocation", QJsonObject { { ".tag", "individual" }, { "allocated", allocated_ } } } });
    });

    addRoute("POST", "/2/files/upload_session/start", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        // Bytes sent with the start call are already part of the session, so they must pass the
        // space check here; later parts are checked in append.
        if (!fits((long long)req.body.size()))
            return apiError(res, "path/insufficient_space");
        const std::string id = fresh("session-");
        sessions_[id] = req.body;
        json(res, QJsonObject { { "session_id", QString::fromStdString(id) } });
    });

    // Appends after checking the cursor; false when the answer is set already.
    auto append = [this](const QJsonObject& cursor, const std::string& body, httplib::Response& res) {
        // Both append_v2 and finish go through here with mutex_ held. The end iterator means the
        // error is already in the response, so the caller must return without writing to it again.
        const auto it = sessions_.find(cursor.value("session_id").toString().toStdString());
        if (it == sessions_.end()) {
            apiError(res, "lookup_failed/not_found");
            return sessions_.end();
        }
        // The offset must equal the number of bytes held: after a start with 4 bytes the next
        // cursor has to say 4. A repeated or skipped part therefore changes nothing, and the
        // answer carries the correct offset so that the client can resume from it.
        if (cursor.value("offset").toInteger() != (long long)it->second.size()) {
            res.status = 409;
            res.set_content(
                R"({"error_summary":"lookup_failed/incorrect_offset/..","error":{".tag":"lookup_failed","lookup_failed":{".tag":"incorrect_offset","correct_offset":)"
                    + std::to_string(it->second.size()) + "}}}",
                "application/json");
            return sessions_.end();
        }
        if (!fits((long long)body.size())) {
            apiError(res, "path/insufficient_space");
            return sessions_.end();
        }
        it->second += body;
        return it;
    };

    addRoute("POST", "/2/files/upload_session/append_v2",
        [this, append](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (!authorized(req, res))
                return;
            if (append(argOf(req).value("cursor").toObject(), req.body, res) == sessions_.end())
                return;
            res.set_content("null", "application/json");
        });

    addRoute(
        "POST", "/2/files/upload_session/finish", [this, append](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (!authorized(req, res))
                return;
            const QJsonObject arg = argOf(req);
            // The finishing request may bring the last bytes with it, so it is first treated as
            // one more append; an empty body passes through and adds nothing.
            const auto it = append(arg.value("cursor").toObject(), req.body, res);
            if (it == sessions_.end())
                return;
            const std::string path = arg.value("commit").toObject().value("path").toString().toStdString();
            // Copied out because the erase below destroys the session's string. Erasing before
            // storing also keeps the bytes from being held twice, as used() counts sessions and
            // files alike.
            const std::string bytes = it->second;
            sessions_.erase(it);
            const std::string id = store(path, bytes);
            json(res,
                QJsonObject { { "name", QString::fromStdString(path.substr(path.rfind('/') + 1)) },
                    { "path_display", QString::fromStdString(path) }, { "id", QString::fromStdString(id) },
                    { "size", (qint64)bytes.size() } });
        });

    addRoute("POST", "/2/files/upload", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        const std::string path = argOf(req).value("path").toString().toStdString();
        if (!fits((long long)req.body.size()))
            return apiError(res, "path/insufficient_space");
        const std::string id = store(path, req.body);
        json(res,
            QJsonObject { { "path_display", QString::fromStdString(path) }, { "id", QString::fromStdString(id) },
                { "size", (qint64)req.body.size() } });
    });

    addRoute("POST", "/2/sharing/create_shared_link_with_settings",
        [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (!authorized(req, res))
                return;
            const std::string path = bodyOf(req).value("path").toString().toStdString();
            const auto f = files_.find(lower(path));
            if (f == files_.end())
                return apiError(res, "path/not_found");
            // The file name in the address is spelled as in the current request, while the id
            // comes from links_. Asking again in another letter case gives the same id with a
            // differently spelled name.
            const auto urlOf = [&](const std::string& id) {
                return base().toStdString() + "/s/" + id + "/" + path.substr(path.rfind('/') + 1) + "?dl=0";
            };
            // One link per path: a second request creates nothing and gets a 409 with the existing
            // address inside the error's metadata, where the client has to pick it up.
            if (const auto l = links_.find(lower(path)); l != links_.end()) {
                const QJsonObject meta { { "url", QString::fromStdString(urlOf(l->second)) } };
                res.status = 409;
                json(res,
                    QJsonObject { { "error_summary", "shared_link_already_exists/metadata/.." },
                        { "error",
                            QJsonObject { { ".tag", "shared_link_already_exists" },
                                { "shared_link_already_exists",
                                    QJsonObject { { ".tag", "metadata" }, { "metadata", meta } } } } } });
                return;
            }
            const std::string id = fresh("link");
            links_[lower(path)] = id;
            json(res, QJsonObject { { "url", QString::fromStdString(urlOf(id)) } });
        });

    // A shared link's direct download; anyone may fetch it.
    addRoute("GET", R"(/s/([^/]+)/[^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        // links_ is keyed by path, so finding a link by its id takes a scan. The file name in the
        // address has to be present for the route to match, but it is not compared.
        for (const auto& [path, id] : links_)
            if (id == req.matches[1]) {
                const auto f = files_.find(path);
                if (f == files_.end())
                    break;
                return serveRange(req, res, f->second.bytes);
            }
        res.status = 404;
        res.set_content("<html>Not found</html>", "text/html");
    });

    addRoute("POST", "/2/files/get_temporary_upload_link", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        const QJsonObject body = bodyOf(req);
        const std::string path = body.value("commit_info").toObject().value("path").toString().toStdString();
        // Checked now because the later upload carries no path of its own; it is stored under
        // whatever is remembered here.
        if (path.empty())
            return apiError(res, "path/malformed_path", 400);
        const std::string id = fresh("tul");
        uploadLinks_[id] = path;
        json(res, QJsonObject { { "link", base() + QStringLiteral("/apitul/1/") + QString::fromStdString(id) } });
    });

    // A temporary upload link takes one upload, without a token.
    addRoute("POST", R"(/apitul/1/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const auto it = uploadLinks_.find(req.matches[1]);
        if (it == uploadLinks_.end()) {
            res.status = 410;
            res.set_content("gone", "text/plain");
            return;
        }
        // A full account returns before the erase below, so the link stays usable for another try.
        // Only a stored upload uses it up, and the next request then gets 410.
        if (!fits((long long)req.body.size()))
            return apiError(res, "path/insufficient_space");
        store(it->second, req.body);
        uploadLinks_.erase(it);
        res.set_content(R"({"content-hash":"fake"})", "application/json");
    });

    addRoute("POST", "/2/files/download", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        const std::string path = argOf(req).value("path").toString().toStdString();
        const auto f = files_.find(lower(path));
        if (f == files_.end())
            return apiError(res, "path/not_found");
        res.set_header("Dropbox-API-Result", R"({"id":")" + f->second.id + "\"}");
        serveRange(req, res, f->second.bytes);
    });

    addRoute("POST", "/2/files/delete_v2", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        const std::string path = lower(bodyOf(req).value("path").toString().toStdString());
        bool found = false;
        for (auto it = files_.begin(); it != files_.end();) {
            // Deleting a folder takes what lies under it. The added slash keeps siblings out: "/a"
            // removes "/a" and "/a/b" but not "/ab".
            if (it->first == path || it->first.rfind(path + "/", 0) == 0) {
                // The link goes with its file, so a new file at this path starts without one. This
                // must come before the file's erase, which destroys the key being read.
                links_.erase(it->first);
                it = files_.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
        if (!found)
            return apiError(res, "path_lookup/not_found");
        json(res, QJsonObject { { "metadata", QJsonObject { { "path_lower", QString::fromStdString(path) } } } });
    });

    // Comes after the last addRoute() so that the routes are in place before requests are served.
    start();
}

// The handlers capture this and use the maps of this class, so the server is stopped here, before
// those members are destroyed.
FakeDropbox::~FakeDropbox()
{
    stop();
}

std::string FakeDropbox::unauthorizedBody() const
{
    return R"({"error_summary":"expired_access_token/..","error":{".tag":"expired_access_token"}})";
}

void FakeDropbox::setAllocated(long long bytes)
{
    std::lock_guard lock(mutex_);
    allocated_ = bytes;
}

// Unfinished sessions count too, so an abandoned upload goes on taking space. The sum is made anew
// on each call, so there is no running total to keep in step with the maps.
long long FakeDropbox::used() const
{
    long long n = 0;
    for (const auto& [path, e] : files_)
        n += (long long)e.bytes.size();
    for (const auto& [id, bytes] : sessions_)
        n += (long long)bytes.size();
    return n;
}

// Filling the account exactly is allowed: with 10 bytes allocated and 7 used, 3 more fit and 4 do
// not.
bool FakeDropbox::fits(long long more) const
{
    return used() + more <= allocated_;
}

// Creates the entry or overwrites it, without checking space; callers that must respect the
// allocation ask fits() first. The latest spelling of the path is kept as display.
std::string FakeDropbox::store(const std::string& path, const std::string& bytes)
{
    Entry& e = files_[lower(path)];
    e.display = path;
    e.bytes = bytes;
    // An overwritten file keeps its id; only a new entry, whose id is still empty, gets one.
    if (e.id.empty())
        e.id = "id:" + fresh("");
    return e.id;
}

// Returns a copy, which stays valid after the lock is released and the file is changed or deleted.
std::optional<std::string> FakeDropbox::file(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    const auto it = files_.find(lower(path));
    if (it == files_.end())
        return std::nullopt;
    return it->second.bytes;
}

std::vector<std::string> FakeDropbox::paths() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, e] : files_)
        out.push_back(path);
    return out;
}

// Skips fits(), so a test can fill the account beyond its allocation; further uploads are then
// refused.
void FakeDropbox::put(const std::string& path, const std::string& bytes)
{
    std::lock_guard lock(mutex_);
    store(path, bytes);
}

} // namespace fakes
