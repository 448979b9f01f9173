/*
 * Splits each file into parts and sorts them into bytes done and jobs to send, in file and part
 * order. partBytes must be above zero.
 */
#include "part_plan.h"

#include "cloud/cloud_seal.h"

#include <algorithm>

PartPlan PartPlan::of(
    const std::vector<FileEntry>& files, qint64 partBytes, const std::optional<std::vector<QStringList>>& stored)
{
    PartPlan plan;
    for (const FileEntry& f : files) {
        QStringList parts;
        // Rounds up: 250 bytes in parts of 100 make 3, the last holding 50. An empty file has no
        // parts.
        const qint64 n = f.size > 0 ? (f.size + partBytes - 1) / partBytes : 0;
        for (qint64 p = 0; p < n; ++p)
            parts.append(QString());
        plan.layout.push_back(parts);
    }
    // Stored references are kept only if every file has the same part count; one mismatch drops
    // them all.
    if (stored && stored->size() == plan.layout.size()) {
        bool same = true;
        for (size_t i = 0; i < plan.layout.size() && same; ++i)
            same = (*stored)[i].size() == plan.layout[i].size();
        if (same)
            plan.layout = *stored;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const FileEntry& f = files[i];
        for (qint64 p = 0; p < qint64(plan.layout[i].size()); ++p) {
            const qint64 bytes = std::min(f.size - p * partBytes, partBytes);
            if (!plan.layout[i][p].isEmpty())
                plan.done += bytes;
            else
                plan.jobs.push_back(Job { qint64(i), p, bytes });
        }
    }
    return plan;
}

qint64 PartPlan::roomNeeded(qint64 total, qint64 pieceSize)
{
    return total + (total + pieceSize - 1) / pieceSize * CloudSeal::overhead + qint64(1'048'576);
}
