// Peak memory of cloud downloads against a server that sends more than it
// was asked for. Not a speed benchmark: one process per run, its peak
// resident size printed at the end.
//
//   cloud_download_memory endless [requests]   whole reads of a manifest
//       that never ends (chunked, 1 MiB chunks, until the client hangs up)
//   cloud_download_memory ignored [requests]   ranged reads of 4 MiB pieces
//       at 512 MiB and on, each answered 200 with the whole 16 GiB object
//
// Each request runs at once, as the receiver's window does.
#include "cloud/cloud_download.h"
#include "loopback_listener.h"
#include "platform/config.h"
#include "platform/kestrove_error.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr qint64 MiB = 1 << 20;
constexpr qint64 objectSize = qint64(16) << 30;
constexpr qint64 piece = 4 * MiB + 28;

char patternAt(qint64 p)
{
    return char(p % 251);
}

// Answers every request on its own thread and sends until the client hangs up.
class Flood {
public:
    explicit Flood(bool endless)
        : endless_(endless)
    {
        listener_ = listenOnLoopback(port_);
        std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                std::thread([this, fd] { serve(fd); }).detach();
            }
        }).detach();
    }

    quint16 port() const { return port_; }

private:
    void serve(int fd)
    {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
            head += c;
        const std::string start = endless_
            ? "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
            : "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                + std::to_string(objectSize) + "\r\n\r\n";
        bool ok = ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) == ssize_t(start.size());
        std::string block(size_t(MiB), '\0');
        qint64 at = 0;
        while (ok && (endless_ || at < objectSize)) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = patternAt(at + qint64(i));
            at += qint64(block.size());
            std::string out = endless_ ? "100000\r\n" + block + "\r\n" : block;
            for (size_t sent = 0; ok && sent < out.size();) {
                const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                ok = n > 0;
                sent += size_t(std::max<ssize_t>(n, 0));
            }
        }
        ::close(fd);
    }

    bool endless_;
    int listener_ = -1;
    quint16 port_ = 0;
};

long peakKiB()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool endless = argc > 1 && std::strcmp(argv[1], "endless") == 0;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 12;
    QTemporaryDir home;
    platform::Config config = platform::Config::fromEnvironment();
    config.home = home.path();
    platform::Config::install(std::move(config));
    Flood flood(endless);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(flood.port());
    using platform::UserDefaults::setValue;
    setValue("kestrove.googleAPIBase", base);
    setValue("kestrove.googleDownloadBase", base);
    setValue("kestrove.googleAPIKey", "memory-key");

    std::atomic<int> done { 0 };
    int right = 0;
    QStringList errors;
    for (int i = 0; i < requests; ++i) {
        const qint64 offset = 512 * MiB + qint64(i) * piece;
        [](bool endless, qint64 offset, std::atomic<int>* done, int* right, QStringList* errors) -> QCoro::Task<> {
            try {
                auto fetching = endless
                    ? CloudDownload::fetch(CloudProvider::google, QStringLiteral("file"), 0, std::nullopt, false)
                    : CloudDownload::fetch(CloudProvider::google, QStringLiteral("file"), offset, piece, false);
                const QByteArray got = co_await std::move(fetching);
                bool same = !endless && got.size() == piece;
                for (qint64 k = 0; same && k < got.size(); ++k)
                    same = got[k] == patternAt(offset + k);
                if (same)
                    ++*right;
                else
                    errors->append(QStringLiteral("wrong bytes (%1)").arg(got.size()));
            } catch (const KestroveError& e) {
                errors->append(e.message());
            } catch (const std::exception& e) {
                errors->append(QString::fromUtf8(e.what()));
            }
            ++*done;
        }(endless, offset, &done, &right, &errors);
    }
    while (done.load() < requests)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    errors.removeDuplicates();
    std::printf("%s, %d requests: %d right, errors: %s\npeak RSS %.1f MiB\n", endless ? "endless" : "ignored", requests,
        right, qPrintable(errors.join(QStringLiteral("; "))), double(peakKiB()) / 1024.0);
    // The flood's threads are still sending: leave without joining them.
    std::fflush(stdout);
    ::_exit(0);
}
