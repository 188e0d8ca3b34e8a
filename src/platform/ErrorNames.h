// ErrorNames.h -- symbolic names of Win32 and runtime-library error numbers.
#pragma once

#include <cstdint>

// Error names (null when the number has no name).
const char* ORBAOsWin32SymbolicErrorNameGet(uint32_t errorNumber);
const char* ORBAOsUnixlikeSymbolicErrorNameGet(int32_t errorNumber);
