// Win32Serial.h -- Windows-only helpers of the serial line services, open to their tests.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/sys/SysSerial.h"

// The device control block that SettingsApply sets for these settings.
void Win32SerialDcbBuild(const SysSerialLineSettings* settings, DCB* dcb);

// True for "COM" and a number 1..999 written without a leading zero, in either case.
[[nodiscard]] bool Win32SerialIsPlainComName(const char* name);

// LineCheck's decision for the name behind the device prefix, given whether
// the registry lists it: 0, ERROR_INVALID_NAME for a name that holds a path
// (a separator, a drive or stream colon, "..", a control character), or
// ERROR_FILE_NOT_FOUND for a name that is neither listed nor a plain COMn.
[[nodiscard]] int Win32SerialNameCheck(const char* name, bool listed);

// Adds the errors one ClearCommError call reported (CE_* bits) to the counters.
void Win32SerialCountersAdd(SysSerialCounters* counters, DWORD errors);
