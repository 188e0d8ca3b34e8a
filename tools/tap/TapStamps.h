// TapStamps.h -- the unit of a connection's time stamps: milliseconds up to protocol version 4, microseconds from 5 on.
#pragma once

#include <cstdint>

#include "protocol/VTQFrames.h"

enum class TapStampUnit : uint8_t { Milliseconds, Microseconds };

// pcapng if_tsresol of each unit: 10^-3 and 10^-6 seconds.
constexpr uint8_t kTapTsResolMilliseconds = 3;
constexpr uint8_t kTapTsResolMicroseconds = 6;
constexpr uint64_t kTapUsPerSecond = 1000000;

[[nodiscard]] constexpr TapStampUnit TapStampUnitOfVersion(uint8_t version) {
  return version >= kVTQVersionMicroseconds ? TapStampUnit::Microseconds : TapStampUnit::Milliseconds;
}

[[nodiscard]] constexpr uint8_t TapTsResolOf(TapStampUnit unit) {
  return unit == TapStampUnit::Microseconds ? kTapTsResolMicroseconds : kTapTsResolMilliseconds;
}

// A frame's stamp in microseconds since 1970 (UTC). In millisecond units only
// the milliseconds count, so that older captures come out as they always did.
[[nodiscard]] constexpr uint64_t TapStampUs(const VTQData& d, TapStampUnit unit) {
  if (unit == TapStampUnit::Milliseconds) return (static_cast<uint64_t>(d.Seconds) * 1000u + d.Milliseconds) * 1000u;
  return static_cast<uint64_t>(d.Seconds) * kTapUsPerSecond + d.Microseconds;
}
