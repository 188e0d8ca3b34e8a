// TimeBase.cpp -- combined UTC/monotonic stamp, tenths counter and UTC offset of a stamp.
#include "platform/TimeBase.h"

#include <atomic>

#include "platform/Log.h"
#include "platform/StrBuf.h"
#include "platform/sys/SysErrno.h"
#include "platform/sys/SysTime.h"

constexpr const char* kLogModule = "ORBATim";

namespace {

constexpr uint64_t kFrequencyUnknown = 1;   // not queried yet
constexpr uint64_t kFrequencyFallback = 10; // after a failed query
constexpr uint32_t kMSecMask = 0x3FF;

// One cache per operation; racing first users store the same value.
std::atomic<uint64_t> gCombFrequency{kFrequencyUnknown};
std::atomic<uint64_t> gTenthsFrequency{kFrequencyUnknown};

uint64_t FrequencyEnsure(std::atomic<uint64_t>* cache, const char* operation) {
  uint64_t f = cache->load(std::memory_order_relaxed);
  if (f != kFrequencyUnknown) {
    return f;
  }
  const int err = gSysTimeSvc.CounterFrequencyGet(&f);
  if (err != 0 || f == 0) {
    // Printed without the line header: that header would read this clock again.
    StrBufN<80> text;
    ORBALogPrintRaw("%s: QueryPerformanceFrequency() failed; %s", operation,
                    ORBAStrBufPlatformErrorCStr(&text.Buf, err != 0 ? err : kSysErrInvalid));
    f = kFrequencyFallback;
  }
  cache->store(f, std::memory_order_relaxed);
  return f;
}

}  // namespace

ORBATimComb ORBATimCombGet(int32_t /*reserved*/) {
  ORBATimComb comb{};

  int64_t sec = 0;
  uint32_t msec = 0;
  gSysTimeSvc.WallClockGet(&sec, &msec);
  comb.Rtc.Sec = sec;
  comb.Rtc.MSec = msec & kMSecMask;  // only the 10 bits of the field change
  comb.Rtc.IsSet = true;

  const uint64_t f = FrequencyEnsure(&gCombFrequency, "ORBATimCombGet()");
  const uint64_t c = gSysTimeSvc.CounterGet();
  // Split so that c * 1000 cannot overflow.
  comb.Mc.MSec = (c / f) * 1000 + ((c % f) * 1000) / f;
  comb.Mc.IsSet = true;
  return comb;
}

uint32_t ORBAOsWin32TenthsGet() {
  const int64_t f = static_cast<int64_t>(FrequencyEnsure(&gTenthsFrequency, "ORBAOsWin32TenthsGet()"));
  const int64_t c = static_cast<int64_t>(gSysTimeSvc.CounterGet());
  const int64_t q = c / f;
  const int64_t r = c % f;
  const int64_t ms = (r * 1000) / f;
  // Whole tenths since the counter's origin, wrapping modulo 2^32.
  return static_cast<uint32_t>(static_cast<uint64_t>(q) * 10 + static_cast<uint64_t>(ms / 100));
}

void ORBATimFrequencyCachesReset() {
  gCombFrequency.store(kFrequencyUnknown);
  gTenthsFrequency.store(kFrequencyUnknown);
}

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
