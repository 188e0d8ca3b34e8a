// SysErrno.h -- the platform's error numbers (errno values) mapped onto the runtime-library error numbering.
#pragma once

#include <cstdint>

// True when errnoValue has a counterpart of the same name in the runtime-library
// table; *crtNumber then holds that table's number (ECONNRESET 104 -> 108).
bool SysErrnoToCrt(int errnoValue, int32_t* crtNumber);

// The system's own symbolic name of errnoValue ("ESHUTDOWN"), or null.
const char* SysErrnoName(int errnoValue);
