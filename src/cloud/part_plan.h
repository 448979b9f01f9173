#pragma once

#include "model/file_entry.h"

#include <QStringList>
#include <deque>
#include <optional>
#include <vector>

// Which parts of a cloud copy are still to go up. Per file one reference per
// part of `partBytes` plain bytes ("" for a part not up yet); the references
// stored by an earlier run are kept when the copy has the same shape, so a
// resumed run sends only what is missing. Pure.
struct PartPlan {
    struct Job {
        qint64 file = 0;
        qint64 part = 0;
        // Plain bytes of the part: a whole part but for a file's last.
        qint64 bytes = 0;
        qint64 key() const { return file * 100'000 + part; }
        friend bool operator==(const Job&, const Job&) = default;
    };

    std::vector<QStringList> layout;
    std::deque<Job> jobs;
    // Plain bytes of the parts already up.
    qint64 done = 0;

    static PartPlan of(
        const std::vector<FileEntry>& files, qint64 partBytes, const std::optional<std::vector<QStringList>>& stored);
    // The room a copy of `total` plain bytes needs in an account: every piece
    // sealed, and a margin for the manifest.
    static qint64 roomNeeded(qint64 total, qint64 pieceSize);
};
