#pragma once

#include "model/outgoing_transfer.h"

#include <QString>
#include <optional>

// Builds and registers the outgoing transfers of the test drivers, and writes
// their codes. Main thread.
class AppModel;

namespace TestTransfer {

// A new transfer of everything at `path` (a file or a folder, relative paths
// taken against the current folder), waiting for its receiver.
OutgoingTransfer make(const QString& path, const QString& fromName, const QString& company, const QString& project,
    const QString& details);

// Puts the transfer first in the sending engine's list with its key
// registered, and saves.
void add(AppModel& model, const OutgoingTransfer& transfer);

// The long code of the transfer's current entry in the sending engine.
QString code(AppModel& model, const OutgoingTransfer& transfer);

// Writes text atomically as a private file (it carries the transfer secret);
// failures are ignored.
void writePrivate(const QString& path, const QString& text);
// The text of a file the drivers share (a code); none when it cannot be read
// or is not UTF-8.
std::optional<QString> readUtf8(const QString& path);

} // namespace TestTransfer
