#pragma once

#include "model/cloud_provider.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QString>
#include <functional>
#include <optional>

// Reads a cloud copy by byte ranges: from the user's own account with its
// token (a hosted copy), from a public link (Drive files readable by anyone
// holding the id, Dropbox shared links), or from the test folder. Public
// Drive downloads have two routes; the one that last worked is tried first
// for the rest of the process. Any thread with an event loop; the token hook
// runs on the main thread.
namespace CloudDownload {

// The user's current access token of a provider; installed once by the
// application at start-up.
using TokenHook = std::function<QCoro::Task<QString>(CloudProvider)>;
void setOwnToken(TokenHook hook);

// The bytes offset … offset + length − 1 of the object `ref`, or the whole
// object without a length. A CloudError of kind `gone` means the object is not
// there; transport failures (a time-out included) pass through as
// Cloud::NetworkError. A server that ignores the range has the window cut
// out of its answer as it streams; only the asked bytes are kept.
QCoro::Task<QByteArray> fetch(
    CloudProvider provider, QString ref, qint64 offset, std::optional<qint64> length, bool own);

// A Dropbox shared link turned into the address of the file's bytes; the
// link unchanged when it does not parse.
QString dropboxDirect(const QString& link);

// The public Drive route tried first (0: the API with the key, 1: the
// download host). Tests put it back to 0; the Drive back end sets the one
// that worked.
int googleRoute();
void resetGoogleRoute();
void setGoogleRoute(int route);

// For the back ends, which build each provider's request:
// The user's own token of `provider`, from the main thread whichever thread asks.
QCoro::Task<QString> ownToken(CloudProvider provider);
// A read of the user's own object: `request` with its address (and any
// provider header) gets the time-out, the token and the range, and its
// answer is judged as fetch promises.
QCoro::Task<QByteArray> readOwn(CloudProvider provider, QNetworkRequest request, QByteArray method, QString token,
    qint64 offset, std::optional<qint64> length);
// A read of a public address of `provider`, following its redirects while
// they stay on the provider's addresses.
QCoro::Task<QByteArray> readURL(CloudProvider provider, QString address, qint64 offset, std::optional<qint64> length);

// Most bytes of a whole object (a manifest) taken from an answer; a longer
// one is stopped there and refused.
inline constexpr qint64 wholeObjectLimit = qint64(256) << 20;

// How long one request may take as a whole, however steadily its bytes
// come (a server sending a byte every few seconds never trips the 60 s
// wait between bytes): ten minutes, and a second more for every 16 KiB
// asked.
inline constexpr double deadlineBase = 600;
inline constexpr qint64 deadlineRate = 16 << 10;
double deadlineFor(std::optional<qint64> length);

// Sealed piece bytes a transfer has in flight at most. A ranged read keeps
// only its window, so the requests of one transfer hold no more than this
// however much their server sends; opening a piece makes a second copy of
// it for a moment.
inline constexpr qint64 piecesHeld = qint64(192) << 20;

// Pieces of `pieceSize` plain bytes one transfer fetches at once: 8 from
// Google Drive and 12 from the others, fewer when that many would pass
// piecesHeld (never fewer than one).
int window(CloudProvider provider, qint64 pieceSize);

} // namespace CloudDownload
