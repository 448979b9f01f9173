// A 1 GiB file up to the Drive fake on loopback and back, the way a cloud
// copy does it: four parts of 64 sealed 4 MiB pieces, four at a time, in
// 16 MiB chunks; then every piece fetched by its own ranged read, eight at a
// time, and opened. Beside it the floor of the same work without the
// network: reading, sealing and chunking a part, and opening its pieces.
#include "cloud/cloud_download.h"
#include "cloud/cloud_seal.h"
#include "cloud/cloud_upload.h"
#include "fakes/fake_google_drive.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

constexpr qint64 MiB = 1 << 20;
constexpr qint64 piece = 4 * MiB;
constexpr qint64 perPart = 64;
constexpr qint64 fileSize = 1024 * MiB;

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
        qputenv("KESTROVE_HOME", QFile::encodeName(home.path()));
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
                *out = co_await CloudUpload::uploadPart(w->part(j));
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
    for (auto _ : state) {
        const auto refs = w.upload();
        state.PauseTiming();
        for (const QString& ref : refs)
            w.drive->remove(ref.toStdString());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}

// The same into a fake that checks and counts every chunk but keeps no
// bytes: what is left is the client's reading, sealing and sending, and the
// HTTP exchange on loopback.
void UploadOneGiBNotKept(benchmark::State& state)
{
    World& w = world();
    w.drive->setKeepUploads(false);
    for (auto _ : state) {
        const auto refs = w.upload();
        state.PauseTiming();
        for (const QString& ref : refs)
            w.drive->remove(ref.toStdString());
        state.ResumeTiming();
    }
    w.drive->setKeepUploads(true);
    state.SetBytesProcessed(state.iterations() * fileSize);
}

void DownloadOneGiB(benchmark::State& state)
{
    World& w = world();
    const auto refs = w.upload();
    for (auto _ : state) {
        if (w.download(refs) != fileSize / piece)
            state.SkipWithError("a piece did not open");
    }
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
BENCHMARK(DownloadOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(SealAndOpenOnePart)->Unit(benchmark::kMillisecond)->UseRealTime();
