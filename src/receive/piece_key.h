#pragma once

#include <QHashFunctions>
#include <QtGlobal>
#include <unordered_set>

// One piece of one file of an incoming transfer: the file's position in the
// manifest and the piece's number within it. A plain value.
struct PieceKey {
    qint64 file = 0;
    qint64 index = 0;
    friend bool operator==(const PieceKey&, const PieceKey&) = default;
};

struct PieceKeyHash {
    size_t operator()(const PieceKey& k) const noexcept { return qHashMulti(0, k.file, k.index); }
};

using PieceSet = std::unordered_set<PieceKey, PieceKeyHash>;
