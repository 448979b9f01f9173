/*
 * Runs a small HTTP server on its own thread and answers GET requests according to a mode that can
 * be switched while it runs. The constructor returns only once the server is accepting, so url()
 * can be used at once. Handlers and setters share the body, mode and counter under mutex_.
 */
#include "fake_echo_service.h"

#include <httplib.h>

namespace fakes {

FakeEchoService::FakeEchoService(QString body, QString path)
    : server_(std::make_unique<httplib::Server>())
    , path_(std::move(path))
    , body_(std::move(body))
{
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        // Counted before the path is checked, so requests answered with 404 are included.
        ++hits_;
        if (QString::fromStdString(req.path) != path_) {
            res.status = 404;
            res.set_content("not here", "text/plain");
            return;
        }
        switch (mode_) {
        case Mode::answer:
            res.set_content(body_.toStdString(), "text/plain");
            return;
        case Mode::refuse:
            res.status = 503;
            res.set_content("Service Unavailable", "text/plain");
            return;
        case Mode::silent:
            // Waiting releases the lock, so setters and other requests can go on meanwhile.
            stopping_.wait(lock, [this] { return stopped_; });
            return;
        }
    });
    // One request per connection: a kept-alive connection would hold stop() for the keep-alive time-out.
    server_->set_keep_alive_max_count(1);
    port_ = quint16(server_->bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server whose accept loop has started.
    while (!server_->is_running())
        std::this_thread::yield();
}

// Silent requests must be woken first: a handler still waiting would keep the server thread from
// ending, and join() would hang.
FakeEchoService::~FakeEchoService()
{
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    server_->stop();
    thread_.join();
}

QString FakeEchoService::url() const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path_);
}

void FakeEchoService::setBody(const QString& body)
{
    std::lock_guard lock(mutex_);
    body_ = body;
}

void FakeEchoService::setMode(Mode mode)
{
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

int FakeEchoService::hits() const
{
    std::lock_guard lock(mutex_);
    return hits_;
}

} // namespace fakes
