// Clock.cpp -- counter and wall-clock readings through two frequency caches, and the platform's clock table.
#include "platform/Clock.h"

#include <atomic>

#include "platform/sys/SysErrno.h"
#include "platform/sys/SysTime.h"

namespace {

constexpr SysTimeServices kSystemClocks{&SysTimeCounterFrequencyGet, &SysTimeCounterGet, &SysTimeWallClockGet};

constexpr uint64_t kFrequencyUnknown = 1;   // not queried yet
constexpr uint64_t kFrequencyFallback = 10; // after a failed query
constexpr uint32_t kMSecMask = 0x3FF;

// One cache per reading; racing first users store the same value.
std::atomic<uint64_t> gCombFrequency{kFrequencyUnknown};
std::atomic<uint64_t> gTenthsFrequency{kFrequencyUnknown};

// The cached frequency; the fallback is stored before the failure goes back,
// so a report that reads the clock again finds the cache filled.
uint64_t FrequencyEnsure(std::atomic<uint64_t>* cache, int* queryError) {
  *queryError = 0;
  uint64_t f = cache->load(std::memory_order_relaxed);
  if (f != kFrequencyUnknown) {
    return f;
  }
  const int err = gSysTimeSvc.CounterFrequencyGet(&f);
  if (err != 0 || f == 0) {
    *queryError = err != 0 ? err : kSysErrInvalid;
    f = kFrequencyFallback;
  }
  cache->store(f, std::memory_order_relaxed);
  return f;
}

}  // namespace

// Constant-initialised, so a log line written before main already has its clock.
constinit const SysTimeServices kSysTimeSvcDefault = kSystemClocks;
constinit SysTimeServices gSysTimeSvc = kSystemClocks;

ORBATimComb ORBATimCombRead(int* queryError) {
  ORBATimComb comb{};

  int64_t sec = 0;
  uint32_t usec = 0;
  gSysTimeSvc.WallClockGet(&sec, &usec);
  comb.Rtc.Sec = sec;
  comb.Rtc.USec = usec;
  comb.Rtc.MSec = (usec / 1000) & kMSecMask;  // only the 10 bits of the field change
  comb.Rtc.IsSet = true;

  const uint64_t f = FrequencyEnsure(&gCombFrequency, queryError);
  const uint64_t c = gSysTimeSvc.CounterGet();
  // Split so that c * 1000 cannot overflow.
  comb.Mc.MSec = (c / f) * 1000 + ((c % f) * 1000) / f;
  comb.Mc.IsSet = true;
  return comb;
}

uint32_t ORBATimTenthsRead(int* queryError) {
  const int64_t f = static_cast<int64_t>(FrequencyEnsure(&gTenthsFrequency, queryError));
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
