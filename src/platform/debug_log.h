#pragma once

#include <QString>

// True when KESTROVE_DEBUG or KESTROVE_SELFTEST is set (read once).
bool diagnosticsOn();

// Writes "[kestrove] <line>\n" to standard error when diagnostics are on.
// Never pass secrets or tokens.
void debugLog(const QString& line);
