// A 1 GiB file up to the Drive fake on loopback and back, the way a cloud
// copy does it: four parts of 64 sealed 4 MiB pieces, four at a time, in
// 16 MiB chunks; then every piece fetched by its own ranged read, eight at a
// time, and opened. Beside it the floor of the same work without the
// network: reading, sealing and chunking a part, and opening its pieces.
#include "cloud/cloud_download.h"
#include "cloud/cloud_seal.h"
#include "cloud/cloud_upload.h"
#include "fakes/fake_google_drive.h"
#include "loopback_listener.h"
#include "platform/config.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr qint64 MiB = 1 << 20;
constexpr qint64 piece = 4 * MiB;
constexpr qint64 perPart = 64;
constexpr qint64 fileSize = 1024 * MiB;

// A loopback server that speaks just enough of Drive's resumable upload
// (open, chunks answered 308 with their Range or 200 at the end, the
// permission) and reads bodies in 1 MiB reads and drops them. The Drive fake
// reads request bodies 4 KiB at a time; against this one what is measured is
// the client: reading, sealing and the HTTP exchange.
class DriveSink {
public:
    DriveSink()
    {
        listener_ = listenOnLoopback(port_);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                std::thread([this, fd] { serve(fd); }).detach();
            }
        });
    }
    ~DriveSink()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }

private:
    void serve(int fd)
    {
        std::string buffer(1 << 20, '\0');
        std::string head;
        size_t have = 0; // bytes of buffer[0, have) not yet used
        for (;;) {
            size_t end;
            while ((end = std::string_view(buffer.data(), have).find("\r\n\r\n")) == std::string_view::npos) {
                const ssize_t got = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
                if (got <= 0) {
                    ::close(fd);
                    return;
                }
                have += size_t(got);
            }
            head.assign(buffer.data(), end + 4);
            std::memmove(buffer.data(), buffer.data() + end + 4, have - end - 4);
            have -= end + 4;
            long long length = header(head, "\r\ncontent-length:");
            const long long fromBuffer = std::min<long long>(length, (long long)have);
            std::memmove(buffer.data(), buffer.data() + fromBuffer, have - size_t(fromBuffer));
            have -= size_t(fromBuffer);
            length -= fromBuffer;
            while (length > 0) {
                const ssize_t got = ::recv(fd, buffer.data(), std::min<size_t>(buffer.size(), size_t(length)), 0);
                if (got <= 0) {
                    ::close(fd);
                    return;
                }
                length -= got;
            }
            std::string answer;
            if (head.rfind("POST /upload/", 0) == 0) {
                answer = "HTTP/1.1 200 OK\r\nLocation: " + base().toStdString() + "session/"
                    + std::to_string(++sessions_) + "\r\nContent-Length: 0\r\n\r\n";
            } else if (head.rfind("PUT /session/", 0) == 0) {
                // "bytes first-last/total"
                const size_t at = lower(head).find("content-range: bytes ");
                long long first = 0, last = 0, total = 0;
                std::sscanf(head.c_str() + at + 21, "%lld-%lld/%lld", &first, &last, &total);
                if (last + 1 == total) {
                    const std::string body = "{\"id\":\"sink" + std::to_string(++files_) + "\"}";
                    answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                        + std::to_string(body.size()) + "\r\n\r\n" + body;
                } else {
                    answer = "HTTP/1.1 308 Resume Incomplete\r\nRange: bytes=0-" + std::to_string(last)
                        + "\r\nContent-Length: 0\r\n\r\n";
                }
            } else {
                answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            }
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size())) {
                ::close(fd);
                return;
            }
        }
    }
    static std::string lower(std::string s)
    {
        for (char& c : s)
            c = char(std::tolower((unsigned char)c));
        return s;
    }
    static long long header(const std::string& head, const char* name)
    {
        const std::string l = lower(head);
        const size_t at = l.find(name);
        return at == std::string::npos ? 0 : std::atoll(l.c_str() + at + std::strlen(name));
    }

    int listener_ = -1;
    quint16 port_ = 0;
    std::thread acceptor_;
    std::atomic<int> sessions_ { 0 };
    std::atomic<int> files_ { 0 };
};

