#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Reading and writing the small JSON state files beside transfers.json.
namespace StateFile {

// The whole file; none when it does not exist. *unreadable is set when it
// exists but cannot be read.
std::optional<QByteArray> read(const QString& path, bool* unreadable = nullptr);

// Moves an unreadable file out of the way ("<name>.unreadable-<time>") so the
// store can start empty without destroying it; the new name, or empty when
// the move failed.
QString setAside(const QString& path);

enum class Access { standard, ownerOnly };

// Creates the folder and writes the bytes atomically; false on failure.
// ownerOnly files (mode 0600) hold what lets others fetch a package.
bool write(const QString& path, const QByteArray& bytes, Access access = Access::standard);

} // namespace StateFile
