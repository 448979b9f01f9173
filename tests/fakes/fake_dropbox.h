#pragma once

#include "fake_cloud_server.h"

namespace fakes {

// Dropbox's OAuth endpoints and the part of API v2 the application uses, in
// memory on 127.0.0.1, both the API and the content host on one port:
// sign-in ("/oauth2/authorize", "/oauth2/token"), the account's e-mail,
// token revocation, space usage, upload sessions (start, append_v2, finish),
// small uploads, shared links (and the existing link on a second ask) with
// direct downloads under "/s/", temporary upload links, downloads with
// ranges and deletion. Paths compare without regard to case, as Dropbox's
// do. A full account answers 409 "insufficient_space"; a missing path 409
// "not_found".
class FakeDropbox : public FakeCloudServer {
public:
    FakeDropbox();
    ~FakeDropbox() override;

    void setAllocated(long long bytes);
    long long used() const;

    // The bytes stored at a path, none when there is no file there.
    std::optional<std::string> file(const std::string& path) const;
    // Paths of every file, lower-cased.
    std::vector<std::string> paths() const;
    void put(const std::string& path, const std::string& bytes);

protected:
    std::string unauthorizedBody() const override;

private:
    bool fits(long long more) const;
    std::string store(const std::string& path, const std::string& bytes);

    struct Entry {
        std::string display;
        std::string bytes;
        std::string id;
    };
    std::map<std::string, Entry> files_; // by lower-cased path
    std::map<std::string, std::string> sessions_;
    std::map<std::string, std::string> links_; // lower-cased path → link id
    std::map<std::string, std::string> uploadLinks_; // link id → path
    long long allocated_ = 2LL << 30;
};

} // namespace fakes