// CPU time of the whole process (client, its threads and the server in it).
double processSeconds()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reported beside each figure: the process's CPU seconds per GiB, and the
// machine's load average over the last minute as the run ends.
void report(benchmark::State& state, double cpuBefore)
{
    state.counters["cpu_s_per_GiB"] = (processSeconds() - cpuBefore) / double(std::max<int64_t>(state.iterations(), 1));
    double load[1] = { 0 };
    if (::getloadavg(load, 1) == 1)
        state.counters["load1"] = load[0];
}

struct World {
    QCoreApplication* app = nullptr;
    QTemporaryDir home;
    QTemporaryDir files { QStringLiteral("/dev/shm/kestrove-bench-XXXXXX") };
    std::unique_ptr<fakes::FakeGoogleDrive> drive;
    QString token;
    QString folder;
    QString path;
    SymmetricKey key {};

    World()
    {
        static int argc = 1;
        static char name[] = "cloud_transfer_bench";
        static char* argv[] = { name, nullptr };
        app = QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
        platform::Config config = platform::Config::fromEnvironment();
        config.home = home.path();
        platform::Config::install(std::move(config));
        drive = std::make_unique<fakes::FakeGoogleDrive>();
        drive->setAPIKey("bench-key");
        using platform::UserDefaults::setValue;
        setValue("kestrove.googleAPIBase", drive->base());
        setValue("kestrove.googleDownloadBase", drive->base());
        setValue("kestrove.googleAPIKey", "bench-key");
        token = QString::fromStdString(drive->issueAccessToken());
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = (unsigned char)(i * 13 + 1);
        const QString dir = files.isValid() ? files.path() : home.path();
        path = QDir(dir).filePath(QStringLiteral("one-gib.bin"));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        QByteArray block(16 * MiB, Qt::Uninitialized);
        QRandomGenerator random(42);
        random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        for (qint64 written = 0; written < fileSize; written += block.size())
            f.write(block);
        f.close();
        folder
            = wait(CloudUpload::makeFolder(CloudProvider::google, QStringLiteral("bench"), QUuid::createUuid(), token));
    }

    template <typename T> T wait(QCoro::Task<T> task)
    {
        std::optional<T> out;
        [](QCoro::Task<T> t, std::optional<T>* out) -> QCoro::Task<> { *out = co_await std::move(t); }(
                                                        std::move(task), &out);
        while (!out)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return *out;
    }

    CloudUpload::Part part(qint64 j) const
    {
        CloudUpload::Part p;
        p.provider = CloudProvider::google;
        p.path = path;
        p.fileSize = fileSize;
        p.fileIndex = 0;
        p.firstPiece = j * perPart;
        p.pieces = perPart;
        p.name = QStringLiteral("00000-%1.ksc").arg(j, 4, 10, QLatin1Char('0'));
        p.folder = folder;
        p.key = key;
        p.piece = piece;
        const QString t = token;
        p.token = [t]() -> QCoro::Task<QString> { co_return t; };
        return p;
    }

    // Uploads the four parts at once; their references.
    std::vector<QString> upload()
    {
        std::vector<QString> refs(4);
        int done = 0;
        for (qint64 j = 0; j < 4; ++j)
            [](World* w, qint64 j, QString* out, int* done) -> QCoro::Task<> {
                try {
                    *out = co_await CloudUpload::uploadPart(w->part(j));
                } catch (const std::exception& e) {
                    qFatal("upload of part %lld failed: %s", j, e.what());
                }
                ++*done;
            }(this, j, &refs[size_t(j)], &done);
        while (done < 4)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return refs;
    }

