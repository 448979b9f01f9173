#pragma once

#include <QString>

// The user's profile defaults. Read afresh on every use.
namespace Profile {

// "kestrove.company" with spaces and tabs trimmed from both ends (line
// breaks stay); empty when nothing is stored.
QString company();

// Spaces and tabs trimmed from both ends, nothing else.
QString trimBlanks(const QString& text);

} // namespace Profile
