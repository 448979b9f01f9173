/*
 * Checks a list in two passes: the first takes the entries in order and collects the paths and
 * their parent folders, the second looks for clashes once both sets are complete, since the other
 * entry may come later. of() keeps the result beside the header, so problemFor() only adds the
 * comparison with the transfer.
 */
#include "manifest_check.h"

#include "files/transfer_paths.h"
#include "model/incoming_transfer.h"

#include <limits>
#include <unordered_set>

CheckedManifest CheckedManifest::of(ManifestHeader header)
{
    // This runs before the move below, which leaves `header` without its files.
    std::optional<QString> problem = ManifestCheck::listProblem(header);
    return CheckedManifest { std::move(header), std::move(problem) };
}

std::optional<QString> CheckedManifest::problemFor(const IncomingTransfer& transfer) const
{
    if (!transfer.files.empty() && header.files != transfer.files)
        return QStringLiteral("the list changed after it was first sent");
    return listProblem;
}

std::optional<QString> ManifestCheck::listProblem(const ManifestHeader& header)
{
    std::unordered_set<QString> files;
    std::unordered_set<QString> folders;
    qint64 total = 0;
    for (size_t i = 0; i < header.files.size(); ++i) {
        const FileEntry& f = header.files[i];
        if (auto problem = TransferPaths::problem(f.path))
            return problem;
        if (f.index != qint64(i))
            return QStringLiteral("the files are not numbered in order");
        // The sum is tested by subtraction because adding first could overflow; `total` stays
        // between 0 and the maximum.
        if (f.size < 0 || f.size > std::numeric_limits<qint64>::max() - total)
            return QStringLiteral("“%1” has an impossible size").arg(TransferPaths::shown(f.path));
        total += f.size;
        const QStringList parts = TransferPaths::components(f.path);
        const QString normal = parts.join(u'/');
        if (!files.insert(normal).second)
            return QStringLiteral("“%1” is listed twice").arg(TransferPaths::shown(f.path));
        // For “a/b/c” this adds “a” and “a/b”, but not the path itself.
        for (qsizetype n = 1; n < parts.size(); ++n)
            folders.insert(parts.mid(0, n).join(u'/'));
    }
    for (const QString& f : files) {
        if (folders.count(f))
            return QStringLiteral("“%1” is both a file and a folder").arg(TransferPaths::shown(f));
        if (files.count(f + TransferPaths::partialSuffix))
            return QStringLiteral("“%1” clashes with another file’s partial file").arg(TransferPaths::shown(f));
    }
    return std::nullopt;
}
