// CalendarTime.cpp -- broken-down local time and UTC of a 64-bit seconds value.
#include <cerrno>
#include <ctime>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/TimeBase.h"
#include "platform/sys/SysTime.h"

constexpr const char* kLogModule = "ORBAOs";

namespace {

// The conversions fail with an errno value of the C runtime on every platform.
void ConversionFailedLog(uint32_t line, const char* fn, const char* call, int e) {
  StrBufN<80> text;
  ORBALogPrint(ORBA_LOG_ERROR, -1, nullptr, kLogModule, line, nullptr, "%s: %s failed; %s", fn, call,
               ORBAStrBufRuntimeErrorCStr(&text.Buf, e));
}

}  // namespace

StatusCode ORBAOsLocaltime_s(struct tm* out, const int64_t* seconds) {
  const int e = seconds == nullptr ? EINVAL : SysTimeLocalBreakDown(*seconds, out);
  if (e != 0) {
    ConversionFailedLog(__LINE__, "ORBAOsLocaltime_s()", "localtime_s()", e);
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

StatusCode ORBAOsGmtime_s(struct tm* out, const int64_t* seconds) {
  const int e = seconds == nullptr ? EINVAL : SysTimeUtcBreakDown(*seconds, out);
  if (e != 0) {
    ConversionFailedLog(__LINE__, "ORBAOsGmtime_s()", "gmtime_s()", e);
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}
