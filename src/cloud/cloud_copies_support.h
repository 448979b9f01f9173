#pragma once

// Helpers shared by the source files of CloudCopies.

#include "model/outgoing_transfer.h"
#include "net/wire_crypto.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <exception>
#include <optional>

namespace cloudcopies {

// The run was stopped (its transfer cancelled, removed or sent peer to peer
// instead): it ends quietly, recording nothing.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

// The sentence of an error, for the copy's problem.
QString errorText(const std::exception_ptr& error);
std::optional<SymmetricKey> transferKey(const OutgoingTransfer& t);

// A sealed record travels as base64 text in a notice.
std::optional<QString> sealText(const QByteArray& plain, const SymmetricKey& key, const QByteArray& aad);
// The JSON object sealed in `text`; none when it is not base64, does not
// open with `key` and `aad`, or holds no object.
std::optional<QJsonObject> openObject(const QString& text, const SymmetricKey& key, const QByteArray& aad);

} // namespace cloudcopies
