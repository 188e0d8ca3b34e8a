// ORBAOsTime.cpp -- broken-down local time and UTC of a 64-bit seconds value.
#include <cerrno>
#include <ctime>

#include "platform/ORBALog.h"
#include "platform/ORBAStrBuf.h"
#include "platform/ORBATim.h"
#include "platform/sys/SysTime.h"

// Breaks a count of seconds down into local time or UTC through the system layer, and turns any
// error number into one logged line and ORBA_ST_OS_ERROR.
constexpr const char* kLogModule = "ORBAOs";

StatusCode ORBAOsLocaltime_s(struct tm* out, const int64_t* seconds) {
  // A null seconds pointer becomes EINVAL without a conversion being tried, so it is logged like a
  // failed one and leaves *out untouched.
  const int e = seconds == nullptr ? EINVAL : SysTimeLocalBreakDown(*seconds, out);
  if (e != 0) {
    StrBufN<80> text;
    ORBA_LOG(ORBA_LOG_ERROR, "%s: localtime_s() failed; %s", "ORBAOsLocaltime_s()",
             ORBAStrBufPlatformErrorCStr(&text.Buf, e));
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}

StatusCode ORBAOsGmtime_s(struct tm* out, const int64_t* seconds) {
  const int e = seconds == nullptr ? EINVAL : SysTimeUtcBreakDown(*seconds, out);
  if (e != 0) {
    StrBufN<80> text;
    ORBA_LOG(ORBA_LOG_ERROR, "%s: gmtime_s() failed; %s", "ORBAOsGmtime_s()",
             ORBAStrBufPlatformErrorCStr(&text.Buf, e));
    return ORBA_ST_OS_ERROR;
  }
  return ORBA_ST_OK;
}
