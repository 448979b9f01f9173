/*
 * Builds a SyncStatus for tests from plain arguments and derives connected from the kind: linked
 * and moving are connected, other kinds are not, whatever counts are passed.
 */
#pragma once

#include "sync/sync_status.h"

#include <optional>

// A folder's status as the sync engine reports it.
inline SyncStatus shareStatus(SyncStatus::Kind kind, const QString& text, int pending = 0, qint64 batch = 0,
    qint64 done = 0, std::optional<Readout> readout = std::nullopt)
{
    SyncStatus s;
    s.kind = kind;
    s.text = text;
    s.connected = kind == SyncStatus::Kind::linked || kind == SyncStatus::Kind::moving;
    s.pendingFiles = pending;
    s.batchBytes = batch;
    s.batchDone = done;
    s.readout = readout;
    return s;
}
