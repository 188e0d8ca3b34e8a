// Clock.h -- the clock under the log: stamp records, counter and wall-clock readings through two frequency caches; failures are returned, never logged.
#pragma once

#include <cstdint>

struct ORBATimRtc {
  int64_t Sec;            // UTC seconds since 1970
  uint32_t MSec : 10;     // milliseconds within the second; the other bits are kept
  uint32_t MSecRest : 22;
  bool IsSet;
  uint32_t USec;          // microseconds within the second (MSec is its milliseconds)
};

struct ORBATimMc {
  uint64_t MSec;          // monotonic milliseconds
  bool IsSet;
};

// Zero-filled means "not set".
struct ORBATimComb {
  ORBATimRtc Rtc;
  ORBATimMc Mc;
};

// The readings behind ORBATimCombGet and ORBAOsWin32TenthsGet (TimeBase.h),
// each through its own frequency cache. A cache's first reading queries the
// counter's frequency; when the query fails the cache holds 10 ticks per
// second from then on and *queryError receives the platform's error number,
// for the caller to report. Otherwise, and on every later reading, it is 0.
[[nodiscard]] ORBATimComb ORBATimCombRead(int* queryError);
[[nodiscard]] uint32_t ORBATimTenthsRead(int* queryError);

// Forgets both cached counter frequencies, so the next readings query again (for tests).
void ORBATimFrequencyCachesReset();
