// MonotonicDiff.cpp -- difference of two monotonic stamps in milliseconds, clamped to 32 bits.
#include <cstdint>

#include "platform/Log.h"
#include "platform/TimeBase.h"

// Gives the signed gap in milliseconds between two monotonic stamps. A null or unset stamp is
// logged and yields 0, so the return value alone does not tell such a failure from two equal
// stamps.
constexpr const char* kLogModule = "ORBATimIx";

int32_t ORBATimMcDiff(int32_t /*reserved*/, const ORBATimMc* younger, const ORBATimMc* older) {
  if (younger == nullptr || !younger->IsSet) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Younger Monotonic Counter is NOT set", "ORBATimMcDiff()");
    return 0;
  }
  if (older == nullptr || !older->IsSet) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Older Monotonic Counter is NOT set", "ORBATimMcDiff()");
    return 0;
  }
  const int64_t d = static_cast<int64_t>(younger->MSec - older->MSec);
  // INT32_MAX milliseconds is about 24.8 days. A gap of 3000000000 ms is logged in full and
  // returned as 2147483647, where a plain cast would turn it negative.
  if (d > INT32_MAX) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: Overflow; %lld -- %lld +%lld; Set to ORBA_INT32_MAX", "ORBATimMcDiff()",
             static_cast<long long>(younger->MSec), static_cast<long long>(older->MSec),
             static_cast<long long>(d));
    return INT32_MAX;
  }
  if (d < INT32_MIN) {
    ORBA_LOG(ORBA_LOG_ERROR, "%s: -Overflow; %lld -- %lld +%lld; Set to ORBA_INT32_MIN", "ORBATimMcDiff()",
             static_cast<long long>(younger->MSec), static_cast<long long>(older->MSec),
             static_cast<long long>(d));
    return INT32_MIN;
  }
  return static_cast<int32_t>(d);
}
