#pragma once

#include <QString>
#include <QStringList>

// What a launch asks for, from its command-line arguments (the program name
// left out): texts to open as codes or links (a kestrove:// address from the
// browser, a code, a web link), files to send, and whether the session's
// autostart launched it. Anything else is ignored. Widget-free.
struct LaunchArguments {
    QStringList open;
    QStringList files;
    bool login = false;

    // Relative paths are taken from `workingFolder`, the launching process's
    // folder, since the running copy that acts on them has its own.
    static LaunchArguments parse(const QStringList& arguments, const QString& workingFolder);
};
