// SysErrno.h -- the kind of the platform's error numbers, and C runtime errno values mapped onto the runtime-library numbering.
#pragma once

#include <cstdint>

// What the error numbers of the services are, and so which text shows them:
// errno values on Linux (shown as runtime-library errors), Win32 error codes
// on Windows (GetLastError, WSAGetLastError; shown as Win32 errors).
enum class SysErrorKind : uint8_t { Errno, Win32 };
extern const SysErrorKind kSysErrorKind;

// The services' error number for an invalid argument (EINVAL on Linux,
// ERROR_INVALID_PARAMETER on Windows).
extern const int kSysErrInvalid;

// True when errnoValue (an errno value of the platform's C runtime) has a
// counterpart of the same name in the runtime-library table; *crtNumber then
// holds that table's number (ECONNRESET 104 -> 108 on Linux; on Windows the
// runtime library's numbers are the table's own).
bool SysErrnoToCrt(int errnoValue, int32_t* crtNumber);

// The runtime library's own symbolic name of errnoValue ("ESHUTDOWN"), or null.
const char* SysErrnoName(int errnoValue);
