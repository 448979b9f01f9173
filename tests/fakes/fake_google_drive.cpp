/*
 * Serves file metadata, content, permissions and resumable uploads from two in-memory maps, one of
 * finished files by id and one of open upload sessions. An upload starts with a POST that creates
 * a session, continues with PUT requests that add to it, and becomes a file once the bytes
 * received equal the known total. Handlers hold mutex_ while they use the maps, except that the
 * body of an accepted chunk is read between two locked sections. Public files can also be fetched
 * without a token, by API key or through the download routes.
 */
#include "fake_google_drive.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <httplib.h>
#include <sys/mman.h>

namespace fakes {

namespace {

const std::string folderType = "application/vnd.google-apps.folder";

// The status is sent twice, as the HTTP status and as the code in the body; the reason is the
// machine-readable part that separates, for example, a full account from a forbidden request.
void driveError(httplib::Response& res, int status, const std::string& reason, const std::string& message)
{
    res.status = status;
    res.set_content(R"({"error":{"code":)" + std::to_string(status) + R"(,"message":")" + message
            + R"(","errors":[{"reason":")" + reason + R"("}]}})",
        "application/json");
}

void json(httplib::Response& res, const QJsonObject& o)
{
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

// Asks for the store of a large upload in huge pages where the system
// grants them on request: first touching it a 4 KiB page at a time costs
// far more than copying into it (most of all on a virtual machine).
void hugePages(char* data, size_t size)
{
    // The advice covers only whole 2 MiB blocks inside the buffer, so the start is rounded up and
    // the end down. A buffer from 3 MiB to 9 MiB gives the range 4 MiB to 8 MiB; one without a
    // whole block gives an empty range and no call. The result is ignored because this affects
    // speed, not content.
    constexpr uintptr_t huge = 2 << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

QJsonObject bodyOf(const httplib::Request& req)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
}

} // namespace

