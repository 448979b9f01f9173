#pragma once

#include "model/file_state.h"
#include "model/sync_share.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

// The file list of a shared folder, or of the part of it the watcher saw
// change, and the paths and numbers the other side may name. Pure functions
// of their arguments and the file system; any thread.
struct SyncScan {
    // Sizes from the other side beyond this are refused (a petabyte).
    static constexpr qint64 maxFileSize = qint64(1) << 50;
    // Modification times from the other side beyond this many seconds from
    // 1970 either way are refused (about 3,000 years).
    static constexpr double maxTime = 1e11;

    // The part of a folder a listing covers, by paths relative to it ("" is
    // the folder itself): the files directly in `folders`, and every file
    // below `trees`.
    struct Scope {
        QStringList folders;
        QStringList trees;
    };
    struct Listing {
        QMap<QString, FileState> files;
        // False when the folder, or a folder inside it, could not be read:
        // such a listing is never sent or planned with.
        bool readable = false;
        FolderIdentity folder;
        // Set for a listing of part of the folder: `files` then holds only
        // the files inside it.
        std::optional<Scope> scope;
    };
    // The files of `folder`, or of the part `scope` names of it.
    static Listing list(const QString& folder, const std::optional<Scope>& scope = std::nullopt);
    // `files` with the part a listing covers replaced by what it found there.
    static QMap<QString, FileState> merged(QMap<QString, FileState> files, const Listing& part);
    // The files of `folder`; none when it can't be read.
    static std::optional<QMap<QString, FileState>> scan(const QString& folder);
    // The state of the regular file at `path` (a symbolic link is not followed).
    static std::optional<FileState> state(const QString& path);
    // The path of `relative` inside `root`; none for a path that may not be
    // used: empty, absolute, with "." or ".." parts, hidden or partial-file
    // names, or names the folder scan would never list.
    static std::optional<QString> resolve(const QString& root, const QString& relative);
    // The parts of an accepted relative path (resolve's rules).
    static std::optional<QStringList> parts(const QString& relative);
    // Two states of the same version: equal sizes, times less than 1 s apart.
    static bool same(const FileState& a, const FileState& b);
    // Paths in the order planning visits them: by the Unicode scalar values
    // of their composed (NFC) forms.
    static QStringList sortedPaths(QStringList paths);
    // The list from the other side without entries it may not name; none
    // when a number in it is out of bounds (the whole list is then refused).
    static std::optional<QMap<QString, FileState>> checkedList(const QMap<QString, FileState>& files);
};
