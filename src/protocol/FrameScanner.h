// FrameScanner.h -- VTQ identification message and the frame scanner over received bytes.
#pragma once

#include <cstdint>

#include "platform/Status.h"
#include "protocol/VarNum.h"

constexpr uint8_t kVTQStartByte = 0x68;
// Largest frame the server takes in, and its receive area.
constexpr uint32_t kVTQRxAreaSize = 65600;
// Bytes without a start byte that the scanner keeps before it gives up on them.
constexpr uint32_t kVTQScanKeepLimit = 32800;

constexpr uint32_t kVTQIdentificationMessageSize = 8;
constexpr uint8_t kVTQIdentificationPrefix[6] = {0x96, 0x96, 'V', 'T', 'Q', '-'};

// True when length is 8 and the first six bytes are 0x96 0x96 V T Q -.
[[nodiscard]] constexpr bool RVTQIdentificationMessageCheck(const uint8_t* bytes, uint32_t length) {
  if (length != kVTQIdentificationMessageSize) return false;
  for (uint32_t i = 0; i < sizeof kVTQIdentificationPrefix; ++i) {
    if (bytes[i] != kVTQIdentificationPrefix[i]) return false;
  }
  return true;
}

// The version from the two decimal digits, tens first; 0 when length is not 8
// or a digit is not '0' to '9'.
[[nodiscard]] constexpr uint8_t RVTQIdentificationMessageVersionGet(const uint8_t* bytes, uint32_t length) {
  if (length != kVTQIdentificationMessageSize) return 0;
  const uint8_t tens = bytes[6];
  const uint8_t ones = bytes[7];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return 0;
  return static_cast<uint8_t>(10 * (tens - '0') + (ones - '0'));
}

// Looks for a frame at the front of the bytes received so far.
//  1: a whole frame starts the buffer; consumed = its size.
//  -62: incomplete; consumed 0, the bytes stay until more arrive.
//  -1403: no valid frame at the front; consumed = leading bytes to drop (the
//         bytes before a start byte, or those and a start byte with an invalid
//         length field, or more than 32,800 bytes searched in vain).
// The last two bytes are never taken for a start byte; at most 65,601
// positions are examined. Reads nothing at or past buffer + length.
[[nodiscard]] constexpr StatusCode RVTQContainsFrm(uint32_t* consumed, const uint8_t* buffer, uint32_t length) {
  *consumed = 0;
  if (length <= 2) return ORBA_ST_MORE_DATA;
  uint32_t examined = 0;
  for (uint32_t i = 0; i + 2 < length && i <= kVTQRxAreaSize; ++i) {
    ++examined;
    if (buffer[i] != kVTQStartByte) continue;
    uint32_t awaiting = 0, size = 0, value = 0;
    const StatusCode r = RScNumAwaiting(&awaiting, &size, &value, buffer + i + 1, length - i - 1);
    if (r == ORBA_ST_MORE_DATA) return ORBA_ST_MORE_DATA;
    if (r != ORBA_ST_COMPLETE) {
      *consumed = i + 1;
      return ORBA_ST_BAD_FRAME;
    }
    const uint64_t frameSize = 1u + static_cast<uint64_t>(size) + value;
    if (i + frameSize > length) return ORBA_ST_MORE_DATA;
    if (i > 0) {
      *consumed = i;
      return ORBA_ST_BAD_FRAME;
    }
    *consumed = static_cast<uint32_t>(frameSize);
    return ORBA_ST_COMPLETE;
  }
  if (examined > kVTQScanKeepLimit) {
    *consumed = examined;
    return ORBA_ST_BAD_FRAME;
  }
  return ORBA_ST_MORE_DATA;
}