FakeGoogleDrive::FakeGoogleDrive()
{
    addOAuth("/o/oauth2/v2/auth", "/token");

    addRoute("GET", "/drive/v3/about", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        const std::string fields = req.get_param_value("fields");
        QJsonObject out;
        // Only the parts named in "fields" are sent, found by plain text search:
        // "user,storageQuota" gives both, and a request without the parameter gets an empty
        // object.
        if (fields.find("user") != std::string::npos)
            out["user"] = QJsonObject { { "emailAddress", QString::fromStdString(email_) } };
        if (fields.find("storageQuota") != std::string::npos) {
            // Drive sends its figures as texts, and no limit for an unlimited account.
            QJsonObject quota { { "usage", QString::number(usage()) } };
            if (limit_)
                quota["limit"] = QString::number(*limit_);
            out["storageQuota"] = quota;
        }
        json(res, out);
    });

    addRoute("POST", "/drive/v3/files", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        const QJsonObject meta = bodyOf(req);
        File f;
        f.name = meta.value("name").toString().toStdString();
        f.mimeType = meta.value("mimeType").toString().toStdString();
        for (const auto& p : meta.value("parents").toArray()) {
            // An unknown parent ends the request before anything is stored, so a failed creation
            // leaves no entry behind.
            if (!files_.count(p.toString().toStdString()))
                return driveError(res, 404, "notFound", "File not found: " + p.toString().toStdString() + ".");
            f.parents.push_back(p.toString().toStdString());
        }
        const std::string id = fresh("f");
        files_[id] = f;
        json(res, QJsonObject { { "id", QString::fromStdString(id) } });
    });

    addRoute("GET", R"(/drive/v3/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        // Without a token only a public file's bytes, with the API key.
        if (req.has_param("key") && !req.has_header("Authorization")) {
            const auto it = files_.find(req.matches[1]);
            // While no key is set, requests that rely on one are refused, even if they send an
            // empty key.
            if (apiKey_.empty() || req.get_param_value("key") != apiKey_)
                return driveError(res, 403, "forbidden", "The request is missing a valid API key.");
            // A private file, a missing file and a request for metadata get the same answer, so a
            // caller without a token cannot tell them apart.
            if (it == files_.end() || !it->second.publicRead || req.get_param_value("alt") != "media")
                return driveError(res, 404, "notFound", "File not found: " + std::string(req.matches[1]) + ".");
            return serveRange(req, res, it->second.bytes);
        }
        if (!authorized(req, res))
            return;
        const auto it = files_.find(req.matches[1]);
        if (it == files_.end())
            return driveError(res, 404, "notFound", "File not found: " + std::string(req.matches[1]) + ".");
        // One address serves both uses: "alt=media" returns the bytes, anything else the metadata.
        // A trashed file is still found here and is marked only by its "trashed" value.
        if (req.get_param_value("alt") == "media")
            return serveRange(req, res, it->second.bytes);
        QJsonArray parents;
        for (const std::string& p : it->second.parents)
            parents.append(QString::fromStdString(p));
        json(res,
            QJsonObject { { "id", QString::fromStdString(it->first) }, { "trashed", it->second.trashed },
                { "name", QString::fromStdString(it->second.name) }, { "parents", parents } });
    });

    addRoute("DELETE", R"(/drive/v3/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        if (!files_.count(req.matches[1]))
            return driveError(res, 404, "notFound", "File not found: " + std::string(req.matches[1]) + ".");
        // Takes the descendants along as well. The variant that does not lock is needed because
        // this handler already holds mutex_.
        removeLocked(req.matches[1]);
        res.status = 204;
    });

    addRoute(
        "POST", R"(/drive/v3/files/([^/]+)/permissions)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (!authorized(req, res))
                return;
            const auto it = files_.find(req.matches[1]);
            if (it == files_.end())
                return driveError(res, 404, "notFound", "File not found: " + std::string(req.matches[1]) + ".");
            const QJsonObject p = bodyOf(req);
            // Reading by anyone is the one permission supported; others are refused so that they
            // do not seem to have been granted.
            if (p.value("type") != QStringLiteral("anyone") || p.value("role") != QStringLiteral("reader"))
                return driveError(res, 400, "invalid", "Invalid permission.");
            it->second.publicRead = true;
            json(res, QJsonObject { { "id", "anyoneWithLink" }, { "type", "anyone" }, { "role", "reader" } });
        });

    // Starting a resumable upload: the session address comes back in "Location".
    addRoute("POST", "/upload/drive/v3/files", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        if (!authorized(req, res))
            return;
        if (req.get_param_value("uploadType") != "resumable")
            return driveError(res, 400, "invalid", "Only resumable uploads here.");
        const QJsonObject meta = bodyOf(req);
        Session session;
        session.file.name = meta.value("name").toString().toStdString();
        for (const auto& p : meta.value("parents").toArray())
            session.file.parents.push_back(p.toString().toStdString());
        const std::string length = req.get_header_value("X-Upload-Content-Length");
        // The declared length is optional. When given, it lets an upload that is too large fail
        // before any content is sent, but it reserves nothing: usage() does not count sessions, so
        // the space is checked again as content arrives.
        if (!length.empty()) {
            session.total = std::stoll(length);
            if (!fits(*session.total))
                return driveError(
                    res, 403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
        }
        const std::string id = fresh("upload-");
        sessions_[id] = session;
        res.set_header(
            "Location", base().toStdString() + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + id);
        res.status = 200;
    });

    // A chunk that follows what the session holds is read straight into it,
    // outside the lock, so parallel uploads don't wait on each other.
    addStreamingPut("/upload/drive/v3/files",
        [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
            const std::string range = req.get_header_value("Content-Range");
            long long first = 0, last = -1, total = -1;
            const bool isChunk = std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) == 3
                || std::sscanf(range.c_str(), "bytes %lld-%lld/*", &first, &last) == 2;
            // A missing header gives 0, which matches no chunk's span, so such a request is not
            // read straight into the session.
            const long long length = std::atoll(req.get_header_value("Content-Length").c_str());
            bool taking = false;
            std::string* into = nullptr;
            long long keep = 0;
            bool shortened = false;
            {
                std::lock_guard lock(mutex_);
                const auto it = sessions_.find(req.get_param_value("upload_id"));
                if (isChunk && it != sessions_.end()) {
                    Session& session = it->second;
                    // Three conditions for taking a chunk directly: it starts where the session
                    // ends, its span equals the body length, and the upload so far still fits with
                    // it. With 10 bytes received, "bytes 10-19/30" needs a length of 10. The
                    // received bytes are added for fits() because usage() leaves out open
                    // sessions.
                    if (first == session.received && last - first + 1 == length && fits(session.received + length)) {
                        taking = true;
                        keep = length;
                        // Used once, by the first accepted chunk longer than the set value;
                        // shorter chunks leave it waiting. With 4 set and a first chunk of 10
                        // bytes, 4 are kept and the answer is "bytes=0-3", so the client must send
                        // the rest again.
                        if (shortCommit_ && *shortCommit_ < length) {
                            keep = *shortCommit_;
                            shortCommit_.reset();
                            shortened = true;
                        }
                        if (keepUploads_) {
                            // The pointer is used after the lock is released. A std::map does not
                            // move its elements, so other sessions may come and go meanwhile, but
                            // this one must stay in the map and take one chunk at a time.
                            into = &session.file.bytes;
                            const long long whole = total >= 0 ? total : first + length;
                            const char* before = into->data();
                            // Reserves room for the whole upload at the first chunk if the total
                            // is known, so later chunks neither reallocate nor copy. Without a
                            // total, only the end of this chunk is known.
                            into->reserve(size_t(std::max<long long>(whole, first + keep)));
                            // A changed address means a new buffer; only then is the advice
                            // needed, and it has to come before the new pages are filled.
                            if (into->data() != before)
                                hugePages(into->data(), into->capacity());
                        }
                    }
                }
            }
            std::string body;
            bool whole = true;
            if (taking && into) {
                const size_t at = into->size();
                into->resize(at + size_t(keep));
                whole = readBody(req, read, into->data() + at, keep);
                // A chunk cut short commits nothing.
                if (!whole)
                    into->resize(at);
            } else if (taking) {
                // With uploads not kept, the chunk is read without a destination. Its length still
                // counts as received, but the finished file has no bytes from it and adds nothing
                // to usage().
                whole = readBody(req, read, nullptr, 0);
            } else {
                // The request was not accepted as a direct chunk, so its body is collected for the
                // checks below, which need its real size.
                read([&](const char* data, size_t n) {
                    body.append(data, n);
                    return true;
                });
            }

            std::lock_guard lock(mutex_);
            // Looked up again because the lock was released while the body was read, so the
            // earlier iterator is not relied on.
            const auto it = sessions_.find(req.get_param_value("upload_id"));
            if (it == sessions_.end())
                return driveError(res, 404, "notFound", "Upload session not found.");
            Session& session = it->second;
            // The received count has not been raised yet, so the client can send the same chunk
            // again from the same offset.
            if (taking && !whole) {
                res.status = 400;
                return;
            }
            if (taking)
                session.received += keep;
            // Answered before the completion check, as the client has to learn from "Range" how
            // much was kept. Without a received byte the header is left out, because there is no
            // last position to name.
            if (taking && shortened) {
                res.status = 308;
                if (session.received > 0)
                    res.set_header("Range", "bytes=0-" + std::to_string(session.received - 1));
                return;
            }
            if (taking) {
                // Taken in whole above.
            } else if (range.empty()) {
                // The whole content in one request.
                if (session.received != 0 || (session.total && *session.total != (long long)body.size()))
                    return driveError(res, 400, "badContent", "The body is not the whole upload.");
                if (!fits(body.size()))
                    return driveError(
                        res, 403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
                session.received = (long long)body.size();
                session.file.bytes = std::move(body);
                session.total = session.received;
            } else if (std::sscanf(range.c_str(), "bytes */%lld", &total) == 1) {
                // A status query.
            } else if (isChunk) {
                // A chunk that was not taken above always fails here: a wrong offset or length
                // gives 400, and one that lines up is answered as exceeding the quota.
                if (first != session.received || last - first + 1 != (long long)body.size())
                    return driveError(res, 400, "badContent", "Content-Range does not follow what was received.");
                return driveError(
                    res, 403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
            } else {
                return driveError(res, 400, "badContent", "Bad Content-Range.");
            }
            // A total given in the request replaces the one declared at the start; an unknown one
            // leaves it as it was.
            if (total >= 0)
                session.total = total;
            // Without a known total the upload stays open and goes on answering 308. On completion
            // the file gets a new id, separate from the upload id. The erase ends the life of the
            // session reference, so nothing after it may use it.
            if (session.total && session.received == *session.total) {
                const std::string id = fresh("f");
                files_[id] = std::move(session.file);
                sessions_.erase(it);
                res.status = 200;
                json(res, QJsonObject { { "id", QString::fromStdString(id) } });
                return;
            }
            res.status = 308;
            if (session.received > 0)
                res.set_header("Range", "bytes=0-" + std::to_string(session.received - 1));
        });

    // The download host: public files by id, optionally through a redirect.
    const auto servePublic = [this](const std::string& id, const httplib::Request& req, httplib::Response& res) {
        const auto it = files_.find(id);
        if (it == files_.end() || !it->second.publicRead) {
            res.status = 404;
            res.set_content("<html>Not found</html>", "text/html");
            return;
        }
        serveRange(req, res, it->second.bytes);
    };
    addRoute("GET", "/download", [this, servePublic](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const std::string id = req.get_param_value("id");
        // The redirect is sent without looking the file up, so for an unknown id the 404 comes
        // only from the second address.
        if (downloadRedirect_) {
            res.status = 302;
            res.set_header("Location", "/usercontent/" + id);
            return;
        }
        servePublic(id, req, res);
    });
    addRoute(
        "GET", R"(/usercontent/([^/]+))", [this, servePublic](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            servePublic(req.matches[1], req, res);
        });

    start();
}

