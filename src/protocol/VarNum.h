// VarNum.h -- the protocol's variable-length number: 1 to 4 bytes, the lead byte's high bits give the size.
#pragma once

#include <cstdint>

#include "platform/Status.h"

constexpr uint32_t kRScNumMaxSize = 4;            // bytes
constexpr uint32_t kRScNumMaxValue = 268435455;   // 28 value bits

// Bytes the shortest form of value takes; 0 when it cannot be encoded.
[[nodiscard]] constexpr uint32_t RScNumSizeOf(uint32_t value) {
  return value <= 0x7Fu ? 1 : value <= 0x3FFFu ? 2 : value <= 0x1FFFFFu ? 3 : value <= kRScNumMaxValue ? 4 : 0;
}

// Writes the shortest form of value to bytes (room for kRScNumMaxSize bytes).
// 1 when written (size set); -41 when the value exceeds 268,435,455 (nothing written).
[[nodiscard]] constexpr StatusCode RScNumEncode(uint8_t* bytes, uint32_t* size, uint32_t value) {
  const uint32_t n = RScNumSizeOf(value);
  if (n == 0) return ORBA_ST_NO_SPACE;
  constexpr uint8_t kLead[kRScNumMaxSize + 1] = {0, 0x00, 0x80, 0xC0, 0xE0};
  for (uint32_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
  }
  bytes[0] = static_cast<uint8_t>(bytes[0] | kLead[n]);
  *size = n;
  return ORBA_ST_COMPLETE;
}

// Size announced by a lead byte; 0 for the invalid lead bytes 1111xxxx.
[[nodiscard]] constexpr uint32_t RScNumSizeFromLead(uint8_t b0) {
  return b0 < 0x80 ? 1 : b0 < 0xC0 ? 2 : b0 < 0xE0 ? 3 : b0 < 0xF0 ? 4 : 0;
}

// Decodes the number at bytes with count bytes at hand.
// 1: complete (awaiting 0, size and value set). -62: more bytes needed (awaiting
// = how many more; size set once the lead byte was there). -41: lead byte
// 1111xxxx (outputs untouched). Nothing at hand: awaiting 1, -62.
[[nodiscard]] constexpr StatusCode RScNumAwaiting(uint32_t* awaiting, uint32_t* size, uint32_t* value,
                                                  const uint8_t* bytes, uint32_t count) {
  if (count == 0) {
    *awaiting = 1;
    return ORBA_ST_MORE_DATA;
  }
  const uint32_t n = RScNumSizeFromLead(bytes[0]);
  if (n == 0) return ORBA_ST_NO_SPACE;
  *size = n;
  if (count < n) {
    *awaiting = n - count;
    return ORBA_ST_MORE_DATA;
  }
  constexpr uint8_t kValueMask[kRScNumMaxSize + 1] = {0, 0x7F, 0x3F, 0x1F, 0x0F};
  uint32_t v = bytes[0] & kValueMask[n];
  for (uint32_t i = 1; i < n; ++i) v = (v << 8) | bytes[i];
  *value = v;
  *awaiting = 0;
  return ORBA_ST_COMPLETE;
}

// The decoder without the awaiting count: 1, -62 or -41 as RScNumAwaiting.
[[nodiscard]] constexpr StatusCode RScNumDecode(uint32_t* size, uint32_t* value, const uint8_t* bytes,
                                                uint32_t count) {
  uint32_t awaiting = 0;
  return RScNumAwaiting(&awaiting, size, value, bytes, count);
}
