#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// The user guide: "Kestrove Help.pdf" beside the executable (or in the
// installed share folder), else the web copy at the root of the web host.
// Main thread.
namespace HelpGuide {

// The guide shipped with this copy, none when it is missing.
std::optional<QString> localCopy(const QString& executableFolder);
// "Kestrove-Help.pdf" at the root of the host of the web links, always over
// https; none when no address can be formed.
std::optional<QUrl> webCopy(const QString& webBase);

// Opens the local guide in the user's PDF viewer, else the web copy in the
// browser; without either nothing happens.
void open();

} // namespace HelpGuide
