#pragma once

#include "incoming_transfer.h"
#include "outgoing_transfer.h"
#include "receive_box.h"
#include "sync_share.h"

#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

// Everything the application remembers about its transfers, synced folders and
// receiving links: the content of "transfers.json". The application core reads
// it once at start and writes it whole after every change, on the main thread;
// it has no other writer. The file holds transfer secrets and is private to the
// user (mode 0600).
struct SavedState {
    std::vector<OutgoingTransfer> outgoing;
    std::vector<IncomingTransfer> incoming;
    std::vector<SyncShare> syncs;
    std::vector<ReceiveBox> boxes;
    // Share records that did not decode and were left out; never written.
    int unreadableSyncs = 0;

    QJsonObject toJson() const;
    // All or nothing for transfers and links: one unreadable element refuses
    // the whole state. Share records are read one by one: one that does not
    // decode is left out and counted, so a single bad share does not cost
    // every transfer. Absent "syncs" or "boxes" read as empty lists.
    static std::optional<SavedState> fromJson(const QJsonObject& o);

    // toJson() as compact JSON text; empty when a number in it has no JSON
    // form (such a state is not written).
    QByteArray encoded() const;

    // Writes the whole state atomically to url(). Failures are logged and
    // otherwise ignored: the next save tries again with the whole state.
    void save() const;

    // Reads the state file. A missing file gives the empty state. A file that
    // cannot be read or decoded is first moved aside (to
    // "<name>.unreadable-<time>", named in *setAside) so that no later save
    // overwrites it, and the empty state is answered. A file read with share
    // records left out is copied aside the same way, so the records the next
    // save no longer holds are kept.
    static SavedState load(QString* setAside = nullptr);

    // Where the state file lies; working it out creates its folder. Under
    // KESTROVE_HOME "transfers.json" in that folder; in self-test mode
    // "kestrove-selftest.json" in a private per-user folder (mode 0700) under
    // the temporary folder; else "transfers.json" in the application data
    // folder "Kestrove".
    static QString url();
    // The folder of url(), where the other state files (history, contacts) lie too.
    static QString folder();

    friend bool operator==(const SavedState&, const SavedState&) = default;
};
