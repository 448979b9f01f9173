#pragma once

#include "fake_cloud_server.h"

namespace fakes {

// Google's OAuth endpoints and the part of Drive v3 the application uses,
// in memory on 127.0.0.1: sign-in ("/o/oauth2/v2/auth", "/token"), "about"
// (e-mail and storage quota), folders and files (create, read "trashed",
// media download with ranges, delete with everything inside, public-read
// permission) and resumable uploads ("upload/drive/v3/files", then PUTs with
// "Content-Range", 308 until the last byte). A full account answers 403
// "storageQuotaExceeded"; a missing file 404.
class FakeGoogleDrive : public FakeCloudServer {
public:
    FakeGoogleDrive();
    ~FakeGoogleDrive() override;

    // Bytes the account may hold; none is an account without a limit.
    void setLimit(std::optional<long long> bytes);
    long long usage() const;

    struct File {
        std::string name;
        std::string mimeType;
        std::vector<std::string> parents;
        std::string bytes;
        bool trashed = false;
        bool publicRead = false;
    };
    std::optional<File> file(const std::string& id) const;
    // Ids of files and folders, in no particular order.
    std::vector<std::string> ids() const;
    // Makes a file directly, as if the user had put it there.
    std::string put(const File& file);
    void trash(const std::string& id);
    // The API key public downloads must carry on the key route; empty
    // refuses every key (403), as Drive does for a key it does not know.
    void setAPIKey(const std::string& key);
    // The next chunk of a resumable upload keeps only its first `bytes`
    // bytes and answers 308 with the range held, as a short commit does.
    void shortCommitNext(long long bytes);
    // Off: chunks of resumable uploads are checked and counted as usual but
    // their bytes are not kept (the object holds none), so a benchmark sees
    // the cost of uploading, not of a memory store.
    void setKeepUploads(bool keep);
    // The download host answers with a redirect to another path of the
    // fake, which serves the bytes.
    void setDownloadRedirect(bool on);
    void remove(const std::string& id);

protected:
    std::string unauthorizedBody() const override;

private:
    bool fits(long long more) const;
    void removeLocked(const std::string& id);

    struct Session {
        File file;
        std::optional<long long> total;
        // Bytes taken so far (kept in file.bytes unless uploads are dropped).
        long long received = 0;
    };
    std::map<std::string, File> files_;
    std::map<std::string, Session> sessions_;
    std::optional<long long> limit_;
    std::string apiKey_;
    std::optional<long long> shortCommit_;
    bool keepUploads_ = true;
    bool downloadRedirect_ = false;
};

} // namespace fakes