    // Fetches and opens every piece, eight requests in flight.
    qint64 download(const std::vector<QString>& refs)
    {
        const qint64 pieces = fileSize / piece;
        qint64 next = 0, opened = 0, running = 0;
        std::function<void()> more;
        more = [&] {
            while (running < 8 && next < pieces) {
                const qint64 k = next++;
                ++running;
                const auto span = *CloudSeal::pieceSpan(piece, perPart, fileSize, k);
                [](World* w, QString ref, CloudSeal::PieceSpan span, qint64 k, qint64* opened, qint64* running,
                    std::function<void()>* more) -> QCoro::Task<> {
                    const QByteArray box
                        = co_await CloudDownload::fetch(CloudProvider::google, ref, span.offset, span.length, false);
                    if (CloudSeal::open(box, w->key, CloudSeal::aad(0, k)))
                        ++*opened;
                    --*running;
                    (*more)();
                }(this, refs[size_t(span.part)], span, k, &opened, &running, &more);
            }
        };
        more();
        while (running > 0 || next < pieces)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return opened;
    }
};

World& world()
{
    static World w;
    return w;
}

void UploadOneGiB(benchmark::State& state)
{
    World& w = world();
    const double cpu = processSeconds();
    for (auto _ : state) {
        const auto refs = w.upload();
        state.PauseTiming();
        for (const QString& ref : refs)
            w.drive->remove(ref.toStdString());
        state.ResumeTiming();
    }
    report(state, cpu);
    state.SetBytesProcessed(state.iterations() * fileSize);
}

// The same into a fake that checks and counts every chunk but keeps no
// bytes: what is left is the client's reading, sealing and sending, and the
// HTTP exchange on loopback.
void UploadOneGiBNotKept(benchmark::State& state)
{
    World& w = world();
    w.drive->setKeepUploads(false);
    const double cpu = processSeconds();
    for (auto _ : state) {
        const auto refs = w.upload();
        state.PauseTiming();
        for (const QString& ref : refs)
            w.drive->remove(ref.toStdString());
        state.ResumeTiming();
    }
    report(state, cpu);
    w.drive->setKeepUploads(true);
    state.SetBytesProcessed(state.iterations() * fileSize);
}

// The same against the sink: the client's own rate, with nothing kept or
// checked on the other side.
void UploadOneGiBToASink(benchmark::State& state)
{
    World& w = world();
    DriveSink sink;
    using platform::UserDefaults::setValue;
    setValue("kestrove.googleAPIBase", sink.base());
    const double cpu = processSeconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(w.upload());
    report(state, cpu);
    setValue("kestrove.googleAPIBase", w.drive->base());
    state.SetBytesProcessed(state.iterations() * fileSize);
}

void DownloadOneGiB(benchmark::State& state)
{
    World& w = world();
    const auto refs = w.upload();
    const double cpu = processSeconds();
    for (auto _ : state) {
        if (w.download(refs) != fileSize / piece)
            state.SkipWithError("a piece did not open");
    }
    report(state, cpu);
    state.SetBytesProcessed(state.iterations() * fileSize);
    for (const QString& ref : refs)
        w.drive->remove(ref.toStdString());
}

// The floor without the network: one 256 MiB part read, sealed and cut
// into chunks, and its pieces opened again.
void SealAndOpenOnePart(benchmark::State& state)
{
    World& w = world();
    QFile f(w.path);
    f.open(QIODevice::ReadOnly);
    QByteArray plain(piece, Qt::Uninitialized);
    QByteArray box(piece + CloudSeal::overhead, Qt::Uninitialized);
    for (auto _ : state) {
        f.seek(0);
        for (qint64 k = 0; k < perPart; ++k) {
            f.read(plain.data(), piece);
            CloudSeal::sealInto(plain, w.key, CloudSeal::aad(0, k), box.data());
            benchmark::DoNotOptimize(CloudSeal::open(box, w.key, CloudSeal::aad(0, k)));
        }
    }
    state.SetBytesProcessed(state.iterations() * perPart * piece);
}

} // namespace

BENCHMARK(UploadOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(UploadOneGiBNotKept)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(UploadOneGiBToASink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(DownloadOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SealAndOpenOnePart)->Unit(benchmark::kMillisecond)->UseRealTime();
