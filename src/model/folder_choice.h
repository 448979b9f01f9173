#pragma once

#include <QString>
#include <optional>

struct ReceiveBox;

// Which folder of a receiving link takes a package, and the status shown
// beside a folder. Reads the file system only; holds no state; any thread.
namespace FolderChoice {

// Free space a folder must keep beyond the package itself.
inline constexpr qint64 margin = 500'000'000;

// Whether `bytes` fit a volume with `capacity` bytes available (none: the
// capacity is unknown and counts as unlimited). Equal is not enough.
bool fits(qint64 bytes, std::optional<qint64> capacity);

// The bytes available to this user on the volume holding `path`; none when
// they cannot be read.
std::optional<qint64> capacity(const QString& path);

// An existing, writable directory with room for `bytes` now.
bool usable(const QString& path, qint64 bytes);

// The primary folder when usable, else the secondary when there is one and it
// is usable, else none.
std::optional<QString> folder(const ReceiveBox& box, qint64 bytes);

// "Offline", "Can’t write here", "<free space> free" or "Ready".
QString describe(const QString& path);

} // namespace FolderChoice
