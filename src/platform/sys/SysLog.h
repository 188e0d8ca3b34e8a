// SysLog.h -- the platform's console and event log, where the logger's lines end up.
#pragma once

#include <cstdint>

// Writes one finished line and its line feed to standard output in one call,
// so lines of different threads never mix.
void SysLogConsoleWrite(const char* lineText);

// Reports one line to the system's event log (on Linux syslog: ident "ORBA",
// facility daemon, priority error). Returns 0 or the platform's error number;
// syslog reports no failure to its caller, so on Linux it is always 0.
uint32_t SysLogEventReport(const char* lineText, uint32_t eventType);

// The description of a system error number, or null when the number has none.
const char* SysLogErrorDescGet(uint32_t errorNumber);
