// PosixLog.h -- Linux stand-ins for the console and the event log of the logger.
#pragma once

#include <cstdint>

// Writes one finished line and its line feed to standard output in one call,
// so lines of different threads never mix.
void PosixLogConsoleWrite(const char* lineText);

// Reports one line to syslog (ident "ORBA", facility daemon, priority error).
// Returns 0; syslog reports no failure to its caller.
uint32_t PosixLogEventReport(const char* lineText, uint32_t eventType);

// The description of a system error number, or null when the number has none.
const char* PosixLogErrorDescGet(uint32_t errorNumber);
