#pragma once

#include "model/cloud_provider.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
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
// object without a length. A CloudError with `gone` means the object is not
// there; transport failures pass through as Cloud::NetworkError.
QCoro::Task<QByteArray> fetch(
    CloudProvider provider, QString ref, qint64 offset, std::optional<qint64> length, bool own);

// A Dropbox shared link turned into the address of the file's bytes; the
// link unchanged when it does not parse.
QString dropboxDirect(const QString& link);

// The public Drive route tried first (0: the API with the key, 1: the
// download host). Tests put it back to 0.
int googleRoute();
void resetGoogleRoute();

// Most bytes of a whole object (a manifest) taken from an answer.
inline constexpr qint64 wholeObjectLimit = qint64(256) << 20;
// Most bytes of an answer that ignored the range, to cut the window out of.
inline constexpr qint64 windowLimit = qint64(1) << 30;

} // namespace CloudDownload