void FakeGoogleDrive::setAPIKey(const std::string& key)
{
    std::lock_guard lock(mutex_);
    apiKey_ = key;
}

void FakeGoogleDrive::setKeepUploads(bool keep)
{
    std::lock_guard lock(mutex_);
    keepUploads_ = keep;
}

// Applies to one chunk; the chunk handler clears the value when it uses it.
void FakeGoogleDrive::shortCommitNext(long long bytes)
{
    std::lock_guard lock(mutex_);
    shortCommit_ = bytes;
}

void FakeGoogleDrive::setDownloadRedirect(bool on)
{
    std::lock_guard lock(mutex_);
    downloadRedirect_ = on;
}

// Stops the server while the maps the handlers use still exist.
FakeGoogleDrive::~FakeGoogleDrive()
{
    stop();
}

std::string FakeGoogleDrive::unauthorizedBody() const
{
    return R"({"error":{"code":401,"message":"Request had invalid authentication credentials.","status":"UNAUTHENTICATED"}})";
}

void FakeGoogleDrive::setLimit(std::optional<long long> bytes)
{
    std::lock_guard lock(mutex_);
    limit_ = bytes;
}

// Counts finished files, trashed ones included, but not open sessions. It takes no lock, because
// the handlers call it with mutex_ held.
long long FakeGoogleDrive::usage() const
{
    long long used = 0;
    for (const auto& [id, f] : files_)
        used += (long long)f.bytes.size();
    return used;
}

