#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace fakes {

// A static web host on 127.0.0.1 serving the files of one folder at the
// root, the way the real host serves the update feed and archive: a GET of
// "/NAME?…" answers the file NAME, 404 when it is missing. It notes every
// request with its User-Agent.
class FakeUpdateHost {
public:
    explicit FakeUpdateHost(QString folder);
    ~FakeUpdateHost();
    FakeUpdateHost(const FakeUpdateHost&) = delete;
    FakeUpdateHost& operator=(const FakeUpdateHost&) = delete;

    // "http://127.0.0.1:PORT/get/": the web base whose site is this host.
    QString webBase() const;
    // "PATH UA" of each request so far.
    QStringList requests() const;

private:
    std::unique_ptr<httplib::Server> server_;
    QString folder_;
    quint16 port_ = 0;
    mutable std::mutex mutex_;
    QStringList requests_;
    std::thread thread_;
};

} // namespace fakes
