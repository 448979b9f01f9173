// What the other side of a synced folder says, as the engine takes it: a
// message (syncList, syncGet or syncPiece) whose payload may hold another
// message, and so on. File lists are checked as a received list is and
// planned against each other (the first the other side's list, then this
// side's list and the two baselines); piece requests are served from a
// folder of known files; piece answers go through a share's writer.
#include "fuzz_support.h"
#include "net/sync_headers.h"
#include "sync/sync_plan.h"
#include "sync/sync_scan.h"
#include "sync/sync_serve.h"
#include "sync/sync_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

using Files = QMap<QString, FileState>;

// The shared folder the requests are served from, and the one a writer writes in.
struct Folders {
    QTemporaryDir dir;
    QString served;
    QString written;
    QByteArray small = QByteArrayLiteral("hello world!");
    QByteArray big;
    FileState smallState { 12, 1'760'000'000.5 };
    FileState bigState { 1'000'000, 1'760'000'000 };
};

void put(const QString& path, const QByteArray& bytes, double mtime)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        std::abort();
    f.close();
    struct timeval times[2];
    for (auto& t : times) {
        t.tv_sec = time_t(mtime);
        t.tv_usec = suseconds_t((mtime - double(t.tv_sec)) * 1e6);
    }
    ::utimes(QFile::encodeName(path).constData(), times);
}

Folders& folders()
{
    static Folders f;
    static const bool made = [] {
        Folders* out = &f;
        out->served = out->dir.filePath("served");
        out->written = out->dir.filePath("written");
        out->big.resize(out->bigState.size);
        for (qsizetype i = 0; i < out->big.size(); ++i)
            out->big[i] = char(i * 31 + i / 4099);
        put(out->served + "/docs/a.txt", out->small, out->smallState.mtime);
        put(out->served + "/big.bin", out->big, out->bigState.mtime);
        put(out->served + "/.hidden", "h", 0);
        put(out->dir.filePath("outside/secret"), "secret", 0);
        QFile::link(out->dir.filePath("outside"), out->served + "/link");
        QDir().mkpath(out->written);
        return true;
    }();
    (void)made;
    return f;
}

// A list as a received one is taken: nothing the folder scan would never
// list, no number out of bounds, and every such entry kept.
void checkList(const Files& sent, const std::optional<Files>& kept)
{
    bool inBounds = true;
    for (auto it = sent.begin(); it != sent.end(); ++it)
        inBounds = inBounds && it->size >= 0 && it->size <= SyncScan::maxFileSize && std::isfinite(it->mtime)
            && std::fabs(it->mtime) <= SyncScan::maxTime;
    FUZZ_CHECK(kept.has_value() == inBounds);
    if (!kept)
        return;
    for (auto it = kept->begin(); it != kept->end(); ++it) {
        FUZZ_CHECK(sent.contains(it.key()) && sent.value(it.key()) == it.value());
        const auto parts = SyncScan::parts(it.key());
        FUZZ_CHECK(parts && parts->join(u'/') == it.key());
        for (const QString& part : *parts)
            FUZZ_CHECK(!part.isEmpty() && !part.startsWith(u'.'));
        FUZZ_CHECK(!it.key().endsWith(QStringLiteral(".kspart")));
        FUZZ_CHECK(SyncScan::resolve(QStringLiteral("/r"), it.key()) == QStringLiteral("/r/") + it.key());
    }
    for (auto it = sent.begin(); it != sent.end(); ++it) {
        const auto parts = SyncScan::parts(it.key());
        if (parts && parts->join(u'/') == it.key())
            FUZZ_CHECK(kept->contains(it.key()));
    }
}

void checkPlan(const Files& r, const Files& l, const Files& br, const Files& bl, bool readOnlyGuest)
{
    const SyncPlan::Decision d = SyncPlan::decide(r, l, br, bl, readOnlyGuest);
    QStringList order;
    for (const SyncPlan::Job& job : d.jobs) {
        // Only what the other side has is fetched, in the state it has it.
        FUZZ_CHECK(r.contains(job.path) && r.value(job.path) == job.state);
        FUZZ_CHECK(!(l.contains(job.path) && SyncScan::same(l.value(job.path), job.state)));
        FUZZ_CHECK(job.localBefore == (l.contains(job.path) ? std::optional(l.value(job.path)) : std::nullopt));
        if (job.conflictFirst)
            FUZZ_CHECK(!readOnlyGuest && l.contains(job.path) && SyncPlan::otherWins(job.state, l.value(job.path)));
        order.append(job.path);
    }
    // Visited once each, in composed order.
    FUZZ_CHECK(QSet<QString>(order.begin(), order.end()).size() == order.size());
    FUZZ_CHECK(SyncScan::sortedPaths(order) == order);
    for (const QString& p : d.trash) {
        // Only files the other side had and deleted, and this side still has.
        FUZZ_CHECK(!r.contains(p) && br.contains(p) && l.contains(p));
        FUZZ_CHECK(!d.local.contains(p) && !d.remote.contains(p));
    }
    // Paths the other side never had are left alone.
    for (auto it = bl.begin(); it != bl.end(); ++it)
        if (!r.contains(it.key()) && !br.contains(it.key()))
            FUZZ_CHECK(d.local.contains(it.key()) && d.local.value(it.key()) == it.value());
    // The other side's baseline holds what it had, or what it has now.
    for (auto it = d.remote.begin(); it != d.remote.end(); ++it)
        FUZZ_CHECK((br.contains(it.key()) && br.value(it.key()) == it.value())
            || (r.contains(it.key()) && r.value(it.key()) == it.value()));
    // A read-only guest takes every change of the other side.
    if (readOnlyGuest)
        for (auto it = r.begin(); it != r.end(); ++it)
            if (!br.contains(it.key()) || !SyncScan::same(*it, br.value(it.key())))
                FUZZ_CHECK(std::any_of(d.jobs.begin(), d.jobs.end(), [&](const auto& j) { return j.path == it.key(); })
                    || (l.contains(it.key()) && SyncScan::same(*it, l.value(it.key()))));
    qint64 total = 0;
    for (const SyncPlan::Job& job : d.jobs) {
        FUZZ_CHECK(job.state.size <= SyncScan::maxFileSize);
        total += job.state.size; // in bounds: each size is at most 2^50
    }
    FUZZ_CHECK(total >= 0);
}

void checkServe(const SyncGetHeader& request)
{
    Folders& f = folders();
    const auto piece = SyncServe::readPiece(request, f.served);
    // Which of the folder's files the path names, spelled any way resolving takes.
    const QByteArray* content = nullptr;
    FileState state;
    const QString named = SyncScan::parts(request.path).value_or(QStringList()).join(u'/');
    if (named == QStringLiteral("docs/a.txt")) {
        content = &f.small;
        state = f.smallState;
    } else if (named == QStringLiteral("big.bin")) {
        content = &f.big;
        state = f.bigState;
    }
    if (!piece) {
        // Refused: only where it must be.
        if (content && request.pieceSize > 0 && request.pieceSize <= SyncServe::maxServedPiece && request.index >= 0
            && SyncScan::same(state, request.state) && request.state.size == state.size
            && request.index < (state.size + request.pieceSize - 1) / request.pieceSize)
            FUZZ_CHECK(!"a piece that may be served was refused");
        return;
    }
    FUZZ_CHECK(content != nullptr);
    FUZZ_CHECK(request.pieceSize > 0 && request.pieceSize <= SyncServe::maxServedPiece && request.index >= 0);
    FUZZ_CHECK(SyncScan::same(state, request.state));
    const qint64 offset = request.index * request.pieceSize;
    FUZZ_CHECK(offset < state.size);
    FUZZ_CHECK(*piece == content->mid(offset, request.pieceSize));
}

void checkWrite(const SyncPieceHeader& header, const QByteArray& payload)
{
    Folders& f = folders();
    static const PeerLink* const link = reinterpret_cast<const PeerLink*>(0x1000);
    constexpr qint64 size = 10'000, pieceSize = 4096;
    SyncWriter writer;
    if (!writer.begin(f.written, QStringLiteral("f.bin"), size, pieceSize, nullptr))
        std::abort();
    for (qint64 i = 0; i < 3; ++i)
        writer.expect(QStringLiteral("f.bin"), i, link);
    quint64 generation = 0;
    const auto result = writer.write(link, header.path, header.index, header.ok, payload, &generation);
    const QString part = f.written + QStringLiteral("/f.bin.kspart");
    // Nothing lands outside the file's bytes, and only an asked-for piece of
    // exactly its length is written.
    FUZZ_CHECK(QFileInfo(part).size() <= size);
    if (result == SyncWriter::Result::written) {
        FUZZ_CHECK(header.ok && header.path == QStringLiteral("f.bin") && header.index >= 0 && header.index < 3);
        FUZZ_CHECK(payload.size() == std::min(pieceSize, size - header.index * pieceSize));
    }
    writer.abandon(QStringLiteral("f.bin"));
    FUZZ_CHECK(!QFileInfo::exists(part));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    folders();
    QByteArray rest(reinterpret_cast<const char*>(data), qsizetype(size));
    std::vector<Files> lists;
    // One message after another, each inside the payload of the one before.
    for (int depth = 0; depth < 4; ++depth) {
        const auto message = WireMessage::parse(rest);
        if (!message)
            break;
        fuzz::decodeEveryHeader(*message);
        switch (message->kind) {
        case WireKind::syncList: {
            // The list's own reader reads what the JSON reader reads, and its
            // writer writes what the JSON writer writes.
            const auto header = SyncListHeader::read(*message);
            FUZZ_CHECK(header == message->decode<SyncListHeader>());
            if (header) {
                FUZZ_CHECK(
                    SyncListHeader::message(header->files).header == WireMessage(WireKind::syncList, *header).header);
                const auto kept = SyncScan::checkedList(header->files);
                checkList(header->files, kept);
                lists.push_back(kept.value_or(Files {}));
            }
            break;
        }
        case WireKind::syncGet:
            if (const auto header = message->decode<SyncGetHeader>())
                checkServe(*header);
            break;
        case WireKind::syncPiece:
            if (const auto header = message->decode<SyncPieceHeader>())
                checkWrite(*header, message->payload);
            break;
        default:
            break;
        }
        rest = message->payload;
    }
    if (!lists.empty()) {
        lists.resize(4);
        checkPlan(lists[0], lists[1], lists[2], lists[3], size % 2 == 1);
    }
    return 0;
}