// Without a limit anything fits. With a limit of 100 and 90 used, 10 more fit and 11 do not.
bool FakeGoogleDrive::fits(long long more) const
{
    return !limit_ || usage() + more <= *limit_;
}

std::optional<FakeGoogleDrive::File> FakeGoogleDrive::file(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    const auto it = files_.find(id);
    if (it == files_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeGoogleDrive::ids() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, f] : files_)
        out.push_back(id);
    return out;
}

// Stores the file as given, with no check of quota or parents, and returns the id under which to
// find it.
std::string FakeGoogleDrive::put(const File& file)
{
    std::lock_guard lock(mutex_);
    const std::string id = fresh("f");
    files_[id] = file;
    return id;
}

void FakeGoogleDrive::trash(const std::string& id)
{
    std::lock_guard lock(mutex_);
    // Checked first because operator[] would otherwise create an empty file for an unknown id.
    // Only this entry is marked; files inside a trashed folder keep their own state.
    if (files_.count(id))
        files_[id].trashed = true;
}

void FakeGoogleDrive::remove(const std::string& id)
{
    std::lock_guard lock(mutex_);
    removeLocked(id);
}

// Needs mutex_ held. The entry is erased before its children are sought, so even folders that name
// each other as parents come to an end. A file with several parents goes as soon as one of them is
// removed.
void FakeGoogleDrive::removeLocked(const std::string& id)
{
    files_.erase(id);
    // Ids are copied out first, since the recursive calls erase from files_ and could invalidate
    // an iterator of a running loop. A child already removed through another branch is harmless,
    // as erasing an unknown id does nothing.
    std::vector<std::string> children;
    for (const auto& [child, f] : files_)
        if (std::find(f.parents.begin(), f.parents.end(), id) != f.parents.end())
            children.push_back(child);
    for (const auto& child : children)
        removeLocked(child);
}

} // namespace fakes
