#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

// Where the files of an incoming transfer land, and which names from a sender
// may be used at all. Every name here comes from another computer, so nothing
// it says may reach outside the transfer's own folder. Pure functions; any thread.
struct TransferPaths {
    // Appended to a file's final path while it is being received.
    static inline const QString partialSuffix = QStringLiteral(".kspart");

    // The longest name one folder entry may have (bytes of UTF-8), and the
    // longest relative path taken from a sender.
    static constexpr int maxNameBytes = 255;
    static constexpr int maxPathBytes = 4096;

    // Why a relative path from a sender can't be used (a phrase for the
    // transfer's note), or none when it is safe: it is not absolute, has no
    // ".." part, no control characters (direction overrides count as such)
    // or broken text, and every part (with the partial suffix) fits a folder
    // entry.
    static std::optional<QString> problem(const QString& relativePath);

    // The parts of a relative path, leaving out empty, "." and ".." parts.
    static QStringList components(const QString& relativePath);

    // The last of those parts (the path itself when there is none).
    static QString leafName(const QString& relativePath);

    // The final location of a file: folder plus the cleaned parts. Always
    // inside `folder`, whatever the path says.
    static QString finalPath(const QString& folder, const QString& relativePath);

    // One piece of a transfer folder's name from a sender's text: "/" and ":"
    // become "-", control characters become spaces, spaces and tabs are
    // trimmed, and the piece is clipped so the whole name fits a folder entry;
    // "." and ".." give the empty piece.
    static QString folderPiece(const QString& text);

    // "{project} - {sender} - yyyy-MM-dd HH.mm", leaving out empty pieces.
    static QString folderName(const QString& project, const QString& sender, const QDateTime& at);

    // True when anything, a dangling symbolic link included, is at `path`.
    static bool occupied(const QString& path);

    // `name` with " n" before its last period ("Report.pdf", 2 -> "Report 2.pdf").
    static QString numbered(const QString& name, int n);

    // A location beside `path` where nothing exists yet ("x 2.txt", "x 3.txt"
    // … up to 9999); `path` itself when every candidate is taken.
    static QString unique(const QString& path);

    // A path fit for a note: control characters shown as U+FFFD, clipped.
    static QString shown(const QString& text);
};
