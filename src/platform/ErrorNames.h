// ErrorNames.h -- symbolic names of Win32 and runtime-library error numbers.
#pragma once

#include <cstddef>
#include <cstdint>

// Error names (null when the number has no name).
const char* ORBAOsWin32SymbolicErrorNameGet(uint32_t errorNumber);
const char* ORBAOsUnixlikeSymbolicErrorNameGet(int32_t errorNumber);

// One row of a name table.
struct ORBAOsErrorName {
  int64_t Number;
  const char* Name;
};

// A whole table, its rows sorted by number: what the lookups above search.
struct ORBAOsErrorNameTable {
  const ORBAOsErrorName* Rows;
  size_t Count;
};
ORBAOsErrorNameTable ORBAOsWin32ErrorNameTable();
ORBAOsErrorNameTable ORBAOsUnixlikeErrorNameTable();
