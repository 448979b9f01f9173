#pragma once

#include "files/piece_writer.h"

#include <QString>
#include <functional>
#include <map>
#include <set>

struct IncomingTransfer;

// What an earlier run left of the files it had begun, reconciled with the
// record. A file begun earlier whose partial file is gone was either renamed
// just before that run ended, and then its recorded final name holds a file
// of its size, or it was lost: then its recorded pieces are forgotten and it
// comes again whole instead of with holes. Only a name recorded as picked for
// the file is ever taken for it, so a file that was there before is never
// counted as received. A plain value; deciding it touches nothing.
struct LeftoverPlan {
    // File index -> bytes of it not counted yet: taken as finished.
    std::map<qint64, qint64> adopted;
    // File index -> bytes counted for it: fetched again.
    std::map<qint64, qint64> lost;

    bool empty() const { return adopted.empty() && lost.empty(); }

    // What is on the disk of one file (by position), given the final name
    // recorded for it (empty when none): a PieceWriter's leftover().
    using Look = std::function<PieceWriter::Leftover(qint64 file, const QString& name)>;
    // Looks only at files begun or named, not empty, not done and not in
    // `finishing` (by position); needs the transfer's piece size.
    static LeftoverPlan of(const IncomingTransfer& transfer, const std::set<qint64>& finishing, const Look& look);

    // The record with the plan taken in: adopted files done, the bytes of
    // lost ones no longer counted, and neither keeps pieces or a name.
    void applyTo(IncomingTransfer& transfer) const;
};
