#pragma once

#include <QString>

namespace platform {

// Moves files and folders to the user's trash, and only there. QFile's own
// trashing falls back to the current folder when the home trash's parent is
// missing, which takes the file out of the user's sight without a trash
// holding it; this makes the home trash first and checks where the item went.
// Any thread; it touches only the file system.
class Trash {
public:
    enum class Outcome {
        trashed, // now in a trash folder
        noTrash, // no trash folder could be made; the item is where it was
        failed, // the move failed or went elsewhere; the item is where it was
    };

    // $XDG_DATA_HOME/Trash, by default ~/.local/share/Trash.
    static QString homeTrash();
    // Moves `path` to the trash. `trashedAt` receives its new path when it went.
    static Outcome moveToTrash(const QString& path, QString* trashedAt = nullptr);
};

} // namespace platform
