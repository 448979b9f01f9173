#pragma once

#include "net/transfer_headers.h"

#include <QString>
#include <optional>

struct IncomingTransfer;

// A sender's list of files, decoded and checked before the engine takes it.
// The check needs nothing but the list: for 100,000 files it is most of a
// second of work, so link threads do it and hand the result to the main
// thread. A plain value; the functions are pure and safe on any thread.
struct CheckedManifest {
    ManifestHeader header;
    // What listProblem() found, if anything.
    std::optional<QString> listProblem;

    // Checks `header` on the calling thread.
    static CheckedManifest of(ManifestHeader header);
    // Why the list can't be taken for `transfer`, if anything: a list that
    // differs from the one first taken, or the list's own problem.
    std::optional<QString> problemFor(const IncomingTransfer& transfer) const;
};

namespace ManifestCheck {

// Every name comes from the sender: none may lead outside the transfer's
// folder, no two files may share a partial file, the files are numbered in
// order and their sizes add up within 64 bits. The sentence names the first
// problem, for the transfer's note.
std::optional<QString> listProblem(const ManifestHeader& header);

} // namespace ManifestCheck
