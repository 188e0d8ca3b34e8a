// SysErrno.h -- the kind of the platform's error numbers, and C runtime errno values mapped onto the runtime-library numbering.
#pragma once

#include <cstdint>

// What the error numbers of the services are, and so which text shows them:
// the C runtime's errno values (shown as runtime-library errors) or the
// system's own error codes (shown as Win32 errors).
enum class SysErrorKind : uint8_t { Errno, Win32 };
extern const SysErrorKind kSysErrorKind;

// The services' error number for an invalid argument.
extern const int kSysErrInvalid;

// True when errnoValue (an errno value of the platform's C runtime) has a
// counterpart of the same name in the runtime-library table; *crtNumber then
// holds that table's number (ECONNRESET 104 -> 108 for a C runtime of another
// numbering; the runtime library's own numbers are the table's).
bool SysErrnoToCrt(int errnoValue, int32_t* crtNumber);

// The runtime library's own symbolic name of errnoValue ("ESHUTDOWN"), or null.
const char* SysErrnoName(int errnoValue);
