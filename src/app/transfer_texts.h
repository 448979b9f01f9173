#pragma once

#include "platform/clock.h"

#include <QString>

// Texts the transfer views share: dates, counts of files and shortened
// folder paths. Widget-free.
namespace TransferTexts {

// "  ·  ": two spaces, a middle dot, two spaces, between the parts of a line.
QString separator();

// A date in the abbreviated date style with the short time: "Dec 15, 2026 at 9:41 AM".
QString date(platform::Date at);

// "1 file", "3 files".
QString fileCount(qint64 count);

// The path with the home folder written "~": only when the path is the home
// folder itself or lies inside it, so /home/meadow stays whole for /home/me
// and a later occurrence of the home path is left alone.
QString homeShortened(const QString& path, const QString& home);
// The same against the user's home folder.
QString homeShortened(const QString& path);

} // namespace TransferTexts
