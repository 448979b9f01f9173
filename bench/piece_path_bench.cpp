// One piece on the sender's path from a file to a sealed frame, on one core:
// read into a buffer of its own and sealed into a second one, against read
// straight into its frame and sealed where it lies.
#include "net/transfer_headers.h"
#include "net/wire_crypto.h"
#include "send/file_reader.h"

#include <QTemporaryFile>
#include <benchmark/benchmark.h>
#include <memory>
#include <openssl/rand.h>

namespace {

const WireCrypto crypto(QUuid::createUuid(), WireCrypto::key(QByteArray("0123456789abcdef")));

constexpr qint64 MiB = 1024 * 1024;
// Large enough that consecutive pieces are different pages, small enough to
// stay in the page cache: the benchmark measures memory and the cipher, not
// the disk.
constexpr qint64 fileSize = 64 * MiB;

const QString& servedFile()
{
    static const std::unique_ptr<QTemporaryFile> file = [] {
        auto f = std::make_unique<QTemporaryFile>();
        f->open();
        QByteArray block(MiB, Qt::Uninitialized);
        for (qint64 done = 0; done < fileSize; done += MiB) {
            RAND_bytes(reinterpret_cast<unsigned char*>(block.data()), int(block.size()));
            f->write(block);
        }
        f->flush();
        return f;
    }();
    static const QString path = file->fileName();
    return path;
}

QByteArray headerOf(qint64 index)
{
    return WireMessage::encodeHeader(PieceHeader { 12, index }.toJson());
}

// The way pieces went before: one buffer from disk, a second for the frame.
QByteArray readThenSeal(FileReader& reader, qint64 index, qint64 size)
{
    std::optional<QByteArray> data = reader.read(servedFile(), index * size, size);
    return crypto.seal(WireMessage(WireKind::piece, headerOf(index), std::move(*data)));
}

// The sending engine's way: the frame is the only buffer.
QByteArray readIntoFrame(FileReader& reader, qint64 index, qint64 size)
{
    WireCrypto::Unsealed frame = WireCrypto::unsealed(WireKind::piece, headerOf(index), size);
    reader.read(servedFile(), index * size, size, frame.payload());
    return crypto.seal(std::move(frame));
}

template <QByteArray (*piece)(FileReader&, qint64, qint64)> void run(benchmark::State& state)
{
    const qint64 size = state.range(0);
    const qint64 pieces = fileSize / size;
    FileReader reader;
    // Warm the page cache and the allocator (see seal_bench), then time.
    for (qint64 i = 0; i < pieces; ++i)
        piece(reader, i, size);
    qint64 index = 0;
    for (auto _ : state) {
        QByteArray frame = piece(reader, index, size);
        benchmark::DoNotOptimize(frame.data());
        index = (index + 1) % pieces;
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void ReadThenSeal(benchmark::State& state)
{
    run<readThenSeal>(state);
}

void ReadIntoFrame(benchmark::State& state)
{
    run<readIntoFrame>(state);
}

} // namespace

BENCHMARK(ReadThenSeal)->Arg(1 * MiB)->Arg(4 * MiB)->Arg(16 * MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadIntoFrame)->Arg(1 * MiB)->Arg(4 * MiB)->Arg(16 * MiB)->Unit(benchmark::kMicrosecond);
