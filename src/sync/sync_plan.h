#pragma once

#include "model/file_state.h"

#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

// Planning a share: what the pulling side fetches, moves to the trash and
// records as agreed, from the two lists and the two baselines. Pure
// functions of their arguments (and, where they say so, of the file
// system); any thread.
struct SyncPlan {
    // One file the pulling side will fetch.
    struct Job {
        QString path;
        FileState state;
        bool conflictFirst = false;
        std::optional<FileState> localBefore;
    };

    // One planning pass over the lists and baselines of a share.
    struct Decision {
        std::vector<Job> jobs;
        // Local files the other side deleted, to go to the trash.
        QStringList trash;
        QMap<QString, FileState> local;
        QMap<QString, FileState> remote;
        // Whether `local` or `remote` differ from the baselines planned from.
        bool changed = false;
    };
    static Decision decide(const QMap<QString, FileState>& remoteList, const QMap<QString, FileState>& localList,
        QMap<QString, FileState> remoteBase, QMap<QString, FileState> localBase, bool readOnlyGuest);

    // Whether the other side's edit of a file edited on both sides replaces
    // this side's (which is then kept as a conflict copy): the later one
    // wins, and of two equally old the larger.
    static bool otherWins(const FileState& other, const FileState& mine);

    // A decision made ready for the main thread: its jobs as the queue, the
    // bytes they hold, and the version each names, by path.
    struct Prepared {
        Decision d;
        std::deque<Job> queue;
        qint64 total = 0;
        QHash<QString, FileState> states;
    };
    static std::shared_ptr<Prepared> prepare(Decision d);

    // Whether a file the other side changed (in `remote`, against the
    // baseline `base`) is no longer on the disk in `folder` as this side's
    // last scan (`local`) found it: planning against that scan would take an
    // edit made here before the list came for one made after planning.
    static bool listBehindDisk(const QString& folder, const QMap<QString, FileState>& remote,
        const QMap<QString, FileState>& local, const QMap<QString, FileState>& base);

    // Moves the file the other side deleted to the trash, unless it changed
    // since the scan that listed it in state `scanned`.
    static void trash(const QString& root, const QString& relative, const FileState& scanned);
};
