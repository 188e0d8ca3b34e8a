// SysLog.h -- the platform's console and event log, where the logger's lines end up.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes one finished line and its line feed to standard output at once and
// whole, so lines of different threads never mix and each reaches a pipe the
// moment it is written.
void SysLogConsoleWrite(const char* lineText);

// Reports one line to the system's event log, from the source "ORBA", as an
// event of eventType (1 error, 2 warning, 4 information; syslog's priorities
// err, warning and info; any other counts as an error). Returns 0 or the platform's error number (always 0 where the event
// log reports no failure to its caller).
uint32_t SysLogEventReport(const char* lineText, uint32_t eventType);

// Copies the system's description of an error number into dst (cut to
// capacity - 1 characters, terminated), as the system gives it: line ends
// included. False, with dst empty, when the number has none.
bool SysLogErrorDescGet(uint32_t errorNumber, char* dst, size_t capacity);
