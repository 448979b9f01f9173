#pragma once

#include "model/cloud_provider.h"

#include <QByteArrayView>
#include <QString>
#include <QUrl>
#include <optional>

// Checks on what other parties hand the cloud layer to act on: addresses
// (an upload slot minted on another computer, a download reference from a
// link record, a "Location" header) and the "Range" header of an upload's
// answer. Pure functions of their input and the settings; any thread.
namespace CloudAddress {

// Whether `url` may be used for `provider`: https on one of that provider's
// own domains, or exactly the scheme, host and port of one of its configured
// base addresses (so a local stand-in works). The test provider has no
// network addresses.
bool allowed(CloudProvider provider, const QUrl& url);

// `text` as an address fit for `provider`; none when it does not parse or is
// not allowed.
std::optional<QUrl> checked(CloudProvider provider, const QString& text);

// One path segment holding an identifier from a record (a Drive file or
// folder id), percent-encoded so it can never add segments or a query.
QString segment(const QString& id);

// The bytes a resumable upload says it holds, from the "Range" header of its
// 308 answer: "bytes=0-<last>" gives last + 1; an absent (empty) header gives
// 0. None for anything else (another first byte, a missing or signed number,
// several ranges, a number past 64 bits).
std::optional<qint64> committedBytes(QByteArrayView range);

} // namespace CloudAddress
