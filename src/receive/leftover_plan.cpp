/*
 * Reconciles the record with the disk in two steps: of() only reads, sorting files into adopted
 * and lost with a byte amount for each, and applyTo() turns those amounts into changes of the
 * record. The amounts come from the record's partial pieces, so the plan must be applied before
 * these change, and only once, or the bytes would be added or subtracted again.
 */
#include "leftover_plan.h"

#include "files/transfer_paths.h"
#include "model/incoming_transfer.h"
#include "platform/debug_log.h"

LeftoverPlan LeftoverPlan::of(const IncomingTransfer& t, const std::set<qint64>& finishing, const Look& look)
{
    LeftoverPlan plan;
    if (!t.pieceSize)
        return plan;
    for (size_t i = 0; i < t.files.size(); ++i) {
        const FileEntry& f = t.files[i];
        // `finishing` holds positions in the list, while the record's own sets and maps are keyed
        // by the entry's index.
        if (f.size == 0 || t.filesDone.count(f.index) || finishing.count(qint64(i)))
            continue;
        const auto pieces = t.partial.find(f.index);
        const auto name = t.finalNames.find(f.index);
        const bool begun = pieces != t.partial.end() && !pieces->second.empty();
        if (!begun && name == t.finalNames.end())
            continue;
        const PieceWriter::Leftover left = look(qint64(i), name == t.finalNames.end() ? QString() : name->second);
        if (!left.known || left.partial)
            continue;
        qint64 counted = 0;
        if (begun) {
            for (const qint64 index : pieces->second)
                counted += std::max<qint64>(0, PieceWriter::pieceLength(f.size, *t.pieceSize, index));
        }
        // With a size of 100 and 60 bytes counted, 40 are adopted, so the file ends up counted
        // exactly once.
        if (name != t.finalNames.end() && left.finalSize == f.size) {
            plan.adopted[f.index] = f.size - counted;
        } else {
            debugLog(QStringLiteral("receiver: the partial file of %1 is gone; fetching it again")
                         .arg(TransferPaths::shown(TransferPaths::leafName(f.path))));
            plan.lost[f.index] = counted;
        }
    }
    return plan;
}

void LeftoverPlan::applyTo(IncomingTransfer& r) const
{
    for (const auto& [index, bytes] : adopted) {
        r.filesDone.insert(index);
        r.receivedBytes += bytes;
    }
    for (const auto& [index, bytes] : lost)
        r.receivedBytes = std::max<qint64>(0, r.receivedBytes - bytes);
    for (const auto* m : { &adopted, &lost }) {
        for (const auto& [index, bytes] : *m) {
            r.partial.erase(index);
            r.finalNames.erase(index);
        }
    }
}
