#pragma once

#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace fakes {

// A public-address echo service on 127.0.0.1: answers a GET at its path with
// a plain-text body (an address, or a lie), or refuses (an HTTP error), or
// holds the request without answering until it stops.
class FakeEchoService {
public:
    enum class Mode { answer, refuse, silent };

    explicit FakeEchoService(QString body = QStringLiteral("203.0.113.7\n"), QString path = QStringLiteral("/"));
    ~FakeEchoService();
    FakeEchoService(const FakeEchoService&) = delete;
    FakeEchoService& operator=(const FakeEchoService&) = delete;

    QString url() const;
    void setBody(const QString& body);
    void setMode(Mode mode);
    int hits() const;

private:
    std::unique_ptr<httplib::Server> server_;
    QString path_;
    quint16 port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    QString body_;
    Mode mode_ = Mode::answer;
    int hits_ = 0;
    std::thread thread_;
};

} // namespace fakes
