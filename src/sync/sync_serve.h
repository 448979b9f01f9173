#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

struct SyncGetHeader;

// Reading the pieces the other side of a share asks for. Pure functions of
// their arguments and the file system; any thread.
struct SyncServe {
    // The largest piece this side serves: the piece size of a far link, the
    // larger of the two this side asks for.
    static constexpr qint64 maxServedPiece = 4'194'304;

    // The piece a request asks for, read from the shared folder `root`; none
    // when it may not or can't be served (the file changed, the piece lies
    // beyond its end, numbers out of bounds, a path refused).
    static std::optional<QByteArray> readPiece(const SyncGetHeader& request, const QString& root);
};
