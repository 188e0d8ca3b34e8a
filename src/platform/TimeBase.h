// TimeBase.h -- time base: combined UTC/monotonic stamp, tenths counter, UTC offset.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/Status.h"

struct ORBATimRtc {
  int64_t Sec;            // UTC seconds since 1970
  uint32_t MSec : 10;     // milliseconds within the second; the other bits are kept
  uint32_t MSecRest : 22;
  bool IsSet;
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

[[nodiscard]] ORBATimComb ORBATimCombGet(int32_t reserved);
[[nodiscard]] int32_t ORBATimMcDiff(int32_t reserved, const ORBATimMc* younger, const ORBATimMc* older);
[[nodiscard]] uint32_t ORBAOsWin32TenthsGet();
[[nodiscard]] int32_t ORBATimRtcUtcOffsetGet(const ORBATimComb* stamp);
[[nodiscard]] StatusCode ORBAOsLocaltime_s(struct tm* out, const int64_t* seconds);
[[nodiscard]] StatusCode ORBAOsGmtime_s(struct tm* out, const int64_t* seconds);

// Forgets both cached counter frequencies, so the next readings query again (for tests).
void ORBATimFrequencyCachesReset();
