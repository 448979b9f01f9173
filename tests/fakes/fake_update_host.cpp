/*
 * Serves files over HTTP from a thread started in the constructor, which returns only once the
 * server is listening. The handler notes each request first, found or not, then reads the file
 * afresh, so a test may change the folder between requests. Only plain names directly in the
 * folder are served.
 */
#include "fake_update_host.h"

#include <QDir>
#include <QFile>
#include <httplib.h>

namespace fakes {

FakeUpdateHost::FakeUpdateHost(QString folder)
    : server_(std::make_unique<httplib::Server>())
    , folder_(std::move(folder))
{
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        const QString path = QString::fromStdString(req.path);
        {
            std::lock_guard lock(mutex_);
            requests_ << path + u' ' + QString::fromStdString(req.get_header_value("User-Agent"));
        }
        const QString name = path.mid(1);
        QFile file(QDir(folder_).filePath(name));
        if (name.isEmpty() || name.contains(u'/') || !file.open(QIODevice::ReadOnly)) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
        }
        const QByteArray body = file.readAll();
        res.set_content(body.toStdString(), "application/octet-stream");
    });
    // One request per connection, so that no idle kept-alive connection holds up stop().
    server_->set_keep_alive_max_count(1);
    port_ = quint16(server_->bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() ends only a server that is already running.
    while (!server_->is_running())
        std::this_thread::yield();
}

FakeUpdateHost::~FakeUpdateHost()
{
    server_->stop();
    thread_.join();
}

QString FakeUpdateHost::webBase() const
{
    return QStringLiteral("http://127.0.0.1:%1/get/").arg(port_);
}

QStringList FakeUpdateHost::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace fakes
