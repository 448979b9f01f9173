#pragma once

#include "model/readout.h"
#include "sync/sync_status.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>
#include <span>
#include <vector>

struct OutgoingTransfer;
struct IncomingTransfer;
struct SyncShare;

// The rows that say what is moving right now: the tray panel's activities,
// the tray title and the activity bar under the main window. Computed afresh
// from the engines' state on every read; nothing is stored, so a list is
// always consistent with what the views observe. Main thread.
class ActivityList {
public:
    // One row of the tray panel.
    struct Activity {
        QUuid id;
        bool stalled = false;
        bool upload = false;
        QString title;
        double fraction = 0;
        std::optional<double> rate;
        qint64 remaining = 0;
        std::optional<QString> next;

        friend bool operator==(const Activity&, const Activity&) = default;
    };

    // One row of the activity bar.
    struct BarItem {
        enum class Kind { outgoing, incoming, sync };

        QUuid id;
        Kind kind = Kind::outgoing;
        QString title;
        double fraction = 0;
        qint64 total = 0;
        bool moving = false;
        bool paused = false;
        bool stalled = false;
        std::optional<double> rate;
        qint64 remaining = 0;
        QString status;
        bool canPause = false;
        bool cloud = false;

        friend bool operator==(const BarItem&, const BarItem&) = default;
    };

    // A receiver of the sending engine: the one being served or one in line.
    struct Session {
        QUuid transferID;
        QString receiverName;
    };

    // The live status of a synced folder, as the folder-sync engine reports it.
    using ShareStatus = SyncStatus;

    // What the rows are made of: the engines' and the model's state.
    struct Input {
        std::span<const OutgoingTransfer> outgoing;
        // The sending engine's active transfer and the session it serves.
        const OutgoingTransfer* activeTransfer = nullptr;
        std::optional<Session> active;
        std::vector<Session> waiting;
        std::optional<double> activeFraction;
        std::optional<Readout> sendReadout;

        std::span<const IncomingTransfer> incoming;
        QHash<QUuid, Readout> readouts;

        std::span<const SyncShare> shares;
        QHash<QUuid, ShareStatus> shareStatus;

        QSet<QUuid> stalled;
        QHash<QUuid, double> cloudSpeed;

        // The one-line status texts of a transfer, as the transfer views write them.
        std::function<QString(const OutgoingTransfer&)> outgoingStatus;
        std::function<QString(const IncomingTransfer&)> incomingStatus;
    };

    static std::vector<Activity> activities(const Input& in);
    static QString menuBarTitle(const Input& in);
    static std::vector<BarItem> barItems(const Input& in);

    // The part of a transfer's cloud upload that is done; none when it has no
    // copy still to be uploaded (complete, deleted, failed, held or cancelled).
    static std::optional<double> cloudUploadFraction(const OutgoingTransfer& t);
};
