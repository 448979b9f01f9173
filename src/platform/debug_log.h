#pragma once

#include <QString>

// True when KESTROVE_DEBUG or KESTROVE_SELFTEST is set (read once).
bool diagnosticsOn();

// Writes "[kestrove] <line>\n" to standard error when diagnostics are on.
// With KESTROVE_DEBUG_TIMES set as well, each line starts with the wall-clock
// time in seconds since 1970 (microseconds), so the logs of two processes can
// be laid side by side. Never pass secrets or tokens.
void debugLog(const QString& line);
