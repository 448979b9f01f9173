// Sealing and opening piece messages on one core, against the bare cipher.
#include "net/wire_crypto.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

const WireCrypto crypto(QUuid::createUuid(), WireCrypto::key(QByteArray("0123456789abcdef")));

WireMessage pieceOf(qsizetype size)
{
    QByteArray payload(size, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(payload.data()), int(size));
    return WireMessage(WireKind::piece, QByteArray(R"({"file":12,"index":345})"), payload);
}

void Seal(benchmark::State& state)
{
    const WireMessage m = pieceOf(state.range(0));
    // Memory the process has never touched is slow to fault in on the
    // benchmark machines (tens of microseconds a page). malloc serves the
    // first large frame from a fresh mapping and the next from fresh heap;
    // only then does it keep a block of that size warm, as in a running link.
    for (int i = 0; i < 3; ++i)
        crypto.seal(m);
    for (auto _ : state) {
        QByteArray frame = crypto.seal(m);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Open(benchmark::State& state)
{
    const QByteArray body = crypto.seal(pieceOf(state.range(0))).mid(4);
    for (int i = 0; i < 3; ++i) // warm, as for Seal
        crypto.open(body);
    for (auto _ : state) {
        WireMessage m = crypto.open(body);
        benchmark::DoNotOptimize(m.payload.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: AES-256-GCM from one buffer into another of the same size (the
// memory traffic of a seal), context and key set up once, nothing allocated,
// no random nonce drawn.
void CipherOnly(benchmark::State& state)
{
    const QByteArray source(state.range(0), '\x5a');
    QByteArray buffer(state.range(0), '\0');
    unsigned char nonce[12] = {};
    unsigned char tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_EncryptInit_ex2(ctx, cipher, crypto.key().data(), nonce, nullptr);
    for (auto _ : state) {
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
        auto* p = reinterpret_cast<unsigned char*>(buffer.data());
        int n = 0;
        EVP_EncryptUpdate(ctx, p, &n, reinterpret_cast<const unsigned char*>(source.constData()), int(source.size()));
        EVP_EncryptFinal_ex(ctx, p + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// On a shared machine the fastest repetition is the best estimate of the
// uncontended cost; run with --benchmark_repetitions to get it.
void sizes(benchmark::internal::Benchmark* b, bool small)
{
    if (small)
        b->Arg(1 * KiB);
    b->Arg(1 * MiB)->Arg(4 * MiB)->Arg(16 * MiB)->Unit(benchmark::kMicrosecond);
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

} // namespace

BENCHMARK(CipherOnly)->Apply([](auto* b) { sizes(b, false); });
BENCHMARK(Seal)->Apply([](auto* b) { sizes(b, true); });
BENCHMARK(Open)->Apply([](auto* b) { sizes(b, true); });
