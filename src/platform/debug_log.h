#pragma once

#include <QString>

// True when KESTROVE_DEBUG or KESTROVE_SELFTEST is set (read once).
bool diagnosticsOn();

// Writes "[kestrove] <line>\n" to standard error when diagnostics are on.
// With KESTROVE_DEBUG_TIMES set as well, each line starts with the wall-clock
// time in seconds since 1970 (microseconds), so the logs of two processes can
// be laid side by side. Never pass secrets or tokens.
void debugLog(const QString& line);

// The start-up trace, written only in self-test mode (KESTROVE_SELFTEST set),
// so a run that never gets going shows the step it stopped at:
// "[kestrove] start +0.123 s (14:02:03.456): <step>", the first figure counted
// from the start of the process. Any thread.
bool startupTraceOn();
void startupStep(const QString& step);
// Tells the stall watch the main thread is still answering.
void startupBeat();
// Starts a thread that, while nothing (no step, no beat) has come from the
// main thread for 5 s, writes every 5 s how long it has been quiet and the
// last step. Only in self-test mode; at most once per process.
void startStallWatch();
