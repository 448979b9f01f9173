#pragma once

#include "model/file_state.h"
#include "platform/file_mark.h"
#include "sync/sync_plan.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Putting a fetched file in place: the file-system half of finishing it,
// with the conflict copy of a local file that holds changes of its own.
// Pure functions of their arguments and the file system; any thread unless
// a function says otherwise.
struct SyncPlace {
    struct Placement {
        enum class Kind {
            placed, // the fetched file holds the name
            keptLocal, // the local file stays as it is; the fetched one is given up
            failed, // nothing was put in place (the local file, if any, is where it was or in its copy)
        };
        Kind kind = Kind::failed;
        // The name of the conflict copy made in the file's folder.
        std::optional<QString> copy;
        // What went wrong, for people; empty when nothing did.
        QString problem;
        // The state of the file under the name afterwards (none when there is
        // no regular file there).
        std::optional<FileState> state;
        // The file the rename put under the name, when one did.
        std::optional<platform::FileMark> mark;
    };
    // Called before each rename of a placement with the names in the file's
    // folder; tests use it to change the folder at that moment.
    using RenameHook = std::function<void(const QString& from, const QString& to)>;
    // Moves the local file of `job` below `root` aside as a conflict copy
    // where it holds changes of its own (named after `computer` and `at`),
    // then puts the fetched file, its partial file or (for an empty file) a
    // new empty one, in its place with one rename. The local file is never
    // deleted: when its copy can't be made it stays and the fetched file is
    // given up. The engine calls it on the main thread, which owns the
    // shared folder's names. With `flushFolder` false the caller flushes the
    // file's folder.
    static Placement place(const QString& root, const SyncPlan::Job& job, bool partial, bool readOnlyGuest,
        const QString& computer, const QDateTime& at, const RenameHook& beforeRename = {}, bool flushFolder = true);
    // Flushes the folders (relative to `root`) of renamed files to stable
    // storage; the first error, empty when none.
    static QString flushFolders(const QString& root, const QStringList& folders);

    // "{base} (conflict from {computer} {time}){.ext}" for the file `leaf`.
    static QString conflictName(const QString& leaf, const QString& computer, const QDateTime& at);
    // The name the conflict copy of `leaf` takes: conflictName's with the
    // first number from 2 on that `taken` says is free, before the file's
    // own extension; conflictName's own when every number to 9999 is taken.
    static QString copyName(const QString& leaf, const QString& computer, const QDateTime& at,
        const std::function<bool(const QString&)>& taken);
    // This computer's name in conflict copies.
    static QString computerName();
};
