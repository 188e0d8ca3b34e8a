// LogLevel.h -- the log's levels and printf-format checking, for the log and for the layers below it that report through it.
#pragma once

#include <cstdint>

enum ORBALogLevel : uint32_t {
  ORBA_LOG_INFO = 1,
  ORBA_LOG_SUCC = 2,
  ORBA_LOG_WARNING = 3,
  ORBA_LOG_ASSRTON = 4,
  ORBA_LOG_ERROR = 5,
  ORBA_LOG_FATAL = 6,
  ORBA_LOG_DIAG = 7,
};

// The log formats its lines with the C99 printf family; mingw-w64 checks
// formats against the system's own printf unless told otherwise.
#if defined(__MINGW32__)
#define ORBA_PRINTF_FORMAT gnu_printf
#else
#define ORBA_PRINTF_FORMAT printf
#endif
