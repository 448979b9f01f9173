#pragma once

#include "model/readout.h"

#include <QString>
#include <optional>

// The live status of one share for the views; never saved. The engine keeps
// `kind` in step with the link and the files left to move, so views and
// checks decide on it; `text` is for people only. Main thread.
struct SyncStatus {
    enum class Kind {
        // Nothing reported yet.
        starting,
        // No link to the other computer and nothing left to move.
        waiting,
        // Linked, nothing left to move.
        linked,
        // Linked, files left to move in this batch.
        moving,
        // Files left to move but no link: they move once it is back.
        interrupted,
    };

    Kind kind = Kind::starting;
    QString text;
    bool connected = false;
    int pendingFiles = 0;
    qint64 batchBytes = 0;
    qint64 batchDone = 0;
    std::optional<QString> current;
    std::optional<Readout> readout;

    // The kind a status of these facts has once the engine reported it.
    static Kind kindOf(bool connected, int pendingFiles)
    {
        if (pendingFiles > 0)
            return connected ? Kind::moving : Kind::interrupted;
        return connected ? Kind::linked : Kind::waiting;
    }
    // Files are left to move, whether linked or not.
    bool hasFilesToMove() const { return kind == Kind::moving || kind == Kind::interrupted; }

    friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};
