// TimeBase.cpp -- combined UTC/monotonic stamp read from the clock, its failure printed; UTC offset of a stamp.
#include "platform/TimeBase.h"

#include "platform/Log.h"

constexpr const char* kLogModule = "ORBATim";

ORBATimComb ORBATimCombGet(int32_t /*reserved*/) {
  int queryError = 0;
  const ORBATimComb comb = ORBATimCombRead(&queryError);
  if (queryError != 0) {
    ORBALogPrintRawFailed("ORBATimCombGet()", "QueryPerformanceFrequency()", queryError);
  }
  return comb;
}

// ORBAOsWin32TenthsGet is defined with the log (Log.cpp), which reads it for every line.

int32_t ORBATimRtcUtcOffsetGet(const ORBATimComb* stamp) {
  if (stamp == nullptr || !stamp->Rtc.IsSet) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: RTC is NOT set", "ORBATimRtcUtcOffsetGet()");
    return 0;
  }
  const int64_t sec = stamp->Rtc.Sec;
  struct tm g {};
  StatusCode st = ORBAOsGmtime_s(&g, &sec);
  if (st != ORBA_ST_OK) {
    ORBALogCallFailedStatus(ORBA_LOG_ERROR, -1, nullptr, kLogModule, __LINE__, "ORBATimRtcUtcOffsetGet()",
                            "ORBAOsGmtime_s()", st);
    return 0;
  }
  struct tm l {};
  st = ORBAOsLocaltime_s(&l, &sec);
  if (st != ORBA_ST_OK) {
    ORBALogCallFailedStatus(ORBA_LOG_ERROR, -1, nullptr, kLogModule, __LINE__, "ORBATimRtcUtcOffsetGet()",
                            "ORBAOsLocaltime_s()", st);
    return 0;
  }

  // Less than a day apart: the days differ by at most one, maybe across a month end.
  if (l.tm_mday == g.tm_mday + 1) {
    l.tm_hour += 24;
  } else if (g.tm_mday == l.tm_mday + 1) {
    g.tm_hour += 24;
  } else if (g.tm_mday < l.tm_mday) {
    g.tm_hour += 24;  // UTC is past a month end that local time has not reached
  } else if (g.tm_mday > l.tm_mday) {
    l.tm_hour += 24;  // local time is past a month end
  }
  return ((l.tm_hour - g.tm_hour) * 60 + (l.tm_min - g.tm_min)) * 60 + (l.tm_sec - g.tm_sec);
}
