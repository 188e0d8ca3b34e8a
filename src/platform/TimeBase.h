// TimeBase.h -- the time base: combined UTC/monotonic stamp, tenths counter, clamped differences, UTC offset.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/Clock.h"
#include "platform/Status.h"

[[nodiscard]] ORBATimComb ORBATimCombGet(int32_t reserved);
[[nodiscard]] int32_t ORBATimMcDiff(int32_t reserved, const ORBATimMc* younger, const ORBATimMc* older);
[[nodiscard]] uint32_t ORBAOsWin32TenthsGet();
[[nodiscard]] int32_t ORBATimRtcUtcOffsetGet(const ORBATimComb* stamp);
[[nodiscard]] StatusCode ORBAOsLocaltime_s(struct tm* out, const int64_t* seconds);
[[nodiscard]] StatusCode ORBAOsGmtime_s(struct tm* out, const int64_t* seconds);
